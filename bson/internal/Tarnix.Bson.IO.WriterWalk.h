// The walk of the writers over a value tree (TtxBsonBaseWriter::Walk), for the sources of
// the writers that run it with a sink of their own.
//
// The walk reads the tree and never changes it; it keeps no state beyond its own stack, so
// it runs on whichever thread owns the writer. A sink's exception ends the walk and passes
// through unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "platform/Exceptions.h"

namespace tx {

// Writes AValue with the sink's operation for its kind, or opens it when it is a
// container; answers the container whose children come next, else nullptr. The kinds of
// plain JSON, which make nearly all of most trees, are dispatched here; the others in
// WalkOtherScalar. Inlined into the walk, as WalkNext: both run once for every value.
template <class TSink>
[[gnu::always_inline]] inline const bson_detail::TValue* TtxBsonBaseWriter::WalkValue(
    TSink& ASink, const bson_detail::TValue* AValue) {
  using namespace bson_detail;
  switch (AValue->GetBsonType()) {
    case TtxBsonType::Document:
      ASink.WriteStartDocument();
      return AValue;
    case TtxBsonType::Array: {
      const auto* A = static_cast<const TValueArray*>(AValue);
      if constexpr (requires { ASink.WriteDoubleArray(A); }) {
        if (ASink.WriteDoubleArray(A)) return nullptr;
      }
      ASink.WriteStartArray();
      if (!A->HoldsNumbers()) return AValue;
      WalkNumbers<TSink>(ASink, *A);
      return nullptr;
    }
    case TtxBsonType::String:
      ASink.WriteString(StringText(AValue));
      return nullptr;
    case TtxBsonType::Double:
      ASink.WriteDouble(DoubleOf(AValue));
      return nullptr;
    case TtxBsonType::Int32:
      ASink.WriteInt32(Int32Of(AValue));
      return nullptr;
    case TtxBsonType::Int64:
      ASink.WriteInt64(Int64Of(AValue));
      return nullptr;
    case TtxBsonType::Boolean:
      ASink.WriteBoolean(BooleanOf(AValue));
      return nullptr;
    case TtxBsonType::Null:
      ASink.WriteNull();
      return nullptr;
    case TtxBsonType::JavaScriptWithScope: {
      const auto* J = static_cast<const TValueJavaScriptWithScope*>(AValue);
      ASink.StartJavaScriptWithScope(J->FCode);  // the scope's end closes the whole value
      return J->FScope.Impl();
    }
    default:
      WalkOtherScalar<TSink>(ASink, AValue);
      return nullptr;
  }
}

// The kinds beyond plain JSON. A kind no writer knows is a programming error
// (EAssertionFailed).
template <class TSink>
void TtxBsonBaseWriter::WalkOtherScalar(TSink ASink, const bson_detail::TValue* AValue) {
  using namespace bson_detail;
  switch (AValue->GetBsonType()) {
    case TtxBsonType::ObjectId:
      return ASink.WriteObjectId(ObjectIdOf(AValue));
    case TtxBsonType::Undefined:
      return ASink.WriteUndefined();
    case TtxBsonType::MaxKey:
      return ASink.WriteMaxKey();
    case TtxBsonType::MinKey:
      return ASink.WriteMinKey();
    case TtxBsonType::DateTime:
      return ASink.WriteDateTime(static_cast<const TValueDateTime*>(AValue)->FMilliseconds);
    case TtxBsonType::Timestamp:
      return ASink.WriteTimestamp(static_cast<const TValueTimestamp*>(AValue)->FValue);
    case TtxBsonType::Symbol:
      return ASink.WriteSymbol(static_cast<const TValueSymbol*>(AValue)->FName);
    case TtxBsonType::JavaScript:
      return ASink.WriteJavaScript(static_cast<const TValueJavaScript*>(AValue)->FCode);
    case TtxBsonType::Binary:
      return ASink.WriteBinaryData(TtxBsonBinaryData(TtxBsonValue::Share(const_cast<TValue*>(AValue))));
    case TtxBsonType::RegularExpression:
      return ASink.WriteRegularExpression(
          TtxBsonRegularExpression(TtxBsonValue::Share(const_cast<TValue*>(AValue))));
    default:
      plat::AssertionFailed("Tarnix.Bson.IO");
  }
}

// The items and the end of an array that holds numbers, opened by the caller. BeginItem
// learns each item's kind from a double (the shared zero): the sinks read no more of it.
template <class TSink>
void TtxBsonBaseWriter::WalkNumbers(TSink& ASink, const bson_detail::TValueArray& AArray) {
  const bson_detail::TValue* Double = bson_detail::SharedDoubleZero();
  for (const double V : AArray.Numbers()) {
    ASink.BeginItem(Double);
    ASink.WriteDouble(V);
  }
  ASink.WriteEndArray();
}

// An open container of the walk: a document, an array or the scope of a
// JavaScript-with-scope value, and the position of its next child.
struct TtxBsonBaseWriter::TWalkFrame {
  const bson_detail::TValue* Container;
  std::int32_t Index;
};

template <class TSink>
void TtxBsonBaseWriter::Walk(TSink ASink, const bson_detail::TValue* AValue) {
  std::vector<TWalkFrame> Stack;  // the open containers, innermost last
  for (const bson_detail::TValue* V = AValue; V; V = WalkNext<TSink>(ASink, Stack)) {
    if (const bson_detail::TValue* Container = WalkValue<TSink>(ASink, V)) Stack.push_back({Container, 0});
  }
}

// The value after the one just written, closing the containers that are done on the way;
// nullptr when the walk is over.
template <class TSink>
[[gnu::always_inline]] inline const bson_detail::TValue* TtxBsonBaseWriter::WalkNext(
    TSink& ASink, std::vector<TWalkFrame>& AStack) {
  using namespace bson_detail;
  while (!AStack.empty()) {
    TWalkFrame& F = AStack.back();
    if (F.Container->GetBsonType() == TtxBsonType::Document) {
      const auto* D = static_cast<const TValueDocument*>(F.Container);
      if (F.Index < D->Count()) {
        const TtxBsonElement& E = D->Element(F.Index++);
        ASink.BeginElement(E.Name, E.Value.Impl());
        return E.Value.Impl();
      }
      AStack.pop_back();
      ASink.WriteEndDocument();
    } else {
      const auto* A = static_cast<const TValueArray*>(F.Container);
      if (F.Index < A->Count()) {
        const TValue* Item = A->Items()[static_cast<size_t>(F.Index++)].Impl();
        ASink.BeginItem(Item);
        return Item;
      }
      AStack.pop_back();
      ASink.WriteEndArray();
    }
  }
  return nullptr;
}

}  // namespace tx
