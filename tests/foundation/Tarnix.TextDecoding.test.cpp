#include "foundation/Tarnix.TextDecoding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"

namespace {

using tx::txDecodeText;

struct TDecodingCase {
  std::string Bytes;
  std::string Text;
};

std::vector<TDecodingCase> DecodingCases() {
  return {
      {"", ""},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      // Without a mark the bytes stay as they are, even when they are not UTF-8.
      {"a\xFF"
       "b",
       "a\xFF"
       "b"},
      {"\xFF", "\xFF"},
      {"\xEF\xBB", "\xEF\xBB"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // only the first mark is one
      {std::string("\xFF\xFE", 2), ""},
      {std::string("\xFF\xFE"
                   "A\0\xE9\0",
                   6),
       "A\xC3\xA9"},
      {std::string("\xFE\xFF\0A\0\xE9", 6), "A\xC3\xA9"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A"},  // an odd last byte is dropped
      // A high surrogate that pairs with nothing is U+FFFD, never a failure.
      {std::string("\xFF\xFE\x00\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},
  };
}

TEST(TextDecoding, ByteOrderMarksAreHonouredAndSkipped) {
  for (const auto& C : DecodingCases()) EXPECT_EQ(txDecodeText(std::string(C.Bytes)), C.Text) << C.Bytes;
}

std::string WriteFile(const std::string& AName, const std::string& ABytes) {
  const std::string Path = ::testing::TempDir() + AName;
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << ABytes;
  return Path;
}

// Bytes of every value, in a pattern that no shift of a few bytes repeats.
std::string PatternBytes(size_t ASize) {
  std::string Bytes(ASize, '\0');
  std::uint32_t X = 12345;
  for (char& C : Bytes) C = static_cast<char>((X = X * 1103515245u + 12345u) >> 24);
  return Bytes;
}

// The file's text held in pages is the text the string form reads: every byte-order mark,
// and files past 2 MiB, whose pages are aligned and asked for as huge pages.
TEST(TextDecoding, AFileHeldInPagesIsTheTextTheStringFormReads) {
  std::vector<TDecodingCase> Cases = DecodingCases();
  for (size_t Size : {size_t(4096), size_t(2) << 20, (size_t(5) << 20) + 3}) {
    const std::string Bytes = PatternBytes(Size);
    Cases.push_back({Bytes, txDecodeText(std::string(Bytes))});
    Cases.push_back({"\xEF\xBB\xBF" + Bytes, Bytes});
  }
  for (const auto& C : Cases) {
    const std::string Path = WriteFile("text_decoding_pages.txt", C.Bytes);
    const tx::TtxFileText File(Path);
    EXPECT_EQ(File.Text(), C.Text) << C.Bytes.size();
    EXPECT_EQ(tx::txReadFileText(Path), C.Text) << C.Bytes.size();
  }
}

// What is no regular file (a pipe here) is read to its end into pages that double as they
// fill: nothing, less than the first piece, and several doublings past the huge pages; a
// directory cannot be read, a missing file cannot be opened.
TEST(TextDecoding, AFileThatIsNoRegularFileIsReadToItsEndOrRaises) {
  const std::string Fifo = ::testing::TempDir() + "text_decoding_fifo";
  for (const std::string& Bytes :
       {std::string(), "\xEF\xBB\xBF" + std::string(300 * 1024, 'p'), PatternBytes((size_t(5) << 20) + 3),
        std::string("\xFF\xFE"
                    "A\0",
                    4)}) {
    ::unlink(Fifo.c_str());
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    std::thread Writer([&] { std::ofstream(Fifo, std::ios::binary) << Bytes; });
    {
      const tx::TtxFileText File(Fifo);
      EXPECT_EQ(File.Text(), txDecodeText(std::string(Bytes))) << Bytes.size();
    }
    Writer.join();
  }
  ::unlink(Fifo.c_str());

  const std::string Dir = ::testing::TempDir();
  const std::string Missing = Dir + "text_decoding_missing.txt";
  for (const auto& [Path, Message] : {std::pair{Dir, "Cannot read file \"" + Dir + "\""},
                                      std::pair{Missing, "Cannot open file \"" + Missing + "\""}}) {
    try {
      const tx::TtxFileText File(Path);
      ADD_FAILURE() << Path << " was read";
    } catch (const plat::EInOutError& E) {
      EXPECT_EQ(E.Message(), Message);
    }
  }
}

// Standard input is read as a file is, whatever it is: a regular file (a shell's
// redirection) from its position, or a pipe.
TEST(TextDecoding, StandardInputIsReadToItsEndAsAFileIs) {
  const int Saved = ::dup(STDIN_FILENO);
  ASSERT_GE(Saved, 0);
  const std::string Big = PatternBytes((size_t(3) << 20) + 5);
  for (const std::string& Bytes : {std::string(), "\xEF\xBB\xBF{}" + Big, Big}) {
    const std::string Path = WriteFile("text_decoding_stdin.txt", "skip" + Bytes);
    const int FromFile = ::open(Path.c_str(), O_RDONLY);
    ASSERT_GE(FromFile, 0);
    ASSERT_EQ(::lseek(FromFile, 4, SEEK_SET), 4);
    ASSERT_EQ(::dup2(FromFile, STDIN_FILENO), STDIN_FILENO);
    ::close(FromFile);
    EXPECT_EQ(tx::TtxFileText::StandardInput().Text(), txDecodeText(std::string(Bytes))) << Bytes.size();

    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    ASSERT_EQ(::dup2(Pipe[0], STDIN_FILENO), STDIN_FILENO);
    ::close(Pipe[0]);
    std::thread Writer([&] {
      for (size_t At = 0; At < Bytes.size();) {
        const ssize_t N = ::write(Pipe[1], Bytes.data() + At, Bytes.size() - At);
        if (N <= 0) break;
        At += static_cast<size_t>(N);
      }
      ::close(Pipe[1]);
    });
    EXPECT_EQ(tx::TtxFileText::StandardInput().Text(), txDecodeText(std::string(Bytes))) << Bytes.size();
    Writer.join();
  }
  ::dup2(Saved, STDIN_FILENO);
  ::close(Saved);
}

// A stream buffer that cannot seek, as a pipe's: it hands out its text in small pieces.
class TUnseekableBuffer : public std::streambuf {
 public:
  explicit TUnseekableBuffer(std::string AText) : FText(std::move(AText)) {}

 protected:
  int_type underflow() override {
    if (FAt == FText.size()) return traits_type::eof();
    const size_t N = std::min<size_t>(100, FText.size() - FAt);
    setg(FText.data() + FAt, FText.data() + FAt, FText.data() + FAt + N);
    FAt += N;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string FText;
  size_t FAt = 0;
};

TEST(TextDecoding, StreamsThatCannotSeekAreReadToTheirEndAndKeepTheirState) {
  const std::string Bytes = PatternBytes(200 * 1024 + 7);
  TUnseekableBuffer Buffer(Bytes);
  std::istream In(&Buffer);
  EXPECT_EQ(tx::txReadStreamBytes(In), std::vector<std::uint8_t>(Bytes.begin(), Bytes.end()));
  EXPECT_TRUE(In.good());  // as before: reading to the end sets no flag on the stream
}

TEST(TextDecoding, StreamsAreReadFromTheirPosition) {
  std::istringstream In(
      std::string("skip\xFF\xFE"
                  "x\0y\0",
                  10));
  In.seekg(4);
  EXPECT_EQ(tx::txReadStreamText(In), "xy");
  std::istringstream AtEnd("abc");
  AtEnd.seekg(3);
  EXPECT_EQ(tx::txReadStreamText(AtEnd), "");
}

TEST(TextDecoding, FilesAreReadWholeOrRaiseEInOutError) {
  const std::string Path = ::testing::TempDir() + "text_decoding_be.txt";
  std::ofstream(Path, std::ios::binary) << std::string("\xFE\xFF\0h\0i", 6);
  EXPECT_EQ(tx::txReadFileText(Path), "hi");

  const std::string Missing = ::testing::TempDir() + "text_decoding_missing.txt";
  try {
    (void)tx::txReadFileText(Missing);
    ADD_FAILURE() << "a missing file was read";
  } catch (const plat::EInOutError& E) {
    EXPECT_STREQ(E.ClassName(), "EInOutError");
    EXPECT_EQ(E.Message(), "Cannot open file \"" + Missing + "\"");
  }
}

}  // namespace
