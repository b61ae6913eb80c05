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
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "bson/Tarnix.Bson.IO.h"
#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "tools/txtool.RecordFormat.h"
#include "tools/txtool.h"

namespace txtool {

namespace {

using tx::TtxBsonDocument;
using tx::TtxBsonType;
using tx::TtxBsonValue;
using tx::TtxLogMessageProtocol;

[[noreturn]] void Fail(const std::string& AMessage) {
  throw plat::EConvertError(AMessage);
}

// The one optional operand of encode (FILE|-) and decode (HEX|-).
struct TRecordOptions {
  std::optional<std::string> File;
};
constexpr tcli::TCommandLine<TRecordOptions> kRecordCommandLine{{}, TakeFileOperand<TRecordOptions>};

int Encode(TArgs AArgs) {
  TRecordOptions Options;
  if (const auto Done = ParseCommand("record", AArgs, kRecordCommandLine, Options)) return *Done;
  std::string Hex;
  try {
    const TtxBsonValue Value = IsStandardInput(Options.File) ? TtxBsonValue::LoadFromJsonStream(std::cin)
                                                             : TtxBsonValue::LoadFromJsonFile(*Options.File);
    if (Value.IsNil() || Value.BsonType() != TtxBsonType::Document)
      Fail("A log record must be a JSON document");
    Hex = tx::txToHexString(tx::TtxProtocolBuffer::Serialize(RecordFromDocument(Value.AsBsonDocument())));
  } catch (const std::exception&) {
    return InputError();
  }
  return WriteResult(std::move(Hex));
}

int Decode(TArgs AArgs) {
  TRecordOptions Options;
  if (const auto Done = ParseCommand("record", AArgs, kRecordCommandLine, Options)) return *Done;
  std::string Text;
  if (IsStandardInput(Options.File))
    Text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  else
    Text = *Options.File;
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
    Json = RecordToDocument(Record).ToJson();
  } catch (const std::exception&) {
    return InputError();
  }
  return WriteResult(std::move(Json));
}

constexpr tcli::TSubcommand kSubcommands[] = {{"encode", Encode}, {"decode", Decode}};

}  // namespace

int CmdRecord(TArgs AArgs) {
  return RunSubcommand("record", AArgs, kSubcommands);
}

}  // namespace txtool
