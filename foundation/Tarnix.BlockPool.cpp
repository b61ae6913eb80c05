// The slow paths of the block pool: the depot, refilling and spilling thread lists, and
// handing a thread's lists over when it ends.
//
// Per class, the depot keeps whole batches (each of BatchSize blocks, chained through the
// first word of each block, the batches chained through the second word of their first
// block) and a list of loose blocks (from ending threads).
#include "foundation/Tarnix.BlockPool.h"

#ifndef TX_POOL_PASSTHROUGH

#include <mutex>

#include "platform/Pages.h"

namespace tx::foundation_detail {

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

constinit thread_local TThreadCache tPoolCache;

namespace {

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

  // Memory for a fresh run of blocks, kept for good. Runs are cut from regions of 2 MiB
  // taken from the system in whole pages: where huge pages are granted, a region costs one
  // page fault on first use instead of one per 4 KiB, which on a virtual machine was most
  // of the time a short-lived program spent building a large document.
  void* NewRun(std::size_t ABytes) {
    ABytes = (ABytes + 15) / 16 * 16;  // every run, and so every block, 16-byte aligned
    std::lock_guard<std::mutex> Guard(FLock);
    if (FRegionLeft < ABytes) {
      FRegionNext = static_cast<char*>(plat::AllocatePages(kRegionSize));
      FRegionLeft = kRegionSize;
    }
    void* Run = FRegionNext;
    FRegionNext += ABytes;
    FRegionLeft -= ABytes;
    return Run;
  }

 private:
  static constexpr std::size_t kRegionSize = std::size_t(2) << 20;
  static_assert(kRegionSize >= 256 * kPoolMaxSize, "a region holds the largest run");
  struct TPerClass {
    TFreeBlock* Batches = nullptr;
    TFreeBlock* Loose = nullptr;
    std::uint32_t LooseCount = 0;
  };
  std::mutex FLock;  // guards FClasses and the region
  TPerClass FClasses[kClassCount];
  char* FRegionNext = nullptr;  // the unused rest of the current region
  std::size_t FRegionLeft = 0;
};

// Never destroyed: objects released during shut-down still find it.
TDepot& Depot() {
  static TDepot* D = new TDepot;
  return *D;
}

// Hands the thread's lists to the depot; later frees on this thread go there directly.
void Retire() noexcept {
  tPoolCache.Retired = true;
  for (std::size_t C = 0; C < kClassCount; ++C) {
    TFreeList& L = tPoolCache.Lists[C];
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
  tPoolCache.Armed = true;
  for (TFreeList& L : tPoolCache.Lists) {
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
    char* Run = static_cast<char*>(Depot().NewRun(Size * N));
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

}  // namespace

void* PoolRefill(std::size_t AClass) {
  if (tPoolCache.Retired) {
    // An ending thread keeps nothing: one block, the rest back to the depot.
    TFreeList L{nullptr, nullptr, 0};
    void* B = CarveOrTake(AClass, L);
    Depot().PutLoose(AClass, L.Head, L.Count);
    return B;
  }
  if (!tPoolCache.Armed) Arm();
  return CarveOrTake(AClass, tPoolCache.Lists[AClass]);
}

void PoolSpill(std::size_t AClass) noexcept {
  TFreeList& L = tPoolCache.Lists[AClass];
  if (tPoolCache.Retired) {
    Depot().PutLoose(AClass, L.Head, 1);
    L.Head = nullptr;
    L.Count = kUnarmed;
    return;
  }
  if (!tPoolCache.Armed) {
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

}  // namespace tx::foundation_detail

#endif
