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
class TValueBuilder {
 public:
  void StartDocument() { FBases.push_back(FElements.size()); }
  void StartArray() { FBases.push_back(FItems.size()); }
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
  [[gnu::always_inline]] void Double(double AValue) { FValue = TtxBsonValue::Adopt(NewDouble(AValue)); }
  [[gnu::always_inline]] void Boolean(bool AValue) {
    FValue = TtxBsonValue::Adopt(AValue ? SharedTrue() : SharedFalse());
  }
  [[gnu::always_inline]] void Null() { FValue = TtxBsonValue::Adopt(SharedNull()); }
  bool EndDocument();
  void EndArray();
  // The value just completed goes to the innermost open container: the last element's
  // value when that is a document, a new item when it is an array.
  [[gnu::always_inline]] void Place(bool ADocument) {
    if (ADocument)
      FElements.back().Value = std::move(FValue);
    else
      FItems.push_back(std::move(FValue));
  }

  // The value read (the last one completed, never placed), handed to the caller.
  TValue* Result() noexcept { return FValue.Detach(); }

 private:
  // Scratch storage from the block pool, like the values.
  TPoolVector<size_t> FBases;        // where each open container's elements or items start
  TPoolVector<TtxBsonValue> FItems;  // the items read so far of the open arrays
  TElementVector FElements;          // the elements read so far of the open documents
  TtxBsonValue FValue;               // the value completed last, not yet placed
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
  const size_t Base = FBases.back();
  FBases.pop_back();
  auto* A = new TValueArray(static_cast<std::int32_t>(FItems.size() - Base));
  FValue = TtxBsonValue::Adopt(A);
  A->FItems.append_moved(FItems.begin() + static_cast<std::ptrdiff_t>(Base), FItems.end());
  FItems.resize(Base);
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
