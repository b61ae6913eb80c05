// Documents, arrays and the JavaScript-with-scope value: the containers of the document
// model, their name index, and the walks over whole trees (release, equality, deep
// copy) that keep their own work stacks instead of recursing, so that nesting depth is
// bounded by memory, not by the native stack.
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.Words.h"
#include "platform/Exceptions.h"

namespace tx {

namespace bson_detail {

namespace {
[[noreturn]] void RaiseNil() {
  throw plat::EArgumentNilException("Argument must not be nil");
}
[[noreturn]] void RaiseDuplicates() {
  throw plat::EInvalidOperation("Duplicates not allowed");
}

// Capacity steps of documents and arrays: 4 up to 8 slots, 16 up to 64, then a quarter.
size_t NextCapacity(size_t ACapacity) {
  if (ACapacity > 64) return ACapacity + ACapacity / 4;
  if (ACapacity > 8) return ACapacity + 16;
  return ACapacity + 4;
}

// Frees a container whose last reference went: its scalar children are released at once,
// its container children go to AWork, to be released by the caller's loop.
void FreeContainer(TValue* AContainer, std::vector<TValue*>& AWork) {
  const auto Take = [&AWork](TtxBsonValue& AChild) {
    TValue* V = AChild.Detach();
    if (!V) return;
    if (V->IsContainer())
      AWork.push_back(V);
    else
      V->Release();
  };
  switch (AContainer->GetBsonType()) {
    case TtxBsonType::Document: {
      auto* D = static_cast<TValueDocument*>(AContainer);
      for (auto& E : D->FElements) Take(E.Value);
      D->FElements.clear();
      delete D;
      return;
    }
    case TtxBsonType::Array: {
      auto* A = static_cast<TValueArray*>(AContainer);
      if (!A->HoldsNumbers()) {
        TItemVector& Items = A->MutableItems();
        for (auto& V : Items) Take(V);
        Items.clear();
      }
      delete A;
      return;
    }
    case TtxBsonType::JavaScriptWithScope: {
      auto* J = static_cast<TValueJavaScriptWithScope*>(AContainer);
      AWork.push_back(J->FScope.Detach());
      delete J;
      return;
    }
    default:
      delete AContainer;
  }
}

// Releases the references in AWork; containers freed on the way hand their children to
// the same list instead of releasing them from their destructors.
void ReleaseAll(std::vector<TValue*>& AWork) noexcept {
  while (!AWork.empty()) {
    TValue* V = AWork.back();
    AWork.pop_back();
    if (!V) continue;
    if (!V->IsContainer()) {
      V->Release();
    } else if (V->ReleaseLast()) {
      FreeContainer(V, AWork);
    }
  }
}

// Releases the values of a container destroyed with its entries (elements or items) still
// in it; the release walk empties containers before it deletes them, so their destructors
// stay this short test. Container children go through the walk, so that no destructor
// recurses.
template <class TEntries, class TValueOf>
[[gnu::noinline]] void ReleaseEntries(TEntries& AEntries, TValueOf AValueOf) noexcept {
  std::vector<TValue*> Work;
  for (auto& Entry : AEntries) {
    TtxBsonValue& V = AValueOf(Entry);
    if (V.Impl() && V.Impl()->IsContainer()) Work.push_back(V.Detach());
  }
  AEntries.clear();
  ReleaseAll(Work);
}

}  // namespace

// Open addressing from a name's hash to the index of its first occurrence. Entries keep
// the element index only: names are compared through the owning document's elements.
class TIndexMap {
 public:
  // Large documents come and go with the trees they are in: their maps, like the values,
  // live in the pool.
  static void* operator new(std::size_t ASize) { return txPoolAllocate(ASize); }
  static void operator delete(void* ABlock, std::size_t ASize) noexcept { txPoolFree(ABlock, ASize); }

  struct TMapEntry {
    std::int32_t HashCode = -1;  // -1: empty slot
    std::int32_t Index = 0;
  };

  // Room for ACount names without growing on the way (an empty map only).
  void Reserve(size_t ACount) { Resize(CapacityFor(ACount)); }

  // Empties the map and makes room for ACount names. The slots already there are reused
  // while they are not far more than ACount needs: emptying them costs time in proportion
  // to their number.
  void Reset(size_t ACount) {
    const size_t Capacity = CapacityFor(ACount);
    if (FEntries.size() < Capacity || FEntries.size() > 4 * Capacity)
      FEntries.assign(Capacity, TMapEntry{});
    else
      std::fill(FEntries.begin(), FEntries.end(), TMapEntry{});
    FCount = 0;
    FGrowThreshold = static_cast<std::int32_t>(FEntries.size() * 3 / 4);
  }
  // Frees the slots (and empties the map).
  void Shrink() noexcept {
    decltype(FEntries)().swap(FEntries);
    FCount = 0;
    FGrowThreshold = 0;
  }
  size_t Capacity() const noexcept { return FEntries.size(); }

  // Maps AName to AIndex; a name already present moves to AIndex.
  void Add(TElements AElements, std::string_view AName, std::int32_t AIndex) {
    Insert(AElements, AName, AIndex, true);
  }

  // Maps AName to AIndex unless the name is present: then false, and the entry stays
  // (or moves to AIndex when AReplace).
  [[gnu::always_inline]] bool Insert(TElements AElements, std::string_view AName, std::int32_t AIndex,
                                     bool AReplace) {
    if (FCount >= FGrowThreshold) Resize(std::max<size_t>(FEntries.size() * 2, 4));
    const auto Hash = static_cast<std::int32_t>(NameHash(AName, FSeed));
    const size_t Mask = FEntries.size() - 1;
    for (size_t Slot = static_cast<size_t>(Hash) & Mask;; Slot = (Slot + 1) & Mask) {
      TMapEntry& E = FEntries[Slot];
      if (E.HashCode == -1) {
        E.HashCode = Hash;
        E.Index = AIndex;
        ++FCount;
        return true;
      }
      if (E.HashCode == Hash && AElements[static_cast<size_t>(E.Index)].Name == AName) {
        if (AReplace) E.Index = AIndex;
        return false;
      }
    }
  }

  std::int32_t Get(TElements AElements, std::string_view AName) const {
    if (FCount == 0) return -1;
    const auto Hash = static_cast<std::int32_t>(NameHash(AName, FSeed));
    const size_t Mask = FEntries.size() - 1;
    for (size_t Slot = static_cast<size_t>(Hash) & Mask;; Slot = (Slot + 1) & Mask) {
      const TMapEntry& E = FEntries[Slot];
      if (E.HashCode == -1) return -1;
      if (E.HashCode == Hash && AElements[static_cast<size_t>(E.Index)].Name == AName) return E.Index;
    }
  }

 private:
  static size_t CapacityFor(size_t ACount) noexcept {
    size_t Capacity = 4;
    while (Capacity * 3 / 4 < ACount) Capacity *= 2;
    return Capacity;
  }
  void Resize(size_t ACapacity) {
    std::vector<TMapEntry, TtxPoolAllocator<TMapEntry>> Old(ACapacity);
    Old.swap(FEntries);
    FGrowThreshold = static_cast<std::int32_t>(ACapacity * 3 / 4);
    const size_t Mask = ACapacity - 1;
    for (const TMapEntry& E : Old) {
      if (E.HashCode == -1) continue;
      size_t Slot = static_cast<size_t>(E.HashCode) & Mask;
      while (FEntries[Slot].HashCode != -1) Slot = (Slot + 1) & Mask;
      FEntries[Slot] = E;
    }
  }

  std::vector<TMapEntry, TtxPoolAllocator<TMapEntry>> FEntries;
  std::int32_t FCount = 0;
  std::int32_t FGrowThreshold = 0;
  const std::uint64_t FSeed = NameHashSeed();
};

namespace {

// Whether the ALength bytes at A and at B are the same: inline, since the names compared
// are short and a call to memcmp would cost more than the comparison.
inline bool SameBytes(const char* A, const char* B, size_t ALength) noexcept {
  if (ALength >= 8) {
    for (size_t I = 0; I + 8 < ALength; I += 8)
      if (Load8(A + I) != Load8(B + I)) return false;
    return Load8(A + ALength - 8) == Load8(B + ALength - 8);
  }
  for (size_t I = 0; I < ALength; ++I)
    if (A[I] != B[I]) return false;
  return true;
}

// The name lists of documents found free of repeated names, so that the next document of
// the same shape (the next record of a list, most often) is checked by comparing its names
// with a list instead of hashing them. kSlots lists, the oldest replaced; a list whose
// strings take more than kMaxBytes is not kept, so a thread keeps about kSlots * kMaxBytes.
class TCheckedShapes {
 public:
  // Whether the names of AElements are, in order, those of a list kept.
  bool Contains(TElements AElements) const {
    for (const std::vector<std::string>& Names : FShapes)
      if (Names.size() == AElements.size() && Matches(Names, AElements)) return true;
    return false;
  }
  // Keeps the names of AElements, which have no repeats, in place of the oldest list.
  void Keep(TElements AElements) {
    size_t Bytes = 0;
    for (const TtxBsonElement& E : AElements) Bytes += sizeof(std::string) + E.Name.size();
    if (Bytes > kMaxBytes) return;
    std::vector<std::string>& Names = FShapes[FNext];
    FNext = (FNext + 1) % kSlots;
    Names.clear();
    for (const TtxBsonElement& E : AElements) Names.push_back(E.Name);
  }

 private:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kMaxBytes = 4096;

  static bool Matches(const std::vector<std::string>& ANames, TElements AElements) {
    for (size_t I = 0; I < ANames.size(); ++I) {
      const std::string& Name = AElements[I].Name;
      if (ANames[I].size() != Name.size() || !SameBytes(ANames[I].data(), Name.data(), Name.size()))
        return false;
    }
    return true;
  }

  // Empty lists never match: a document checked here has more than 11 names.
  std::array<std::vector<std::string>, kSlots> FShapes;
  size_t FNext = 0;  // the slot to fill next
};

// Whether the names of AElements (more than 11) all differ. A reader checks every document
// it makes, and most are never looked up by name, so the check builds no index of the
// document's own: a document with the names of one checked before is checked by comparing
// them with that one's, any other in a map the thread keeps for it.
bool NamesUnique(TElements AElements) {
  // Slots kept between documents: a map of 64 Ki slots takes 512 KiB; one made for a
  // larger document goes when the check ends.
  constexpr size_t kKeptSlots = size_t{1} << 16;
  struct TCheck {
    TIndexMap Map;
    TCheckedShapes Shapes;
  };
  thread_local TCheck Check;
  if (Check.Shapes.Contains(AElements)) return true;
  Check.Map.Reset(AElements.size());
  bool Unique = true;
  for (size_t I = 0; I < AElements.size() && Unique; ++I)
    Unique = Check.Map.Insert(AElements, AElements[I].Name, static_cast<std::int32_t>(I), false);
  if (Check.Map.Capacity() > kKeptSlots) Check.Map.Shrink();
  if (Unique) Check.Shapes.Keep(AElements);
  return Unique;
}

}  // namespace

// --- Documents -----------------------------------------------------------------------

TValueDocument::TValueDocument(bool AAllowDuplicateNames)
    : TValue(TtxBsonType::Document, false), FAllowDuplicateNames(AAllowDuplicateNames) {}

TValueDocument::~TValueDocument() {
  delete FIndices.load(std::memory_order_relaxed);
  if (!FElements.empty())
    ReleaseEntries(FElements, [](TtxBsonElement& E) -> TtxBsonValue& { return E.Value; });
}

std::int32_t TValueDocument::IndexOfName(std::string_view AName) const {
  const std::int32_t N = Count();
  if (N > 11) return Index().Get(FElements, AName);
  for (std::int32_t I = 0; I < N; ++I)
    if (FElements[static_cast<size_t>(I)].Name == AName) return I;
  return -1;
}

const TIndexMap& TValueDocument::Index() const {
  if (const TIndexMap* Made = FIndices.load(std::memory_order_acquire)) return *Made;
  auto Fresh = std::make_unique<TIndexMap>();
  Fresh->Reserve(FElements.size());
  // From the last element down, so that the first occurrence of a repeated name wins.
  for (std::int32_t I = Count() - 1; I >= 0; --I)
    Fresh->Add(FElements, FElements[static_cast<size_t>(I)].Name, I);
  TIndexMap* Other = nullptr;
  if (FIndices.compare_exchange_strong(Other, Fresh.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire))
    return *Fresh.release();
  return *Other;  // another thread's lookup made it first
}

void TValueDocument::Grow() {
  if (FElements.size() == FElements.capacity()) FElements.reserve(NextCapacity(FElements.capacity()));
}

void TValueDocument::DropIndex() noexcept {
  delete FIndices.exchange(nullptr, std::memory_order_relaxed);
}

void TValueDocument::Add(std::string&& AName, TtxBsonValue&& AValue) {
  if (AValue.IsNil()) RaiseNil();
  const std::int32_t Existing = IndexOfName(AName);
  if (Existing >= 0 && !FAllowDuplicateNames) RaiseDuplicates();
  Grow();
  FElements.emplace_back();
  TtxBsonElement& E = FElements.back();
  E.Name = std::move(AName);
  E.Value = std::move(AValue);
  if (Existing >= 0) return;  // lookups keep finding the first occurrence
  if (TIndexMap* Map = FIndices.load(std::memory_order_relaxed)) Map->Add(FElements, E.Name, Count() - 1);
}

bool TValueDocument::AdoptElements(TtxBsonElement* AFirst, TtxBsonElement* ALast) {
  FElements.append_moved(AFirst, ALast);
  const std::int32_t N = Count();
  if (N <= 11) {
    for (std::int32_t I = 1; I < N; ++I)
      for (std::int32_t J = 0; J < I; ++J)
        if (FElements[static_cast<size_t>(I)].Name == FElements[static_cast<size_t>(J)].Name) return false;
    return true;
  }
  return NamesUnique(FElements);
}

void TValueDocument::SetValueByName(std::string_view AName, TtxBsonValue AValue) {
  if (AValue.IsNil()) RaiseNil();
  const std::int32_t I = IndexOfName(AName);
  if (I >= 0)
    FElements[static_cast<size_t>(I)].Value = std::move(AValue);
  else
    Add(std::string(AName), std::move(AValue));
}

void TValueDocument::Delete(std::int32_t AIndex) {
  CheckIndex(AIndex, Count());
  TtxBsonValue Gone = std::move(FElements[static_cast<size_t>(AIndex)].Value);
  FElements.erase(FElements.begin() + AIndex);
  DropIndex();
}

void TValueDocument::Clear() noexcept {
  std::vector<TValue*> Work;
  for (auto& E : FElements) Work.push_back(E.Value.Detach());
  TDocumentElements().swap(FElements);
  DropIndex();
  ReleaseAll(Work);
}

bool TValueDocument::Equals(const TValue& AOther) const {
  return ValuesEqual(this, &AOther);
}

TValue* TValueDocument::Clone() {
  auto* D = new TValueDocument(FAllowDuplicateNames);
  D->FElements = FElements;
  return D;
}

// --- Arrays --------------------------------------------------------------------------

TValueArray::~TValueArray() {
  if (FHoldsNumbers) {
    FNumbers.~TNumberVector();
    return;
  }
  if (!FItems.empty()) ReleaseEntries(FItems, [](TtxBsonValue& V) -> TtxBsonValue& { return V; });
  FItems.~TItemVector();
}

TItemVector& TValueArray::NumbersToItems() {
  TItemVector Handles;
  Handles.reserve(FNumbers.size());
  for (size_t I = 0; I < FNumbers.size(); ++I) Handles.push_back(ItemAt(I));
  HoldHandles();
  FItems.swap(Handles);
  return FItems;
}

void TValueArray::HoldHandles() noexcept {
  FNumbers.~TNumberVector();
  new (&FItems) TItemVector();
  FHoldsNumbers = false;
}

TtxBsonValue TValueArray::ItemAt(size_t AIndex) const {
  if (FHoldsNumbers) return TtxBsonValue::Adopt(NewDouble(FNumbers[AIndex]));
  return FItems[AIndex];
}

void TValueArray::Add(TtxBsonValue&& AValue) {
  if (AValue.IsNil()) RaiseNil();
  TItemVector& Items = MutableItems();
  if (Items.size() == Items.capacity()) Items.reserve(NextCapacity(Items.capacity()));
  Items.push_back(std::move(AValue));
}

void TValueArray::Clear() {
  if (FHoldsNumbers) {
    HoldHandles();
    return;
  }
  std::vector<TValue*> Work;
  for (auto& V : FItems) Work.push_back(V.Detach());
  TItemVector().swap(FItems);
  ReleaseAll(Work);
}

std::vector<TtxBsonValue> TValueArray::AsArray() const {
  std::vector<TtxBsonValue> Items;
  Items.reserve(static_cast<size_t>(Count()));
  for (size_t I = 0; I < static_cast<size_t>(Count()); ++I) Items.push_back(ItemAt(I));
  return Items;
}

bool TValueArray::Equals(const TValue& AOther) const {
  return ValuesEqual(this, &AOther);
}

TValue* TValueArray::Clone() {
  if (FHoldsNumbers) return new TValueArray(FNumbers.data(), FNumbers.data() + FNumbers.size());
  auto* A = new TValueArray(Count());
  A->FItems = FItems;
  return A;
}

// --- JavaScript with scope -----------------------------------------------------------

TValueJavaScriptWithScope::~TValueJavaScriptWithScope() {
  std::vector<TValue*> Work{FScope.Detach()};
  ReleaseAll(Work);
}

bool TValueJavaScriptWithScope::Equals(const TValue& AOther) const {
  return ValuesEqual(this, &AOther);
}

TValue* TValueJavaScriptWithScope::Clone() {
  return new TValueJavaScriptWithScope(
      FCode, TtxBsonDocument::Adopt(static_cast<TValueDocument*>(FScope.Impl()->Clone())));
}

// --- Walks over trees ----------------------------------------------------------------

namespace {

// The items of two arrays of one length, at least one of which holds numbers: a number
// never equals a container, so no pair needs the walk.
bool NumbersEqualItems(const TValueArray& AX, const TValueArray& AY) {
  if (AX.HoldsNumbers() && AY.HoldsNumbers())
    return std::equal(AX.Numbers().begin(), AX.Numbers().end(), AY.Numbers().begin());
  for (size_t I = 0; I < static_cast<size_t>(AX.Count()); ++I) {
    const TtxBsonValue X = AX.ItemAt(I);
    if (!X.Impl()->Equals(*AY.ItemAt(I).Impl())) return false;
  }
  return true;
}

// An array that holds numbers is copied whole, as a scalar is.
bool CopiedWhole(const TValue* AValue) {
  return !AValue->IsContainer() || (AValue->GetBsonType() == TtxBsonType::Array &&
                                    static_cast<const TValueArray*>(AValue)->HoldsNumbers());
}

}  // namespace

bool ValuesEqual(const TValue* A, const TValue* B) {
  if (A == B) return true;
  if (!A->IsContainer()) return A->Equals(*B);
  std::vector<std::pair<const TValue*, const TValue*>> Work{{A, B}};
  while (!Work.empty()) {
    auto [X, Y] = Work.back();
    Work.pop_back();
    if (X == Y) continue;
    if (!X->IsContainer()) {
      if (!X->Equals(*Y)) return false;
      continue;
    }
    if (X->GetBsonType() != Y->GetBsonType()) return false;
    switch (X->GetBsonType()) {
      case TtxBsonType::Document: {
        const auto* DX = static_cast<const TValueDocument*>(X);
        const auto* DY = static_cast<const TValueDocument*>(Y);
        if (DX->Count() != DY->Count()) return false;
        for (std::int32_t I = 0; I < DX->Count(); ++I) {
          if (DX->Element(I).Name != DY->Element(I).Name) return false;
          Work.emplace_back(DX->Element(I).Value.Impl(), DY->Element(I).Value.Impl());
        }
        break;
      }
      case TtxBsonType::Array: {
        const auto* AX = static_cast<const TValueArray*>(X);
        const auto* AY = static_cast<const TValueArray*>(Y);
        if (AX->Count() != AY->Count()) return false;
        if (AX->HoldsNumbers() || AY->HoldsNumbers()) {
          if (!NumbersEqualItems(*AX, *AY)) return false;
          break;
        }
        for (size_t I = 0; I < AX->Items().size(); ++I)
          Work.emplace_back(AX->Items()[I].Impl(), AY->Items()[I].Impl());
        break;
      }
      default: {
        const auto* JX = static_cast<const TValueJavaScriptWithScope*>(X);
        const auto* JY = static_cast<const TValueJavaScriptWithScope*>(Y);
        if (JX->FCode != JY->FCode) return false;
        Work.emplace_back(JX->FScope.Impl(), JY->FScope.Impl());
        break;
      }
    }
  }
  return true;
}

namespace {

// An empty container of the same kind and settings (a JavaScript-with-scope value gets
// the same code and an empty scope).
TValue* EmptyLike(const TValue* ASource) {
  switch (ASource->GetBsonType()) {
    case TtxBsonType::Document: {
      const auto* S = static_cast<const TValueDocument*>(ASource);
      auto* D = new TValueDocument(S->FAllowDuplicateNames);
      D->FElements.reserve(S->FElements.size());
      return D;
    }
    case TtxBsonType::Array:
      return new TValueArray(static_cast<const TValueArray*>(ASource)->Count());
    default: {
      const auto* S = static_cast<const TValueJavaScriptWithScope*>(ASource);
      return new TValueJavaScriptWithScope(
          S->FCode, TtxBsonDocument::Adopt(new TValueDocument(S->FScope.Impl()->FAllowDuplicateNames)));
    }
  }
}

}  // namespace

TValue* DeepCloneValue(TValue* AValue) {
  if (CopiedWhole(AValue)) return AValue->Clone();
  TtxBsonValue Root = TtxBsonValue::Adopt(EmptyLike(AValue));
  std::vector<std::pair<TValue*, TValue*>> Work{{AValue, Root.Impl()}};
  while (!Work.empty()) {
    auto [S, D] = Work.back();
    Work.pop_back();
    auto Copy = [&Work](TValue* AChild) {
      if (CopiedWhole(AChild)) return TtxBsonValue::Adopt(AChild->Clone());
      TtxBsonValue C = TtxBsonValue::Adopt(EmptyLike(AChild));
      Work.emplace_back(AChild, C.Impl());
      return C;
    };
    switch (S->GetBsonType()) {
      case TtxBsonType::Document: {
        auto* SD = static_cast<TValueDocument*>(S);
        auto* DD = static_cast<TValueDocument*>(D);
        for (const auto& E : SD->FElements)
          DD->FElements.push_back(TtxBsonElement{E.Name, Copy(E.Value.Impl())});
        break;
      }
      case TtxBsonType::Array: {
        auto* SA = static_cast<TValueArray*>(S);
        auto* DA = static_cast<TValueArray*>(D);
        TItemVector& Items = DA->MutableItems();
        for (const auto& V : SA->Items()) Items.push_back(Copy(V.Impl()));
        break;
      }
      default:
        Work.emplace_back(static_cast<TValueJavaScriptWithScope*>(S)->FScope.Impl(),
                          static_cast<TValueJavaScriptWithScope*>(D)->FScope.Impl());
        break;
    }
  }
  return Root.Detach();
}

}  // namespace bson_detail

using namespace bson_detail;

TtxBsonElement::TtxBsonElement(std::string AName, TtxBsonValue AValue)
    : Name(std::move(AName)), Value(std::move(AValue)) {
  if (Value.IsNil()) RaiseNil();
}

// --- TtxBsonDocument -----------------------------------------------------------------

TtxBsonDocument TtxBsonDocument::Create(bool AAllowDuplicateNames) {
  return Adopt(new TValueDocument(AAllowDuplicateNames));
}
TtxBsonDocument TtxBsonDocument::Create(const TtxBsonElement& AElement) {
  return Create().Add(AElement);
}
TtxBsonDocument TtxBsonDocument::Create(std::string AName, TtxBsonValue AValue) {
  TtxBsonDocument D = Create();
  D.Add(std::move(AName), std::move(AValue));
  return D;
}

std::int32_t TtxBsonDocument::Count() const {
  return Obj()->Count();
}
bool TtxBsonDocument::AllowDuplicateNames() const {
  return Obj()->FAllowDuplicateNames;
}
void TtxBsonDocument::SetAllowDuplicateNames(bool AValue) {
  Obj()->FAllowDuplicateNames = AValue;
}

const TtxBsonElement& TtxBsonDocument::Elements(std::int32_t AIndex) const {
  CheckIndex(AIndex, Obj()->Count());
  return Obj()->Element(AIndex);
}
TtxBsonValue TtxBsonDocument::Values(std::int32_t AIndex) const {
  return Elements(AIndex).Value;
}
void TtxBsonDocument::SetValues(std::int32_t AIndex, TtxBsonValue AValue) {
  CheckIndex(AIndex, Obj()->Count());
  if (AValue.IsNil()) RaiseNil();
  Obj()->FElements[static_cast<size_t>(AIndex)].Value = std::move(AValue);
}

TtxBsonValue TtxBsonDocument::ValuesByName(std::string_view AName) const {
  const std::int32_t I = Obj()->IndexOfName(AName);
  return I >= 0 ? Obj()->Element(I).Value : TtxBsonNull::Value();
}
void TtxBsonDocument::SetValuesByName(std::string_view AName, TtxBsonValue AValue) {
  Obj()->SetValueByName(AName, std::move(AValue));
}

TtxBsonDocument& TtxBsonDocument::Add(std::string AName, TtxBsonValue AValue) {
  Obj()->Add(std::move(AName), std::move(AValue));
  return *this;
}

TtxBsonValue TtxBsonDocument::Get(std::string_view AName, const TtxBsonValue& ADefault) const {
  const std::int32_t I = Obj()->IndexOfName(AName);
  return I >= 0 ? Obj()->Element(I).Value : ADefault;
}

std::int32_t TtxBsonDocument::IndexOfName(std::string_view AName) const {
  return Obj()->IndexOfName(AName);
}

bool TtxBsonDocument::ContainsValue(const TtxBsonValue& AValue) const {
  if (AValue.IsNil()) return false;  // elements never hold nil
  for (const auto& E : Obj()->FElements)
    if (E.Value == AValue) return true;
  return false;
}

bool TtxBsonDocument::TryGetElement(std::string_view AName, TtxBsonElement& AElement) const {
  const std::int32_t I = Obj()->IndexOfName(AName);
  if (I < 0) {
    AElement = TtxBsonElement();
    return false;
  }
  AElement = Obj()->Element(I);
  return true;
}

bool TtxBsonDocument::TryGetValue(std::string_view AName, TtxBsonValue& AValue) const {
  const std::int32_t I = Obj()->IndexOfName(AName);
  if (I < 0) {
    AValue.SetNil();
    return false;
  }
  AValue = Obj()->Element(I).Value;
  return true;
}

void TtxBsonDocument::Remove(std::string_view AName) {
  TValueDocument* D = Obj();
  const std::string Name(AName);  // AName may refer to an element about to go
  if (D->FAllowDuplicateNames) {
    for (std::int32_t I = D->Count() - 1; I >= 0; --I)
      if (D->Element(I).Name == Name) D->Delete(I);
  } else {
    const std::int32_t I = D->IndexOfName(Name);
    if (I >= 0) D->Delete(I);
  }
}

void TtxBsonDocument::Delete(std::int32_t AIndex) {
  Obj()->Delete(AIndex);
}
void TtxBsonDocument::Clear() {
  Obj()->Clear();
}

TtxBsonDocument& TtxBsonDocument::Merge(const TtxBsonDocument& AOther, bool AOverwrite) {
  if (AOther.IsNil()) RaiseNil();
  TValueDocument* D = Obj();
  // A snapshot, so that merging a document into itself terminates.
  const TDocumentElements Source = AOther.Impl()->FElements;
  for (const auto& E : Source)
    if (AOverwrite || D->IndexOfName(E.Name) < 0) D->SetValueByName(E.Name, E.Value);
  return *this;
}

std::vector<TtxBsonElement> TtxBsonDocument::ToArray() const {
  return {Obj()->FElements.begin(), Obj()->FElements.end()};
}

// --- TtxBsonArray --------------------------------------------------------------------

TtxBsonArray TtxBsonArray::Create(std::int32_t ACapacity) {
  return Adopt(new TValueArray(ACapacity));
}
std::int32_t TtxBsonArray::Count() const {
  return Obj()->Count();
}

TtxBsonValue TtxBsonArray::Items(std::int32_t AIndex) const {
  CheckIndex(AIndex, Obj()->Count());
  return Obj()->ItemAt(static_cast<size_t>(AIndex));
}
void TtxBsonArray::SetItems(std::int32_t AIndex, TtxBsonValue AValue) {
  CheckIndex(AIndex, Obj()->Count());
  if (AValue.IsNil()) RaiseNil();
  Obj()->MutableItems()[static_cast<size_t>(AIndex)] = std::move(AValue);
}
TtxBsonArray& TtxBsonArray::Add(TtxBsonValue AValue) {
  Obj()->Add(std::move(AValue));
  return *this;
}
TtxBsonArray& TtxBsonArray::AddRange(std::initializer_list<TtxBsonValue> AValues) {
  for (const auto& V : AValues) Add(V);
  return *this;
}
TtxBsonArray& TtxBsonArray::AddRange(const std::vector<TtxBsonValue>& AValues) {
  for (const auto& V : AValues) Add(V);
  return *this;
}
TtxBsonArray& TtxBsonArray::AddRange(const TtxBsonArray& AValues) {
  if (AValues.IsNil()) RaiseNil();
  const std::vector<TtxBsonValue> Source = AValues.Impl()->AsArray();  // the array may be this one
  for (const auto& V : Source) Add(V);
  return *this;
}
void TtxBsonArray::Delete(std::int32_t AIndex) {
  CheckIndex(AIndex, Obj()->Count());
  TItemVector& Items = Obj()->MutableItems();
  TtxBsonValue Gone = std::move(Items[static_cast<size_t>(AIndex)]);
  Items.erase(Items.begin() + AIndex);
}
bool TtxBsonArray::Remove(const TtxBsonValue& AValue) {
  if (AValue.IsNil()) RaiseNil();
  const std::int32_t I = IndexOf(AValue);
  if (I < 0) return false;
  Delete(I);
  return true;
}
void TtxBsonArray::Clear() {
  Obj()->Clear();
}
std::int32_t TtxBsonArray::IndexOf(const TtxBsonValue& AValue) const {
  const TValueArray* A = Obj();
  // An array of handles is searched in place: a copy of each would cost two atomic counts.
  for (size_t I = 0; I < static_cast<size_t>(A->Count()); ++I)
    if (A->HoldsNumbers() ? A->ItemAt(I) == AValue : A->Items()[I] == AValue)
      return static_cast<std::int32_t>(I);
  return -1;
}
std::vector<TtxBsonValue> TtxBsonArray::ToArray() const {
  return Obj()->AsArray();
}

}  // namespace tx
