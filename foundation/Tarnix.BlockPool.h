// A block pool for small objects that are made and freed in great numbers: the values,
// strings and element storage of the document model, the frames and messages of the
// ZeroMQ layer.
//
// Blocks up to kPoolMaxSize bytes come from per-size free lists (sizes in steps of 8
// bytes up to 256, then four steps per doubling). Each thread keeps its own lists, so
// allocating and freeing take no lock; a thread whose list for one size grows long hands
// a batch of blocks to a process-wide depot, and a thread whose list runs empty takes a
// batch from there (or carves a new run of blocks). A block may be freed on any thread,
// not only the one that allocated it: a thread that only frees what others made (an
// engine thread freeing its callers' frames) passes its surplus on through the depot. A
// thread's lists go to the depot when the thread ends.
//
// Freed blocks stay in the lists for later objects of the same size class: the memory
// is reused, not given back to the system, so the pool holds as much as the most that
// was live at one time. New runs of blocks are cut from 2 MiB regions taken from the
// system in whole pages (platform/Pages.h), so the first use of the pool maps 2 MiB.
// Larger blocks come from operator new and go straight back.
//
// Builds with AddressSanitizer take every block from operator new, so that its checks
// see every object.
//
// Ownership: a block belongs to the caller from txPoolAllocate until it hands it to
// txPoolFree, with the size it asked for. Threads: any thread may allocate and free at
// any time, also while it ends and during static destruction. Errors: txPoolAllocate
// raises std::bad_alloc; txPoolFree raises nothing.
//
// The hot paths are inline, so that a size known when compiling picks its list with no
// arithmetic at run time; refilling and spilling lists live in Tarnix.BlockPool.cpp.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TX_POOL_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TX_POOL_PASSTHROUGH 1
#endif
#endif

namespace tx {

inline constexpr std::size_t kPoolMaxSize = 8192;

// A block of at least ASize bytes, aligned to 8 bytes. Raises std::bad_alloc.
inline void* txPoolAllocate(std::size_t ASize);
// Gives back a block of txPoolAllocate(ASize), or nothing for null.
inline void txPoolFree(void* ABlock, std::size_t ASize) noexcept;

// A standard allocator over the pool, for the element storage of containers.
template <class T>
struct TtxPoolAllocator {
  using value_type = T;

  TtxPoolAllocator() noexcept = default;
  template <class U>
  TtxPoolAllocator(const TtxPoolAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t ACount) {
    static_assert(alignof(T) <= 8, "pool blocks are aligned to 8 bytes");
    if (ACount > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(txPoolAllocate(ACount * sizeof(T)));
  }
  void deallocate(T* ABlock, std::size_t ACount) noexcept { txPoolFree(ABlock, ACount * sizeof(T)); }

  template <class U>
  friend bool operator==(const TtxPoolAllocator&, const TtxPoolAllocator<U>&) noexcept {
    return true;
  }
};

#ifndef TX_POOL_PASSTHROUGH
namespace foundation_detail {

// Size classes: 16, 24, 32, ... 256 bytes, then four to each doubling: 320, 384, 448,
// 512, 640, 768, 896, 1024, 1280, ... 8192.
constexpr std::size_t kStep = 8;
constexpr std::size_t kMinBlock = 16;
constexpr std::size_t kSmallMax = 256;                      // classes 16, 24, ... 256
constexpr std::size_t kSmallCount = kSmallMax / kStep - 1;  // then four per doubling
constexpr std::size_t kClassCount = kSmallCount + 4 * (std::bit_width(kPoolMaxSize / kSmallMax) - 1);
static_assert(std::has_single_bit(kPoolMaxSize) && kPoolMaxSize > kSmallMax);
// The length of a list whose thread has not armed its exit hook, or has ended.
constexpr std::uint32_t kUnarmed = 0x40000000;

constexpr std::size_t ClassOf(std::size_t ASize) noexcept {
  if (ASize <= kSmallMax) [[likely]]
    return ASize <= kMinBlock ? 0 : (ASize - 1) / kStep - 1;
  // The doubling above 256 that ASize falls in, and a quarter of it as the step.
  const auto Doubling = static_cast<std::size_t>(std::bit_width(ASize - 1)) - 9;
  return kSmallCount + 4 * Doubling + (ASize - 1 - (kSmallMax << Doubling)) / (64 << Doubling);
}
constexpr std::size_t ClassSize(std::size_t AClass) noexcept {
  if (AClass < kSmallCount) return (AClass + 2) * kStep;
  const std::size_t Doubling = (AClass - kSmallCount) / 4, Quarter = (AClass - kSmallCount) % 4;
  return (kSmallMax << Doubling) + (Quarter + 1) * (64 << Doubling);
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

// The calling thread's lists. A list starts with a length far above any limit, so that
// the thread's first free takes the slow path, which registers the hook that hands the
// lists to the depot when the thread ends; an ending thread sets the same length again,
// so that later frees on it go to the depot. The fast paths test nothing else.
extern constinit thread_local TThreadCache tPoolCache;

// The list of AClass is empty: a block from the depot or a new run. Raises std::bad_alloc.
[[gnu::noinline]] void* PoolRefill(std::size_t AClass);
// The list of AClass is over its limit (or its thread unarmed or ended).
[[gnu::noinline]] void PoolSpill(std::size_t AClass) noexcept;

}  // namespace foundation_detail
#endif

inline void* txPoolAllocate(std::size_t ASize) {
#ifdef TX_POOL_PASSTHROUGH
  return ::operator new(ASize);
#else
  namespace fd = foundation_detail;
  if (ASize > kPoolMaxSize) [[unlikely]]
    return ::operator new(ASize);
  const std::size_t C = fd::ClassOf(ASize);
  fd::TFreeList& L = fd::tPoolCache.Lists[C];
  if (fd::TFreeBlock* B = L.Head) [[likely]] {
    L.Head = B->Next;
    --L.Count;
    // Freed blocks are seldom in the cache: fetch the next one's link early.
    __builtin_prefetch(L.Head);
    return B;
  }
  return fd::PoolRefill(C);
#endif
}

inline void txPoolFree(void* ABlock, std::size_t ASize) noexcept {
  if (!ABlock) return;
#ifdef TX_POOL_PASSTHROUGH
  (void)ASize;
  ::operator delete(ABlock);
#else
  namespace fd = foundation_detail;
  if (ASize > kPoolMaxSize) [[unlikely]] {
    ::operator delete(ABlock);
    return;
  }
  const std::size_t C = fd::ClassOf(ASize);
  fd::TFreeList& L = fd::tPoolCache.Lists[C];
  auto* B = static_cast<fd::TFreeBlock*>(ABlock);
  B->Next = L.Head;
  L.Head = B;
  const std::uint32_t N = fd::BatchSize(C);
  if (L.Count == N) L.Boundary = B;
  if (++L.Count > 2 * N) [[unlikely]]
    fd::PoolSpill(C);
#endif
}

}  // namespace tx
