// The JSON reader on arbitrary bytes: never crash, hang or grow without bound; whatever
// it reads, the writer's strict and shell texts of it read back to the same value. Where
// the entry points' fast path takes the text, the full reader reads the very same value
// from it. The direct conversion to BSON (txJsonToBson) gives the bytes of the first
// document as read into the model and written. A writer's WriteJson gives the text of the
// value read into the model and written, or fails where reading it fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "bson/internal/Tarnix.Bson.IO.JsonFastPath.h"
#include "tests/bson/BsonTestSupport.h"

namespace {

using namespace tx;
// The fast path nests at most TtxJsonReader::kMaxDepth levels, so its recursion is bounded.
using bsontest::SameValue;

void CheckFastPath(std::string_view AText, bool ADocumentOnly) {
  const TtxBsonValue Fast = TtxBsonValue::Adopt(bson_detail::ParsePlainJson(AText, ADocumentOnly));
  if (Fast.IsNil()) return;
  TtxBsonValue Full;
  try {
    TtxJsonReader Reader(AText);
    Full = ADocumentOnly ? TtxBsonValue(Reader.ReadDocument()) : Reader.ReadValue();
  } catch (...) {
    abort();
  }
  if (Full.IsNil() || !SameValue(Fast, Full)) abort();
}

// txJsonToBson reads every document of the text; what it gives starts with the bytes of
// the first one as TtxBsonDocument::Parse reads it and ToBson writes it.
void CheckJsonToBson(std::string_view AText) {
  TBytes Direct;
  try {
    Direct = txJsonToBson(AText);
  } catch (...) {
    return;
  }
  if (Direct.empty()) return;
  TBytes ThroughModel;
  try {
    ThroughModel = TtxBsonDocument::Parse(AText).ToBson();
  } catch (...) {
    abort();
  }
  if (ThroughModel.size() > Direct.size() ||
      !std::equal(ThroughModel.begin(), ThroughModel.end(), Direct.begin()))
    abort();
}

// WriteJson against the value read and written, compact and pretty, inside an array that
// holds an item already (so the separators of both paths are in play).
void CheckWriteJson(std::string_view AText, const TtxJsonWriterSettings& ASettings) {
  const auto Write = [&](bool ADirect, std::string& AOut) {
    TtxJsonWriter W(ASettings);
    W.WriteStartArray();
    W.WriteInt32(1);
    try {
      if (ADirect) {
        if (!W.WriteJson(AText)) return false;
      } else {
        const TtxBsonValue V = TtxBsonValue::Parse(AText);
        if (V.IsNil()) return false;
        W.WriteValue(V);
      }
    } catch (...) {
      AOut = "error";
      return true;
    }
    W.WriteEndArray();
    AOut = W.ToJson();
    return true;
  };
  std::string Direct, ThroughModel;
  if (Write(true, Direct) != Write(false, ThroughModel) || Direct != ThroughModel) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  CheckFastPath(Text, false);
  CheckFastPath(Text, true);
  CheckJsonToBson(Text);
  CheckWriteJson(Text, tx::TtxJsonWriterSettings());
  CheckWriteJson(Text, tx::TtxJsonWriterSettings::Pretty());
  tx::TtxBsonValue Value;
  if (!tx::TtxBsonValue::TryParse(Text, Value) || Value.IsNil()) return 0;
  const std::string Strict = Value.ToJson();
  tx::TtxBsonValue Back;
  if (!tx::TtxBsonValue::TryParse(Strict, Back) || Back.IsNil() || Back.ToJson() != Strict) abort();
  // The shell text reads back to the same value too.
  const std::string Shell = Value.ToJson(tx::TtxJsonWriterSettings::Shell());
  if (!tx::TtxBsonValue::TryParse(Shell, Back) || Back.IsNil() || Back.ToJson() != Strict) abort();
  (void)Value.ToJson(tx::TtxJsonWriterSettings::Pretty());
  return 0;
}
