// The block pool of the document model.
//
// Size classes: 16, 24, 32, ... 256 bytes, then 320, 384, 448, 512, 640, 768, 896 and
// 1024. Per thread and class, a singly linked list of free blocks with its length. Per
// class, the depot keeps whole batches (each of BatchSize blocks, chained through the
// first word of each block, the batches chained through the second word of their first
// block) and a list of loose blocks (from ending threads).
//
// The thread lists start with a length far above any limit, so that a thread's first
// free takes the slow path, which registers the hook that hands the lists to the depot
// when the thread ends; an ending thread sets the same length again, so that later frees
// on it go to the depot. The fast paths test nothing else.
#include "bson/internal/Tarnix.Bson.Pool.h"

#include <array>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define TX_POOL_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TX_POOL_PASSTHROUGH 1
#endif
#endif

namespace tx::bson_detail {

#ifndef TX_POOL_PASSTHROUGH
namespace {

constexpr std::size_t kStep = 8;
constexpr std::size_t kMinBlock = 16;
constexpr std::size_t kSmallMax = 256;                      // classes 16, 24, ... 256
constexpr std::size_t kSmallCount = kSmallMax / kStep - 1;  // then 320, 384, 448, 512,
constexpr std::size_t kClassCount = kSmallCount + 8;        // 640, 768, 896, 1024
static_assert(kPoolMaxSize == 1024);
// The length of a list whose thread has not armed its exit hook, or has ended.
constexpr std::uint32_t kUnarmed = 0x40000000;

constexpr std::size_t ClassOf(std::size_t ASize) noexcept {
  if (ASize <= kSmallMax) [[likely]]
    return ASize <= kMinBlock ? 0 : (ASize - 1) / kStep - 1;
  if (ASize <= 512) return kSmallCount + (ASize - kSmallMax - 1) / 64;
  return kSmallCount + 4 + (ASize - 513) / 128;
}
constexpr std::size_t ClassSize(std::size_t AClass) noexcept {
  if (AClass < kSmallCount) return (AClass + 2) * kStep;
  if (AClass < kSmallCount + 4) return kSmallMax + (AClass - kSmallCount + 1) * 64;
  return 512 + (AClass - kSmallCount - 3) * 128;
}
// Blocks moved between a thread and the depot at a time: about 8 KiB worth, 16..256.
constexpr auto kBatchSizes = [] {
  std::array<std::uint32_t, kClassCount> T{};
  for (std::size_t C = 0; C < kClassCount; ++C) {
    const std::size_t N = 8192 / ClassSize(C);
    T[C] = static_cast<std::uint32_t>(N < 16 ? 16 : N > 256 ? 256 : N);
  }
  return T;
}();
constexpr std::uint32_t BatchSize(std::size_t AClass) noexcept {
  return kBatchSizes[AClass];
}
static_assert(ClassOf(16) == 0 && ClassOf(17) == 1 && ClassOf(24) == 1 && ClassOf(25) == 2);
static_assert(ClassOf(kPoolMaxSize) == kClassCount - 1 && ClassSize(kClassCount - 1) == kPoolMaxSize);
constexpr bool ClassesFit() {
  for (std::size_t Size = 1; Size <= kPoolMaxSize; ++Size) {
    const std::size_t C = ClassOf(Size);
    if (ClassSize(C) < Size || (C > 0 && ClassSize(C - 1) >= Size)) return false;
  }
  return true;
}
static_assert(ClassesFit(), "each size maps to the smallest class that holds it");

struct TFreeBlock {
  TFreeBlock* Next;
  TFreeBlock* NextBatch;  // in the depot, on the first block of a batch
};

// A thread's free blocks of one class. Once the list is longer than one batch, Boundary
// is the block just above the oldest batch-size blocks (its Next is their first), so
// that a batch leaves the list without a walk.
struct TFreeList {
  TFreeBlock* Head = nullptr;
  TFreeBlock* Boundary = nullptr;
  std::uint32_t Count = kUnarmed;
};

struct TThreadCache {
  TFreeList Lists[kClassCount];
  bool Armed = false;
  bool Retired = false;
};

constinit thread_local TThreadCache tCache;

// The last block of a list of ACount (> 0) blocks.
TFreeBlock* ListTail(TFreeBlock* AHead, std::uint32_t ACount) noexcept {
  TFreeBlock* B = AHead;
  while (--ACount > 0) B = B->Next;
  return B;
}

class TDepot {
 public:
  // Hands over a whole batch of BatchSize(AClass) blocks.
  void PutBatch(std::size_t AClass, TFreeBlock* AHead) noexcept {
    std::lock_guard<std::mutex> Guard(FLock);
    TPerClass& P = FClasses[AClass];
    AHead->NextBatch = P.Batches;
    P.Batches = AHead;
  }

  // Hands over a list of any length.
  void PutLoose(std::size_t AClass, TFreeBlock* AHead, std::uint32_t ACount) noexcept {
    if (ACount == 0) return;
    TFreeBlock* Tail = ListTail(AHead, ACount);
    std::lock_guard<std::mutex> Guard(FLock);
    TPerClass& P = FClasses[AClass];
    Tail->Next = P.Loose;
    P.Loose = AHead;
    P.LooseCount += ACount;
  }

  // Up to one batch of blocks into AList (which is empty); false when the depot has none.
  bool Take(std::size_t AClass, TFreeList& AList) noexcept {
    std::lock_guard<std::mutex> Guard(FLock);
    TPerClass& P = FClasses[AClass];
    if (TFreeBlock* B = P.Batches) {
      P.Batches = B->NextBatch;
      AList.Head = B;
      AList.Count = BatchSize(AClass);
      return true;
    }
    if (P.LooseCount == 0) return false;
    const std::uint32_t N = P.LooseCount < BatchSize(AClass) ? P.LooseCount : BatchSize(AClass);
    TFreeBlock* Tail = ListTail(P.Loose, N);
    AList.Head = P.Loose;
    AList.Count = N;
    P.Loose = Tail->Next;
    P.LooseCount -= N;
    Tail->Next = nullptr;
    return true;
  }

 private:
  struct TPerClass {
    TFreeBlock* Batches = nullptr;
    TFreeBlock* Loose = nullptr;
    std::uint32_t LooseCount = 0;
  };
  std::mutex FLock;  // guards FClasses
  TPerClass FClasses[kClassCount];
};

// Never destroyed: values released during shut-down still find it.
TDepot& Depot() {
  static TDepot* D = new TDepot;
  return *D;
}

// Hands the thread's lists to the depot; later frees on this thread go there directly.
void Retire() noexcept {
  tCache.Retired = true;
  for (std::size_t C = 0; C < kClassCount; ++C) {
    TFreeList& L = tCache.Lists[C];
    if (L.Count != kUnarmed) Depot().PutLoose(C, L.Head, L.Count);
    L.Head = nullptr;
    L.Count = kUnarmed;
  }
}

struct TThreadExitHook {
  TThreadExitHook() = default;
  TThreadExitHook(const TThreadExitHook&) = delete;
  TThreadExitHook& operator=(const TThreadExitHook&) = delete;
  ~TThreadExitHook() { Retire(); }
};

// Registers the exit hook of the calling thread and gives its lists their true lengths.
void Arm() {
  static thread_local TThreadExitHook Hook;
  (void)Hook;
  tCache.Armed = true;
  for (TFreeList& L : tCache.Lists) {
    std::uint32_t N = 0;
    for (TFreeBlock* B = L.Head; B; B = B->Next) ++N;
    L.Count = N;
  }
}

void* CarveOrTake(std::size_t AClass, TFreeList& AList) {
  if (!Depot().Take(AClass, AList)) {
    // A fresh run of blocks; it stays in the pool for good.
    const std::size_t Size = ClassSize(AClass);
    const std::uint32_t N = BatchSize(AClass);
    char* Run = static_cast<char*>(::operator new(Size* N));
    TFreeBlock* Head = nullptr;
    for (std::uint32_t I = N; I-- > 0;) {
      auto* B = reinterpret_cast<TFreeBlock*>(Run + I * Size);
      B->Next = Head;
      Head = B;
    }
    AList.Head = Head;
    AList.Count = N;
  }
  TFreeBlock* B = AList.Head;
  AList.Head = B->Next;
  --AList.Count;
  return B;
}

[[gnu::noinline]] void* Refill(std::size_t AClass) {
  if (tCache.Retired) {
    // An ending thread keeps nothing: one block, the rest back to the depot.
    TFreeList L{nullptr, 0};
    void* B = CarveOrTake(AClass, L);
    Depot().PutLoose(AClass, L.Head, L.Count);
    return B;
  }
  if (!tCache.Armed) Arm();
  return CarveOrTake(AClass, tCache.Lists[AClass]);
}

// The list of AClass is over its limit (or its thread unarmed or ended).
[[gnu::noinline]] void Spill(std::size_t AClass) noexcept {
  TFreeList& L = tCache.Lists[AClass];
  if (tCache.Retired) {
    Depot().PutLoose(AClass, L.Head, 1);
    L.Head = nullptr;
    L.Count = kUnarmed;
    return;
  }
  if (!tCache.Armed) {
    try {
      Arm();
    } catch (...) {
      // The hook could not be registered: keep nothing on this thread.
      Depot().PutLoose(AClass, L.Head, 1);
      L.Head = nullptr;
      L.Count = kUnarmed;
    }
    return;
  }
  // The oldest batch goes; the block now at the top stands just above the new oldest.
  TFreeBlock* const Oldest = L.Boundary->Next;
  L.Boundary->Next = nullptr;
  L.Count -= BatchSize(AClass);
  L.Boundary = L.Head;
  Depot().PutBatch(AClass, Oldest);
}

}  // namespace
#endif

void* PoolAllocate(std::size_t ASize) {
#ifdef TX_POOL_PASSTHROUGH
  return ::operator new(ASize);
#else
  if (ASize > kPoolMaxSize) [[unlikely]]
    return ::operator new(ASize);
  const std::size_t C = ClassOf(ASize);
  TFreeList& L = tCache.Lists[C];
  if (TFreeBlock* B = L.Head) [[likely]] {
    L.Head = B->Next;
    --L.Count;
    // Freed blocks are seldom in the cache: fetch the next one's link early.
    __builtin_prefetch(L.Head);
    return B;
  }
  return Refill(C);
#endif
}

void PoolFree(void* ABlock, std::size_t ASize) noexcept {
  if (!ABlock) return;
#ifdef TX_POOL_PASSTHROUGH
  (void)ASize;
  ::operator delete(ABlock);
#else
  if (ASize > kPoolMaxSize) [[unlikely]] {
    ::operator delete(ABlock);
    return;
  }
  const std::size_t C = ClassOf(ASize);
  TFreeList& L = tCache.Lists[C];
  auto* B = static_cast<TFreeBlock*>(ABlock);
  B->Next = L.Head;
  L.Head = B;
  const std::uint32_t N = BatchSize(C);
  if (L.Count == N) L.Boundary = B;
  if (++L.Count > 2 * N) [[unlikely]]
    Spill(C);
#endif
}

}  // namespace tx::bson_detail
