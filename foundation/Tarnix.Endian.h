// Little-endian loads and stores: the byte order of every fixed-width number this system puts
// on the wire or hashes (protocol-buffer fixed values, typed frames and the integrity frame,
// MurmurHash2 words). Big-endian ones for the few formats that put the most significant byte
// first (object ids, the fields of a GUID in text order, UTF-16 BE text).
//
// The pointers may be unaligned; each routine touches exactly the bytes it names. At run
// time they are single memcpy moves on a little-endian host (a byte swap on a big-endian
// one); in constant evaluation they work byte by byte. No state, no errors, any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tx {

namespace foundation_detail {

template <class V>
constexpr V Load(const std::uint8_t* ASource) noexcept {
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
    V Value = 0;
    for (std::size_t I = 0; I < sizeof(V); ++I)
      Value |= static_cast<V>(static_cast<V>(ASource[I]) << (8 * I));
    return Value;
  }
  V Value;
  std::memcpy(&Value, ASource, sizeof(V));
  return Value;
}

template <class V>
constexpr void Store(std::uint8_t* ADest, V AValue) noexcept {
  if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
    for (std::size_t I = 0; I < sizeof(V); ++I) ADest[I] = static_cast<std::uint8_t>(AValue >> (8 * I));
    return;
  }
  std::memcpy(ADest, &AValue, sizeof(V));
}

template <class V>
constexpr V ByteSwap(V AValue) noexcept {
  if constexpr (sizeof(V) == 2)
    return __builtin_bswap16(AValue);
  else if constexpr (sizeof(V) == 4)
    return __builtin_bswap32(AValue);
  else
    return __builtin_bswap64(AValue);
}

}  // namespace foundation_detail

// The value of the 2, 4 or 8 bytes at ASource, least significant byte first.
constexpr std::uint16_t txLoadLittleEndian16(const std::uint8_t* ASource) noexcept {
  return foundation_detail::Load<std::uint16_t>(ASource);
}
constexpr std::uint32_t txLoadLittleEndian32(const std::uint8_t* ASource) noexcept {
  return foundation_detail::Load<std::uint32_t>(ASource);
}
constexpr std::uint64_t txLoadLittleEndian64(const std::uint8_t* ASource) noexcept {
  return foundation_detail::Load<std::uint64_t>(ASource);
}

// Writes AValue to the 2, 4 or 8 bytes at ADest, least significant byte first.
constexpr void txStoreLittleEndian16(std::uint8_t* ADest, std::uint16_t AValue) noexcept {
  foundation_detail::Store(ADest, AValue);
}
constexpr void txStoreLittleEndian32(std::uint8_t* ADest, std::uint32_t AValue) noexcept {
  foundation_detail::Store(ADest, AValue);
}
constexpr void txStoreLittleEndian64(std::uint8_t* ADest, std::uint64_t AValue) noexcept {
  foundation_detail::Store(ADest, AValue);
}

// The value of the 2, 4 or 8 bytes at ASource, most significant byte first.
constexpr std::uint16_t txLoadBigEndian16(const std::uint8_t* ASource) noexcept {
  return foundation_detail::ByteSwap(foundation_detail::Load<std::uint16_t>(ASource));
}
constexpr std::uint32_t txLoadBigEndian32(const std::uint8_t* ASource) noexcept {
  return foundation_detail::ByteSwap(foundation_detail::Load<std::uint32_t>(ASource));
}
constexpr std::uint64_t txLoadBigEndian64(const std::uint8_t* ASource) noexcept {
  return foundation_detail::ByteSwap(foundation_detail::Load<std::uint64_t>(ASource));
}

// Writes AValue to the 2, 4 or 8 bytes at ADest, most significant byte first.
constexpr void txStoreBigEndian16(std::uint8_t* ADest, std::uint16_t AValue) noexcept {
  foundation_detail::Store(ADest, foundation_detail::ByteSwap(AValue));
}
constexpr void txStoreBigEndian32(std::uint8_t* ADest, std::uint32_t AValue) noexcept {
  foundation_detail::Store(ADest, foundation_detail::ByteSwap(AValue));
}
constexpr void txStoreBigEndian64(std::uint8_t* ADest, std::uint64_t AValue) noexcept {
  foundation_detail::Store(ADest, foundation_detail::ByteSwap(AValue));
}

// The same for a width known only at run time: the ACount bytes at ASource (0 to 8; 0 gives
// 0), and the low ACount bytes of AValue.
constexpr std::uint64_t txLoadLittleEndian(const std::uint8_t* ASource, std::size_t ACount) noexcept {
  std::uint64_t Value = 0;
  for (std::size_t I = 0; I < ACount; ++I) Value |= static_cast<std::uint64_t>(ASource[I]) << (8 * I);
  return Value;
}
constexpr void txStoreLittleEndian(std::uint8_t* ADest, std::uint64_t AValue, std::size_t ACount) noexcept {
  for (std::size_t I = 0; I < ACount; ++I) ADest[I] = static_cast<std::uint8_t>(AValue >> (8 * I));
}

}  // namespace tx
