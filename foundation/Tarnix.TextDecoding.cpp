#include "foundation/Tarnix.TextDecoding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <streambuf>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "platform/Pages.h"

namespace tx {

namespace {

enum class TTextStart { Plain, Utf8Mark, Utf16LE, Utf16BE };

// What a byte-order mark at the start of ABytes says.
TTextStart StartOf(std::string_view ABytes) noexcept {
  const auto* B = reinterpret_cast<const std::uint8_t*>(ABytes.data());
  const size_t N = ABytes.size();
  if (N >= 3 && B[0] == 0xEF && B[1] == 0xBB && B[2] == 0xBF) return TTextStart::Utf8Mark;
  if (N >= 2 && B[0] == 0xFF && B[1] == 0xFE) return TTextStart::Utf16LE;
  if (N >= 2 && B[0] == 0xFE && B[1] == 0xFF) return TTextStart::Utf16BE;
  return TTextStart::Plain;
}

// The UTF-8 text of UTF-16 bytes after their byte-order mark.
std::string FromUtf16(std::string_view ABytes, bool ABigEndian) {
  const auto* B = reinterpret_cast<const std::uint8_t*>(ABytes.data());
  return txUtf16BytesToUtf8(B + 2, (ABytes.size() - 2) / 2, ABigEndian);
}

}  // namespace

std::string txDecodeText(std::string&& ABytes) {
  switch (StartOf(ABytes)) {
    case TTextStart::Utf8Mark:
      return std::move(ABytes.erase(0, 3));
    case TTextStart::Utf16LE:
      return FromUtf16(ABytes, false);
    case TTextStart::Utf16BE:
      return FromUtf16(ABytes, true);
    case TTextStart::Plain:
      break;
  }
  return std::move(ABytes);
}

namespace {

// The bytes from the stream's position to its end, read through its buffer so that the
// stream's own state is left as it was. Where the stream can say how much is left (a file),
// that is read into one string of that size in one call; whatever follows (a file that grew,
// a pipe) in large pieces. Reading a large file in small pieces into a growing buffer copied
// every byte several times over.
std::string ReadAll(std::istream& AStream) {
  std::streambuf* const Buffer = AStream.rdbuf();
  std::string Bytes;
  if (!Buffer) return Bytes;
  const std::streamoff Start = Buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  const std::streamoff End =
      Start < 0 ? -1 : std::streamoff(Buffer->pubseekoff(0, std::ios::end, std::ios::in));
  if (End >= 0 && Buffer->pubseekpos(Start, std::ios::in) == Start && End > Start) {
    Bytes.resize(static_cast<size_t>(End - Start));
    Bytes.resize(static_cast<size_t>(std::max<std::streamsize>(
        0, Buffer->sgetn(Bytes.data(), static_cast<std::streamsize>(Bytes.size())))));
  }
  std::vector<char> Piece(64 * 1024);
  for (;;) {
    const std::streamsize Got = Buffer->sgetn(Piece.data(), static_cast<std::streamsize>(Piece.size()));
    if (Got <= 0) return Bytes;
    Bytes.append(Piece.data(), static_cast<size_t>(Got));
  }
}

}  // namespace

std::string txReadStreamText(std::istream& AStream) {
  return txDecodeText(ReadAll(AStream));
}

namespace {

// A file descriptor, owned when the file was opened here.
class TFile {
 public:
  explicit TFile(const std::string& AFileName)
      : FName(AFileName), FFd(::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC)), FOwned(true) {
    if (FFd < 0) throw plat::EInOutError("Cannot open file \"" + FName + "\"");
  }
  // AFd, open already, which stays open.
  TFile(int AFd, std::string AName) noexcept : FName(std::move(AName)), FFd(AFd), FOwned(false) {}
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile() {
    if (FOwned) ::close(FFd);
  }

  int Descriptor() const noexcept { return FFd; }

  // The size of a regular file, or -1 for anything else (a pipe, a device).
  off_t RegularSize() const noexcept {
    struct stat Info {};
    return ::fstat(FFd, &Info) == 0 && S_ISREG(Info.st_mode) ? Info.st_size : -1;
  }
  // Up to ACount bytes into AOut, fewer only at the end of the file.
  size_t Read(char* AOut, size_t ACount) const {
    size_t Done = 0;
    while (Done < ACount) {
      const ssize_t Got = ::read(FFd, AOut + Done, ACount - Done);
      if (Got == 0) break;
      if (Got < 0 && errno == EINTR) continue;
      if (Got < 0) throw plat::EInOutError("Cannot read file \"" + FName + "\"");
      Done += static_cast<size_t>(Got);
    }
    return Done;
  }
  // Everything from the position to the end, appended to AOut.
  void ReadRest(std::string& AOut) const {
    std::vector<char> Piece(64 * 1024);
    while (const size_t Got = Read(Piece.data(), Piece.size())) AOut.append(Piece.data(), Got);
  }

 private:
  std::string FName;
  int FFd;
  bool FOwned;
};

// The whole file in one string: of the size the file has, read in one piece.
std::string ReadAllOfFile(const std::string& AFileName) {
  const TFile File(AFileName);
  std::string Bytes;
  if (const off_t Size = File.RegularSize(); Size > 0) {
    Bytes.resize(static_cast<size_t>(Size));
    Bytes.resize(File.Read(Bytes.data(), Bytes.size()));
  }
  File.ReadRest(Bytes);  // what a pipe holds, or what was added while the file was read
  return Bytes;
}

std::vector<std::uint8_t> AsBytes(const std::string& AText) {
  return std::vector<std::uint8_t>(AText.begin(), AText.end());
}

}  // namespace

std::string txReadFileText(const std::string& AFileName) {
  return txDecodeText(ReadAllOfFile(AFileName));
}

TtxFileText::TtxFileText(const std::string& AFileName) {
  const TFile File(AFileName);
  Load(File.Descriptor(), AFileName);
}

TtxFileText::TtxFileText(TStandardInput) {
  Load(STDIN_FILENO, "standard input");
}

void TtxFileText::Load(int ADescriptor, const std::string& AName) {
  const TFile File(ADescriptor, AName);
  // A regular file in one piece of its size and a byte more, so that its end shows without
  // a second piece; what has no size (or grows while it is read) in pieces that double.
  const off_t Size = File.RegularSize();
  size_t Capacity = plat::PagesSize(Size > 0 ? static_cast<size_t>(Size) + 1 : size_t(64) << 10);
  char* Pages = static_cast<char*>(plat::AllocatePages(Capacity));
  size_t Used = 0;
  TTextStart Start;
  try {
    while ((Used += File.Read(Pages + Used, Capacity - Used)) == Capacity) {
      const size_t Larger = plat::PagesSize(2 * Capacity);
      char* More = static_cast<char*>(plat::AllocatePages(Larger));
      std::memcpy(More, Pages, Used);
      plat::FreePages(Pages, Capacity);
      Pages = More;
      Capacity = Larger;
    }
    Start = StartOf(std::string_view(Pages, Used));
    if (Start == TTextStart::Utf16LE || Start == TTextStart::Utf16BE)
      FDecoded = FromUtf16(std::string_view(Pages, Used), Start == TTextStart::Utf16BE);
  } catch (...) {
    plat::FreePages(Pages, Capacity);
    throw;
  }
  if (Start == TTextStart::Utf16LE || Start == TTextStart::Utf16BE) {
    plat::FreePages(Pages, Capacity);  // the text is in FDecoded
    FText = FDecoded;
    return;
  }
  FPages = Pages;
  FPagesSize = Capacity;
  FText = std::string_view(Pages, Used).substr(Start == TTextStart::Utf8Mark ? 3 : 0);
}

TtxFileText::~TtxFileText() {
  plat::FreePages(FPages, FPagesSize);
}

std::vector<std::uint8_t> txReadStreamBytes(std::istream& AStream) {
  return AsBytes(ReadAll(AStream));
}

std::vector<std::uint8_t> txReadFileBytes(const std::string& AFileName) {
  return AsBytes(ReadAllOfFile(AFileName));
}

void txWriteFileBytes(const std::string& AFileName, std::span<const std::uint8_t> ABytes) {
  txWriteFile(AFileName, [ABytes](std::ostream& AOut) {
    AOut.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
  });
}

void txWriteFile(const std::string& AFileName, const std::function<void(std::ostream&)>& AWrite) {
  std::ofstream File(AFileName, std::ios::binary | std::ios::trunc);
  if (!File) throw plat::EInOutError("Cannot create file \"" + AFileName + "\"");
  AWrite(File);
  File.close();
  if (!File) throw plat::EInOutError("Cannot write file \"" + AFileName + "\"");
}

}  // namespace tx
