// Helpers shared by the document model's tests and its fuzz target (no test framework
// here, so that the fuzz target can use it too).
#pragma once

#include <cstdint>
#include <cstring>

#include "bson/Tarnix.Bson.h"

namespace bsontest {

// Whether two values are the same to the byte: kinds, names, texts, the bits of doubles,
// and name look-ups that find each element of a document where it stands (documents
// with repeated names are never the same). Recursive: for trees of bounded depth.
inline bool SameValue(const tx::TtxBsonValue& A, const tx::TtxBsonValue& B) {
  using tx::TtxBsonType;
  if (A.BsonType() != B.BsonType()) return false;
  switch (A.BsonType()) {
    case TtxBsonType::Document: {
      const tx::TtxBsonDocument DA = A.AsBsonDocument(), DB = B.AsBsonDocument();
      if (DA.Count() != DB.Count() || DA.AllowDuplicateNames() != DB.AllowDuplicateNames()) return false;
      for (std::int32_t I = 0; I < DA.Count(); ++I)
        if (DA.Elements(I).Name != DB.Elements(I).Name || !SameValue(DA.Values(I), DB.Values(I)))
          return false;
      for (std::int32_t I = 0; I < DA.Count(); ++I)
        if (DA.IndexOfName(DA.Elements(I).Name) != I || DB.IndexOfName(DA.Elements(I).Name) != I)
          return false;
      return true;
    }
    case TtxBsonType::Array: {
      const tx::TtxBsonArray AA = A.AsBsonArray(), AB = B.AsBsonArray();
      if (AA.Count() != AB.Count()) return false;
      for (std::int32_t I = 0; I < AA.Count(); ++I)
        if (!SameValue(AA[I], AB[I])) return false;
      return true;
    }
    case TtxBsonType::String:
      return A.AsString() == B.AsString();
    case TtxBsonType::Double: {
      const double X = A.AsDouble(), Y = B.AsDouble();
      return std::memcmp(&X, &Y, sizeof X) == 0;
    }
    default:
      return A.Impl() == B.Impl() || A == B;
  }
}

}  // namespace bsontest
