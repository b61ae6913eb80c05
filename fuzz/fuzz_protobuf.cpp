// Deserialize of the log record and of a record with nested records and arrays, from
// arbitrary bytes: never a crash, a hang or an unbounded allocation; input that decodes
// re-encodes to bytes that decode again to the same encoding, and the compiled record writer
// agrees with the field-by-field one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "protobuf/x.Vesper.Protocol.h"

namespace {

using PB = tx::TtxProtocolBuffer;

enum class TColour : std::uint8_t { Red, Green, Blue };

struct TLeaf {
  std::int32_t Id = 0;
  std::string Name;
  tx::TBytes Blob;
  std::vector<std::int64_t> Values;
  TX_PROTOBUF_RECORD(TLeaf, TX_SERIALIZE(1, Id), TX_SERIALIZE(2, Name), TX_SERIALIZE(3, Blob),
                     TX_SERIALIZE(4, Values))
};

struct TBranch {
  TLeaf Leaf;
  std::vector<TLeaf> Leaves;
  bool Flag = false;
  TColour Colour = TColour::Red;
  tx::FixedInt64 Stamp;
  TX_PROTOBUF_RECORD(TBranch, TX_SERIALIZE(1, Leaf), TX_SERIALIZE(2, Leaves), TX_SERIALIZE(3, Flag),
                     TX_SERIALIZE(4, Colour), TX_SERIALIZE(5, Stamp))
};

struct TTree {
  std::vector<TBranch> Branches;
  TBranch Main;
  std::vector<std::string> Names;
  std::vector<tx::TBytes> Blobs;
  std::vector<std::vector<std::int32_t>> Matrix;
  std::vector<double> Samples;
  std::vector<tx::FixedUInt32> Fixed;
  std::vector<TColour> Colours;
  std::uint64_t Big = 0;
  std::int16_t Small = 0;
  float Ratio = 0;
  TX_PROTOBUF_RECORD(TTree, TX_SERIALIZE(1, Branches), TX_SERIALIZE(2, Main), TX_SERIALIZE(3, Names),
                     TX_SERIALIZE(4, Blobs), TX_SERIALIZE(5, Matrix), TX_SERIALIZE(6, Samples),
                     TX_SERIALIZE(7, Fixed), TX_SERIALIZE(8, Colours), TX_SERIALIZE(9, Big), TX_SERIALIZE(10, Small),
                     TX_SERIALIZE(11, Ratio))
};

template <class T>
void Check(const std::uint8_t* AData, size_t ASize) {
  T Record;
  try {
    PB::Deserialize(Record, AData, ASize);
  } catch (const tx::EtxSerializationError&) {
    return;
  } catch (const plat::EAssertionFailed&) {
    return;
  }
  const PB::TRecordTypeInfo& Info = PB::RegisterRecordTypeInfo<T>();
  const tx::TBytes Once = PB::Serialize(Record);
  PB::TWriter Fields;
  Info.SerializeFields(Fields, &Record);
  if (Fields.ToBytes() != Once) abort();
  // Our own encoding always decodes, and decodes to a record with the same encoding (byte
  // arrays that were empty elements of arrays are gone after the first pass).
  T Again;
  PB::Deserialize(Again, Once);
  if (PB::Serialize(Again) != Once) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  Check<tx::TtxLogMessageProtocol>(AData, ASize);
  Check<TTree>(AData, ASize);
  return 0;
}
