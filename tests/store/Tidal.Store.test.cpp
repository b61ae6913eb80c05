// The record database on both back ends, and the pieces of a query: every field kept,
// each filter selecting exactly the right records, text search by whole words, values that
// never become SQL, retention, and the schema's version.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/Tarnix.DateUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "store/Tidal.Store.Database.h"
#include "store/Tidal.Store.Filter.h"
#include "store/Tidal.Store.Record.h"
#include "tests/store/StoreTestSupport.h"

namespace {

using stest::TBackend;
using tstore::TRecordFilter;
using tstore::TStoredRecord;

constexpr std::int64_t kT0 = 1'800'000'000'000;  // 2027-01-15T08:00:00Z, ms since 1970
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TStoredRecord Stored(std::int64_t AReceivedMs, std::int32_t ALevel, const std::string& AApp,
                     const std::string& AClass, const std::string& AText) {
  TStoredRecord R;
  R.ReceivedMs = AReceivedMs;
  R.RoutingId = {0, 0x6b, 0x8b, 0x45, 0x67};
  R.Record.MessageText = AText;
  R.Record.Level = ALevel;
  R.Record.AppName = AApp;
  R.Record.LogClass = AClass;
  return R;
}

// Equal field by field, doubles by their bits (so that NaN equals NaN).
void ExpectSameRecord(const TStoredRecord& AActual, const TStoredRecord& AExpected) {
  EXPECT_EQ(AActual.ReceivedMs, AExpected.ReceivedMs);
  EXPECT_EQ(AActual.RoutingId, AExpected.RoutingId);
  EXPECT_EQ(AActual.DecodeError, AExpected.DecodeError);
  EXPECT_EQ(AActual.Raw, AExpected.Raw);
  EXPECT_EQ(tx::TtxProtocolBuffer::Serialize(AActual.Record),
            tx::TtxProtocolBuffer::Serialize(AExpected.Record))
      << AExpected.Record.MessageText;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(AActual.Record.TimeStamp),
            std::bit_cast<std::uint64_t>(AExpected.Record.TimeStamp));
}

std::vector<TStoredRecord> FindAll(tstore::TLogDatabase& ADb, const TRecordFilter& AFilter = {}) {
  std::vector<TStoredRecord> Found;
  ADb.Find(AFilter, [&](const TStoredRecord& R) { Found.push_back(R); });
  return Found;
}

// The label of each record found: its text, "<raw>" for an undecodable one.
std::vector<std::string> Labels(tstore::TLogDatabase& ADb, const TRecordFilter& AFilter) {
  std::vector<std::string> Result;
  for (const TStoredRecord& R : FindAll(ADb, AFilter))
    Result.push_back(R.Undecodable() ? "<raw>" : R.Record.MessageText);
  return Result;
}

class StoreDatabase : public ::testing::TestWithParam<TBackend> {
 protected:
  void SetUp() override {
    if (!Db.Skipped().empty()) GTEST_SKIP() << Db.Skipped();
  }
  std::unique_ptr<tstore::TLogDatabase> Open(tstore::TOpenMode AMode = tstore::TOpenMode::Write) {
    return tstore::OpenLogDatabase(Db.Target(), AMode);
  }

  stest::TTestDatabase Db{GetParam()};
};

TEST_P(StoreDatabase, KeepsEveryFieldOfEveryRecord) {
  std::vector<TStoredRecord> Records;
  TStoredRecord Full = Stored(kT0 + 1, -7, "app \xE2\x82\xAC", "cls",
                              "Gr\xC3\xBC\xC3\x9F"
                              "e \xF0\x9F\x8E\x89 'quoted' \"too\"");
  Full.Record.ProcessId = 0xFFFFFFFFu;
  Full.Record.ThreadId = 0x80000000u;
  Full.Record.TimeStamp = 46000.123456789;
  Full.Record.DataFormat = tx::LOG_FORMAT_ALIVE;
  Full.Record.Data = {0, 1, 2, 0xFF, 0};
  Full.Record.ClientID = -1.25e300;
  Full.Record.MessageData = {0};
  Full.RoutingId = {0, 0x80, 0xFF};
  Records.push_back(Full);
  TStoredRecord Empty;  // every field zero or empty, the routing id too
  Records.push_back(Empty);
  TStoredRecord Odd = Stored(kT0 + 2, std::numeric_limits<std::int32_t>::min(), "", "", "");
  Odd.Record.TimeStamp = kNaN;
  Odd.Record.ClientID = std::numeric_limits<double>::infinity();
  Odd.Record.DataFormat = std::numeric_limits<std::int32_t>::max();
  Records.push_back(Odd);
  const tx::TBytes Garbage = {0x0A, 0x05, 'h'};
  Records.push_back(tstore::DecodeStoredRecord(Garbage, std::vector<std::uint8_t>{1, 2}, kT0 + 3));
  ASSERT_TRUE(Records.back().Undecodable());

  auto Writer = Open();
  Writer->Append(Records);
  for (std::size_t I = 1; I < Records.size(); ++I) EXPECT_GT(Records[I].Id, Records[I - 1].Id);

  const std::vector<TStoredRecord> Found = FindAll(*Open(tstore::TOpenMode::Read));
  ASSERT_EQ(Found.size(), Records.size());
  // Oldest first by time received: the empty record (received at 0) leads.
  const std::vector<std::size_t> Order = {1, 0, 2, 3};
  for (std::size_t I = 0; I < Order.size(); ++I) {
    ExpectSameRecord(Found[I], Records[Order[I]]);
    EXPECT_EQ(Found[I].Id, Records[Order[I]].Id);
  }
}

// A small log with every kind of value the filters look at.
std::vector<TStoredRecord> SampleLog() {
  std::vector<TStoredRecord> Log = {
      Stored(kT0, 0, "billing", "Db", "Connection opened to db-01.example.com"),
      Stored(kT0 + 10'000, 2, "billing", "Db", "connection LOST after 3 retries"),
      Stored(kT0 + 20'000, 3, "web", "Http", "GET /var/log/app.log failed: user@example.com"),
      Stored(kT0 + 30'000, 4, "web", "Trace", "Entering Connect"),
      Stored(kT0 + 40'000, 1, "billing", "Http", "Connections pooled: 5 and more"),
      Stored(kT0 + 50'000, 7, "web", "Db", "Custom level connection"),
      tstore::DecodeStoredRecord(tx::TBytes{0xFF, 0xFF}, tx::TBytes{9}, kT0 + 60'000),
      Stored(kT0 + 70'000, 0, "x'; DROP TABLE log_records; --", "Db", "naughty app"),
  };
  return Log;
}

TEST_P(StoreDatabase, FindSelectsExactlyTheMatchingRecords) {
  {
    auto Writer = Open();
    std::vector<TStoredRecord> Log = SampleLog();
    // Two transactions, as batches come.
    Writer->Append(std::span(Log).first(3));
    Writer->Append(std::span(Log).subspan(3));
  }
  const std::string R1 = "Connection opened to db-01.example.com", R2 = "connection LOST after 3 retries",
                    R3 = "GET /var/log/app.log failed: user@example.com", R4 = "Entering Connect",
                    R5 = "Connections pooled: 5 and more", R6 = "Custom level connection", R7 = "<raw>",
                    R8 = "naughty app";
  auto Words = [](const char* AText) { return tstore::SearchWords(AText); };
  struct {
    const char* Name;
    TRecordFilter Filter;
    std::vector<std::string> Expected;
  } Cases[] = {
      {"everything", {}, {R1, R2, R3, R4, R5, R6, R7, R8}},
      {"since (inclusive)", {.SinceMs = kT0 + 20'000}, {R3, R4, R5, R6, R7, R8}},
      {"until (exclusive)", {.UntilMs = kT0 + 20'000}, {R1, R2}},
      {"time range", {.SinceMs = kT0 + 10'000, .UntilMs = kT0 + 40'000}, {R2, R3, R4}},
      {"empty time range", {.SinceMs = kT0 + 40'000, .UntilMs = kT0 + 40'000}, {}},
      {"levels left out", {.ExcludedLevels = {0, 1, 4, 5}}, {R2, R3, R6}},
      {"application", {.AppName = "billing"}, {R1, R2, R5}},
      {"application is matched exactly", {.AppName = "Billing"}, {}},
      {"application with SQL in it", {.AppName = "x'; DROP TABLE log_records; --"}, {R8}},
      {"application that tries to widen the query", {.AppName = "billing' OR '1'='1"}, {}},
      {"class", {.LogClass = "Http"}, {R3, R5}},
      {"application and class", {.AppName = "web", .LogClass = "Db"}, {R6}},
      {"a word, whole words only, no stemming", {.Words = Words("connection")}, {R1, R2, R6}},
      {"a word in capitals", {.Words = Words("CONNECTION")}, {R1, R2, R6}},
      {"every word must be there", {.Words = Words("connection lost")}, {R2}},
      {"no prefix matches", {.Words = Words("conn")}, {}},
      {"parts of a path", {.Words = Words("log")}, {R3}},
      {"parts of an e-mail address and a host name", {.Words = Words("example com")}, {R1, R3}},
      {"a word joined by a hyphen", {.Words = Words("db")}, {R1}},
      {"a number", {.Words = Words("3")}, {R2}},
      {"a query keyword as a word", {.Words = Words("and")}, {R5}},
      {"words and application", {.AppName = "web", .Words = Words("connection")}, {R6}},
      {"words and time", {.SinceMs = kT0 + 5'000, .Words = Words("connection")}, {R2, R6}},
      {"limit keeps the newest, oldest first", {.Limit = 2}, {R7, R8}},
      {"limit after the filter", {.AppName = "billing", .Limit = 2}, {R2, R5}},
      {"limit above the count", {.LogClass = "Trace", .Limit = 5}, {R4}},
  };
  auto Reader = Open(tstore::TOpenMode::Read);
  for (const auto& C : Cases) EXPECT_EQ(Labels(*Reader, C.Filter), C.Expected) << C.Name;
  // The table survived the application name that holds SQL.
  EXPECT_EQ(FindAll(*Reader).size(), 8u);
}

TEST_P(StoreDatabase, DeleteOlderThanRemovesOnlyOldRecordsInChunks) {
  auto Writer = Open();
  std::vector<TStoredRecord> Log = SampleLog();
  Writer->Append(Log);
  // Five records were received before kT0 + 45 s; two at a time.
  EXPECT_EQ(Writer->DeleteOlderThan(kT0 + 45'000, 2), 2);
  EXPECT_EQ(Labels(*Writer, {}).front(), "GET /var/log/app.log failed: user@example.com");
  EXPECT_EQ(Writer->DeleteOlderThan(kT0 + 45'000, 2), 2);
  EXPECT_EQ(Writer->DeleteOlderThan(kT0 + 45'000, 2), 1);
  EXPECT_EQ(Writer->DeleteOlderThan(kT0 + 45'000, 2), 0);
  EXPECT_EQ(Labels(*Writer, {}),
            (std::vector<std::string>{"Custom level connection", "<raw>", "naughty app"}));
  // The words of deleted records are gone from the text index too.
  EXPECT_EQ(Labels(*Writer, {.Words = {"connection"}}), std::vector<std::string>{"Custom level connection"});
}

TEST_P(StoreDatabase, SchemaIsCreatedOnceAndCarriesItsVersion) {
  EXPECT_THROW(Open(tstore::TOpenMode::Read), tstore::EStoreError);  // nothing there yet
  {
    auto Writer = Open();
    EXPECT_EQ(Writer->SchemaVersion(), tstore::kSchemaVersion);
    std::vector<TStoredRecord> One = {Stored(kT0, 0, "a", "b", "kept")};
    Writer->Append(One);
  }
  auto Again = Open();  // a second open keeps what is there
  EXPECT_EQ(Again->SchemaVersion(), tstore::kSchemaVersion);
  EXPECT_EQ(Labels(*Again, {}), std::vector<std::string>{"kept"});
  EXPECT_EQ(stest::RawSql(Db.Target(), "SELECT count(*) FROM tidal_schema"), "1");

  stest::RawSql(Db.Target(), "UPDATE tidal_schema SET version = 99");
  try {
    Open(tstore::TOpenMode::Read);
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const tstore::EStoreError& E) {
    EXPECT_NE(std::string(E.what()).find("schema version 99"), std::string::npos) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreDatabase, ::testing::Values(TBackend::Sqlite, TBackend::Postgres),
                         stest::BackendName);

TEST(StoreDatabaseTarget, PostgresConnectionStringsAreRecognised) {
  struct {
    const char* Target;
    bool Postgres;
  } Cases[] = {
      {"postgresql://u@host/db", true},        {"postgres://host", true}, {"logs.db", false},
      {"/var/lib/logs/postgresql://x", false}, {"./postgres", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(tstore::IsPostgresTarget(C.Target), C.Postgres) << C.Target;
  EXPECT_THROW(tstore::OpenLogDatabase("", tstore::TOpenMode::Write), tstore::EStoreError);
  EXPECT_THROW(
      tstore::OpenLogDatabase(::testing::TempDir() + "no/such/folder/x.db", tstore::TOpenMode::Write),
      tstore::EStoreError);
}

TEST(StoreFilter, ParseQueryTimeTakesIsoAndSpansBackFromNow) {
  const std::int64_t Now = kT0;
  struct {
    const char* Text;
    std::optional<std::int64_t> Expected;
  } Cases[] = {
      {"10s", Now - 10'000},
      {"10m", Now - 600'000},
      {"2h", Now - 7'200'000},
      {"3d", Now - 259'200'000},
      {"0m", Now},
      {"2027-01-15", Now - 8 * 3'600'000},  // kT0 is 08:00 UTC that day
      {"2027-01-15T08:00:00Z", Now},
      {"2027-01-15T08:00:00", Now},  // no zone: UTC
      {"2027-01-15T10:00:00+02:00", Now},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"-5m", std::nullopt},
      {"5w", std::nullopt},
      {"5 m", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999999d", std::nullopt},
      {"yesterday", std::nullopt},
      {"2027-13-01", std::nullopt},
  };
  for (const auto& C : Cases) EXPECT_EQ(tstore::ParseQueryTime(C.Text, Now), C.Expected) << C.Text;
}

TEST(StoreFilter, SearchWordsSplitAtAsciiPunctuationAndLowercase) {
  struct {
    const char* Text;
    std::vector<std::string> Words;
  } Cases[] = {
      {"Connection LOST", {"connection", "lost"}},
      {"  a.b@C.com /var/log-x_y ", {"a", "b", "c", "com", "var", "log", "x", "y"}},
      {"\"quoted\" OR NEAR(x)", {"quoted", "or", "near", "x"}},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       {"gr\xC3\xBC\xC3\x9F"
        "e"}},  // non-ASCII letters stay in the word
      {"v1.2.3", {"v1", "2", "3"}},
      {"!!! ---", {}},
      {"", {}},
  };
  for (const auto& C : Cases) EXPECT_EQ(tstore::SearchWords(C.Text), C.Words) << C.Text;
}

TEST(StoreRecord, PayloadsThatCannotBeStoredAsRecordsAreKeptRawWithTheReason) {
  const tx::TBytes Routing = {7, 7};
  auto Encoded = [](const std::string& AText, const std::string& AApp = "") {
    tx::TtxLogMessageProtocol M;
    M.MessageText = AText;
    M.AppName = AApp;
    return tx::TtxProtocolBuffer::Serialize(M);
  };
  struct {
    const char* Name;
    tx::TBytes Payload;
    bool Undecodable;
  } Cases[] = {
      {"a valid record", Encoded("fine \xC3\xA9"), false},
      {"an empty payload is an empty record", {}, false},
      {"cut short", {0x0A, 0x05, 'a'}, true},
      {"an unsupported wire type", {0x0F}, true},
      {"text that is not UTF-8", Encoded("bad \xC3"), true},
      {"an encoded surrogate", Encoded("\xED\xA0\x80"), true},
      {"an overlong form", Encoded("\xC0\xAF"), true},
      {"a NUL character", Encoded(std::string("a\0b", 3)), true},
      {"a bad application name", Encoded("ok", "\xFF"), true},
  };
  for (const auto& C : Cases) {
    const TStoredRecord R = tstore::DecodeStoredRecord(C.Payload, Routing, kT0);
    EXPECT_EQ(R.Undecodable(), C.Undecodable) << C.Name;
    EXPECT_EQ(R.RoutingId, Routing) << C.Name;
    EXPECT_EQ(R.ReceivedMs, kT0) << C.Name;
    if (C.Undecodable) {
      EXPECT_EQ(R.Raw, C.Payload) << C.Name;
      EXPECT_FALSE(R.DecodeError->empty()) << C.Name;
      EXPECT_EQ(R.Record, tx::TtxLogMessageProtocol{}) << C.Name;
    } else {
      EXPECT_TRUE(R.Raw.empty()) << C.Name;
    }
  }
}

}  // namespace
