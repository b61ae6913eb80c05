/*
 * Feeds byte sequences to an incremental 32-bit hash and compares the results with fixed values,
 * with SMHasher's verification value and with a reference function from the test support code. A
 * hasher comes from Create with a seed, takes its input through Update in one or more pieces and
 * gives the result in Finish. How the input is cut into pieces must not show in that result.
 */
#include "foundation/Tarnix.Hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/ReferenceMurmur.h"

namespace {

using ptest::ReferenceMurmur2A;

std::uint32_t Incremental(const std::vector<std::uint8_t>& ABytes, std::uint32_t ASeed = 0) {
  auto H = tx::TtxHashMurmur2::Create(ASeed);
  H.Update(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
  return H.Finish();
}

TEST(TtxHashMurmur2, EmptyInputHashesToZero) {
  tx::TtxHashMurmur2 H{};
  EXPECT_EQ(H.Finish(), 0u);
  auto H2 = tx::TtxHashMurmur2::Create(0);
  H2.Update("x", 0);
  // A negative length counts as no data, just as length 0 does.
  H2.Update("x", -5);
  EXPECT_EQ(H2.Finish(), 0u);
}

// SMHasher's verification value for MurmurHash2A: keys {}, {0}, {0,1} ... {0..254}, each
// hashed with seed 256 - length, the 256 results concatenated little-endian and hashed
// with seed 0.
TEST(TtxHashMurmur2, MatchesSMHasherVerificationValue) {
  std::uint8_t Key[256];
  std::vector<std::uint8_t> Hashes(256 * 4);
  for (int I = 0; I < 256; ++I) {
    Key[I] = static_cast<std::uint8_t>(I);
    auto H = tx::TtxHashMurmur2::Create(static_cast<std::uint32_t>(256 - I));
    H.Update(Key, I);
    const std::uint32_t V = H.Finish();
    for (int B = 0; B < 4; ++B) Hashes[I * 4 + B] = static_cast<std::uint8_t>(V >> (8 * B));
  }
  EXPECT_EQ(Incremental(Hashes), 0x7FBD4396u);
}

TEST(TtxHashMurmur2, SplitFeedingEqualsOneCall) {
  const std::uint8_t Bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto Whole = tx::TtxHashMurmur2::Create();
  Whole.Update(Bytes, 10);
  auto Split = tx::TtxHashMurmur2::Create();
  // The first two pieces complete one 4-byte word across calls; the last 6 bytes are a word and a
  // 2-byte tail.
  Split.Update(Bytes, 3);
  Split.Update(Bytes + 3, 1);
  Split.Update(Bytes + 4, 6);
  const std::uint32_t Expected = ReferenceMurmur2A(Bytes, 10, 0);
  EXPECT_EQ(Whole.Finish(), Expected);
  EXPECT_EQ(Split.Finish(), Expected);
}

TEST(TtxHashMurmur2, AnySplitOfRandomDataMatchesReference) {
  std::mt19937 Rng(12345);
  for (int Round = 0; Round < 500; ++Round) {
    std::vector<std::uint8_t> Data(Rng() % 200);
    for (auto& B : Data) B = static_cast<std::uint8_t>(Rng());
    const std::uint32_t Seed = Round % 3 == 0 ? 0 : Rng();
    auto H = tx::TtxHashMurmur2::Create(Seed);
    size_t Pos = 0;
    while (Pos < Data.size()) {
      // Pieces are 0 to 8 bytes long; an empty one leaves Pos in place and the loop draws again.
      size_t Chunk = std::min<size_t>(Rng() % 9, Data.size() - Pos);
      H.Update(Data.data() + Pos, static_cast<std::int32_t>(Chunk));
      Pos += Chunk;
    }
    ASSERT_EQ(H.Finish(), ReferenceMurmur2A(Data.data(), static_cast<int>(Data.size()), Seed))
        << "length " << Data.size();
  }
}

TEST(TtxHashMurmur2, ResetStartsOver) {
  auto H = tx::TtxHashMurmur2::Create();
  H.Update("abcdefg", 7);
  H.Finish();
  H.Reset();
  H.Update("xyz", 3);
  EXPECT_EQ(H.Finish(), ReferenceMurmur2A(reinterpret_cast<const std::uint8_t*>("xyz"), 3, 0));
}

}  // namespace
