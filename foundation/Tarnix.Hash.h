// Incremental 32-bit MurmurHash2A.
//
// Feeding bytes in any split gives the same result as the one-shot MurmurHash2A of all
// of them with the same seed. The frame layer hashes every frame of every message sent
// and received with it, so Update() is inline and never allocates.
//
// A TtxHashMurmur2 value belongs to one thread at a time. A zero-filled value is in the
// reset state for seed 0.
#pragma once

#include <cstdint>

#include "foundation/Tarnix.Endian.h"

namespace tx {

struct TtxHashMurmur2 {
  std::uint32_t FHash = 0;   // running hash, starts at the seed
  std::uint32_t FTail = 0;   // up to three pending bytes, first byte in the low 8 bits
  std::uint32_t FCount = 0;  // number of pending bytes in FTail (0 to 3)
  std::uint32_t FSize = 0;   // bytes given to Update since the reset, modulo 2^32

  static constexpr std::uint32_t M = 0x5BD1E995;
  static constexpr int R = 24;

  static TtxHashMurmur2 Create(std::uint32_t ASeed = 0) {
    TtxHashMurmur2 H;
    H.Reset(ASeed);
    return H;
  }

  void Reset(std::uint32_t ASeed = 0) {
    FHash = ASeed;
    FTail = 0;
    FCount = 0;
    FSize = 0;
  }

  // Mixes ALength bytes in; nothing for ALength <= 0.
  void Update(const void* AData, std::int32_t ALength) {
    if (ALength <= 0) return;
    auto* Data = static_cast<const std::uint8_t*>(AData);
    std::uint32_t Len = static_cast<std::uint32_t>(ALength);
    FSize += Len;
    MixTail(Data, Len);
    std::uint32_t H = FHash;
    while (Len >= 4) {
      Mix(H, txLoadLittleEndian32(Data));
      Data += 4;
      Len -= 4;
    }
    FHash = H;
    MixTail(Data, Len);
  }

  // The hash of everything given to Update. Reset before using the value again.
  std::uint32_t Finish() {
    Mix(FHash, FTail);
    Mix(FHash, FSize);
    std::uint32_t H = FHash;
    H ^= H >> 13;
    H *= M;
    H ^= H >> 15;
    return H;
  }

  static void Mix(std::uint32_t& H, std::uint32_t K) {
    K *= M;
    K ^= K >> R;
    K *= M;
    H *= M;
    H ^= K;
  }

 private:
  // Collects bytes into FTail while fewer than 4 remain or a partial word is pending.
  void MixTail(const std::uint8_t*& AData, std::uint32_t& ALen) {
    while (ALen > 0 && (ALen < 4 || FCount > 0)) {
      FTail |= static_cast<std::uint32_t>(*AData++) << (8 * FCount);
      ++FCount;
      --ALen;
      if (FCount == 4) {
        Mix(FHash, FTail);
        FTail = 0;
        FCount = 0;
      }
    }
  }
};

}  // namespace tx
