// Memory for the objects of the document model: value objects, strings and the element
// storage of documents and arrays.
//
// Blocks up to kPoolMaxSize bytes come from per-size free lists (sizes in steps of 8
// bytes up to 256, then four steps per doubling). Each thread keeps its own lists, so allocating and freeing
// take no lock; a thread whose list for one size grows long hands a batch of blocks to a process-wide depot,
// and a thread whose list runs empty takes a batch from there (or carves a new run of blocks). A block may be
// freed on any thread, not only the one that allocated it. A thread's lists go to the depot when the thread
// ends.
//
// Freed blocks stay in the lists for later values of the same size class: the memory
// is reused, not given back to the system, so the pool holds as much as the most that
// was live at one time. Larger blocks come from operator new and go straight back.
//
// Builds with AddressSanitizer take every block from operator new, so that its checks
// see every object.
//
// PoolFree must receive the size given to PoolAllocate for that block.
#pragma once

#include <cstddef>
#include <new>

namespace tx::bson_detail {

inline constexpr std::size_t kPoolMaxSize = 1024;

// A block of at least ASize bytes, aligned to 8 bytes. Raises std::bad_alloc.
void* PoolAllocate(std::size_t ASize);
void PoolFree(void* ABlock, std::size_t ASize) noexcept;

// A standard allocator over the pool, for the element storage of containers.
template <class T>
struct TPoolAllocator {
  using value_type = T;

  TPoolAllocator() noexcept = default;
  template <class U>
  TPoolAllocator(const TPoolAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t ACount) {
    static_assert(alignof(T) <= 8, "pool blocks are aligned to 8 bytes");
    if (ACount > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(PoolAllocate(ACount * sizeof(T)));
  }
  void deallocate(T* ABlock, std::size_t ACount) noexcept { PoolFree(ABlock, ACount * sizeof(T)); }

  template <class U>
  friend bool operator==(const TPoolAllocator&, const TPoolAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace tx::bson_detail
