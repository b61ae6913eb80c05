// A vector that holds its first N elements inside itself and the rest in storage from the
// block pool (foundation/Tarnix.BlockPool.h): a container that is made and freed in great
// numbers and mostly stays small (the coordinate pairs of a large document) then costs one
// block instead of two, and a walk over it one pointer less.
//
// It offers the part of std::vector that its users need, with the same meaning. Growing
// beyond the inline room moves the elements to the pool; they never move back, except
// through swap with a vector that holds them inline. Iterators and references are plain
// pointers and are invalidated as std::vector's are, and also by swap (inline elements
// move). The vector itself is copied, never moved: it has no move constructor.
//
// T must be nothrow move constructible. Errors: std::bad_alloc from the pool, and whatever
// copying a T raises (a copy or assignment that raises leaves the target as it was).
// Not safe for concurrent change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/Tarnix.BlockPool.h"

namespace tx {

template <class T, std::size_t N>
class TtxSmallVector {
  static_assert(N > 0, "use std::vector without inline room");
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements move without raising");
  static_assert(alignof(T) <= 8, "pool blocks are aligned to 8 bytes");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  TtxSmallVector() noexcept = default;
  // Delegating: once the empty vector is made, a copy that raises is cleaned up.
  TtxSmallVector(const TtxSmallVector& AOther) : TtxSmallVector() {
    reserve(AOther.size());
    for (const T& Item : AOther) push_back(Item);
  }
  TtxSmallVector& operator=(const TtxSmallVector& AOther) {
    if (this != &AOther) {
      TtxSmallVector Copy(AOther);
      swap(Copy);
    }
    return *this;
  }
  ~TtxSmallVector() {
    clear();
    FreeStorage();
  }

  size_type size() const noexcept { return FSize; }
  size_type capacity() const noexcept { return FCapacity; }
  bool empty() const noexcept { return FSize == 0; }
  T* data() noexcept { return FData; }
  const T* data() const noexcept { return FData; }
  iterator begin() noexcept { return FData; }
  iterator end() noexcept { return FData + FSize; }
  const_iterator begin() const noexcept { return FData; }
  const_iterator end() const noexcept { return FData + FSize; }
  T& operator[](size_type AIndex) noexcept { return FData[AIndex]; }
  const T& operator[](size_type AIndex) const noexcept { return FData[AIndex]; }
  T& back() noexcept { return FData[FSize - 1]; }

  // Room for ACapacity elements; a smaller request does nothing.
  void reserve(size_type ACapacity) {
    if (ACapacity <= FCapacity) return;
    if (ACapacity > UINT32_MAX) throw std::bad_array_new_length();
    T* Storage = static_cast<T*>(txPoolAllocate(ACapacity * sizeof(T)));
    std::uninitialized_move(begin(), end(), Storage);
    std::destroy(begin(), end());
    FreeStorage();
    FData = Storage;
    FCapacity = static_cast<std::uint32_t>(ACapacity);
  }

  template <class... TArgs>
  T& emplace_back(TArgs&&... AArgs) {
    if (FSize == FCapacity) return GrowAndEmplace(std::forward<TArgs>(AArgs)...);
    T* Slot = ::new (static_cast<void*>(FData + FSize)) T(std::forward<TArgs>(AArgs)...);
    ++FSize;
    return *Slot;
  }
  void push_back(const T& AItem) { emplace_back(AItem); }
  void push_back(T&& AItem) { emplace_back(std::move(AItem)); }

  // Moves [AFirst, ALast) to the end, with one growth at most.
  template <class TIterator>
  void append_moved(TIterator AFirst, TIterator ALast) {
    const auto Count = static_cast<size_type>(std::distance(AFirst, ALast));
    if (FSize + Count > FCapacity) reserve(std::max<size_type>(FSize + Count, FCapacity * 2));
    std::uninitialized_move(AFirst, ALast, end());
    FSize += static_cast<std::uint32_t>(Count);
  }

  iterator erase(const_iterator APosition) noexcept {
    T* At = FData + (APosition - FData);
    std::move(At + 1, end(), At);
    std::destroy_at(end() - 1);
    --FSize;
    return At;
  }

  // Destroys the elements and keeps the capacity.
  void clear() noexcept {
    std::destroy(begin(), end());
    FSize = 0;
  }

  void swap(TtxSmallVector& AOther) noexcept {
    if (!IsInline() && !AOther.IsInline()) {
      std::swap(FData, AOther.FData);
      std::swap(FSize, AOther.FSize);
      std::swap(FCapacity, AOther.FCapacity);
      return;
    }
    // One holds its elements inline: they move through a third vector, which takes the
    // storage of the other (if any) without copying.
    TtxSmallVector Held;
    Held.TakeFrom(*this);
    TakeFrom(AOther);
    AOther.TakeFrom(Held);
  }

 private:
  bool IsInline() const noexcept { return FData == Inline(); }
  // The address of the inline room (elements there are reached through FData).
  T* Inline() noexcept { return reinterpret_cast<T*>(FInline); }
  const T* Inline() const noexcept { return reinterpret_cast<const T*>(FInline); }

  void FreeStorage() noexcept {
    if (!IsInline()) txPoolFree(FData, FCapacity * sizeof(T));
    FData = Inline();
    FCapacity = N;
  }

  // This vector, empty and inline, takes AOther's elements; AOther ends empty and inline.
  void TakeFrom(TtxSmallVector& AOther) noexcept {
    if (AOther.IsInline()) {
      std::uninitialized_move(AOther.begin(), AOther.end(), Inline());
      FSize = AOther.FSize;
      AOther.clear();
    } else {
      FData = AOther.FData;
      FSize = AOther.FSize;
      FCapacity = AOther.FCapacity;
      AOther.FData = AOther.Inline();
      AOther.FSize = 0;
      AOther.FCapacity = N;
    }
  }

  template <class... TArgs>
  [[gnu::noinline]] T& GrowAndEmplace(TArgs&&... AArgs) {
    // The new element is made first: AArgs may refer to an element of this vector.
    T Item(std::forward<TArgs>(AArgs)...);
    reserve(FCapacity * 2);
    return emplace_back(std::move(Item));
  }

  T* FData = Inline();
  std::uint32_t FSize = 0;
  std::uint32_t FCapacity = N;
  alignas(T) unsigned char FInline[N * sizeof(T)];
};

}  // namespace tx
