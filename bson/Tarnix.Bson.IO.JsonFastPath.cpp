// The fast path of the JSON entry points: plain JSON read straight into value objects,
// or (for txJsonToBson) straight into BSON bytes, by the plain parser
// (Tarnix.Bson.IO.JsonPlainParser.h) with a builder for each. Whatever the parser gives
// up on, the caller reads again with the full reader; what it accepts becomes the same
// value as the full reader's: the same kinds, the same shared instances, the same text. A
// repeated name gives up too, found when its document ends.
#include <iterator>
#include <vector>

#include "bson/internal/Tarnix.Bson.IO.JsonFastPath.h"
#include "bson/internal/Tarnix.Bson.IO.JsonPlainParser.h"
#include "bson/internal/Tarnix.Bson.IO.JsonToBson.h"

namespace tx::bson_detail {

namespace {

// Builds values: the value builder of ParsePlainJson, told in text order what the parser
// meets (the parser's builder interface, Tarnix.Bson.IO.JsonFastPath.h). Each value is held
// until the parser places it: the parser knows from its own stack whether it belongs to a
// document or an array, which spares the builder a second stack of container kinds.
//
// An array's doubles are held as numbers while it has nothing else, and it becomes an
// array that holds numbers (TValueArray): no value object for them. An item of another
// kind turns the numbers held so far into handles.
class TValueBuilder {
 public:
  void StartDocument() { FBases.push_back(FElements.size()); }
  void StartArray() { FArrays.push_back({FItems.size(), FNumbers.size(), true}); }
  void EmptyDocument() { FValue = TtxBsonValue::Adopt(new TValueDocument(false)); }
  void EmptyArray() { FValue = TtxBsonValue::Adopt(new TValueArray(0)); }
  bool Name(std::string_view AName) {
    FElements.emplace_back().Name.assign(AName.data(), AName.size());
    return true;
  }
  [[gnu::always_inline]] void String(std::string_view AText) {
    FValue = TtxBsonValue::Adopt(NewString(AText));
  }
  [[gnu::always_inline]] void Int32(std::int32_t AValue) { FValue = TtxBsonValue::Adopt(NewInt32(AValue)); }
  [[gnu::always_inline]] void Int64(std::int64_t AValue) { FValue = TtxBsonValue::Adopt(NewInt64(AValue)); }
  [[gnu::always_inline]] void Double(double AValue) {
    FNumber = AValue;
    FValueIsNumber = true;
  }
  [[gnu::always_inline]] void Boolean(bool AValue) {
    FValue = TtxBsonValue::Adopt(AValue ? SharedTrue() : SharedFalse());
  }
  [[gnu::always_inline]] void Null() { FValue = TtxBsonValue::Adopt(SharedNull()); }
  bool EndDocument();
  void EndArray();
  // The value just completed goes to the innermost open container: the last element's
  // value when that is a document, a new item when it is an array.
  [[gnu::always_inline]] void Place(bool ADocument) {
    if (ADocument) {
      if (FValueIsNumber) NumberToValue();
      FElements.back().Value = std::move(FValue);
      return;
    }
    TOpenArray& A = FArrays.back();
    if (A.Numbers) {
      if (FValueIsNumber) {
        FNumbers.push_back(FNumber == 0 ? 0.0 : FNumber);  // -0.0 too, as NewDouble makes it
        FValueIsNumber = false;
        return;
      }
      if (FNumbers.size() != A.NumbersBase) NumbersToItems(A);
      A.Numbers = false;
    }
    if (FValueIsNumber) NumberToValue();
    FItems.push_back(std::move(FValue));
  }

  // The value read (the last one completed, never placed), handed to the caller.
  TValue* Result() {
    if (FValueIsNumber) NumberToValue();
    return FValue.Detach();
  }

 private:
  struct TOpenArray {
    size_t ItemsBase;    // where its items start in FItems
    size_t NumbersBase;  // where its numbers start in FNumbers
    bool Numbers;        // whether it has had doubles only
  };

  // The double completed last becomes the value completed last.
  void NumberToValue() {
    FValue = TtxBsonValue::Adopt(NewDouble(FNumber));
    FValueIsNumber = false;
  }
  // The numbers of the innermost array, AArray, become handles among its items.
  [[gnu::noinline]] void NumbersToItems(const TOpenArray& AArray) {
    for (size_t I = AArray.NumbersBase; I < FNumbers.size(); ++I)
      FItems.push_back(TtxBsonValue::Adopt(NewDouble(FNumbers[I])));
    FNumbers.resize(AArray.NumbersBase);
  }

  // Scratch storage from the block pool, like the values.
  TPoolVector<size_t> FBases;        // where each open document's elements start
  TPoolVector<TtxBsonValue> FItems;  // the items read so far of the open arrays
  TElementVector FElements;          // the elements read so far of the open documents
  TPoolVector<TOpenArray> FArrays;   // the open arrays, innermost last
  TPoolVector<double> FNumbers;      // the numbers so far of the open arrays of doubles
  TtxBsonValue FValue;               // the value completed last, not yet placed...
  double FNumber = 0;                // ...or this double, when FValueIsNumber
  bool FValueIsNumber = false;
};

bool TValueBuilder::EndDocument() {
  const size_t Base = FBases.back();
  FBases.pop_back();
  auto* D = new TValueDocument(false);
  FValue = TtxBsonValue::Adopt(D);
  const bool Unique = D->AdoptElements(FElements.data() + Base, FElements.data() + FElements.size());
  FElements.resize(Base);
  return Unique;
}

void TValueBuilder::EndArray() {
  const TOpenArray Open = FArrays.back();
  FArrays.pop_back();
  if (Open.Numbers) {
    FValue = TtxBsonValue::Adopt(
        new TValueArray(FNumbers.data() + Open.NumbersBase, FNumbers.data() + FNumbers.size()));
    FNumbers.resize(Open.NumbersBase);
    return;
  }
  auto* A = new TValueArray(static_cast<std::int32_t>(FItems.size() - Open.ItemsBase));
  FValue = TtxBsonValue::Adopt(A);
  A->MutableItems().append_moved(FItems.begin() + static_cast<std::ptrdiff_t>(Open.ItemsBase), FItems.end());
  FItems.resize(Open.ItemsBase);
}

}  // namespace

TValue* ParsePlainJson(std::string_view AJson, bool ADocumentOnly) {
  TValueBuilder Builder;
  TPlainParser<TValueBuilder> Parser(AJson.data(), AJson.data() + AJson.size(), Builder);
  return Parser.Parse(ADocumentOnly) ? Builder.Result() : nullptr;
}

const char* ParsePlainJsonDocument(std::string_view AJson, TJsonToBsonEmitter& AEmitter) {
  TPlainParser<TJsonToBsonEmitter> Parser(AJson.data(), AJson.data() + AJson.size(), AEmitter);
  return Parser.Parse(true);
}

}  // namespace tx::bson_detail
