// The pieces of the binary document format that its reader, its builder of values and its
// writer share. Internal to bson/.
//
// Layout: a document is an int32 size (counting itself and the final zero), its elements,
// and a zero byte. An element is a type byte, a zero-terminated UTF-8 name and the value;
// numbers are little-endian. Strings (String, JavaScript, Symbol) are an int32 length
// (bytes + 1), the UTF-8 bytes and a zero byte; regular expressions two zero-terminated
// strings; binary data an int32 count, a sub-type byte and the bytes; JavaScript with scope
// an int32 size (counting all of it), the code as a string and the scope document.
//
// Everything here is reentrant and keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.Utf8.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "foundation/Tarnix.Endian.h"

namespace tx::bson_detail {

// The type bytes a reader accepts: 0 (the end of a document) to 18 except 12, 127 and 255.
inline constexpr auto kValidBsonType = [] {
  std::array<bool, 256> T{};
  for (int C = 0; C <= 18; ++C) T[static_cast<size_t>(C)] = C != 12;
  T[127] = true;
  T[255] = true;
  return T;
}();

// The smallest document (its size and the final zero) and the smallest JavaScript with
// scope (its size, an empty code string, an empty scope document).
inline constexpr std::int32_t kMinDocumentSize = 5;
inline constexpr std::int32_t kMinCodeWithScopeSize = 4 + 5 + kMinDocumentSize;

// plat::EInvalidOperation "Bson/Json data is invalid".
[[noreturn]] void RaiseInvalidBson();

// The length of the start of AText that is plain ASCII (bytes 1 to 127), found 8 bytes at a
// time: all of it for most names and texts.
inline size_t PlainAsciiPrefix(const char* AText, size_t ASize) noexcept {
  size_t I = 0;
  while (ASize - I >= 8) {
    const std::uint64_t W = Load8(AText + I);
    if ((W & kHigh) != 0 || HasZeroByte(W)) break;
    I += 8;
  }
  while (I < ASize && static_cast<unsigned char>(AText[I]) - 1u < 127u) ++I;
  return I;
}

// A reading position over bytes that ends at FEnd (the end of the innermost container or of
// the input). Every read checks the bytes that remain and answers false, reading nothing,
// when they do not suffice.
struct TBsonCursor {
  const std::uint8_t* FPos;
  const std::uint8_t* FEnd;

  size_t Remaining() const noexcept { return static_cast<size_t>(FEnd - FPos); }
  bool Skip(size_t ACount) noexcept {
    if (Remaining() < ACount) return false;
    FPos += ACount;
    return true;
  }
  bool Byte(std::uint8_t& AValue) noexcept {
    if (FPos == FEnd) return false;
    AValue = *FPos++;
    return true;
  }
  bool Int32(std::int32_t& AValue) noexcept {
    if (Remaining() < 4) return false;
    AValue = static_cast<std::int32_t>(txLoadLittleEndian32(FPos));
    FPos += 4;
    return true;
  }
  bool Int64(std::int64_t& AValue) noexcept {
    if (Remaining() < 8) return false;
    AValue = static_cast<std::int64_t>(txLoadLittleEndian64(FPos));
    FPos += 8;
    return true;
  }
  bool Double(double& AValue) noexcept {
    std::int64_t Bits;
    if (!Int64(Bits)) return false;
    std::memcpy(&AValue, &Bits, sizeof AValue);
    return true;
  }
  // The bytes up to the next zero byte (not included); the position moves past the zero.
  bool CString(std::string_view& AText) noexcept {
    // Names are short: 8 bytes at a time here, the library's search past the first 32.
    const std::uint8_t* Z = FPos;
    for (int I = 0; I < 4 && FEnd - Z >= 8 && !HasZeroByte(Load8(Z)); ++I) Z += 8;
    const void* Zero = std::memchr(Z, 0, static_cast<size_t>(FEnd - Z));
    if (!Zero) return false;
    Z = static_cast<const std::uint8_t*>(Zero);
    AText = std::string_view(reinterpret_cast<const char*>(FPos), static_cast<size_t>(Z - FPos));
    FPos = Z + 1;
    return true;
  }
  // An int32 length of at least 1 that the bytes left hold, those bytes, the last one zero;
  // AText is the bytes before it.
  bool String(std::string_view& AText) noexcept {
    const std::uint8_t* const Start = FPos;
    std::int32_t Length;
    if (!Int32(Length) || Length < 1 || static_cast<size_t>(Length) > Remaining() || FPos[Length - 1] != 0) {
      FPos = Start;
      return false;
    }
    AText = std::string_view(reinterpret_cast<const char*>(FPos), static_cast<size_t>(Length - 1));
    FPos += Length;
    return true;
  }
  // The int32 size of a container that starts here: at least AMin and no more than the
  // bytes left from here. The position stays at the container's start.
  bool ContainerSize(std::int32_t AMin, std::int32_t& ASize) const noexcept {
    if (Remaining() < 4) return false;
    ASize = static_cast<std::int32_t>(txLoadLittleEndian32(FPos));
    return ASize >= AMin && static_cast<size_t>(ASize) <= Remaining();
  }
  // The count and sub-type of binary data, then its bytes: an old-binary payload (sub-type
  // 2) must hold an inner int32 length equal to the count less 4. AData and ACount are the
  // bytes as they stand (for sub-type 2 with the inner length).
  bool Binary(std::uint8_t& ASubType, const std::uint8_t*& AData, std::int32_t& ACount) noexcept {
    const std::uint8_t* const Start = FPos;
    if (!Int32(ACount) || ACount < 0 || !Byte(ASubType) || static_cast<size_t>(ACount) > Remaining() ||
        (ASubType == static_cast<std::uint8_t>(TtxBsonBinarySubType::OldBinary) &&
         (ACount < 4 || static_cast<std::int32_t>(txLoadLittleEndian32(FPos)) != ACount - 4))) {
      FPos = Start;
      return false;
    }
    AData = FPos;
    FPos += ACount;
    return true;
  }
};

}  // namespace tx::bson_detail
