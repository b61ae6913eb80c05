// The published one-shot MurmurHash2 and MurmurHash2A, written out from the algorithms and
// independently of the library: the oracles that the library's hashes and the integrity
// frames on the wire are checked against. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ptest {

namespace reference_detail {

constexpr std::uint32_t kM = 0x5bd1e995;

// The 4 bytes at AData, least significant first.
inline std::uint32_t Word(const unsigned char* AData) {
  return static_cast<std::uint32_t>(AData[0]) | static_cast<std::uint32_t>(AData[1]) << 8 |
         static_cast<std::uint32_t>(AData[2]) << 16 | static_cast<std::uint32_t>(AData[3]) << 24;
}

// The 1 to 3 bytes of an unfinished word, least significant first.
inline std::uint32_t Tail(const unsigned char* AData, std::size_t ALen) {
  std::uint32_t T = 0;
  if (ALen >= 3) T ^= static_cast<std::uint32_t>(AData[2]) << 16;
  if (ALen >= 2) T ^= static_cast<std::uint32_t>(AData[1]) << 8;
  if (ALen >= 1) T ^= AData[0];
  return T;
}

inline void Mix(std::uint32_t& AHash, std::uint32_t AWord) {
  AWord *= kM;
  AWord ^= AWord >> 24;
  AWord *= kM;
  AHash *= kM;
  AHash ^= AWord;
}

inline std::uint32_t Finish(std::uint32_t AHash) {
  AHash ^= AHash >> 13;
  AHash *= kM;
  AHash ^= AHash >> 15;
  return AHash;
}

}  // namespace reference_detail

// MurmurHash2 of the ALen bytes at AKey with seed 0.
inline std::uint32_t ReferenceMurmur2(const void* AKey, std::size_t ALen) {
  using namespace reference_detail;
  const auto* Data = static_cast<const unsigned char*>(AKey);
  std::uint32_t H = static_cast<std::uint32_t>(ALen);
  for (; ALen >= 4; Data += 4, ALen -= 4) Mix(H, Word(Data));
  if (ALen > 0) {
    H ^= Tail(Data, ALen);
    H *= kM;
  }
  return Finish(H);
}

// MurmurHash2A of the ALen bytes at AKey with seed ASeed: the tail and the length are mixed
// in as words of their own.
inline std::uint32_t ReferenceMurmur2A(const void* AKey, std::size_t ALen, std::uint32_t ASeed = 0) {
  using namespace reference_detail;
  const auto* Data = static_cast<const unsigned char*>(AKey);
  const auto Length = static_cast<std::uint32_t>(ALen);
  std::uint32_t H = ASeed;
  for (; ALen >= 4; Data += 4, ALen -= 4) Mix(H, Word(Data));
  Mix(H, Tail(Data, ALen));
  Mix(H, Length);
  return Finish(H);
}
inline std::uint32_t ReferenceMurmur2A(std::string_view AKey, std::uint32_t ASeed = 0) {
  return ReferenceMurmur2A(AKey.data(), AKey.size(), ASeed);
}

}  // namespace ptest
