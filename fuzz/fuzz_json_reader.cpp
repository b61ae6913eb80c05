// The JSON reader on arbitrary bytes: never crash, hang or grow without bound; whatever
// it reads, the writer's strict text of it reads back to the same text, and the shell
// text reads without crashing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  tx::TtxBsonValue Value;
  if (!tx::TtxBsonValue::TryParse(Text, Value) || Value.IsNil()) return 0;
  const std::string Strict = Value.ToJson();
  tx::TtxBsonValue Back;
  if (!tx::TtxBsonValue::TryParse(Strict, Back) || Back.IsNil() || Back.ToJson() != Strict) abort();
  (void)tx::TtxBsonValue::TryParse(Value.ToJson(tx::TtxJsonWriterSettings::Shell()), Back);
  (void)Value.ToJson(tx::TtxJsonWriterSettings::Pretty());
  return 0;
}
