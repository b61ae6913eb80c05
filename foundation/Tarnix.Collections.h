// A hash set of distinct elements: open addressing with linear probing over a
// power-of-two table, a cached hash code in every slot, at most three quarters full, and
// deletion by backward shifting (no tombstones), so every operation is expected constant
// time and growth never calls the comparer.
//
// TtxReadOnlySet answers lookups and enumerates; TtxSet adds insertion and removal.
// Enumeration order is slot order: it depends on the hash function and on the history of
// insertions and removals. An enumeration (GetEnumerator, or range-for) goes over the set
// as it was when it started: the set may be changed, cleared or destroyed meanwhile, and
// the element in hand stays valid. The enumeration shares the set's table; the first change
// made while it is shared copies the table first. Copies of a set share their table the
// same way until one of them changes. A set is not safe for concurrent use.
//
// The comparer is a type with `bool Equals(const A&, const B&) const` and
// `std::int32_t GetHashCode(const A&) const`; the default one compares exactly
// (case-sensitive for strings) and hashes with 32-bit FNV-1a. A comparer that accepts
// other key types (std::string_view for strings) makes Contains and Remove accept them
// too.
#pragma once

#include <algorithm>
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

 protected:
  // The slot table. It is shared with the enumerators and iterators that were started on
  // it (and with copies of the set) and copied before a change while it is shared, so an
  // enumeration goes on over the table as it was when it started.
  struct TTable {
    std::shared_ptr<TItem[]> FSlots;
    std::int32_t FSize = 0;

    const TItem* begin() const noexcept { return FSlots.get(); }
    const TItem* end() const noexcept { return FSlots.get() + FSize; }
  };

 public:
  // Enumerates in slot order: MoveNext() until it answers false, reading Current(). It
  // holds its own share of the table as it was when the enumerator was made, so changing
  // (or destroying) the set meanwhile changes nothing of what it yields.
  class TEnumerator {
   public:
    explicit TEnumerator(TTable ATable) : FTable(std::move(ATable)), FHigh(FTable.FSize - 1) {}
    bool MoveNext() {
      do {
        if (FIndex >= FHigh) return false;
        ++FIndex;
      } while (FTable.FSlots[static_cast<size_t>(FIndex)].HashCode == kEmpty);
      return true;
    }
    // The current element; valid until the enumerator is destroyed.
    const T& Current() const { return FTable.FSlots[static_cast<size_t>(FIndex)].Item; }

   private:
    TTable FTable;
    std::int32_t FIndex = -1;
    std::int32_t FHigh;
  };

  // A forward iterator over the elements, for range-for. Like the enumerator, begin()
  // shares the table as it was, so the loop sees the set as it was when it started and the
  // element it hands out stays valid whatever the loop body does to the set.
  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const TItem* APos, const TItem* AEnd, std::shared_ptr<TItem[]> AKeep)
        : FPos(APos), FEnd(AEnd), FKeep(std::move(AKeep)) {
      SkipEmpty();
    }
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
    std::shared_ptr<TItem[]> FKeep;  // the table, kept alive for the loop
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
  const_iterator begin() const { return const_iterator(FItems.begin(), FItems.end(), FItems.FSlots); }
  const_iterator end() const { return const_iterator(FItems.end(), FItems.end(), nullptr); }

  // The number of slots of the table (0 until the first insertion).
  std::int32_t TableSize() const noexcept { return FItems.FSize; }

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
    const std::int32_t Mask = FItems.FSize - 1;
    std::int32_t Index = Hash & Mask;
    for (;;) {
      const TItem& Slot = FItems.FSlots[static_cast<size_t>(Index)];
      if (Slot.HashCode == kEmpty) return -1;
      if (Slot.HashCode == Hash && FComparer.Equals(Slot.Item, AItem)) return Index;
      Index = (Index + 1) & Mask;
    }
  }

  TTable FItems;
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
    if (Index >= 0) DoRemove(Index, FItems.FSize - 1);
  }

  // Removes everything and releases the table.
  void Clear() {
    FItems = {};
    FCount = 0;
    FGrowThreshold = 0;
  }

 private:
  // The slots, for a change: copied first, slot for slot, while an enumeration or a copy
  // of the set shares them, so that slot indexes found before stay right.
  TItem* Writable() {
    if (FItems.FSlots.use_count() > 1) [[unlikely]]
      Unshare();
    return FItems.FSlots.get();
  }
  [[gnu::noinline]] void Unshare() {
    typename Base::TTable Copy{std::make_shared<TItem[]>(static_cast<size_t>(FItems.FSize)), FItems.FSize};
    std::copy(FItems.begin(), FItems.end(), Copy.FSlots.get());
    FItems = std::move(Copy);
  }

  static typename Base::TTable EmptyTable(std::int32_t ASize) {
    const auto Count = static_cast<size_t>(ASize);
    if constexpr (std::is_trivial_v<TItem>) {
      auto Slots = std::make_shared_for_overwrite<TItem[]>(Count);
      std::fill_n(Slots.get(), Count, TItem{kEmpty, T()});
      return {std::move(Slots), ASize};
    } else {
      return {std::make_shared<TItem[]>(Count, TItem{kEmpty, T()}), ASize};
    }
  }

  // A table of ASize empty slots holding the elements of ASource, each placed by its stored
  // hash code: moved out when AMove, else copied.
  template <bool AMove>
  static typename Base::TTable NewTable(std::int32_t ASize, const typename Base::TTable& ASource) {
    typename Base::TTable Table = EmptyTable(ASize);
    TItem* const Slots = Table.FSlots.get();
    const std::int32_t Mask = ASize - 1;
    TItem* const Last = ASource.FSlots.get() + ASource.FSize;
    for (TItem* Slot = ASource.FSlots.get(); Slot != Last; ++Slot) {
      if (Slot->HashCode == kEmpty) continue;
      std::int32_t Index = Slot->HashCode & Mask;
      while (Slots[Index].HashCode != kEmpty) Index = (Index + 1) & Mask;
      if constexpr (AMove)
        Slots[Index] = std::move(*Slot);
      else
        Slots[Index] = *Slot;
    }
    return Table;
  }

  bool Insert(T&& AItem) {
    if (FCount >= FGrowThreshold) Resize(FItems.FSize * 2);
    const std::int32_t Hash = this->HashOf(AItem);
    const std::int32_t Mask = FItems.FSize - 1;
    std::int32_t Index = Hash & Mask;
    for (;;) {
      const TItem& Slot = FItems.FSlots[static_cast<size_t>(Index)];
      if (Slot.HashCode == kEmpty) {
        TItem& Free = Writable()[Index];
        Free.HashCode = Hash;
        Free.Item = std::move(AItem);
        ++FCount;
        return true;
      }
      if (Slot.HashCode == Hash && FComparer.Equals(Slot.Item, AItem)) return false;
      Index = (Index + 1) & Mask;
    }
  }

  void Resize(std::int32_t ANewSize) {
    if (ANewSize < 4) ANewSize = 4;
    // Elements are moved out of a table that nobody else holds, copied out of a shared one.
    if (FItems.FSlots.use_count() > 1)
      FItems = NewTable<false>(ANewSize, FItems);
    else
      FItems = NewTable<true>(ANewSize, FItems);
    FGrowThreshold = (ANewSize * 3) >> 2;
  }

  // Backward-shift deletion of slot AIndex: later members of the probe chain move up
  // into the gap unless their home slot lies cyclically in (gap, index].
  void DoRemove(std::int32_t AIndex, std::int32_t AMask) {
    TItem* Slots = Writable();
    std::int32_t Gap = AIndex;
    Slots[Gap].HashCode = kEmpty;
    std::int32_t Index = Gap;
    for (;;) {
      Index = (Index + 1) & AMask;
      TItem& Slot = Slots[Index];
      if (Slot.HashCode == kEmpty) break;
      const std::int32_t Bucket = Slot.HashCode & AMask;
      const bool Stays = (Gap < Bucket && Bucket <= Index) || (Index < Gap && Gap < Bucket) ||
                         (Index < Gap && Bucket <= Index);
      if (!Stays) {
        Slots[Gap] = std::move(Slot);
        Slot.HashCode = kEmpty;
        Gap = Index;
      }
    }
    TItem& Freed = Slots[Gap];
    Freed.HashCode = kEmpty;
    if constexpr (!std::is_trivially_copyable_v<T>) Freed.Item = T();  // release what it held
    --FCount;
  }

  std::int32_t FGrowThreshold = 0;
};

}  // namespace tx
