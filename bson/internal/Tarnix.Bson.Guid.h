// The byte orders of a GUID held in binary data, for the value model, the JSON reader and
// the JSON writer. Internal to bson/. Plain functions without state: any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace tx::bson_detail {

// Binary data of sub-type UuidLegacy holds the first three fields of a GUID (4, 2 and 2
// bytes) least significant byte first; the text and sub-type UuidStandard hold them most
// significant byte first. Reversing each of the three turns either order into the other.
inline void SwapLegacyGuidFields(std::span<std::uint8_t, 16> ABytes) noexcept {
  std::reverse(ABytes.begin(), ABytes.begin() + 4);
  std::swap(ABytes[4], ABytes[5]);
  std::swap(ABytes[6], ABytes[7]);
}

// The 16 bytes at ABytes in text order; ALegacy: they are in sub-type UuidLegacy's order.
inline std::array<std::uint8_t, 16> GuidBytesInTextOrder(const std::uint8_t* ABytes, bool ALegacy) noexcept {
  std::array<std::uint8_t, 16> Bytes;
  std::copy_n(ABytes, 16, Bytes.begin());
  if (ALegacy) SwapLegacyGuidFields(Bytes);
  return Bytes;
}

}  // namespace tx::bson_detail
