// Text (UTF-8 and UTF-16, escaping, ASCII case, whole-text numbers), hexadecimal and byte
// helpers of the foundation library, a growable byte buffer, and the process-wide number
// format.
//
// All routines are reentrant and keep no shared state. Errors are raised as the
// platform's exception classes (platform/Exceptions.h).
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Tarnix.Endian.h"

namespace tx {

using TBytes = std::vector<std::uint8_t>;

// --- Machine and process -------------------------------------------------------------

// The computer's name, at most 15 characters; empty when the system cannot tell.
std::string txGetMachineName();
// The operating system's id of this process.
std::uint32_t txGetCurrentProcessId();

// --- Hexadecimal ---------------------------------------------------------------------

inline constexpr char HEX_CHARS[] = "0123456789abcdef";
// The same digits in capitals, for the texts that show bytes that way (worker ids on the
// wire and in console lines, escaped control characters).
inline constexpr char kHexCharsUpper[] = "0123456789ABCDEF";

// Two lowercase hex digits per byte, high nibble first, no separators.
std::string txToHexString(std::span<const std::uint8_t> ABytes);
// The same with uppercase digits.
std::string txToUpperHexString(std::span<const std::uint8_t> ABytes);
// The bytes of a hex text; an odd-length text is read as if a "0" stood in front.
// Raises EArgumentException "Invalid argument" for a character outside 0-9, A-F, a-f.
TBytes txParseHexString(std::string_view AString);
// As txParseHexString, but answers false with an empty ABytes instead of raising.
bool txTryParseHexString(std::string_view AString, TBytes& ABytes);
// The value of one hex digit; raises EArgumentException "Invalid argument" otherwise.
int txCharToHex(char AChar);
// The value of one hex digit, or -1 for any other character: txCharToHex without the
// exception, inline for the scanners that test every character.
inline int txHexDigitValue(char AChar) noexcept {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}
// The GUID text of 16 bytes taken in text order: 8-4-4-4-12 lowercase hex digits,
// without braces.
std::string txToGuidString(std::span<const std::uint8_t, 16> ABytes);

// --- UTF-8 -------------------------------------------------------------------------

// Writes the UTF-8 form of ACodePoint (at most 0x10FFFF) at AOut, which must have room
// for 4 bytes, and answers its length. Surrogate code points get a 3-byte form of their
// own, so that an unpaired surrogate survives a round trip through UTF-8.
inline size_t txEncodeUtf8(std::uint32_t ACodePoint, char* AOut) noexcept {
  if (ACodePoint < 0x80) {
    AOut[0] = static_cast<char>(ACodePoint);
    return 1;
  }
  if (ACodePoint < 0x800) {
    AOut[0] = static_cast<char>(0xC0 | (ACodePoint >> 6));
    AOut[1] = static_cast<char>(0x80 | (ACodePoint & 0x3F));
    return 2;
  }
  if (ACodePoint < 0x10000) {
    AOut[0] = static_cast<char>(0xE0 | (ACodePoint >> 12));
    AOut[1] = static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
    AOut[2] = static_cast<char>(0x80 | (ACodePoint & 0x3F));
    return 3;
  }
  AOut[0] = static_cast<char>(0xF0 | (ACodePoint >> 18));
  AOut[1] = static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
  AOut[2] = static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
  AOut[3] = static_cast<char>(0x80 | (ACodePoint & 0x3F));
  return 4;
}
// The code point that a high surrogate (0xD800..0xDBFF) and a low one (0xDC00..0xDFFF)
// stand for together.
constexpr std::uint32_t txJoinSurrogates(std::uint32_t AHigh, std::uint32_t ALow) noexcept {
  return 0x10000 + ((AHigh - 0xD800) << 10) + (ALow - 0xDC00);
}
// Appends the UTF-8 form of ACodePoint to AOut, as txEncodeUtf8 writes it.
void txAppendUtf8(std::string& AOut, std::uint32_t ACodePoint);

// The length of the valid UTF-8 character at P (P < AEnd, *P >= 0x80), or 0 when the byte
// does not start one. Valid is RFC 3629: shortest forms only, no encoded surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, and every byte of the sequence before AEnd.
// This is the one check of UTF-8 in the tree; inline and without building the code point,
// since the readers call it on every run of text beyond ASCII.
inline size_t txUtf8CharLength(const char* P, const char* AEnd) noexcept {
  const std::ptrdiff_t Room = AEnd - P;
  // The common three-byte character (lead E1..EC or EE..EF and two continuation bytes: the
  // text of most scripts but Latin, Greek, Cyrillic, Hebrew and Arabic) in one test; E0 and
  // ED have further rules, below.
  if (Room >= 4) {
    const std::uint32_t W = txLoadLittleEndian32(reinterpret_cast<const std::uint8_t*>(P));
    if ((W & 0xC0C0F0) == 0x8080E0 && (W & 0xFF) != 0xE0 && (W & 0xFF) != 0xED) return 3;
  }
  const auto B = [P](int I) { return static_cast<unsigned char>(P[I]); };
  const auto Cont = [&B](int I) { return (B(I) & 0xC0) == 0x80; };
  const unsigned char C = B(0);
  if (C >= 0xC2 && C <= 0xDF) return Room >= 2 && Cont(1) ? 2 : 0;
  if (C >= 0xE0 && C <= 0xEF)
    return Room >= 3 && Cont(1) && Cont(2) && (C != 0xE0 || B(1) >= 0xA0) && (C != 0xED || B(1) < 0xA0) ? 3
                                                                                                      : 0;
  if (C >= 0xF0 && C <= 0xF4)
    return Room >= 4 && Cont(1) && Cont(2) && Cont(3) && (C != 0xF0 || B(1) >= 0x90) &&
                   (C != 0xF4 || B(1) < 0x90)
               ? 4
               : 0;
  return 0;
}

// Decodes one UTF-8 character at AText (AText < AEnd, *AText >= 0x80). Answers the code
// point and sets ALength, or answers -1 with ALength 1 for a byte that does not start a
// valid character (txUtf8CharLength's rules: an encoded surrogate is not one). Readers
// put U+FFFD in place of every such byte.
inline std::int32_t txDecodeUtf8Char(const unsigned char* AText, const unsigned char* AEnd,
                                     size_t& ALength) noexcept {
  const size_t N = txUtf8CharLength(reinterpret_cast<const char*>(AText), reinterpret_cast<const char*>(AEnd));
  if (N == 0) {
    ALength = 1;
    return -1;
  }
  constexpr unsigned char kLeadBits[5] = {0, 0, 0x1F, 0x0F, 0x07};
  std::int32_t Cp = AText[0] & kLeadBits[N];
  for (size_t I = 1; I < N; ++I) Cp = (Cp << 6) | (AText[I] & 0x3F);
  ALength = N;
  return Cp;
}

// How many bytes at the start of AText are valid UTF-8 (txUtf8CharLength's rules): the
// whole size when all of it is. Runs of ASCII go 8 bytes at a time.
size_t txValidUtf8Prefix(std::string_view AText) noexcept;
inline bool txIsValidUtf8(std::string_view AText) noexcept {
  return txValidUtf8Prefix(AText) == AText.size();
}

// --- Printable text ------------------------------------------------------------------

// Appends AText to AOut with its ASCII control characters (0x00-0x1F, 0x7F) and backslashes
// escaped: \n, \r, \t, \\ and \xhh (two lowercase hex digits) for the others, so that a
// text from a peer or a record is always one line, cannot drive a terminal, and reads back
// without ambiguity. Bytes from 0x80 up are kept as they are.
void txAppendPrintable(std::string& AOut, std::string_view AText);
// AText escaped as txAppendPrintable escapes it.
std::string txPrintableText(std::string_view AText);

// --- ASCII case ----------------------------------------------------------------------

// The letter's other case within ASCII; every other byte as it is (no locale involved).
constexpr char txAsciiLower(char AChar) noexcept {
  return AChar >= 'A' && AChar <= 'Z' ? static_cast<char>(AChar - 'A' + 'a') : AChar;
}
constexpr char txAsciiUpper(char AChar) noexcept {
  return AChar >= 'a' && AChar <= 'z' ? static_cast<char>(AChar - 'a' + 'A') : AChar;
}
// Whether A and B are the same text but for the case of ASCII letters.
constexpr bool txSameTextIgnoringAsciiCase(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (txAsciiLower(A[I]) != txAsciiLower(B[I])) return false;
  return true;
}
// AText with its ASCII letters in capitals.
std::string txAsciiUpperCase(std::string_view AText);

// --- UTF-16 to UTF-8 -----------------------------------------------------------------

// The UTF-8 bytes of a UTF-16 text, no terminator, no byte-order mark. A surrogate
// pair becomes one 4-byte sequence. A high surrogate whose combination with the next
// unit does not exceed 0xFFFF raises EAssertionFailed; other unpaired surrogates are
// written as 3-byte sequences of their own.
TBytes txUtf16ToUtf8(std::u16string_view ASource);
// Writes the UTF-8 form of ASourceLength units into ABuffer, which must hold
// 3 * ASourceLength bytes; answers the number of bytes written.
std::int32_t txUtf16ToUtf8(const char16_t* ASource, std::int32_t ASourceLength, std::uint8_t* ABuffer);
// The UTF-8 text of AUnits UTF-16 code units stored as 2 * AUnits bytes at AData, least
// (ABigEndian false) or most significant byte first, as files hold them. Converts as
// txUtf16ToUtf8 does, except that it never fails and its result is always valid UTF-8:
// every unpaired surrogate becomes U+FFFD.
std::string txUtf16BytesToUtf8(const std::uint8_t* AData, size_t AUnits, bool ABigEndian);

// --- Hashing and bytes ---------------------------------------------------------------

// One-shot MurmurHash2 with seed 0, for hash tables: always in 0..2147483647.
std::int32_t txMurmurHash2(const void* AData, std::int32_t ALen);

// Reverses, in place, the ALength bytes of ABytes starting at AIndex. Raises
// EArgumentOutOfRangeException "Argument out of range" for a negative index or length or
// a range past the end; a length of 0 does nothing whatever the index.
void txReverseBytes(TBytes& ABytes, std::int32_t AIndex, std::int32_t ALength);

// --- Growable byte buffer ------------------------------------------------------------

// Appends bytes, growing its capacity in steps of a power-of-two granularity. Capacity
// reports the logical capacity; the storage under it grows geometrically, so long runs
// of small appends stay linear in time. One thread at a time.
//
// A general-purpose buffer: the protocol-buffer writer (TtxProtocolBuffer::TWriter) has its
// own, which keeps its first 256 bytes inside the writer and grows without zero-filling, so
// that encoding a typical record touches the heap only for the result.
class TtxByteBuffer {
 public:
  // The granularity is the smallest power of two that is at least ADelta (and at least 2).
  explicit TtxByteBuffer(std::int32_t ACapacity = 256, std::int32_t ADelta = 256);

  std::int32_t Capacity() const noexcept { return FCapacity; }
  std::int32_t Size() const noexcept { return FSize; }
  // The storage; only the first Size() bytes are meaningful.
  const std::uint8_t* Buffer() const noexcept { return FBuffer.data(); }
  std::uint8_t* Buffer() noexcept { return FBuffer.data(); }

  // Appends ASize bytes (nothing when ASize <= 0). Raises EArgumentOutOfRangeException
  // when the buffer would pass 2 GiB.
  void AppendBuffer(const void* ABuffer, std::int32_t ASize);

  void Append(std::uint8_t AByte) {
    if (FSize < FCapacity) [[likely]] {
      FBuffer[static_cast<size_t>(FSize++)] = AByte;
      return;
    }
    AppendBuffer(&AByte, 1);
  }
  void Append(std::span<const std::uint8_t> ABytes);
  // Appends from AIndex to the end; nothing when AIndex is at or past the end.
  void Append(std::span<const std::uint8_t> ABytes, std::int32_t AIndex);
  // Appends up to ASize bytes from AIndex, cut to what is there. A negative AIndex raises
  // EArgumentOutOfRangeException.
  void Append(std::span<const std::uint8_t> ABytes, std::int32_t AIndex, std::int32_t ASize);

  // Empties the buffer; capacity and storage stay.
  void Clear() noexcept { FSize = 0; }
  // Cuts the capacity to the size.
  void TrimExcess();
  // TrimExcess, then an independent copy of the Size() bytes.
  TBytes ToBytes();

 private:
  TBytes FBuffer;  // its length is always FCapacity
  std::int32_t FSize = 0;
  std::int32_t FDeltaMask = 0;
  std::int32_t FDeltaShift = 0;
  std::int32_t FCapacity = 0;
};

// --- Number format -------------------------------------------------------------------

// The "en-US" number and date settings, with "." as the decimal separator and "," as the
// thousands separator whatever the user's locale. Numbers themselves are formatted and
// parsed with std::to_chars/std::from_chars, which never look at the C locale.
struct TtxFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::array<const char*, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<const char*, 12> LongMonthNames{"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};
  // Sunday first.
  std::array<const char*, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<const char*, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
};

// The process-wide settings; built on first use, read-only afterwards.
const TtxFormatSettings& txUSFormatSettings();

// Reads the whole of AText as a decimal number of type T ("." as the separator whatever
// the locale): an optional "-" or a single "+" not followed by a sign, then what
// std::from_chars accepts, and nothing after it. False, leaving AValue alone, for empty
// text, anything left over, or a value out of T's range.
template <class T>
bool txTryParseNumber(std::string_view AText, T& AValue) noexcept {
  if (AText.size() > 1 && AText[0] == '+' && AText[1] != '-' && AText[1] != '+') AText.remove_prefix(1);
  const char* const End = AText.data() + AText.size();
  T Value{};
  const auto [Ptr, Error] = std::from_chars(AText.data(), End, Value);
  if (AText.empty() || Error != std::errc() || Ptr != End) return false;
  AValue = Value;
  return true;
}

}  // namespace tx
