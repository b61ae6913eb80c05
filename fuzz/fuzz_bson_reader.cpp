// The BSON reader on arbitrary bytes: never crash, hang or grow without bound. The entry
// point's builder and the reader's ReadDocument accept the same inputs and read the same
// value; whatever reads is written back to bytes that read to the same value and write
// again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "tests/bson/BsonTestSupport.h"

namespace {

using namespace tx;
// SameValue recurses, but values read here nest at most TtxJsonReader::kMaxDepth levels.
using bsontest::SameValue;

TtxBsonValue ReadWithReader(std::span<const std::uint8_t> ABytes) {
  try {
    TtxBsonReader Reader(ABytes);
    return Reader.ReadDocument();
  } catch (...) {
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  const std::span<const std::uint8_t> Bytes(AData, ASize);
  TtxBsonValue Value;
  const bool Loaded = TtxBsonValue::TryLoad(Bytes, Value);
  const TtxBsonValue ByReader = ReadWithReader(Bytes);
  if (Loaded != !ByReader.IsNil()) abort();
  // As an array the top level's names do not matter: it reads wherever the document reads.
  TtxBsonArray Array;
  if (Loaded && !TtxBsonArray::TryLoad(Bytes, Array)) abort();
  if (!Loaded) return 0;
  if (!SameValue(Value, ByReader)) abort();
  TBytes Written;
  try {
    Written = Value.ToBson();
  } catch (...) {
    abort();  // whatever reads can be written
  }
  TtxBsonValue Back;
  if (!TtxBsonValue::TryLoad(Written, Back) || !SameValue(Back, Value) || Back.ToBson() != Written) abort();
  return 0;
}
