// Internal to the protobuf library. The wire format's value coding in one place: keys,
// base-128 varints, ZigZag and fixed-width values, as pure functions over byte pointers.
//
//   key      varint(tag * 8 + wire type), tag 1 .. 0x1FFFFFFF, so a key fits 32 bits
//   varint   7 bits per byte, least significant group first, bit 7 set on all but the last
//   ZigZag   0, -1, 1, -2, 2 -> 0, 1, 2, 3, 4: small magnitudes of either sign stay short
//   fixed    the 4 or 8 bytes of the value, least significant first
//
// Nothing here checks bounds: a Put* writes at most the bytes its comment names and answers
// where its bytes end; a Get* reads bytes that the caller has checked are there. The writer
// and reader (Tarnix.ProtocolBuffers.Writer.h, .Reader.h) add the bounds. Any thread.
#pragma once

#include <cstdint>

#include "foundation/Tarnix.Endian.h"

namespace tx::protobuf_detail {

// Wire types; 3 and 4 (groups), 6 and 7 are not supported.
inline constexpr std::uint32_t kWireVarint = 0;
inline constexpr std::uint32_t kWire64 = 1;
inline constexpr std::uint32_t kWireLengthDelimited = 2;
inline constexpr std::uint32_t kWire32 = 5;

// The longest varints of 32-bit and 64-bit values.
inline constexpr std::int32_t kMaxVarUIntSize = 5;
inline constexpr std::int32_t kMaxVarUInt64Size = 10;

constexpr std::uint32_t MakeKey(std::int32_t ATag, std::uint32_t AWireType) noexcept {
  return (static_cast<std::uint32_t>(ATag) << 3) | AWireType;
}
constexpr std::int32_t KeyTag(std::uint32_t AKey) noexcept {
  return static_cast<std::int32_t>(AKey >> 3);
}
constexpr std::uint32_t KeyWireType(std::uint32_t AKey) noexcept {
  return AKey & 7;
}

constexpr std::uint32_t ZigZag32(std::int32_t AValue) noexcept {
  return (static_cast<std::uint32_t>(AValue) << 1) ^ static_cast<std::uint32_t>(AValue >> 31);
}
constexpr std::uint64_t ZigZag64(std::int64_t AValue) noexcept {
  return (static_cast<std::uint64_t>(AValue) << 1) ^ static_cast<std::uint64_t>(AValue >> 63);
}
constexpr std::int32_t UnZigZag32(std::uint32_t AValue) noexcept {
  return static_cast<std::int32_t>((AValue >> 1) ^ (0u - (AValue & 1u)));
}
constexpr std::int64_t UnZigZag64(std::uint64_t AValue) noexcept {
  return static_cast<std::int64_t>((AValue >> 1) ^ (0ull - (AValue & 1ull)));
}

// The varint of AValue at ADest: at most kMaxVarUIntSize bytes.
inline std::uint8_t* PutVarUInt(std::uint8_t* ADest, std::uint32_t AValue) noexcept {
  while (AValue >= 0x80) {
    *ADest++ = static_cast<std::uint8_t>(AValue | 0x80);
    AValue >>= 7;
  }
  *ADest++ = static_cast<std::uint8_t>(AValue);
  return ADest;
}
// At most kMaxVarUInt64Size bytes.
inline std::uint8_t* PutVarUInt64(std::uint8_t* ADest, std::uint64_t AValue) noexcept {
  while (AValue >= 0x80) {
    *ADest++ = static_cast<std::uint8_t>(AValue | 0x80);
    AValue >>= 7;
  }
  *ADest++ = static_cast<std::uint8_t>(AValue);
  return ADest;
}

// Reads a 32-bit varint from ASource, where at least kMaxVarUIntSize bytes are readable, and
// answers where it ends. It stops after the fifth byte whatever that byte's bit 7 says, and
// keeps of the fifth byte only the bits that fit: the caller tells an over-long varint by
// bit 7 of the last byte read.
inline const std::uint8_t* GetVarUInt(const std::uint8_t* ASource, std::uint32_t& AValue) noexcept {
  std::uint32_t B = ASource[0];
  if (B < 0x80) {
    AValue = B;
    return ASource + 1;
  }
  std::uint32_t Result = B & 0x7F;
  B = ASource[1];
  Result |= (B & 0x7F) << 7;
  if (B < 0x80) {
    AValue = Result;
    return ASource + 2;
  }
  B = ASource[2];
  Result |= (B & 0x7F) << 14;
  if (B < 0x80) {
    AValue = Result;
    return ASource + 3;
  }
  B = ASource[3];
  Result |= (B & 0x7F) << 21;
  if (B < 0x80) {
    AValue = Result;
    return ASource + 4;
  }
  AValue = Result | static_cast<std::uint32_t>(ASource[4]) << 28;
  return ASource + 5;
}

// Fixed-width values: 4 or 8 bytes at ADest; answers the end.
inline std::uint8_t* PutFixed32(std::uint8_t* ADest, std::uint32_t AValue) noexcept {
  txStoreLittleEndian32(ADest, AValue);
  return ADest + 4;
}
inline std::uint8_t* PutFixed64(std::uint8_t* ADest, std::uint64_t AValue) noexcept {
  txStoreLittleEndian64(ADest, AValue);
  return ADest + 8;
}
inline std::uint32_t GetFixed32(const std::uint8_t* ASource) noexcept {
  return txLoadLittleEndian32(ASource);
}
inline std::uint64_t GetFixed64(const std::uint8_t* ASource) noexcept {
  return txLoadLittleEndian64(ASource);
}

}  // namespace tx::protobuf_detail
