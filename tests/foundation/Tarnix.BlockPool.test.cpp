#include "foundation/Tarnix.BlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/HandOff.h"

// The tests that watch blocks come back allow for the few blocks of their size that
// other tests leave in the pool when the whole program runs in one process.

namespace {

using tx::kPoolMaxSize;
using tx::txPoolAllocate;
using tx::txPoolFree;

#ifdef TX_POOL_PASSTHROUGH
#define SKIP_WITHOUT_POOL() GTEST_SKIP() << "this build takes every block from operator new"
#else
#define SKIP_WITHOUT_POOL() (void)0
#endif

struct TBlock {
  std::uint8_t* Data;
  std::size_t Size;
};

// The byte at AIndex of a block filled for ASeed and AOrdinal.
std::uint8_t PatternByte(int ASeed, int AOrdinal, std::size_t AIndex) {
  return static_cast<std::uint8_t>(ASeed * 131 + AOrdinal * 7 + static_cast<int>(AIndex));
}

// ACount blocks of sizes 1 .. kPoolMaxSize + 100 (so some bypass the lists), each filled
// with a pattern that tells ASeed and its ordinal apart.
std::vector<TBlock> MakeBlocks(int ASeed, int ACount) {
  std::vector<TBlock> Blocks;
  for (int I = 0; I < ACount; ++I) {
    const std::size_t Size = 1 + static_cast<std::size_t>(I * 37 + ASeed) % (kPoolMaxSize + 100);
    auto* Data = static_cast<std::uint8_t*>(txPoolAllocate(Size));
    for (std::size_t K = 0; K < Size; ++K) Data[K] = PatternByte(ASeed, I, K);
    Blocks.push_back({Data, Size});
  }
  return Blocks;
}

bool HoldsPatterns(const std::vector<TBlock>& ABlocks, int ASeed) {
  for (std::size_t I = 0; I < ABlocks.size(); ++I)
    for (std::size_t K = 0; K < ABlocks[I].Size; ++K)
      if (ABlocks[I].Data[K] != PatternByte(ASeed, static_cast<int>(I), K)) return false;
  return true;
}

void FreeBlocks(std::vector<TBlock>& ABlocks) {
  for (const TBlock& B : ABlocks) txPoolFree(B.Data, B.Size);
  ABlocks.clear();
}

// Every size, all live at once: each block is aligned, holds its bytes, and overlaps no
// other (which a size mapped to a class too small for it would).
TEST(TtxBlockPool, EverySizeGetsAnAlignedBlockOfItsOwn) {
  std::vector<TBlock> Blocks;
  for (std::size_t Size = 1; Size <= kPoolMaxSize + 64; ++Size) {
    auto* Data = static_cast<std::uint8_t*>(txPoolAllocate(Size));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Data) % 8, 0u) << Size;
    std::memset(Data, static_cast<int>(Size & 0xFF), Size);
    Blocks.push_back({Data, Size});
  }
  for (const TBlock& B : Blocks)
    for (std::size_t K = 0; K < B.Size; ++K)
      ASSERT_EQ(B.Data[K], static_cast<std::uint8_t>(B.Size & 0xFF)) << "size " << B.Size << ", byte " << K;
  FreeBlocks(Blocks);
  txPoolFree(nullptr, 16);  // nothing to give back
}

// A freed block is the next one handed out for any size of its class on the same thread,
// and for no size of another class. Classes: steps of 8 up to 256, then four to each
// doubling (320, 384, 448, 512, 640, ... 1024, 1280, ... 8192); larger sizes are not pooled.
TEST(TtxBlockPool, AFreedBlockServesTheSizesOfItsClassOnly) {
  SKIP_WITHOUT_POOL();
  struct TCase {
    std::size_t Freed, Asked;
    bool Same;
  };
  const TCase Cases[] = {
      {16, 1, true},      {16, 16, true},     {16, 17, false},     {24, 17, true},     {24, 25, false},
      {256, 249, true},   {256, 257, false},  {320, 257, true},    {320, 321, false},  {512, 449, true},
      {512, 513, false},  {640, 513, true},   {1024, 897, true},   {1024, 896, false}, {1024, 1025, false},
      {1280, 1025, true}, {2048, 1793, true}, {2048, 2049, false}, {8192, 7169, true}, {8192, 8193, false},
  };
  for (const TCase& C : Cases) {
    void* Freed = txPoolAllocate(C.Freed);
    txPoolFree(Freed, C.Freed);
    void* Asked = txPoolAllocate(C.Asked);
    EXPECT_EQ(Asked == Freed, C.Same) << "freed " << C.Freed << ", asked " << C.Asked;
    txPoolFree(Asked, C.Asked);
  }
}

TEST(TtxBlockPool, TheAllocatorServesStandardContainers) {
  // Growth passes through every class and on past the pooled sizes.
  std::vector<std::uint64_t, tx::TtxPoolAllocator<std::uint64_t>> Numbers;
  for (std::uint64_t I = 0; I < 10000; ++I) Numbers.push_back(I * 2654435761u);
  for (std::uint64_t I = 0; I < 10000; ++I) ASSERT_EQ(Numbers[I], I * 2654435761u) << I;
  // Rebinding keeps the pool; every pool allocator is equal to every other.
  const tx::TtxPoolAllocator<char> Chars(Numbers.get_allocator());
  EXPECT_TRUE(Chars == Numbers.get_allocator());

  tx::TtxPoolAllocator<std::uint64_t> Allocator;
  EXPECT_THROW((void)Allocator.allocate(static_cast<std::size_t>(-1) / 4), std::bad_array_new_length);
}

// Blocks are made on one thread and freed on another, by threads that end while blocks
// are still in their lists; afterwards every block must belong to exactly one owner at
// a time.
TEST(TtxBlockPool, BlocksMayBeFreedOnAnotherThreadThanTheirMaker) {
  constexpr int kCount = 5000;
  const int Intact = ptest::HandOffAcrossThreads(
      8, [](int ASeed) { return MakeBlocks(ASeed, kCount); },
      [](std::vector<TBlock> ABlocks, int ASeed) {
        const bool Held = HoldsPatterns(ABlocks, ASeed);
        FreeBlocks(ABlocks);
        return Held;
      });
  EXPECT_EQ(Intact, 16);
  // Many blocks live at once, from blocks that went through other threads' lists.
  std::vector<std::vector<TBlock>> Live;
  for (int Seed = 100; Seed < 104; ++Seed) Live.push_back(MakeBlocks(Seed, kCount));
  for (int Seed = 100; Seed < 104; ++Seed)
    EXPECT_TRUE(HoldsPatterns(Live[static_cast<size_t>(Seed - 100)], Seed));
  for (auto& Blocks : Live) FreeBlocks(Blocks);
}

// A thread that frees what another made, and allocates nothing (an engine thread
// freeing its callers' frames), keeps at most two batches of at most 256 blocks per
// size: the rest goes back to the makers while it is still running.
TEST(TtxBlockPool, AThreadThatOnlyFreesHandsItsSurplusBack) {
  SKIP_WITHOUT_POOL();
  constexpr std::size_t kSize = 200;
  constexpr int kCount = 10000;
  std::vector<void*> First;
  for (int I = 0; I < kCount; ++I) First.push_back(txPoolAllocate(kSize));

  std::promise<void> Freed, Checked;
  std::thread Freer([&] {
    for (void* B : First) txPoolFree(B, kSize);
    Freed.set_value();
    Checked.get_future().wait();  // stays alive, lists and all, while the maker allocates
  });
  Freed.get_future().wait();
  const std::set<void*> Earlier(First.begin(), First.end());
  std::vector<void*> Second;
  int Reused = 0;
  for (int I = 0; I < kCount; ++I) {
    Second.push_back(txPoolAllocate(kSize));
    Reused += Earlier.count(Second.back()) != 0;
  }
  Checked.set_value();
  Freer.join();
  // Up to 512 stay with the freer, up to 256 more were left over in the maker's list.
  EXPECT_GE(Reused, kCount - 768);
  for (void* B : Second) txPoolFree(B, kSize);
}

// A thread's blocks go back to the pool when the thread ends, whether it made them or
// only freed them; a later thread finds every one of them again.
TEST(TtxBlockPool, AnEndingThreadHandsItsBlocksBack) {
  SKIP_WITHOUT_POOL();
  struct TCase {
    const char* Name;
    std::size_t Size;
    bool MadeByTheEndingThread;
  };
  const TCase Cases[] = {{"made and freed by the ending thread", 104, true},
                         {"made elsewhere, freed by the ending thread", 136, false}};
  constexpr int kCount = 100;
  for (const TCase& C : Cases) {
    std::vector<void*> Blocks;
    if (!C.MadeByTheEndingThread)
      for (int I = 0; I < kCount; ++I) Blocks.push_back(txPoolAllocate(C.Size));
    std::thread([&] {
      if (C.MadeByTheEndingThread)
        for (int I = 0; I < kCount; ++I) Blocks.push_back(txPoolAllocate(C.Size));
      for (void* B : Blocks) txPoolFree(B, C.Size);  // too few to spill: they stay listed
    }).join();

    std::set<void*> Missing(Blocks.begin(), Blocks.end());
    std::thread([&] {
      // The blocks come from the depot before any new run is carved; the bound only
      // keeps a failure from running on.
      std::vector<void*> Taken;
      while (!Missing.empty() && Taken.size() < 20000) {
        Taken.push_back(txPoolAllocate(C.Size));
        Missing.erase(Taken.back());
      }
      for (void* B : Taken) txPoolFree(B, C.Size);
    }).join();
    EXPECT_TRUE(Missing.empty()) << C.Name << ": " << Missing.size() << " blocks not found again";
  }
}

}  // namespace
