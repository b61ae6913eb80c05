// Eight bytes at a time: the word tricks the JSON reader, its fast path and the writer
// scan text with. Internal to bson/.
#pragma once

#include <cstdint>
#include <cstring>

namespace tx::bson_detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;  // 0x01 in every byte
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;  // the top bit of every byte

// The 8 bytes at AText as one word, in memory order (no alignment needed).
inline std::uint64_t Load8(const void* AText) noexcept {
  std::uint64_t W;
  std::memcpy(&W, AText, 8);
  return W;
}

// Whether one of the 8 bytes of AWord is zero.
inline bool HasZeroByte(std::uint64_t AWord) noexcept {
  return ((AWord - kOnes) & ~AWord & kHigh) != 0;
}

}  // namespace tx::bson_detail
