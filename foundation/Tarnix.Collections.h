// A hash set of distinct elements: open addressing with linear probing over a
// power-of-two table, a cached hash code in every slot, at most three quarters full, and
// deletion by backward shifting (no tombstones), so every operation is expected constant
// time and growth never calls the comparer.
//
// TtxReadOnlySet answers lookups and enumerates; TtxSet adds insertion and removal.
// Enumeration order is slot order: it depends on the hash function and on the history of
// insertions and removals. A set is not safe for concurrent use, and must not change
// while it is being enumerated.
//
// The comparer is a type with `bool Equals(const A&, const B&) const` and
// `std::int32_t GetHashCode(const A&) const`; the default one compares exactly
// (case-sensitive for strings) and hashes with 32-bit FNV-1a. A comparer that accepts
// other key types (std::string_view for strings) makes Contains and Remove accept them
// too.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/Tarnix.Endian.h"
#include "platform/Exceptions.h"

namespace tx {

inline constexpr std::uint32_t kFnvOffsetBasis = 0x811C9DC5;
inline constexpr std::uint32_t kFnvPrime = 0x01000193;

inline std::uint32_t txFnv1a(const void* AData, size_t ALength, std::uint32_t AHash = kFnvOffsetBasis) {
  auto* P = static_cast<const std::uint8_t*>(AData);
  for (size_t I = 0; I < ALength; ++I) AHash = (AHash ^ P[I]) * kFnvPrime;
  return AHash;
}

template <class T>
struct TtxDefaultComparer {
  bool Equals(const T& A, const T& B) const { return A == B; }
  std::int32_t GetHashCode(const T& AItem) const {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>,
                  "give the set a comparer for this element type");
    // The value's bytes in little-endian order.
    std::uint8_t Bytes[sizeof(T)];
    auto V = static_cast<std::make_unsigned_t<std::conditional_t<std::is_enum_v<T>, int, T>>>(AItem);
    txStoreLittleEndian(Bytes, V, sizeof(T));
    return static_cast<std::int32_t>(txFnv1a(Bytes, sizeof(T)));
  }
};

// Strings hold UTF-8; they are hashed over their bytes. Lookups may use std::string_view.
template <>
struct TtxDefaultComparer<std::string> {
  bool Equals(std::string_view A, std::string_view B) const { return A == B; }
  std::int32_t GetHashCode(std::string_view AItem) const {
    return static_cast<std::int32_t>(txFnv1a(AItem.data(), AItem.size()));
  }
};

template <class T, class TComparer = TtxDefaultComparer<T>>
class TtxReadOnlySet {
 public:
  struct TItem {
    std::int32_t HashCode;  // hash with the sign bit cleared; -1 marks an empty slot
    T Item;
  };

  // Enumerates in slot order: MoveNext() until it answers false, reading Current().
  class TEnumerator {
   public:
    explicit TEnumerator(const std::vector<TItem>& AItems)
        : FItems(&AItems), FIndex(-1), FHigh(static_cast<std::int32_t>(AItems.size()) - 1) {}
    bool MoveNext() {
      do {
        if (FIndex >= FHigh) return false;
        ++FIndex;
      } while ((*FItems)[static_cast<size_t>(FIndex)].HashCode == kEmpty);
      return true;
    }
    const T& Current() const { return (*FItems)[static_cast<size_t>(FIndex)].Item; }

   private:
    const std::vector<TItem>* FItems;
    std::int32_t FIndex;
    std::int32_t FHigh;
  };

  // A forward iterator over the elements, for range-for.
  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const TItem* APos, const TItem* AEnd) : FPos(APos), FEnd(AEnd) { SkipEmpty(); }
    const T& operator*() const { return FPos->Item; }
    const T* operator->() const { return &FPos->Item; }
    const_iterator& operator++() {
      ++FPos;
      SkipEmpty();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator Old = *this;
      ++*this;
      return Old;
    }
    bool operator==(const const_iterator& AOther) const { return FPos == AOther.FPos; }

   private:
    void SkipEmpty() {
      while (FPos != FEnd && FPos->HashCode == kEmpty) ++FPos;
    }
    const TItem* FPos = nullptr;
    const TItem* FEnd = nullptr;
  };

  explicit TtxReadOnlySet(TComparer AComparer = TComparer()) : FComparer(std::move(AComparer)) {}

  std::int32_t Count() const noexcept { return FCount; }
  bool IsEmpty() const noexcept { return FCount == 0; }

  template <class K = T>
  bool Contains(const K& AItem) const {
    if (FCount == 0) return false;
    return FindSlot(AItem) >= 0;
  }

  // The elements in slot order.
  std::vector<T> ToArray() const {
    std::vector<T> Result;
    Result.reserve(static_cast<size_t>(FCount));
    for (const TItem& Slot : FItems)
      if (Slot.HashCode != kEmpty) Result.push_back(Slot.Item);
    plat::Assert(Result.size() == static_cast<size_t>(FCount), "Tarnix.Collections");
    return Result;
  }

  std::unique_ptr<TEnumerator> GetEnumerator() const { return std::make_unique<TEnumerator>(FItems); }
  const_iterator begin() const { return const_iterator(FItems.data(), FItems.data() + FItems.size()); }
  const_iterator end() const {
    const TItem* End = FItems.data() + FItems.size();
    return const_iterator(End, End);
  }

  // The number of slots of the table (0 until the first insertion).
  std::int32_t TableSize() const noexcept { return static_cast<std::int32_t>(FItems.size()); }

 protected:
  static constexpr std::int32_t kEmpty = -1;

  template <class K>
  std::int32_t HashOf(const K& AItem) const {
    return static_cast<std::int32_t>(FComparer.GetHashCode(AItem) & 0x7FFFFFFF);
  }

  // The slot holding an element equal to AItem, or -1. The table must not be empty.
  template <class K>
  std::int32_t FindSlot(const K& AItem) const {
    const std::int32_t Hash = HashOf(AItem);
    const std::int32_t Mask = static_cast<std::int32_t>(FItems.size()) - 1;
    std::int32_t Index = Hash & Mask;
    for (;;) {
      const TItem& Slot = FItems[static_cast<size_t>(Index)];
      if (Slot.HashCode == kEmpty) return -1;
      if (Slot.HashCode == Hash && FComparer.Equals(Slot.Item, AItem)) return Index;
      Index = (Index + 1) & Mask;
    }
  }

  std::vector<TItem> FItems;
  std::int32_t FCount = 0;
  TComparer FComparer;
};

template <class T, class TComparer = TtxDefaultComparer<T>>
class TtxSet : public TtxReadOnlySet<T, TComparer> {
  using Base = TtxReadOnlySet<T, TComparer>;
  using Base::FComparer;
  using Base::FCount;
  using Base::FItems;
  using Base::kEmpty;
  using typename Base::TItem;

 public:
  explicit TtxSet(TComparer AComparer = TComparer()) : Base(std::move(AComparer)) {}

  // Inserts AItem; an equal element already present raises EListError
  // "Duplicates not allowed" (the table may have grown all the same).
  void Add(T AItem) {
    if (!Insert(std::move(AItem))) throw plat::EListError("Duplicates not allowed");
  }

  // Inserts AItem unless an equal element is present; answers whether it inserted.
  bool AddOrSet(T AItem) { return Insert(std::move(AItem)); }

  // Removes the element equal to AItem, if any.
  template <class K = T>
  void Remove(const K& AItem) {
    if (FCount == 0) return;
    const std::int32_t Index = this->FindSlot(AItem);
    if (Index >= 0) DoRemove(Index, static_cast<std::int32_t>(FItems.size()) - 1);
  }

  // Removes everything and releases the table.
  void Clear() {
    FItems.clear();
    FItems.shrink_to_fit();
    FCount = 0;
    FGrowThreshold = 0;
  }

 private:
  bool Insert(T&& AItem) {
    if (FCount >= FGrowThreshold) Resize(static_cast<std::int32_t>(FItems.size()) * 2);
    const std::int32_t Hash = this->HashOf(AItem);
    const std::int32_t Mask = static_cast<std::int32_t>(FItems.size()) - 1;
    std::int32_t Index = Hash & Mask;
    for (;;) {
      TItem& Slot = FItems[static_cast<size_t>(Index)];
      if (Slot.HashCode == kEmpty) {
        Slot.HashCode = Hash;
        Slot.Item = std::move(AItem);
        ++FCount;
        return true;
      }
      if (Slot.HashCode == Hash && FComparer.Equals(Slot.Item, AItem)) return false;
      Index = (Index + 1) & Mask;
    }
  }

  void Resize(std::int32_t ANewSize) {
    if (ANewSize < 4) ANewSize = 4;
    const std::int32_t NewMask = ANewSize - 1;
    std::vector<TItem> NewItems(static_cast<size_t>(ANewSize), TItem{kEmpty, T()});
    for (TItem& Slot : FItems) {
      if (Slot.HashCode == kEmpty) continue;
      std::int32_t Index = Slot.HashCode & NewMask;
      while (NewItems[static_cast<size_t>(Index)].HashCode != kEmpty) Index = (Index + 1) & NewMask;
      NewItems[static_cast<size_t>(Index)] = std::move(Slot);
    }
    FItems = std::move(NewItems);
    FGrowThreshold = (ANewSize * 3) >> 2;
  }

  // Backward-shift deletion of slot AIndex: later members of the probe chain move up
  // into the gap unless their home slot lies cyclically in (gap, index].
  void DoRemove(std::int32_t AIndex, std::int32_t AMask) {
    std::int32_t Gap = AIndex;
    FItems[static_cast<size_t>(Gap)].HashCode = kEmpty;
    std::int32_t Index = Gap;
    for (;;) {
      Index = (Index + 1) & AMask;
      TItem& Slot = FItems[static_cast<size_t>(Index)];
      if (Slot.HashCode == kEmpty) break;
      const std::int32_t Bucket = Slot.HashCode & AMask;
      const bool Stays = (Gap < Bucket && Bucket <= Index) || (Index < Gap && Gap < Bucket) ||
                         (Index < Gap && Bucket <= Index);
      if (!Stays) {
        FItems[static_cast<size_t>(Gap)] = std::move(Slot);
        Slot.HashCode = kEmpty;
        Gap = Index;
      }
    }
    TItem& Freed = FItems[static_cast<size_t>(Gap)];
    Freed.HashCode = kEmpty;
    if constexpr (!std::is_trivially_copyable_v<T>) Freed.Item = T();  // release what it held
    --FCount;
  }

  std::int32_t FGrowThreshold = 0;
};

}  // namespace tx
