// txtool record: the log record of client messages between JSON and its protocol-buffer
// bytes.
//
//   txtool record encode [FILE|-]   a JSON document whose names are the record's field names
//                                   (absent ones are zero or empty) -> lowercase hex
//   txtool record decode [HEX|-]    hex (white space ignored) -> a compact strict JSON
//                                   document with all eleven fields in tag order
//
// Numbers for numeric fields (integers must be whole and in range), strings for text,
// binary values ({ "$binary" : ..., "$type" : "00" } or BinData(0, "...")) for Data and
// MessageData.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <variant>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

using tx::TtxBsonDocument;
using tx::TtxBsonType;
using tx::TtxBsonValue;
using tx::TtxLogMessageProtocol;

[[noreturn]] void Fail(const std::string& AMessage) { throw plat::EConvertError(AMessage); }

// One field of the record: its JSON name and where it lives. The table is in tag order,
// which is the order decode writes.
using TField = std::variant<std::string TtxLogMessageProtocol::*, std::int32_t TtxLogMessageProtocol::*,
                            tx::FixedUInt32 TtxLogMessageProtocol::*, double TtxLogMessageProtocol::*,
                            tx::TBytes TtxLogMessageProtocol::*>;
struct TFieldEntry {
  const char* Name;
  TField Member;
};
const TFieldEntry kFields[] = {
    {"MessageText", &TtxLogMessageProtocol::MessageText},
    {"Level", &TtxLogMessageProtocol::Level},
    {"ProcessId", &TtxLogMessageProtocol::ProcessId},
    {"ThreadId", &TtxLogMessageProtocol::ThreadId},
    {"AppName", &TtxLogMessageProtocol::AppName},
    {"TimeStamp", &TtxLogMessageProtocol::TimeStamp},
    {"DataFormat", &TtxLogMessageProtocol::DataFormat},
    {"Data", &TtxLogMessageProtocol::Data},
    {"LogClass", &TtxLogMessageProtocol::LogClass},
    {"ClientID", &TtxLogMessageProtocol::ClientID},
    {"MessageData", &TtxLogMessageProtocol::MessageData},
};

bool IsNumber(TtxBsonType AType) {
  return AType == TtxBsonType::Int32 || AType == TtxBsonType::Int64 || AType == TtxBsonType::Double;
}

// A whole number within [AMin, AMax] from an Int32, an Int64 or a Double without fraction.
std::int64_t WholeNumber(const char* AName, const TtxBsonValue& AValue, std::int64_t AMin, std::int64_t AMax) {
  const TtxBsonType Type = AValue.BsonType();
  if (!IsNumber(Type)) Fail(std::string("Field \"") + AName + "\" must be a number");
  std::int64_t N = 0;
  if (Type == TtxBsonType::Double) {
    const double D = AValue.AsDouble();
    // 2^63 is exactly representable; anything at or beyond it cannot be in range.
    if (!(std::trunc(D) == D && D >= -9223372036854775808.0 && D < 9223372036854775808.0))
      Fail(std::string("Field \"") + AName + "\" must be a whole number");
    N = static_cast<std::int64_t>(D);
  } else {
    N = Type == TtxBsonType::Int32 ? AValue.AsInteger() : AValue.AsInt64();
  }
  if (N < AMin || N > AMax) Fail(std::string("Field \"") + AName + "\" is out of range");
  return N;
}

TtxLogMessageProtocol RecordFromDocument(const TtxBsonDocument& ADocument) {
  TtxLogMessageProtocol Record;
  for (const tx::TtxBsonElement& E : ADocument) {
    const TFieldEntry* Entry = nullptr;
    for (const TFieldEntry& F : kFields)
      if (E.Name == F.Name) Entry = &F;
    if (!Entry) Fail("Unknown field \"" + E.Name + "\" in a log record");
    const char* Name = Entry->Name;
    const TtxBsonValue& V = E.Value;
    std::visit(
        [&](auto AMember) {
          using T = std::remove_reference_t<decltype(Record.*AMember)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (V.BsonType() != TtxBsonType::String) Fail(std::string("Field \"") + Name + "\" must be a string");
            Record.*AMember = V.AsString();
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            Record.*AMember = static_cast<std::int32_t>(WholeNumber(Name, V, std::numeric_limits<std::int32_t>::min(),
                                                                    std::numeric_limits<std::int32_t>::max()));
          } else if constexpr (std::is_same_v<T, tx::FixedUInt32>) {
            Record.*AMember =
                static_cast<std::uint32_t>(WholeNumber(Name, V, 0, std::numeric_limits<std::uint32_t>::max()));
          } else if constexpr (std::is_same_v<T, double>) {
            if (!IsNumber(V.BsonType())) Fail(std::string("Field \"") + Name + "\" must be a number");
            Record.*AMember = V.ToDouble();  // any of the three numeric kinds
          } else {
            if (V.BsonType() != TtxBsonType::Binary) Fail(std::string("Field \"") + Name + "\" must be binary data");
            Record.*AMember = V.AsByteArray();
          }
        },
        Entry->Member);
  }
  return Record;
}

TtxBsonDocument DocumentFromRecord(const TtxLogMessageProtocol& ARecord) {
  TtxBsonDocument Document = TtxBsonDocument::Create();
  for (const TFieldEntry& F : kFields) {
    std::visit(
        [&](auto AMember) {
          using T = std::remove_cvref_t<decltype(ARecord.*AMember)>;
          if constexpr (std::is_same_v<T, tx::FixedUInt32>)
            // As a 64-bit number, so that values above 2^31 read as what they are.
            Document.Add(F.Name, TtxBsonValue(static_cast<std::int64_t>(static_cast<std::uint32_t>(ARecord.*AMember))));
          else
            Document.Add(F.Name, TtxBsonValue(ARecord.*AMember));
        },
        F.Member);
  }
  return Document;
}

int Encode(TArgs AArgs) {
  if (AArgs.size() > 1) return UsageError(UsageOf("record"));
  const std::string_view File = AArgs.empty() ? "-" : AArgs[0];
  std::string Hex;
  try {
    const TtxBsonValue Value = File == "-" ? TtxBsonValue::LoadFromJsonStream(std::cin)
                                           : TtxBsonValue::LoadFromJsonFile(std::string(File));
    if (Value.IsNil() || Value.BsonType() != TtxBsonType::Document) Fail("A log record must be a JSON document");
    Hex = tx::txToHexString(tx::TtxProtocolBuffer::Serialize(RecordFromDocument(Value.AsBsonDocument())));
  } catch (const std::exception&) {
    return InputError();
  }
  return WriteResult(std::move(Hex));
}

int Decode(TArgs AArgs) {
  if (AArgs.size() > 1) return UsageError(UsageOf("record"));
  std::string Text;
  if (AArgs.empty() || AArgs[0] == "-")
    Text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else
    Text = AArgs[0];
  std::string Hex;
  for (char C : Text)
    if (!std::isspace(static_cast<unsigned char>(C))) Hex.push_back(C);
  std::string Json;
  try {
    if (Hex.size() % 2 != 0) Fail("Odd number of hex digits");
    tx::TBytes Bytes;
    if (!tx::txTryParseHexString(Hex, Bytes)) Fail("Invalid hex digit");
    TtxLogMessageProtocol Record;
    tx::TtxProtocolBuffer::Deserialize(Record, Bytes.data(), Bytes.size());
    Json = DocumentFromRecord(Record).ToJson();
  } catch (const std::exception&) {
    return InputError();
  }
  return WriteResult(std::move(Json));
}

}  // namespace

int CmdRecord(TArgs AArgs) {
  if (!AArgs.empty() && (AArgs[0] == "--help" || AArgs[0] == "-h")) {
    std::cout << "usage: txtool " << UsageOf("record") << "\n";
    return kExitOk;
  }
  if (AArgs.empty()) return UsageError(UsageOf("record"));
  if (AArgs[0] == "encode") return Encode(AArgs.subspan(1));
  if (AArgs[0] == "decode") return Decode(AArgs.subspan(1));
  return UsageError(UsageOf("record"));
}

}  // namespace txtool
