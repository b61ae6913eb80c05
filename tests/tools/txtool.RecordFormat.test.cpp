// The printing of log records that txtool's commands share: level names and ranking, the
// line form, the JSON form and the form of payloads that are not records.
#include "tools/txtool.RecordFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.DateUtils.h"
#include "tests/protobuf/LogRecordSamples.h"

namespace {

using tx::TtxLogMessageProtocol;
using txtool::LevelAtLeast;

TEST(RecordFormat, LevelNamesParseAndPrint) {
  const struct {
    const char* Text;
    std::optional<std::int32_t> Level;
  } Cases[] = {
      {"info", 0},
      {"fyi", 1},
      {"warning", 2},
      {"error", 3},
      {"enter", 4},
      {"exit", 5},
      {"WARNING", 2},
      {"Error", 3},
      {"7", 7},
      {"-1", -1},
      {"0", 0},
      {"", std::nullopt},
      {"warn", std::nullopt},
      {"2x", std::nullopt},
      {" 2", std::nullopt},
      {"2147483648", std::nullopt},
      {"info ", std::nullopt},
  };
  for (const auto& C : Cases) EXPECT_EQ(txtool::ParseLevel(C.Text), C.Level) << '"' << C.Text << '"';

  // Every name prints as itself and reads back; values without a name print as numbers.
  for (const txtool::TLevelName& L : txtool::kLevelNames) {
    EXPECT_EQ(txtool::LevelName(L.Value), L.Name);
    EXPECT_EQ(txtool::ParseLevel(txtool::LevelName(L.Value)), L.Value);
  }
  EXPECT_EQ(txtool::LevelName(6), "6");
  EXPECT_EQ(txtool::LevelName(-3), "-3");
}

TEST(RecordFormat, LevelFilterRanksTracesBelowInfoAndErrorsHighest) {
  constexpr std::int32_t Info = 0, Fyi = 1, Warning = 2, Error = 3, Enter = 4, Exit = 5;
  const struct {
    std::int32_t Level, Min;
    bool Shown;
  } Cases[] = {
      // --level warning shows warnings and errors only.
      {Warning, Warning, true},
      {Error, Warning, true},
      {Fyi, Warning, false},
      {Info, Warning, false},
      {Enter, Warning, false},
      {Exit, Warning, false},
      // --level info hides the method traces and nothing else.
      {Info, Info, true},
      {Fyi, Info, true},
      {Error, Info, true},
      {Enter, Info, false},
      {Exit, Info, false},
      // --level enter (or exit) shows everything.
      {Enter, Exit, true},
      {Exit, Enter, true},
      {Info, Enter, true},
      // --level error shows errors only.
      {Error, Error, true},
      {Warning, Error, false},
      // A level without a name is never hidden by a named filter.
      {9, Error, true},
      {-1, Error, true},
      {Error, 9, false},
  };
  for (const auto& C : Cases) EXPECT_EQ(LevelAtLeast(C.Level, C.Min), C.Shown) << C.Level << " >= " << C.Min;
}

TEST(RecordFormat, TimeStampIsShownAsTheSendersLocalTimeWithMilliseconds) {
  const struct {
    double Stamp;
    const char* Text;
  } Cases[] = {
      {tx::txEncodeDateTime(2026, 12, 16, 1, 23, 45, 678), "2026-12-16 01:23:45.678"},
      {tx::txEncodeDateTime(2024, 2, 29, 23, 59, 59, 999), "2024-02-29 23:59:59.999"},
      {0.0, "1899-12-30 00:00:00.000"},
      {46000.25, "2025-12-09 06:00:00.000"},
      // Not dates: the number is shown rather than a made-up time.
      {std::numeric_limits<double>::quiet_NaN(), "TimeStamp=nan"},
      {std::numeric_limits<double>::infinity(), "TimeStamp=inf"},
      {1e300, "TimeStamp=1e+300"},
  };
  for (const auto& C : Cases) EXPECT_EQ(txtool::FormatTimeStamp(C.Stamp), C.Text) << C.Stamp;
}

TtxLogMessageProtocol FullRecord() {
  TtxLogMessageProtocol R;
  R.MessageText = "connection lost";
  R.Level = 2;
  R.ProcessId = 4000000000u;  // above 2^31: shown unsigned
  R.ThreadId = 77;
  R.AppName = "myapp";
  R.TimeStamp = tx::txEncodeDateTime(2026, 12, 16, 1, 23, 45, 678);
  R.DataFormat = tx::LOG_FORMAT_ALIVE;
  R.Data = {1, 2, 3};
  R.LogClass = "Database";
  R.ClientID = 12.5;
  R.MessageData = {0xFF};
  return R;
}

TEST(RecordFormat, LineShowsTimeLevelAppProcessThreadClassAndText) {
  TtxLogMessageProtocol R = FullRecord();
  EXPECT_EQ(txtool::FormatRecordLine(R),
            "2026-12-16 01:23:45.678 warning myapp[4000000000:77] Database: connection lost");

  // No class: no ": "; no application: "-"; short level names are padded to one column.
  R.LogClass.clear();
  R.AppName.clear();
  R.Level = 0;
  EXPECT_EQ(txtool::FormatRecordLine(R), "2026-12-16 01:23:45.678 info    -[4000000000:77] connection lost");
  R.Level = 42;
  EXPECT_EQ(txtool::FormatRecordLine(R), "2026-12-16 01:23:45.678 42      -[4000000000:77] connection lost");
}

TEST(RecordFormat, LineEscapesControlCharactersSoARecordIsOneLine) {
  TtxLogMessageProtocol R = pbtest::HiRecord();
  R.MessageText = std::string("two\nlines\r\tand \x1b[31mred\x7f\0end", 28);
  R.AppName = "a\nb";
  R.LogClass = "c\x01";
  const std::string Line = txtool::FormatRecordLine(R);
  EXPECT_EQ(
      Line,
      "1899-12-30 00:00:00.000 warning a\\nb[1:2] c\\x01: two\\nlines\\r\\tand \\x1b[31mred\\x7f\\x00end");
  // UTF-8 text passes unchanged.
  R = pbtest::HiRecord();
  R.MessageText = "caf\xc3\xa9 \xe2\x82\xac";
  EXPECT_EQ(txtool::FormatRecordLine(R), "1899-12-30 00:00:00.000 warning -[1:2] caf\xc3\xa9 \xe2\x82\xac");
}

TEST(RecordFormat, JsonHasTheFieldNamesOfRecordDecodeAndTheRoutingId) {
  const std::vector<std::uint8_t> RoutingId = {0x00, 0x6b, 0x8b, 0x45, 0x67};
  EXPECT_EQ(
      txtool::FormatRecordJson(pbtest::HiRecord(), RoutingId),
      "{ \"MessageText\" : \"hi\", \"Level\" : 2, \"ProcessId\" : 1, \"ThreadId\" : 2, \"AppName\" : \"\", "
      "\"TimeStamp\" : 0.0, \"DataFormat\" : 0, \"Data\" : { \"$binary\" : \"\", \"$type\" : \"00\" }, "
      "\"LogClass\" : \"\", \"ClientID\" : 0.0, \"MessageData\" : { \"$binary\" : \"\", \"$type\" : \"00\" "
      "}, "
      "\"RoutingId\" : \"006b8b4567\" }");

  // The same text as the document that record decode writes, with the routing id added.
  for (TtxLogMessageProtocol Sample : {pbtest::HiRecord(), FullRecord()}) {
    Sample.MessageText += " \x01 caf\xc3\xa9 \xff";
    tx::TtxBsonDocument Expected = txtool::RecordToDocument(Sample);
    Expected.Add(std::string(txtool::kRoutingIdName), tx::TtxBsonValue(std::string("006b8b4567")));
    EXPECT_EQ(txtool::FormatRecordJson(Sample, RoutingId), Expected.ToJson());
  }

  // Every field survives the trip through the JSON text, control characters and bytes
  // above 127 included, and the document is one line.
  TtxLogMessageProtocol R = FullRecord();
  R.MessageText = "line\nbreak \"quoted\" caf\xc3\xa9";
  const std::string Json = txtool::FormatRecordJson(R, RoutingId);
  EXPECT_EQ(Json.find('\n'), std::string::npos) << Json;
  tx::TtxBsonDocument Doc = tx::TtxBsonDocument::Parse(Json);
  EXPECT_EQ(Doc[std::string(txtool::kRoutingIdName)].AsString(), "006b8b4567");
  Doc.Remove(std::string(txtool::kRoutingIdName));
  EXPECT_EQ(txtool::RecordFromDocument(Doc), R);
}

// The sender's fields follow the eleven when the record has them, and read back.
TEST(RecordFormat, JsonShowsTheSendersFieldsWhenTheRecordHasThem) {
  TtxLogMessageProtocol R = pbtest::HiRecord();
  R.SenderId = "5f0c8e2a9d3b4716";
  R.Sequence = 9007199254740993u;  // beyond a double's exact integers: kept as a 64-bit number
  R.HostName = "db01";
  const std::string Json = txtool::FormatRecordJson(R, {});
  EXPECT_NE(Json.find(R"("MessageData" : { "$binary" : "", "$type" : "00" }, "SenderId" : "5f0c8e2a9d3b4716", )"
                      R"("Sequence" : 9007199254740993, "HostName" : "db01", "RoutingId" : "" })"),
            std::string::npos)
      << Json;
  tx::TtxBsonDocument Doc = tx::TtxBsonDocument::Parse(Json);
  Doc.Remove(std::string(txtool::kRoutingIdName));
  EXPECT_EQ(txtool::RecordFromDocument(Doc), R);
  EXPECT_EQ(txtool::RecordFromDocument(txtool::RecordToDocument(R)), R);
  R.HostName.reset();
  EXPECT_EQ(txtool::FormatRecordJson(R, {}).find("HostName"), std::string::npos);
}

// An encoded surrogate is not UTF-8: it must not reach the JSON form as a lone "\ud800",
// which strict JSON readers refuse, but as U+FFFD like any other invalid byte.
TEST(RecordFormat, JsonOfAnEncodedSurrogateIsReplacementCharactersNotALoneSurrogate) {
  TtxLogMessageProtocol R = pbtest::HiRecord();
  R.MessageText = "a\xED\xA0\x80z";
  const std::string Json = txtool::FormatRecordJson(R, {});
  EXPECT_NE(Json.find(R"("MessageText" : "a\ufffd\ufffd\ufffdz")"), std::string::npos) << Json;
  EXPECT_EQ(Json.find("\\ud8"), std::string::npos) << Json;
}

TEST(RecordFormat, InvalidPayloadIsShownAsHexWithAMarker) {
  const std::vector<std::uint8_t> Payload = {0x0a, 0x05, 0x68, 0xff};
  const std::vector<std::uint8_t> RoutingId = {0x00, 0x01};
  EXPECT_EQ(txtool::FormatInvalidPayloadLine(Payload, "Unexpected end of protocol buffer"),
            "!invalid record (4 bytes, Unexpected end of protocol buffer): 0a0568ff");
  EXPECT_EQ(txtool::FormatInvalidPayloadLine({}, "bad\nreason"), "!invalid record (0 bytes, bad\\nreason): ");
  EXPECT_EQ(txtool::FormatInvalidPayloadJson(Payload, "Unexpected end of protocol buffer", RoutingId),
            "{ \"InvalidPayload\" : \"0a0568ff\", \"Error\" : \"Unexpected end of protocol buffer\", "
            "\"RoutingId\" : \"0001\" }");
}

}  // namespace
