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
#include "tests/support/ReferenceMurmur.h"

namespace {

using stest::TBackend;
using tstore::TRecordFilter;
using tstore::TStoredRecord;

// The other times in these tests are offsets from this one. VersionOneSql writes the same instant
// as a bare number in its SQL, and the query time test relies on it being 08:00 UTC, so a new
// value has to be carried into both places.
constexpr std::int64_t kT0 = 1'800'000'000'000;  // 2027-01-15T08:00:00Z, ms since 1970
// NaN is unequal to itself, so a record holding it can't be checked with ==. The version 1 rows
// also need it, because a NULL time or client id is read back as NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves the sender, the number and the payload hash unset, so Append stores such a record each
// time it comes and never takes it for a duplicate. Fields not named here keep their defaults.
TStoredRecord Stored(std::int64_t AReceivedMs, std::int32_t ALevel, const std::string& AApp,
                     const std::string& AClass, const std::string& AText) {
  TStoredRecord R;
  R.ReceivedMs = AReceivedMs;
  // The leading zero and the bytes above 0x7F show up a routing id that is handled as text or cut
  // at the first zero.
  R.RoutingId = {0, 0x6b, 0x8b, 0x45, 0x67};
  R.Record.MessageText = AText;
  R.Record.Level = ALevel;
  R.Record.AppName = AApp;
  R.Record.LogClass = AClass;
  return R;
}

// Equal field by field, doubles by their bits (so that NaN equals NaN).
void ExpectSameRecord(const TStoredRecord& AActual, const TStoredRecord& AExpected) {
  // Id is left out on purpose: an expected record built by hand has none. A test that knows the Id
  // compares it separately.
  EXPECT_EQ(AActual.ReceivedMs, AExpected.ReceivedMs);
  EXPECT_EQ(AActual.RoutingId, AExpected.RoutingId);
  EXPECT_EQ(AActual.DecodeError, AExpected.DecodeError);
  EXPECT_EQ(AActual.Raw, AExpected.Raw);
  // Comparing the encoded bytes covers the message's fields in one step and avoids comparing
  // doubles with ==, which would fail for the record whose time is NaN.
  EXPECT_EQ(tx::TtxProtocolBuffer::Serialize(AActual.Record),
            tx::TtxProtocolBuffer::Serialize(AExpected.Record))
      << AExpected.Record.MessageText;
  // Bits also tell apart values that a tolerant comparison would accept, such as a time that lost
  // its last digits on the way through the database.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(AActual.Record.TimeStamp),
            std::bit_cast<std::uint64_t>(AExpected.Record.TimeStamp));
  EXPECT_EQ(AActual.Record.SenderId, AExpected.Record.SenderId);
  EXPECT_EQ(AActual.Record.Sequence, AExpected.Record.Sequence);
  EXPECT_EQ(AActual.Record.HostName, AExpected.Record.HostName);
  EXPECT_EQ(AActual.PayloadHash, AExpected.PayloadHash);
}

// A record of sender ASender numbered ASequence, as the store decodes it from its payload.
TStoredRecord Numbered(const std::string& ASender, std::uint64_t ASequence, const std::string& AText,
                       std::int64_t AReceivedMs = kT0, const tx::TBytes& ARoutingId = {0, 0x6b}) {
  // The record goes through the encoder and DecodeStoredRecord instead of being filled in
  // directly, because decoding is what sets PayloadHash. Two calls with the same sender, number
  // and text give the same payload and hash, which makes a duplicate; another text under the same
  // number makes a conflict.
  tx::TtxLogMessageProtocol M;
  M.MessageText = AText;
  M.SenderId = ASender;
  M.Sequence = ASequence;
  M.HostName = "host-" + ASender;
  return tstore::DecodeStoredRecord(tx::TtxProtocolBuffer::Serialize(M), ARoutingId, AReceivedMs);
}

// The records are copied out of the callback in the order Find delivers them, so tests can check
// that order and use the records after the database handle is gone.
std::vector<TStoredRecord> FindAll(tstore::TLogDatabase& ADb, const TRecordFilter& AFilter = {}) {
  std::vector<TStoredRecord> Found;
  ADb.Find(AFilter, [&](const TStoredRecord& R) { Found.push_back(R); });
  return Found;
}

// The label of each record found: its text, "<raw>" for an undecodable one.
std::vector<std::string> Labels(tstore::TLogDatabase& ADb, const TRecordFilter& AFilter) {
  // An undecodable record has an empty message text, so without the "<raw>" label it would look
  // the same as a decoded record with no text.
  std::vector<std::string> Result;
  for (const TStoredRecord& R : FindAll(ADb, AFilter))
    Result.push_back(R.Undecodable() ? "<raw>" : R.Record.MessageText);
  return Result;
}

// 32 lowercase hex digits.
bool IsDatabaseId(const std::string& AId) {
  // The length is checked as well as the digits, since an empty id, as a version 1 database
  // reports, has no wrong character in it and would pass the second test alone.
  return AId.size() == 32 && AId.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each TEST_P below runs once per back end, with a fixture and a test database of its own. Tests
// open that database as often as they need through Open and reach behind the store with
// stest::RawSql on the same target.
class StoreDatabase : public ::testing::TestWithParam<TBackend> {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so a back end that can't be used
    // here is reported as skipped and not as failed.
    if (!Db.Skipped().empty()) GTEST_SKIP() << Db.Skipped();
  }
  // Opening for writing creates the schema or migrates an older one; opening for reading does
  // neither and throws if there is no schema. Each call returns a new handle, so a test can hold a
  // writer and a reader at once.
  std::unique_ptr<tstore::TLogDatabase> Open(tstore::TOpenMode AMode = tstore::TOpenMode::Write) {
    return tstore::OpenLogDatabase(Db.Target(), AMode);
  }

  stest::TTestDatabase Db{GetParam()};
};

TEST_P(StoreDatabase, KeepsEveryFieldOfEveryRecord) {
  std::vector<TStoredRecord> Records;
  // The literal is split after \x9F because a hex escape takes in all the hex digits that follow,
  // and the letter e is one of them.
  TStoredRecord Full = Stored(kT0 + 1, -7, "app \xE2\x82\xAC", "cls",
                              "Gr\xC3\xBC\xC3\x9F"
                              "e \xF0\x9F\x8E\x89 'quoted' \"too\"");
  // This number and the thread id below don't fit a signed 32-bit integer, so a column or a
  // conversion that is too narrow would change them.
  Full.Record.ProcessId = 0xFFFFFFFFu;
  Full.Record.ThreadId = 0x80000000u;
  Full.Record.TimeStamp = 46000.123456789;
  Full.Record.DataFormat = tx::LOG_FORMAT_ALIVE;
  // Zero bytes at the start and the end would be lost if the data were bound or read as a C
  // string.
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
  // The first byte announces field 1 with a length, the second gives that length as 5, but only
  // one byte follows. Decoding must fail and keep these three bytes as Raw.
  const tx::TBytes Garbage = {0x0A, 0x05, 'h'};
  Records.push_back(tstore::DecodeStoredRecord(Garbage, std::vector<std::uint8_t>{1, 2}, kT0 + 3));
  ASSERT_TRUE(Records.back().Undecodable());
  // The sender's fields: all of them, the largest number, a sender without numbers, and a
  // numbered record kept raw with them.
  Records.push_back(Numbered("s\xC3\xA9nder", 1, "numbered", kT0 + 4));
  ASSERT_TRUE(Records.back().PayloadHash.has_value());
  Records.push_back(Numbered("s2", tstore::kMaxSequence, "the largest number", kT0 + 5));
  TStoredRecord SenderOnly = Stored(kT0 + 6, 0, "a", "c", "a sender without numbers");
  SenderOnly.Record.SenderId = "s3";
  Records.push_back(SenderOnly);
  Records.push_back(tstore::KeptRaw(Numbered("s4", 7, "kept raw", kT0 + 7), "a reason"));

  auto Writer = Open();
  // Append also writes to the records it is given: each gets the Id of its row, which the next
  // line and the comparison at the end use.
  EXPECT_EQ(Writer->Append(Records).Duplicates, 0u);
  for (std::size_t I = 1; I < Records.size(); ++I) EXPECT_GT(Records[I].Id, Records[I - 1].Id);

  // Reads through a second handle while the writer is still open, so the values must come from the
  // database and not from anything the writer holds. FindAll returns copies, so they outlive the
  // temporary handle.
  const std::vector<TStoredRecord> Found = FindAll(*Open(tstore::TOpenMode::Read));
  ASSERT_EQ(Found.size(), Records.size());
  // Oldest first by time received: the empty record (received at 0) leads.
  const std::vector<std::size_t> Order = {1, 0, 2, 3, 4, 5, 6, 7};
  // Order maps a position in the result to an index in Records: Found[0] is Records[1], the empty
  // record, and Found[1] is Records[0]. The remaining records were already built in order of time.
  for (std::size_t I = 0; I < Order.size(); ++I) {
    ExpectSameRecord(Found[I], Records[Order[I]]);
    EXPECT_EQ(Found[I].Id, Records[Order[I]].Id);
  }
}

// A small log with every kind of value the filters look at.
std::vector<TStoredRecord> SampleLog() {
  // Records lie 10 seconds apart, so a bound can fall exactly on one of them and show whether it
  // is inclusive. The seventh can't be decoded, and the last has an application name that would
  // end a quoted SQL string if it were pasted into a query.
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
    // The block closes the writer before the reader is opened, so the filters see only what was
    // really stored.
    auto Writer = Open();
    std::vector<TStoredRecord> Log = SampleLog();
    // Two transactions, as batches come.
    Writer->Append(std::span(Log).first(3));
    // The order of insertion is also the order of time here, which lets the expected lists below
    // be written from R1 to R8.
    Writer->Append(std::span(Log).subspan(3));
  }
  const std::string R1 = "Connection opened to db-01.example.com", R2 = "connection LOST after 3 retries",
                    R3 = "GET /var/log/app.log failed: user@example.com", R4 = "Entering Connect",
                    R5 = "Connections pooled: 5 and more", R6 = "Custom level connection", R7 = "<raw>",
                    R8 = "naughty app";
  auto Words = [](const char* AText) { return tstore::SearchWords(AText); };
  // Conditions in one filter must all hold. With a limit of 2 and the application "billing", the
  // matches are R1, R2 and R5; the newest two are kept and come back oldest first, as R2 and R5.
  // Words look at the message text alone: "db" finds R1 through "db-01", but not the other records
  // whose class is "Db".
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
  // One reader serves all cases, so a filter that left something behind in the handle would
  // disturb the cases after it. The case name tells which row failed.
  for (const auto& C : Cases) EXPECT_EQ(Labels(*Reader, C.Filter), C.Expected) << C.Name;
  // The table survived the application name that holds SQL.
  EXPECT_EQ(FindAll(*Reader).size(), 8u);
}

TEST_P(StoreDatabase, DeleteOlderThanRemovesOnlyOldRecordsInChunks) {
  // DeleteOlderThan removes at most the given number of records, oldest first, and returns how
  // many went. A caller repeats it until nothing is left to delete: here the five old records go
  // as 2, 2 and 1, and the fourth call returns 0.
  auto Writer = Open();
  std::vector<TStoredRecord> Log = SampleLog();
  Writer->Append(Log);
  // Five records were received before kT0 + 45 s; two at a time.
  EXPECT_EQ(Writer->DeleteOlderThan(kT0 + 45'000, 2), 2);
  // After the first chunk the two oldest are gone, so the record of kT0 + 20 s now leads. A chunk
  // taken in another order would leave a different one in front.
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
  // This has to come before the first open for writing, which would create the schema and leave
  // nothing to refuse.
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
  // Checked after two opens for writing: the second must find the version row and not add another.
  EXPECT_EQ(stest::RawSql(Db.Target(), "SELECT count(*) FROM tidal_schema"), "1");
  // The database's id: made with the schema, kept, the same for readers.
  const std::string Id = Again->DatabaseId();
  EXPECT_TRUE(IsDatabaseId(Id)) << Id;
  EXPECT_EQ(stest::RawSql(Db.Target(), "SELECT database_id FROM tidal_schema"), Id);
  EXPECT_EQ(Open(tstore::TOpenMode::Read)->DatabaseId(), Id);

  // Changes the version behind the store's back to one above its own. The next open must refuse
  // it, since this code can't know what such a schema means.
  stest::RawSql(Db.Target(), "UPDATE tidal_schema SET version = 99");
  // A try block is used in place of EXPECT_THROW because the message is checked too: it must name
  // the version found. The failure inside the block is reached only if Open returns.
  try {
    Open(tstore::TOpenMode::Read);
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const tstore::EStoreError& E) {
    EXPECT_NE(std::string(E.what()).find("schema version 99"), std::string::npos) << E.what();
  }
}

TEST_P(StoreDatabase, NumberedRecordIsStoredOnceAndAnotherPayloadUnderItsNumberIsKeptRaw) {
  auto Writer = Open();
  // Numbers count per sender, so number 1 of "a" and number 1 of "b" are different records and all
  // three are stored.
  std::vector<TStoredRecord> First = {Numbered("a", 1, "one"), Numbered("a", 2, "two"),
                                      Numbered("b", 1, "b one")};
  Writer->Append(First);

  // Sent again: the same payloads, one of them twice in the batch; another payload under
  // a stored number; records without a number or a sender are never compared.
  TStoredRecord Unnumbered = Stored(kT0, 0, "app", "cls", "no sender");
  TStoredRecord SenderOnly = Stored(kT0, 0, "app", "cls", "sender without numbers");
  SenderOnly.Record.SenderId = "a";
  std::vector<TStoredRecord> Again = {Numbered("a", 1, "one"),
                                      Numbered("a", 1, "one"),
                                      Numbered("a", 2, "TWO"),
                                      Unnumbered,
                                      Unnumbered,
                                      SenderOnly,
                                      SenderOnly,
                                      Numbered("a", 3, "three")};
  // Of the eight, the two copies of "one" are duplicates and "TWO" is the conflict. The four
  // records without a number and the new number 3 are simply stored and appear in neither count.
  const tstore::TAppendCounts Counts = Writer->Append(Again);
  EXPECT_EQ(Counts.Duplicates, 2u);
  EXPECT_EQ(Counts.Conflicts, 1u);
  // A duplicate's Id is the stored record's; the conflict has a row of its own.
  EXPECT_EQ(Again[0].Id, First[0].Id);
  EXPECT_EQ(Again[1].Id, First[0].Id);
  // First[2] was the last row of the first batch, so a greater Id proves that the conflict got a
  // new row and didn't take over the row of "two".
  EXPECT_GT(Again[2].Id, First[2].Id);

  const std::vector<TStoredRecord> Found = FindAll(*Writer);
  std::vector<std::string> Texts;
  for (const TStoredRecord& R : Found) Texts.push_back(R.Undecodable() ? "<raw>" : R.Record.MessageText);
  // All were received at the same moment, so the order expected is that of insertion. The nine
  // rows are the three of the first batch plus eight sent again, less the two duplicates.
  EXPECT_EQ(Texts, (std::vector<std::string>{"one", "two", "b one", "<raw>", "no sender", "no sender",
                                             "sender without numbers", "sender without numbers", "three"}));
  // Index 3 is the first row of the second batch, because the two duplicates ahead of the conflict
  // added none.
  const TStoredRecord& Conflict = Found[3];
  EXPECT_EQ(Conflict.DecodeError,
            "Conflict: sequence number 2 of sender \"a\" is stored already with another payload");
  EXPECT_EQ(Conflict.Raw, tx::TtxProtocolBuffer::Serialize(Again[2].Record));  // nothing of it is lost
  EXPECT_EQ(Conflict.Record.SenderId, "a");
  EXPECT_EQ(Conflict.Record.Sequence, std::nullopt);  // the number stays with the stored record
  EXPECT_EQ(Conflict.PayloadHash, Again[2].PayloadHash);
}

TEST_P(StoreDatabase, AppendThatFailsStoresNothingOfItsBatch) {
  auto Writer = Open();
  std::vector<TStoredRecord> One = {Numbered("a", 1, "one")};
  Writer->Append(One);
  // Raw SQL takes away what the conflict's row needs, so that the batch fails after its
  // first record went in.
  stest::RawSql(Db.Target(), "UPDATE log_records SET payload_hash = NULL");
  // Both conflicts on number 1 of "a" would be kept raw with the same sender and the same reason,
  // so the index refuses the second. Ordinary rows don't collide, because their decode_error is
  // NULL and a unique index treats NULLs as distinct. "two" and "ONE" can therefore go in before
  // "Uno" fails.
  stest::RawSql(Db.Target(),
                "CREATE UNIQUE INDEX no_second_raw_row ON log_records (sender_id, decode_error)");
  std::vector<TStoredRecord> Batch = {Numbered("a", 2, "two"), Numbered("a", 1, "ONE"),
                                      Numbered("a", 1, "Uno")};
  EXPECT_THROW(Writer->Append(Batch), tstore::EStoreError);
  // Ids are handed out only once the batch is stored. "two" had gone in before the failure, yet it
  // must keep the 0 it came with, or its caller would hold the Id of a row that was rolled back.
  for (const TStoredRecord& R : Batch) EXPECT_EQ(R.Id, 0);
  EXPECT_EQ(Labels(*Writer, {}), std::vector<std::string>{"one"});
}

// The schema of version 1, as the store made it before numbered records, in each back end's
// words, and rows of every kind in it.
std::string VersionOneSql(TBackend ABackend) {
  // The back ends differ in type names, in the text index and in how binary literals are written;
  // the tables and the two rows are otherwise the same.
  const bool Lite = ABackend == TBackend::Sqlite;
  const std::string Integer = Lite ? "INTEGER" : "integer", Big = Lite ? "INTEGER" : "bigint",
                    Real = Lite ? "REAL" : "double precision", Text = Lite ? "TEXT" : "text",
                    Blob = Lite ? "BLOB" : "bytea";
  // This version's schema table holds a version and no database id, which is why a reader reports
  // an empty id until the database is migrated.
  std::string Sql = "CREATE TABLE tidal_schema (version " + Integer + " NOT NULL);\n";
  // Only time_stamp, client_id, raw_payload and decode_error may be NULL: a NULL in the first two
  // stands for NaN, and in the last two for a record that was decoded.
  Sql += "CREATE TABLE log_records (id " +
         std::string(Lite ? "INTEGER PRIMARY KEY" : "bigserial PRIMARY KEY") + ", received_ms " + Big +
         " NOT NULL, routing_id " + Blob + " NOT NULL, message_text " + Text + " NOT NULL, level " + Integer +
         " NOT NULL, process_id " + Big + " NOT NULL, thread_id " + Big + " NOT NULL, app_name " + Text +
         " NOT NULL, time_stamp " + Real + ", data_format " + Integer + " NOT NULL, data " + Blob +
         " NOT NULL, log_class " + Text + " NOT NULL, client_id " + Real + ", message_data " + Blob +
         " NOT NULL, raw_payload " + Blob + ", decode_error " + Text + ");\n";
  Sql +=
      "CREATE INDEX log_records_received ON log_records (received_ms);\n"
      "CREATE INDEX log_records_app ON log_records (app_name, received_ms);\n"
      "CREATE INDEX log_records_class ON log_records (log_class, received_ms);\n"
      "CREATE INDEX log_records_level ON log_records (level, received_ms);\n";
  // In SQLite the full-text table refers to log_records for its text, so triggers must keep the
  // two in step; the delete trigger passes the old text because the index needs it to find the
  // words to remove. PostgreSQL maintains its expression index by itself.
  if (Lite)
    Sql +=
        "CREATE VIRTUAL TABLE log_records_fts USING fts5 (message_text, content = 'log_records', "
        "content_rowid = "
        "'id');\n"
        "CREATE TRIGGER log_records_fts_insert AFTER INSERT ON log_records BEGIN\n"
        "  INSERT INTO log_records_fts (rowid, message_text) VALUES (new.id, new.message_text);\nEND;\n"
        "CREATE TRIGGER log_records_fts_delete AFTER DELETE ON log_records BEGIN\n"
        "  INSERT INTO log_records_fts (log_records_fts, rowid, message_text) VALUES ('delete', old.id, "
        "old.message_text);\nEND;\n";
  else
    Sql +=
        "CREATE INDEX log_records_words ON log_records USING gin (to_tsvector('simple', "
        "regexp_replace(left(message_text, 100000), '[^0-9A-Za-z\\u0080-\\U0010FFFF]+', ' ', 'g')));\n";
  const std::string Bytes = Lite ? "X'00FF'" : "'\\x00ff'::bytea", Empty = Lite ? "X''" : "''::bytea";
  // The id column is left out, so the database numbers the rows itself and later inserts by the
  // store continue from there.
  const std::string Columns =
      "INSERT INTO log_records (received_ms, routing_id, message_text, level, process_id, thread_id, "
      "app_name, "
      "time_stamp, data_format, data, log_class, client_id, message_data, raw_payload, decode_error) VALUES ";
  // The time is kT0 and the process id is 0xFFFFFFFF. The test spells out the same values for its
  // expected record, so the two must be changed together.
  Sql += Columns + "(1800000000000, " + Bytes +
         ", 'old connection lost', 2, 4294967295, 7, 'billing', 46000.5, " + "1, " + Bytes + ", 'Db', 42, " +
         Empty + ", NULL, NULL);\n";
  // The row of an undecodable payload: one second later, with empty fields, NULL for both doubles,
  // and the bytes and the reason in the last two columns.
  Sql += Columns + "(1800000001000, " + Bytes + ", '', 0, 0, 0, '', NULL, 0, " + Empty + ", '', NULL, " +
         Empty + ", " + Bytes + ", 'cut short');\n";
  return Sql + "INSERT INTO tidal_schema (version) VALUES (1);\n";
}

TEST_P(StoreDatabase, VersionOneDatabaseIsReadAsItIsAndMigratedWhenOpenedForWriting) {
  // Must run before the store first opens the target, because an open for writing would create the
  // current schema and these statements would then fail.
  stest::RawSql(Db.Target(), VersionOneSql(GetParam()));
  TStoredRecord Old = Stored(kT0, 2, "billing", "Db", "old connection lost");
  Old.RoutingId = Old.Record.Data = {0x00, 0xFF};
  Old.Record.ProcessId = 0xFFFFFFFFu;
  Old.Record.ThreadId = 7;
  Old.Record.TimeStamp = 46000.5;
  Old.Record.DataFormat = 1;
  Old.Record.ClientID = 42;
  TStoredRecord Raw;
  Raw.ReceivedMs = kT0 + 1000;
  Raw.RoutingId = Raw.Raw = {0x00, 0xFF};
  // The row has NULL in both columns, and the store reads NULL as NaN, so the expected record has
  // to be given NaN explicitly.
  Raw.Record.TimeStamp = Raw.Record.ClientID = kNaN;
  Raw.DecodeError = "cut short";
  // Used before and after the migration, so both must yield exactly the same records. A failed
  // ASSERT leaves only this lambda, and the test goes on after it.
  const auto ExpectOldRows = [&](tstore::TLogDatabase& ADb) {
    const std::vector<TStoredRecord> Found = FindAll(ADb);
    ASSERT_EQ(Found.size(), 2u);
    ExpectSameRecord(Found[0], Old);
    ExpectSameRecord(Found[1], Raw);
  };

  {  // A reader leaves it as it is.
    auto Reader = Open(tstore::TOpenMode::Read);
    EXPECT_EQ(Reader->SchemaVersion(), 1);
    EXPECT_EQ(Reader->DatabaseId(), "");
    ExpectOldRows(*Reader);
    EXPECT_EQ(Labels(*Reader, {.Words = {"lost"}}), std::vector<std::string>{"old connection lost"});
    int Senders = 0;
    // Version 1 rows carry no sender, so the check must come back without calling the callback,
    // and without failing on the columns this version lacks.
    Reader->CheckSenders({}, [&](const tstore::TSenderCheck&) { ++Senders; });
    EXPECT_EQ(Senders, 0);
  }
  // Shows that the reader changed nothing. It has to be asked before the next line opens the
  // database for writing.
  EXPECT_EQ(stest::RawSql(Db.Target(), "SELECT max(version) FROM tidal_schema"), "1");

  auto Writer = Open();  // migrates
  EXPECT_EQ(Writer->SchemaVersion(), 2);
  const std::string Id = Writer->DatabaseId();
  EXPECT_TRUE(IsDatabaseId(Id)) << Id;
  // Together with the count below: migrating replaces the version in its row and doesn't add a
  // second row beside it.
  EXPECT_EQ(stest::RawSql(Db.Target(), "SELECT version FROM tidal_schema"), "2");
  EXPECT_EQ(stest::RawSql(Db.Target(), "SELECT count(*) FROM tidal_schema"), "1");
  ExpectOldRows(*Writer);
  // Numbered records are kept once from now on, and the text index still follows the table.
  std::vector<TStoredRecord> New = {Numbered("s", 1, "new connection"), Numbered("s", 1, "new connection")};
  // Both copies are in one batch, so the second must be recognised against a row stored moments
  // earlier in the same call.
  EXPECT_EQ(Writer->Append(New).Duplicates, 1u);
  EXPECT_EQ(Labels(*Writer, {.Words = {"connection"}}),
            (std::vector<std::string>{"old connection lost", "new connection"}));
  EXPECT_EQ(Open()->DatabaseId(), Id);  // made once
  EXPECT_EQ(Open(tstore::TOpenMode::Read)->SchemaVersion(), 2);
}

TEST_P(StoreDatabase, CheckSendersFindsCountsGapsDuplicatesAndConflictsPerSender) {
  {
    // Each record is received as many seconds after kT0 as its number says, so a time bound in the
    // cases below also cuts the numbers at a known place.
    auto Writer = Open();
    std::vector<TStoredRecord> Log;
    for (std::uint64_t N : {1, 2, 3, 5, 6, 9, 10})  // a: 4 and 7-8 missing
      Log.push_back(Numbered("a", N, "a" + std::to_string(N), kT0 + static_cast<std::int64_t>(N) * 1000));
    for (std::uint64_t N : {4, 5, 6})  // b: starts above 1
      Log.push_back(Numbered("b", N, "b" + std::to_string(N), kT0 + static_cast<std::int64_t>(N) * 1000));
    Log.push_back(Numbered("b", 5, "another five", kT0 + 20'000));  // a conflict
    Log.push_back(Stored(kT0, 0, "app", "cls", "no sender"));
    Writer->Append(Log);
  }
  // Append would drop a second copy of number 9, so the duplicate has to be put in by raw SQL for
  // the check to have one to find.
  stest::AddDuplicateBehindTheStore(Db.Target(), "a", 9);
  using TRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Sender "a" has the seven numbers above plus the added copy, which makes 8 records from 1 to
  // 10; missing are 4, 7 and 8, so 3 numbers in 2 ranges, with 1 duplicate.
  const tstore::TSenderCheck A = {"a", 8, 1, 10, 3, 2, TRanges{{4, 4}, {7, 8}}, 1, 0};
  // Sender "b" has 3 records and 1 conflict, which isn't counted as a record. Numbers 1 to 3
  // aren't missing, because gaps are counted only between the lowest and the highest number found.
  const tstore::TSenderCheck B = {"b", 3, 4, 6, 0, 0, {}, 0, 1};
  // Filters made field by field: g++ 12 warns falsely about optionals set by designated
  // initializers inside a table.
  const auto Filter = [](std::optional<std::int64_t> ASince, std::optional<std::int64_t> AUntil,
                         std::optional<std::string> ASender) {
    tstore::TCheckFilter F;
    F.SinceMs = ASince, F.UntilMs = AUntil, F.SenderId = std::move(ASender);
    return F;
  };
  struct TCase {
    const char* Name;
    tstore::TCheckFilter Filter;
    std::vector<tstore::TSenderCheck> Expected;
  };
  // With a time bound, gaps are judged by the records in range alone. From 5 s on, "a" has 5, 6, 9
  // twice and 10, so 4 is no longer missing; before 5 s it has 1 to 3 and no gap at all. A sender
  // with only a conflict in range is still reported, with zeros for its numbers.
  const std::vector<TCase> Cases = {
      {"every sender", {}, {A, B}},
      {"one sender", Filter({}, {}, "b"), {B}},
      {"a sender without records", Filter({}, {}, "c"), {}},
      {"since",
       Filter(kT0 + 5'000, {}, {}),
       {{"a", 5, 5, 10, 2, 1, TRanges{{7, 8}}, 1, 0}, {"b", 2, 5, 6, 0, 0, {}, 0, 1}}},
      {"until",
       Filter({}, kT0 + 5'000, {}),
       {{"a", 3, 1, 3, 0, 0, {}, 0, 0}, {"b", 1, 4, 4, 0, 0, {}, 0, 0}}},
      {"only the conflict in range", Filter(kT0 + 20'000, {}, {}), {{"b", 0, 0, 0, 0, 0, {}, 0, 1}}},
      {"nothing in range", Filter(kT0 + 30'000, {}, {}), {}},
  };
  auto Reader = Open(tstore::TOpenMode::Read);
  for (const auto& C : Cases) {
    std::vector<tstore::TSenderCheck> Found;
    Reader->CheckSenders(C.Filter, [&](const tstore::TSenderCheck& S) { Found.push_back(S); });
    // The whole list is compared, so the order of senders, "a" before "b", is part of what is
    // checked.
    EXPECT_EQ(Found, C.Expected) << C.Name;
  }
}

TEST_P(StoreDatabase, CheckListsTheFirstMissingRangesAndCountsTheRest) {
  auto Writer = Open();
  std::vector<TStoredRecord> Log;
  // Five more ranges than are listed, so the list must be cut while the counts still cover them
  // all.
  const std::uint64_t Ranges = tstore::TSenderCheck::kListedRanges + 5;
  // Stores the odd numbers only, so each even number between them is a range of one. With 3 ranges
  // the loop would store 1, 3, 5 and 7 and leave out 2, 4 and 6.
  for (std::uint64_t N = 1; N <= 2 * Ranges + 1; N += 2) Log.push_back(Numbered("s", N, "x"));
  Writer->Append(Log);
  std::vector<tstore::TSenderCheck> Found;
  Writer->CheckSenders({}, [&](const tstore::TSenderCheck& S) { Found.push_back(S); });
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].Missing, Ranges);
  EXPECT_EQ(Found[0].MissingRanges, Ranges);
  ASSERT_EQ(Found[0].Listed.size(), tstore::TSenderCheck::kListedRanges);
  // The gaps are 2, 4, 6 and so on, so the last one listed is twice the length of the list, as
  // both ends of its range. This proves that the first ranges are kept and not the last.
  EXPECT_EQ(Found[0].Listed.back(),
            std::make_pair(2 * tstore::TSenderCheck::kListedRanges, 2 * tstore::TSenderCheck::kListedRanges));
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
  // The store doesn't create missing folders; the failure to open the file must arrive as its own
  // exception type.
  EXPECT_THROW(
      tstore::OpenLogDatabase(::testing::TempDir() + "no/such/folder/x.db", tstore::TOpenMode::Write),
      tstore::EStoreError);
}

TEST(StoreFilter, ParseQueryTimeTakesIsoAndSpansBackFromNow) {
  // The present is passed in as an argument, so the results don't depend on the clock of the
  // machine.
  const std::int64_t Now = kT0;
  // A span is a whole number directly followed by s, m, h or d, and is taken off Now: "3d" is 3
  // times 86,400,000 ms. The long number of days would overflow 64 bits once turned into
  // milliseconds, and must give no value instead of a wrapped one. 10:00 at +02:00 is 08:00 UTC,
  // which is Now again.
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
  // Quotes, brackets and other signs with a meaning in a full-text query disappear here, and OR
  // and NEAR come out as plain lowercase words. Text without any word gives an empty list.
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
  // Encodes the text as it is, which lets the cases below produce payloads that are well formed as
  // messages but hold text that is not valid.
  auto Encoded = [](const std::string& AText, const std::string& AApp = "") {
    tx::TtxLogMessageProtocol M;
    M.MessageText = AText;
    M.AppName = AApp;
    return tx::TtxProtocolBuffer::Serialize(M);
  };
  // The bytes 0xED 0xA0 0x80 would encode the surrogate U+D800, and 0xC0 0xAF is a two-byte form
  // of the slash; UTF-8 forbids both. NUL is valid UTF-8, but PostgreSQL text can't hold it. The
  // byte 0x0F names field 1 with wire type 7, which doesn't exist. The text with NUL is built with
  // its length, as a C string would end before it.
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
    // Routing id and time received come from outside the payload, so they must be kept even when
    // nothing in it can be read.
    EXPECT_EQ(R.RoutingId, Routing) << C.Name;
    EXPECT_EQ(R.ReceivedMs, kT0) << C.Name;
    if (C.Undecodable) {
      EXPECT_EQ(R.Raw, C.Payload) << C.Name;
      EXPECT_FALSE(R.DecodeError->empty()) << C.Name;
      // Even if the message itself was decoded before its text was found bad, none of its fields
      // may remain in the record; they are to be found only in Raw.
      EXPECT_EQ(R.Record, tx::TtxLogMessageProtocol{}) << C.Name;
    } else {
      EXPECT_TRUE(R.Raw.empty()) << C.Name;
    }
  }
}

TEST(StoreRecord, SendersFieldsAreCheckedAndNumberedRecordsCarryTheHashOfTheirPayload) {
  // A number must lie between 1 and kMaxSequence, and 0 or anything above makes the whole payload
  // undecodable. The hash is there only if sender and number are both present and the payload was
  // accepted. A number without a sender is kept but gets no hash, as there is nobody to count it
  // for.
  struct {
    const char* Name;
    std::optional<std::string> SenderId;
    std::optional<std::uint64_t> Sequence;
    std::optional<std::string> HostName;
    bool Undecodable;
    bool Hashed;
  } Cases[] = {
      {"no sender's fields", std::nullopt, std::nullopt, std::nullopt, false, false},
      {"numbered", "s", 1, "h", false, true},
      {"numbered without a host", "s", 2, std::nullopt, false, true},
      {"the largest number", "s", tstore::kMaxSequence, "h", false, true},
      {"a sender without numbers", "s", std::nullopt, "h", false, false},
      {"numbers without a sender", std::nullopt, 5, std::nullopt, false, false},
      {"number 0", "s", 0, "h", true, false},
      {"a number above the largest", "s", tstore::kMaxSequence + 1, "h", true, false},
      {"the largest unsigned number", "s", std::numeric_limits<std::uint64_t>::max(), "h", true, false},
      {"a sender id that is not UTF-8", "\xFF", 1, "h", true, false},
      {"a host name with NUL", "s", 1, std::string("a\0b", 3), true, false},
  };
  for (const auto& C : Cases) {
    tx::TtxLogMessageProtocol M;
    M.MessageText = "text";
    M.SenderId = C.SenderId;
    M.Sequence = C.Sequence;
    M.HostName = C.HostName;
    const tx::TBytes Payload = tx::TtxProtocolBuffer::Serialize(M);
    const TStoredRecord R = tstore::DecodeStoredRecord(Payload, tx::TBytes{1}, kT0);
    EXPECT_EQ(R.Undecodable(), C.Undecodable) << C.Name;
    EXPECT_EQ(R.PayloadHash.has_value(), C.Hashed) << C.Name;
    if (!C.Undecodable) {
      // Also tells an absent field from one that is present, since the sender's fields are
      // optionals.
      EXPECT_EQ(R.Record, M) << C.Name;
    }
    if (C.Hashed) {
      // The hash is taken over the bytes as received, so a resend counts as the same only if its
      // payload is the same.
      EXPECT_EQ(R.PayloadHash, tstore::PayloadHash(Payload)) << C.Name;
    }
  }
}

// The hash is kept in databases: a change of it would make every record resent after an
// upgrade a conflict. It is two MurmurHash2A of the payload, checked against the reference.
TEST(StoreRecord, PayloadHashIsTwoMurmurHash2AOfThePayload) {
  // The lengths are 0, 1, 4 and 43 bytes. The hash works in blocks of four, so these cover no
  // input, a rest without a block, one whole block, and ten blocks with a rest of three.
  for (const std::string& Payload : {std::string(), std::string("a"), std::string("abcd"),
                                     std::string("the quick brown fox jumps over the lazy dog")}) {
    // The hash with seed 0 fills the upper 32 bits and the one with the second seed the lower 32.
    // Swapping the halves or changing a seed would alter each stored value.
    const std::uint64_t Expected = static_cast<std::uint64_t>(ptest::ReferenceMurmur2A(Payload, 0)) << 32 |
                                   ptest::ReferenceMurmur2A(Payload, 0x5bd1e995u);
    EXPECT_EQ(tstore::PayloadHash(tx::TBytes(Payload.begin(), Payload.end())), Expected) << Payload;
  }
  // The same bytes in another order must hash differently, or a changed payload could pass for a
  // duplicate and be dropped.
  EXPECT_NE(tstore::PayloadHash(tx::TBytes{1, 2}), tstore::PayloadHash(tx::TBytes{2, 1}));
}

}  // namespace
