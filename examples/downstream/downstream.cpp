// Reads a JSON document with the document model, carries it in a log record encoded as a
// protocol buffer, decodes the record and writes the document back. Prints what it did
// and exits 0 when everything came back as it went in, 1 otherwise.
#include <exception>
#include <iostream>
#include <string>

#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.SysUtils.h"
#include "protobuf/x.Vesper.Protocol.h"

int main() {
  try {
    const std::string Json = R"({ "service" : "disk", "level" : 2, "tags" : ["a", "b"] })";
    const tx::TtxBsonDocument Document = tx::TtxBsonValue::Parse(Json).AsBsonDocument();

    tx::TtxLogMessageProtocol Record;
    Record.MessageText = Document.ToJson();
    Record.Level = Document["level"].AsInteger();
    Record.AppName = Document["service"].AsString();
    const tx::TBytes Bytes = tx::TtxProtocolBuffer::Serialize(Record);

    tx::TtxLogMessageProtocol Decoded;
    tx::TtxProtocolBuffer::Deserialize(Decoded, Bytes.data(), Bytes.size());
    std::cout << "record " << tx::txToHexString(Bytes) << "\n"
              << "document " << Decoded.MessageText << "\n";
    const bool Same =
        Decoded == Record && Decoded.MessageText == Json && Decoded.AppName == "disk" && Decoded.Level == 2;
    std::cout << (Same ? "round trip ok" : "round trip FAILED") << "\n";
    return Same ? 0 : 1;
  } catch (const std::exception& E) {
    std::cerr << "error: " << E.what() << "\n";
    return 1;
  }
}
