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
}  // namespace

// --- Machine and process -------------------------------------------------------------

std::string txGetMachineName() {
  struct utsname Info {};
  if (::uname(&Info) != 0) return {};
  std::string Name(Info.nodename, ::strnlen(Info.nodename, sizeof(Info.nodename)));
  if (Name.size() > 15) Name.resize(15);
  return Name;
}

std::uint32_t txGetCurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

// --- Hexadecimal ---------------------------------------------------------------------

std::string txToHexString(std::span<const std::uint8_t> ABytes) {
  std::string Result(ABytes.size() * 2, '\0');
  char* Out = Result.data();
  for (std::uint8_t B : ABytes) {
    *Out++ = HEX_CHARS[B >> 4];
    *Out++ = HEX_CHARS[B & 15];
  }
  return Result;
}

int txCharToHex(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  RaiseInvalidArgument();
}

TBytes txParseHexString(std::string_view AString) {
  // An odd-length text reads as if a "0" stood in front of it.
  const size_t Odd = AString.size() & 1;
  TBytes Result((AString.size() + Odd) / 2);
  size_t In = 0;
  size_t Out = 0;
  if (Odd) Result[Out++] = static_cast<std::uint8_t>(txCharToHex(AString[In++]));
  while (In < AString.size()) {
    int Hi = txCharToHex(AString[In]);
    int Lo = txCharToHex(AString[In + 1]);
    Result[Out++] = static_cast<std::uint8_t>((Hi << 4) | Lo);
    In += 2;
  }
  return Result;
}

bool txTryParseHexString(std::string_view AString, TBytes& ABytes) {
  try {
    ABytes = txParseHexString(AString);
    return true;
  } catch (const std::exception&) {
    ABytes.clear();
    return false;
  }
}

// --- UTF-16 to UTF-8 -----------------------------------------------------------------

std::int32_t txUtf16ToUtf8(const char16_t* ASource, std::int32_t ASourceLength, std::uint8_t* ABuffer) {
  const char16_t* P = ASource;
  const char16_t* End = ASource + std::max<std::int32_t>(ASourceLength, 0);
  std::uint8_t* Out = ABuffer;
  while (P < End) {
    // Pairs of ASCII characters are the common case.
    if (End - P >= 2 && P[0] < 0x80 && P[1] < 0x80) {
      Out[0] = static_cast<std::uint8_t>(P[0]);
      Out[1] = static_cast<std::uint8_t>(P[1]);
      Out += 2;
      P += 2;
      continue;
    }
    std::uint32_t U = *P++;
    if (U < 0x80) {
      *Out++ = static_cast<std::uint8_t>(U);
    } else if (U < 0x800) {
      *Out++ = static_cast<std::uint8_t>(0xC0 | (U >> 6));
      *Out++ = static_cast<std::uint8_t>(0x80 | (U & 0x3F));
    } else if (U >= 0xD800 && U <= 0xDBFF && P < End) {
      const std::uint32_t V = *P;
      const std::int64_t C = (static_cast<std::int64_t>(U - 0xD800) << 10) + V - 0xDC00 + 0x10000;
      if (V >= 0xDC00 && V <= 0xDFFF) {
        ++P;
        *Out++ = static_cast<std::uint8_t>(0xF0 | (C >> 18));
        *Out++ = static_cast<std::uint8_t>(0x80 | ((C >> 12) & 0x3F));
        *Out++ = static_cast<std::uint8_t>(0x80 | ((C >> 6) & 0x3F));
        *Out++ = static_cast<std::uint8_t>(0x80 | (C & 0x3F));
      } else if (C <= 0xFFFF) {
        // The combination cannot name a character beyond the basic plane.
        plat::AssertionFailed(kModule);
      } else {
        // Unpaired high surrogate: written alone, the next unit is converted on its own.
        *Out++ = static_cast<std::uint8_t>(0xE0 | (U >> 12));
        *Out++ = static_cast<std::uint8_t>(0x80 | ((U >> 6) & 0x3F));
        *Out++ = static_cast<std::uint8_t>(0x80 | (U & 0x3F));
      }
    } else {
      // Any other unit, unpaired surrogates included, as a 3-byte sequence.
      *Out++ = static_cast<std::uint8_t>(0xE0 | (U >> 12));
      *Out++ = static_cast<std::uint8_t>(0x80 | ((U >> 6) & 0x3F));
      *Out++ = static_cast<std::uint8_t>(0x80 | (U & 0x3F));
    }
  }
  return static_cast<std::int32_t>(Out - ABuffer);
}

TBytes txUtf16ToUtf8(std::u16string_view ASource) {
  if (ASource.empty()) return {};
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
  return static_cast<std::int32_t>(H & 0x7FFFFFFF);
}

void txReverseBytes(TBytes& ABytes, std::int32_t AIndex, std::int32_t ALength) {
  if (ALength == 0) return;
  if (AIndex < 0 || ALength < 0 ||
      static_cast<std::int64_t>(AIndex) + ALength > static_cast<std::int64_t>(ABytes.size()))
    RaiseOutOfRange();
  std::reverse(ABytes.begin() + AIndex, ABytes.begin() + AIndex + ALength);
}

// --- Growable byte buffer ------------------------------------------------------------

TtxByteBuffer::TtxByteBuffer(std::int32_t ACapacity, std::int32_t ADelta) {
  FCapacity = ACapacity > 0 ? ACapacity : 0;
  std::uint32_t D = ADelta - 1 > 1 ? static_cast<std::uint32_t>(ADelta - 1) : 1u;
  FDeltaShift = static_cast<std::int32_t>(std::bit_width(D));
  FDeltaMask = static_cast<std::int32_t>((1u << FDeltaShift) - 1);
  FBuffer.resize(static_cast<size_t>(FCapacity));
  FSize = 0;
}

void TtxByteBuffer::AppendBuffer(const void* ABuffer, std::int32_t ASize) {
  if (ASize <= 0) return;
  const std::int64_t Needed = static_cast<std::int64_t>(FSize) + ASize;
  if (Needed > FCapacity) {
    std::int64_t Shortfall = Needed - FCapacity;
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
  Append(ABytes, AIndex, std::numeric_limits<std::int32_t>::max());
}

void TtxByteBuffer::Append(std::span<const std::uint8_t> ABytes, std::int32_t AIndex, std::int32_t ASize) {
  if (AIndex < 0) RaiseOutOfRange();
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
  FBuffer.resize(static_cast<size_t>(FSize));
  return TBytes(FBuffer.begin(), FBuffer.end());
}

// --- Number format -------------------------------------------------------------------

const TtxFormatSettings& txUSFormatSettings() {
  static const TtxFormatSettings Settings;
  return Settings;
}

}  // namespace tx
