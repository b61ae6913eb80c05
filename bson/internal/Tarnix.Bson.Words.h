// Eight bytes at a time: the word tricks the JSON reader, its fast path and the writer
// scan text with. Internal to bson/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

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

// A random value of this process, so that names chosen to collide in the name tables
// (which would make reading a document with many of them take quadratic time) cannot be
// computed ahead. The clock stands in where the system has no random device. A table
// takes it once and hashes all its names with it.
inline std::uint64_t NameHashSeed() noexcept {
  static const std::uint64_t Seed = []() noexcept {
    auto S = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device Device;
      S ^= (std::uint64_t{Device()} << 32) | Device();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the clock's value stays
    }
    return S;
  }();
  return Seed;
}

// The hash of a name for the tables that find names within one document (never stored,
// never sent), with a table's seed. Names are short: up to 16 bytes take two overlapping
// loads, longer ones one load per 8 bytes, each mixed in by one multiplication. The top
// bit of the result is clear, so that it never equals the tables' mark of an empty slot.
inline std::uint32_t NameHash(std::string_view AName, std::uint64_t ASeed) noexcept {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ull;  // 2^64 divided by the golden ratio
  const auto Mix = [](std::uint64_t AState, std::uint64_t AWord) noexcept {
    const unsigned __int128 P = static_cast<unsigned __int128>(AState ^ AWord) * kOdd;
    return static_cast<std::uint64_t>(P) ^ static_cast<std::uint64_t>(P >> 64);
  };
  const char* const Text = AName.data();
  const std::size_t Length = AName.size();
  std::uint64_t H = (ASeed ^ Length) * kOdd;
  if (Length >= 8) {
    const char* const Last = Text + Length - 8;
    for (const char* P = Text; P < Last; P += 8) H = Mix(H, Load8(P));
    H = Mix(H, Load8(Last));
  } else if (Length >= 4) {
    std::uint32_t A, B;
    std::memcpy(&A, Text, 4);
    std::memcpy(&B, Text + Length - 4, 4);
    H = Mix(H, (std::uint64_t{A} << 32) | B);
  } else if (Length > 0) {
    const auto Byte = [Text](std::size_t I) { return std::uint64_t{static_cast<unsigned char>(Text[I])}; };
    H = Mix(H, Byte(0) | (Byte(Length / 2) << 8) | (Byte(Length - 1) << 16));
  }
  return static_cast<std::uint32_t>(Mix(H, 0) >> 33);
}

}  // namespace tx::bson_detail
