// Text from the bytes of files and streams: UTF-8 unless a byte-order mark says UTF-16; and
// the bytes of files and streams as they are.
//
// Reentrant, no shared state. File errors raise plat::EInOutError.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tx {

// The UTF-8 text of bytes read from a file or stream: UTF-8 as they are, unless they
// start with a UTF-8, UTF-16 LE or UTF-16 BE byte-order mark, which is honoured and
// skipped (txUtf16BytesToUtf8 converts UTF-16; an odd last byte is dropped). Bytes that
// are not valid UTF-8 are left for the reader of the text to judge.
std::string txDecodeText(std::string&& ABytes);

// The text from the stream's position to its end, decoded by txDecodeText.
std::string txReadStreamText(std::istream& AStream);

// The text of a whole file, decoded by txDecodeText. Raises plat::EInOutError
// "Cannot open file "<name>"" or "Cannot read file "<name>"".
std::string txReadFileText(const std::string& AFileName);

// The text of a whole file as txReadFileText reads it, held in memory of its own taken from
// the system in whole pages (platform/Pages.h) instead of a string: the form for large
// files that are read once and parsed, where fresh memory's page faults cost more than the
// parsing. A regular file is read in one piece of its size; what has no size (a pipe, a
// terminal) into pages that double as it fills. Errors as txReadFileText, raised by the
// constructor.
class TtxFileText {
 public:
  explicit TtxFileText(const std::string& AFileName);
  // The process's standard input, from its position to its end, read the same way (around
  // any stream over it: nothing may have read from it before). A failed read raises
  // plat::EInOutError "Cannot read file "standard input"".
  static TtxFileText StandardInput() { return TtxFileText(TStandardInput{}); }
  TtxFileText(const TtxFileText&) = delete;
  TtxFileText& operator=(const TtxFileText&) = delete;
  ~TtxFileText();

  std::string_view Text() const noexcept { return FText; }

 private:
  struct TStandardInput {};
  explicit TtxFileText(TStandardInput);
  // Reads the open descriptor ADescriptor (named AName in errors) to its end.
  void Load(int ADescriptor, const std::string& AName);

  char* FPages = nullptr;  // the bytes read, or nullptr when FDecoded holds the text
  size_t FPagesSize = 0;
  std::string FDecoded;  // the text when it needed converting (UTF-16)
  std::string_view FText;
};

// The bytes from the stream's position to its end, and those of a whole file (errors as
// txReadFileText).
std::vector<std::uint8_t> txReadStreamBytes(std::istream& AStream);
std::vector<std::uint8_t> txReadFileBytes(const std::string& AFileName);

// Creates or truncates the file and writes ABytes to it. Raises plat::EInOutError "Cannot
// create file "<name>"" or "Cannot write file "<name>"".
void txWriteFileBytes(const std::string& AFileName, std::span<const std::uint8_t> ABytes);

// Creates or truncates the file and lets AWrite write to it as a binary stream, so that
// large output can go to the file as it is produced. Errors as txWriteFileBytes, judged
// when AWrite has returned; what AWrite raises passes through (the file is left as far
// as it was written).
void txWriteFile(const std::string& AFileName, const std::function<void(std::ostream&)>& AWrite);

}  // namespace tx
