/*
 * Stateless helpers that turn bytes into text and back, plus a byte buffer that grows in fixed
 * steps. The text routines size their output for the worst case or check each input character, so
 * malformed input ends in an exception, an empty result or a replacement character, depending on
 * the routine. Both UTF-16 entry points run through one template, which differs only in how a unit
 * is read and how an unpaired surrogate is treated. The buffer's append overloads narrow down to a
 * single routine that does the growing and copying. Bad arguments are reported through two small
 * raising functions.
 */
#include "foundation/Tarnix.SysUtils.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "foundation/Tarnix.Endian.h"
#include "platform/Exceptions.h"

namespace tx {

namespace {
constexpr const char* kModule = "Tarnix.SysUtils";

[[noreturn]] void RaiseInvalidArgument() {
  throw plat::EArgumentException("Invalid argument");
}
[[noreturn]] void RaiseOutOfRange() {
  throw plat::EArgumentOutOfRangeException("Argument out of range");
}

// Two digits of ADigits (HEX_CHARS or kHexCharsUpper) per byte, high nibble first.
std::string HexText(std::span<const std::uint8_t> ABytes, const char* ADigits) {
  // The text is created at its final size of two characters per byte, so the loop writes through a
  // raw pointer without bounds checks. Byte 0x4A picks digits 4 and 10 of the table.
  std::string Result(ABytes.size() * 2, '\0');
  char* Out = Result.data();
  for (std::uint8_t B : ABytes) {
    *Out++ = ADigits[B >> 4];
    *Out++ = ADigits[B & 15];
  }
  return Result;
}
}  // namespace

// --- Machine and process -------------------------------------------------------------

std::string txGetMachineName() {
  struct utsname Info {};
  // A failed call gives an empty name rather than an exception.
  if (::uname(&Info) != 0) return {};
  std::string Name(Info.nodename, ::strnlen(Info.nodename, sizeof(Info.nodename)));
  // Cuts by bytes, not characters: "build-server-0001" becomes "build-server-00".
  if (Name.size() > 15) Name.resize(15);
  return Name;
}

std::uint32_t txGetCurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

// --- Hexadecimal ---------------------------------------------------------------------

std::string txToHexString(std::span<const std::uint8_t> ABytes) {
  return HexText(ABytes, HEX_CHARS);
}

std::string txToUpperHexString(std::span<const std::uint8_t> ABytes) {
  return HexText(ABytes, kHexCharsUpper);
}

// A negative value from txHexDigitValue marks a character that is no hex digit; here it becomes an
// EArgumentException, which txParseHexString lets through to its caller.
int txCharToHex(char AChar) {
  const int Value = txHexDigitValue(AChar);
  if (Value < 0) RaiseInvalidArgument();
  return Value;
}

TBytes txParseHexString(std::string_view AString) {
  // An odd-length text reads as if a "0" stood in front of it.
  const size_t Odd = AString.size() & 1;
  TBytes Result((AString.size() + Odd) / 2);
  size_t In = 0;
  size_t Out = 0;
  // Taking the lone first digit here leaves an even number of characters, so the loop can read In
  // + 1 without a check. "abc" gives 0x0A, then 0xBC.
  if (Odd) Result[Out++] = static_cast<std::uint8_t>(txCharToHex(AString[In++]));
  while (In < AString.size()) {
    int Hi = txCharToHex(AString[In]);
    int Lo = txCharToHex(AString[In + 1]);
    Result[Out++] = static_cast<std::uint8_t>((Hi << 4) | Lo);
    In += 2;
  }
  return Result;
}

// Wraps the raising parser. ABytes is replaced only once the whole text has parsed; on failure it
// ends up empty, so its former content is lost either way.
bool txTryParseHexString(std::string_view AString, TBytes& ABytes) {
  try {
    ABytes = txParseHexString(AString);
    return true;
  } catch (const std::exception&) {
    ABytes.clear();
    return false;
  }
}

std::string txToGuidString(std::span<const std::uint8_t, 16> ABytes) {
  // Filled with dashes up front, so the loop only has to step over their places. The bytes are
  // written in the order given, with no swapping of the leading fields.
  std::string Result(36, '-');
  size_t Out = 0;
  for (size_t I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) ++Out;  // the dashes of 8-4-4-4-12
    Result[Out++] = HEX_CHARS[ABytes[I] >> 4];
    Result[Out++] = HEX_CHARS[ABytes[I] & 15];
  }
  return Result;
}

// --- UTF-8 -------------------------------------------------------------------------

void txAppendUtf8(std::string& AOut, std::uint32_t ACodePoint) {
  char Bytes[4];
  AOut.append(Bytes, txEncodeUtf8(ACodePoint, Bytes));
}

// Returns the number of leading bytes that form whole, valid characters; it equals the text's size
// when all of it is valid. A sequence that txUtf8CharLength answers with 0 ends the scan at its
// first byte.
size_t txValidUtf8Prefix(std::string_view AText) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* const Begin = AText.data();
  const char* const End = Begin + AText.size();
  const char* P = Begin;
  while (P < End) {
    // Skips eight ASCII bytes at a time: a byte of 0x80 or more has its top bit set and makes the
    // masked word nonzero. The loop may stop exactly at End, hence the check before *P is read.
    while (End - P >= 8 && (txLoadLittleEndian64(reinterpret_cast<const std::uint8_t*>(P)) & kHighBits) == 0)
      P += 8;
    if (P == End) break;
    if (static_cast<unsigned char>(*P) < 0x80) {
      ++P;
      continue;
    }
    const size_t Length = txUtf8CharLength(P, End);
    if (Length == 0) break;
    P += Length;
  }
  return static_cast<size_t>(P - Begin);
}

// --- Printable text ------------------------------------------------------------------

namespace {

bool NeedsEscape(unsigned char AByte) {
  // Bytes from 0x80 up pass unescaped, so UTF-8 characters stay readable. The backslash is escaped
  // so that an escape in the output can't be confused with the same characters in the input.
  return AByte < 0x20 || AByte == 0x7F || AByte == '\\';
}

}  // namespace

void txAppendPrintable(std::string& AOut, std::string_view AText) {
  const char* P = AText.data();
  const char* const End = P + AText.size();
  while (P < End) {
    const char* Run = P;
    while (P < End && !NeedsEscape(static_cast<unsigned char>(*P))) ++P;
    // Ordinary bytes are copied as a whole run; only the byte that ended the run goes through the
    // switch.
    AOut.append(Run, P);
    if (P == End) break;
    const auto Byte = static_cast<unsigned char>(*P++);
    switch (Byte) {
      case '\n':
        AOut += "\\n";
        break;
      case '\r':
        AOut += "\\r";
        break;
      case '\t':
        AOut += "\\t";
        break;
      case '\\':
        AOut += "\\\\";
        break;
      default:
        AOut += "\\x";
        AOut += HEX_CHARS[Byte >> 4];
        AOut += HEX_CHARS[Byte & 0x0F];
    }
  }
}

std::string txPrintableText(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  txAppendPrintable(Result, AText);
  return Result;
}

// --- ASCII case ----------------------------------------------------------------------

std::string txAsciiUpperCase(std::string_view AText) {
  std::string Result(AText);
  for (char& C : Result) C = txAsciiUpper(C);
  return Result;
}

// --- UTF-16 to UTF-8 -----------------------------------------------------------------

namespace {

// The one UTF-16 to UTF-8 conversion, over ACount units that AUnitAt(I) reads; AOut has
// room for 3 bytes per unit. A high surrogate followed by a low one is one 4-byte
// character; every other unit is encoded on its own. An unpaired surrogate then gets a
// 3-byte form of its own (AStrict), where a high surrogate whose combination with the next
// unit cannot name a character beyond the basic plane raises EAssertionFailed; or, for
// text from files (not AStrict), becomes U+FFFD, so that the result is valid UTF-8.
template <bool AStrict, class TUnitAt>
size_t ConvertUtf16(const TUnitAt& AUnitAt, size_t ACount, char* AOut) {
  char* Out = AOut;
  size_t I = 0;
  while (I < ACount) {
    const std::uint32_t U = AUnitAt(I);
    // Pairs of ASCII characters are the common case.
    if (ACount - I >= 2 && U < 0x80) {
      const std::uint32_t Next = AUnitAt(I + 1);
      if (Next < 0x80) {
        Out[0] = static_cast<char>(U);
        Out[1] = static_cast<char>(Next);
        Out += 2;
        I += 2;
        continue;
      }
    }
    ++I;
    if (U >= 0xD800 && U <= 0xDBFF && I < ACount) {
      const std::uint32_t V = AUnitAt(I);
      if (V >= 0xDC00 && V <= 0xDFFF) {
        // D83D DE00 joins to U+1F600. Its 4 bytes come from two units, so the room of 3 bytes per
        // unit still suffices.
        Out += txEncodeUtf8(txJoinSurrogates(U, V), Out);
        ++I;
        continue;
      }
      // The combination cannot name a character beyond the basic plane.
      if (AStrict && (static_cast<std::int64_t>(U - 0xD800) << 10) + V - 0xDC00 + 0x10000 <= 0xFFFF)
        plat::AssertionFailed(kModule);
    }
    const bool Unpaired = U >= 0xD800 && U <= 0xDFFF;
    Out += txEncodeUtf8(!AStrict && Unpaired ? 0xFFFD : U, Out);
  }
  return static_cast<size_t>(Out - AOut);
}

}  // namespace

// ABuffer needs room for 3 bytes per unit and gets no terminator. A negative length counts as 0.
std::int32_t txUtf16ToUtf8(const char16_t* ASource, std::int32_t ASourceLength, std::uint8_t* ABuffer) {
  const auto UnitAt = [ASource](size_t I) -> std::uint32_t { return ASource[I]; };
  const auto Count = static_cast<size_t>(std::max<std::int32_t>(ASourceLength, 0));
  return static_cast<std::int32_t>(ConvertUtf16<true>(UnitAt, Count, reinterpret_cast<char*>(ABuffer)));
}

// AUnits counts 16-bit units, so AData must hold twice as many bytes. They are read bytewise and
// need no alignment.
std::string txUtf16BytesToUtf8(const std::uint8_t* AData, size_t AUnits, bool ABigEndian) {
  std::string Result(3 * AUnits, '\0');
  size_t Length;
  if (ABigEndian) {
    const auto UnitAt = [AData](size_t I) -> std::uint32_t { return txLoadBigEndian16(AData + 2 * I); };
    Length = ConvertUtf16<false>(UnitAt, AUnits, Result.data());
  } else {
    const auto UnitAt = [AData](size_t I) -> std::uint32_t { return txLoadLittleEndian16(AData + 2 * I); };
    Length = ConvertUtf16<false>(UnitAt, AUnits, Result.data());
  }
  Result.resize(Length);
  return Result;
}

TBytes txUtf16ToUtf8(std::u16string_view ASource) {
  if (ASource.empty()) return {};
  // Keeps the worst case within a signed 32-bit length: the longest text allowed has 715827881
  // units, and three times that plus 3 is 2147483646.
  if (ASource.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max() / 3 - 1))
    RaiseOutOfRange();
  const auto Length = static_cast<std::int32_t>(ASource.size());
  const size_t Worst = 3 * ASource.size() + 3;
  if (Worst <= 256) {
    // Short texts convert on the stack and allocate the result once, at its exact size.
    std::uint8_t Temp[256];
    std::int32_t N = txUtf16ToUtf8(ASource.data(), Length, Temp);
    return TBytes(Temp, Temp + N);
  }
  TBytes Result(Worst);
  Result.resize(static_cast<size_t>(txUtf16ToUtf8(ASource.data(), Length, Result.data())));
  return Result;
}

// --- Hashing and bytes ---------------------------------------------------------------

std::int32_t txMurmurHash2(const void* AData, std::int32_t ALen) {
  constexpr std::uint32_t M = 0x5BD1E995;
  if (ALen < 0) ALen = 0;
  auto* Data = static_cast<const std::uint8_t*>(AData);
  std::uint32_t Len = static_cast<std::uint32_t>(ALen);
  // The length seeds the hash, whereas TtxHashMurmur2 mixes it in at the end, so the two give
  // different values for the same bytes.
  std::uint32_t H = Len;
  while (Len >= 4) {
    std::uint32_t K = txLoadLittleEndian32(Data);
    K *= M;
    K ^= K >> 24;
    K *= M;
    H *= M;
    H ^= K;
    Data += 4;
    Len -= 4;
  }
  // The one to three leftover bytes fall through the cases and share the single multiplication in
  // the last one; with none left it is skipped.
  switch (Len) {
    case 3:
      H ^= static_cast<std::uint32_t>(Data[2]) << 16;
      [[fallthrough]];
    case 2:
      H ^= static_cast<std::uint32_t>(Data[1]) << 8;
      [[fallthrough]];
    case 1:
      H ^= Data[0];
      H *= M;
  }
  H ^= H >> 13;
  H *= M;
  H ^= H >> 15;
  // The top bit is cleared, so the result is never negative.
  return static_cast<std::int32_t>(H & 0x7FFFFFFF);
}

void txReverseBytes(TBytes& ABytes, std::int32_t AIndex, std::int32_t ALength) {
  if (ALength == 0) return;
  // The sum is taken in 64 bits so that a large index plus length can't wrap past the check. A
  // zero length has already returned, whatever the index.
  if (AIndex < 0 || ALength < 0 ||
      static_cast<std::int64_t>(AIndex) + ALength > static_cast<std::int64_t>(ABytes.size()))
    RaiseOutOfRange();
  std::reverse(ABytes.begin() + AIndex, ABytes.begin() + AIndex + ALength);
}

// --- Growable byte buffer ------------------------------------------------------------

TtxByteBuffer::TtxByteBuffer(std::int32_t ACapacity, std::int32_t ADelta) {
  FCapacity = ACapacity > 0 ? ACapacity : 0;
  // Rounds the growth step up to a power of two, at least 2, so that a mask can do the rounding
  // later. An ADelta of 100 gives D = 99, 7 bits, mask 127 and a step of 128.
  std::uint32_t D = ADelta - 1 > 1 ? static_cast<std::uint32_t>(ADelta - 1) : 1u;
  FDeltaShift = static_cast<std::int32_t>(std::bit_width(D));
  FDeltaMask = static_cast<std::int32_t>((1u << FDeltaShift) - 1);
  FBuffer.resize(static_cast<size_t>(FCapacity));
  FSize = 0;
}

// The one place where the buffer grows. FBuffer is kept FCapacity bytes long and FSize marks the
// used part. ABuffer must not point into this buffer, as growing may move the storage.
void TtxByteBuffer::AppendBuffer(const void* ABuffer, std::int32_t ASize) {
  if (ASize <= 0) return;
  const std::int64_t Needed = static_cast<std::int64_t>(FSize) + ASize;
  if (Needed > FCapacity) {
    std::int64_t Shortfall = Needed - FCapacity;
    // Rounds up the missing bytes, not the total. With a step of 128, capacity 100 and 90 bytes
    // used, adding 20 lacks 10, and the capacity becomes 228.
    Shortfall = (Shortfall + FDeltaMask) & ~static_cast<std::int64_t>(FDeltaMask);
    const std::int64_t NewCapacity = FCapacity + Shortfall;
    if (NewCapacity > std::numeric_limits<std::int32_t>::max()) RaiseOutOfRange();
    FCapacity = static_cast<std::int32_t>(NewCapacity);
    // vector::resize grows its allocation geometrically, so the logical capacity can
    // follow the granularity steps without quadratic copying.
    FBuffer.resize(static_cast<size_t>(FCapacity));
  }
  std::memcpy(FBuffer.data() + FSize, ABuffer, static_cast<size_t>(ASize));
  FSize += ASize;
}

void TtxByteBuffer::Append(std::span<const std::uint8_t> ABytes) {
  if (ABytes.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) RaiseOutOfRange();
  AppendBuffer(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
}

void TtxByteBuffer::Append(std::span<const std::uint8_t> ABytes, std::int32_t AIndex) {
  // The largest size stands for "the rest"; the overload below cuts it to what is there.
  Append(ABytes, AIndex, std::numeric_limits<std::int32_t>::max());
}

void TtxByteBuffer::Append(std::span<const std::uint8_t> ABytes, std::int32_t AIndex, std::int32_t ASize) {
  if (AIndex < 0) RaiseOutOfRange();
  // An index at or past the end appends nothing, while a negative one raises. With 10 bytes, index
  // 7 and size 5, the last 3 are appended.
  if (static_cast<size_t>(AIndex) >= ABytes.size()) return;
  const size_t Available = ABytes.size() - static_cast<size_t>(AIndex);
  if (ASize <= 0) return;
  const size_t Count = std::min(Available, static_cast<size_t>(ASize));
  Append(ABytes.subspan(static_cast<size_t>(AIndex), Count));
}

void TtxByteBuffer::TrimExcess() {
  FCapacity = FSize;
  FBuffer.resize(static_cast<size_t>(FSize));
  FBuffer.shrink_to_fit();
}

TBytes TtxByteBuffer::ToBytes() {
  // Observably a TrimExcess followed by a copy; the storage itself need not be reallocated
  // only to be copied at once.
  FCapacity = FSize;
  // The used bytes stay in place and the buffer can be appended to further, but its spare capacity
  // is gone, so the next append has to grow it.
  FBuffer.resize(static_cast<size_t>(FSize));
  return TBytes(FBuffer.begin(), FBuffer.end());
}

// --- Number format -------------------------------------------------------------------

const TtxFormatSettings& txUSFormatSettings() {
  // Built on the first call, which C++ makes thread-safe for a local static; each caller gets the
  // same read-only object.
  static const TtxFormatSettings Settings;
  return Settings;
}

}  // namespace tx
