// The batching writer against a database that does what each test needs: batches that
// close at the record count or the time limit, records kept while the database is
// unreachable (up to the bound, the rest counted as dropped), records the database refuses
// kept as raw bytes, and retention in small chunks. Then the acknowledgements of committed
// batches, built from the records and sent by the writer on both real databases, with
// everything it counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/Tarnix.DateUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "store/Tidal.Store.Writer.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using ptest::Eventually;
using tstore::TStoredRecord;

// What the fake database saw and how it behaves; shared with the test.
struct TFakeState {
  std::mutex Lock;  // guards everything below
  bool Unreachable = false;
  std::set<std::string> Refused;                      // texts the database refuses
  std::vector<std::vector<std::string>> Batches;      // texts of each committed transaction
  std::vector<TStoredRecord> Records;                 // every record committed
  std::int64_t OldRecords = 0;                        // what DeleteOlderThan can still delete
  std::vector<std::pair<std::int64_t, int>> Deletes;  // (cut-off, limit) of each call
  std::vector<std::string> Reports;

  std::vector<std::vector<std::string>> BatchesNow() {
    std::lock_guard<std::mutex> G(Lock);
    return Batches;
  }
  std::size_t StoredNow() {
    std::lock_guard<std::mutex> G(Lock);
    return Records.size();
  }
  bool Reported(const std::string& APart) {
    std::lock_guard<std::mutex> G(Lock);
    return std::any_of(Reports.begin(), Reports.end(),
                       [&](const std::string& R) { return R.find(APart) != std::string::npos; });
  }
};

class TFakeDatabase : public tstore::TLogDatabase {
 public:
  explicit TFakeDatabase(std::shared_ptr<TFakeState> AState) : FState(std::move(AState)) {}

  tstore::TAppendCounts Append(std::span<TStoredRecord> ARecords) override {
    std::lock_guard<std::mutex> G(FState->Lock);
    if (FState->Unreachable) throw tstore::EStoreError("server closed the connection");
    std::vector<std::string> Texts;
    for (const TStoredRecord& R : ARecords) {
      if (FState->Refused.count(R.Record.MessageText)) throw tstore::EStoreError("value refused");
      Texts.push_back(R.Record.MessageText);
    }
    FState->Batches.push_back(Texts);
    FState->Records.insert(FState->Records.end(), ARecords.begin(), ARecords.end());
    return {};
  }
  void Find(const tstore::TRecordFilter&, const std::function<void(const TStoredRecord&)>&) override {}
  std::int64_t DeleteOlderThan(std::int64_t ABefore, int AMaxRows) override {
    std::lock_guard<std::mutex> G(FState->Lock);
    FState->Deletes.emplace_back(ABefore, AMaxRows);
    const std::int64_t N = std::min<std::int64_t>(AMaxRows, FState->OldRecords);
    FState->OldRecords -= N;
    return N;
  }
  void CheckSenders(const tstore::TCheckFilter&,
                    const std::function<void(const tstore::TSenderCheck&)>&) override {}
  int SchemaVersion() override { return tstore::kSchemaVersion; }
  std::string DatabaseId() override { return "fake"; }

 private:
  std::shared_ptr<TFakeState> FState;
};

TStoredRecord Text(const std::string& AText) {
  TStoredRecord R;
  R.Record.MessageText = AText;
  R.RoutingId = {1};
  return R;
}

std::vector<std::string> Texts(const std::string& APrefix, int AFrom, int ATo) {
  std::vector<std::string> T;
  for (int I = AFrom; I < ATo; ++I) T.push_back(APrefix + std::to_string(I));
  return T;
}

class Writer : public ::testing::Test {
 protected:
  std::unique_ptr<tstore::TBatchWriter> Start(tstore::TWriterSettings ASettings) {
    return std::make_unique<tstore::TBatchWriter>(
        [S = State]() -> std::unique_ptr<tstore::TLogDatabase> {
          {
            std::lock_guard<std::mutex> G(S->Lock);
            if (S->Unreachable) throw tstore::EStoreError("could not connect to server");
          }
          return std::make_unique<TFakeDatabase>(S);
        },
        ASettings,
        [S = State](const std::string& ALine) {
          std::lock_guard<std::mutex> G(S->Lock);
          S->Reports.push_back(ALine);
        });
  }
  void Add(tstore::TBatchWriter& AWriter, const std::vector<std::string>& ATexts) {
    for (const std::string& T : ATexts) AWriter.Add(Text(T));
  }

  std::shared_ptr<TFakeState> State = std::make_shared<TFakeState>();
};

TEST_F(Writer, BatchClosesAtItsRecordCountAndStopWritesTheRest) {
  auto W = Start({.BatchRecords = 10, .BatchMilliseconds = 600'000});
  Add(*W, Texts("r", 0, 25));
  ASSERT_TRUE(Eventually([&] { return State->BatchesNow().size() == 2; }));
  EXPECT_EQ(State->BatchesNow(),
            (std::vector<std::vector<std::string>>{Texts("r", 0, 10), Texts("r", 10, 20)}));
  W->Stop();  // the open batch of five is written on the way out
  EXPECT_EQ(State->BatchesNow().back(), Texts("r", 20, 25));
  EXPECT_EQ(W->Counts().Stored, 25u);
  EXPECT_EQ(W->Counts().Dropped, 0u);
}

TEST_F(Writer, BatchClosesAfterItsTimeLimit) {
  auto W = Start({.BatchRecords = 1000, .BatchMilliseconds = 20});
  Add(*W, Texts("r", 0, 3));
  // No Stop: only the time limit can close this batch.
  ASSERT_TRUE(Eventually([&] { return State->BatchesNow().size() == 1; }));
  EXPECT_EQ(State->BatchesNow()[0], Texts("r", 0, 3));
  // The writer counts a batch once the database has taken it, a moment after the fake
  // database shows it.
  EXPECT_TRUE(Eventually([&] { return W->Counts().Stored == 3u; })) << W->Counts().Stored;
}

TEST_F(Writer, UnreachableDatabaseKeepsRecordsUpToTheBoundCountsDropsAndCatchesUp) {
  State->Unreachable = true;
  auto W = Start({.BatchRecords = 2, .BatchMilliseconds = 5, .BufferRecords = 5, .RetryMilliseconds = 10});
  Add(*W, {"first"});
  // The writer took "first" as its batch and failed to write it.
  ASSERT_TRUE(Eventually([&] { return State->Reported("cannot write to the database: could not connect"); }));
  Add(*W, Texts("r", 0, 11));  // five fit in the buffer, six do not
  EXPECT_EQ(W->Counts().Dropped, 6u);
  ASSERT_TRUE(Eventually([&] { return State->Reported("dropped 6 records"); }));
  EXPECT_EQ(W->Counts().Stored, 0u);
  {
    std::lock_guard<std::mutex> G(State->Lock);
    State->Unreachable = false;
  }
  ASSERT_TRUE(Eventually([&] { return State->StoredNow() == 6; }));
  std::vector<std::string> Kept;
  for (const auto& B : State->BatchesNow()) Kept.insert(Kept.end(), B.begin(), B.end());
  std::vector<std::string> Expected = {"first"};
  for (const std::string& T : Texts("r", 0, 5)) Expected.push_back(T);
  EXPECT_EQ(Kept, Expected);  // in the order received
  // The writer counts the records and reports the recovery a moment after the fake
  // database shows them.
  EXPECT_TRUE(Eventually([&] { return W->Counts().Stored == 6u; })) << W->Counts().Stored;
  EXPECT_TRUE(Eventually([&] { return State->Reported("works again"); }));
}

TEST_F(Writer, RecordTheDatabaseRefusesIsKeptAsRawBytesWithTheReason) {
  State->Refused = {"bad"};
  auto W = Start({.BatchRecords = 3, .BatchMilliseconds = 600'000});
  Add(*W, {"a", "bad", "c"});
  ASSERT_TRUE(Eventually([&] { return State->StoredNow() == 3; }));
  std::lock_guard<std::mutex> G(State->Lock);
  ASSERT_EQ(State->Records.size(), 3u);
  EXPECT_EQ(State->Records[0].Record.MessageText, "a");
  EXPECT_EQ(State->Records[2].Record.MessageText, "c");
  const TStoredRecord& Kept = State->Records[1];
  ASSERT_TRUE(Kept.Undecodable());
  EXPECT_EQ(*Kept.DecodeError, "The database refused the record: value refused");
  EXPECT_EQ(Kept.RoutingId, tx::TBytes{1});
  tx::TtxLogMessageProtocol Back;
  tx::TtxProtocolBuffer::Deserialize(Back, Kept.Raw);
  EXPECT_EQ(Back.MessageText, "bad");  // nothing of it is lost
  EXPECT_TRUE(Eventually([&] { return W->Counts().Rejected == 1u; })) << W->Counts().Rejected;
}

TEST_F(Writer, StopWhileTheDatabaseIsUnreachableCountsWhatItHeldAsDropped) {
  State->Unreachable = true;
  auto W = Start({.BatchRecords = 100, .BatchMilliseconds = 600'000, .RetryMilliseconds = 10});
  Add(*W, Texts("r", 0, 3));
  W->Stop();
  EXPECT_EQ(W->Counts().Stored, 0u);
  EXPECT_EQ(W->Counts().Dropped, 3u);
  EXPECT_TRUE(State->Reported("dropped 3 records"));
}

TEST_F(Writer, KeepDaysDeletesOldRecordsInSmallTransactions) {
  State->OldRecords = 2500;
  const std::int64_t Before = tx::txNowMillisecondsSinceEpoch();
  auto W = Start({.KeepDays = 5});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> G(State->Lock);
    return State->Deletes.size() >= 3;
  }));
  W->Stop();
  const std::int64_t After = tx::txNowMillisecondsSinceEpoch();
  std::lock_guard<std::mutex> G(State->Lock);
  EXPECT_EQ(State->OldRecords, 0);
  // Chunks of at most kRetentionBatchRows, and no further call once a chunk came back short.
  ASSERT_EQ(State->Deletes.size(), 3u);
  for (const auto& [Cutoff, Limit] : State->Deletes) {
    EXPECT_EQ(Limit, tstore::kRetentionBatchRows);
    EXPECT_GE(Cutoff, Before - 5 * 86'400'000LL);
    EXPECT_LE(Cutoff, After - 5 * 86'400'000LL);
  }
}

// Records given after Stop were queued for a thread that had ended: lost, and counted nowhere.
TEST_F(Writer, RecordAddedAfterStopIsCountedAsDropped) {
  auto W = Start({});
  Add(*W, {"before"});
  W->Stop();
  Add(*W, {"after"});
  EXPECT_EQ(W->Counts(), (tstore::TStoreCounts{.Received = 2, .Stored = 1, .Dropped = 1}));
  EXPECT_EQ(State->BatchesNow(), std::vector<std::vector<std::string>>{{"before"}});
}

TEST(StoreCounts, DescribeCountsGivesEveryFigureInAStableLine) {
  const tstore::TStoreCounts Counts = {
      .Received = 1002, .Stored = 995, .Rejected = 3, .Conflicts = 1, .Duplicates = 5, .Dropped = 2};
  EXPECT_EQ(tstore::DescribeCounts(Counts),
            "995 records stored, 2 dropped; received 1002, duplicates 5, rejected 3 (conflicts 1)");
}

// --- Acknowledgements ---------------------------------------------------------------------

const tx::TBytes kClientA = {0, 0x6b, 1}, kClientB = {0, 0x6b, 2};

// The record ASequence of ASender from AClient, as the store decodes it.
TStoredRecord Numbered(const tx::TBytes& AClient, const std::string& ASender, std::uint64_t ASequence,
                       const std::string& AText = "text") {
  tx::TtxLogMessageProtocol M;
  M.MessageText = AText;
  M.SenderId = ASender;
  M.Sequence = ASequence;
  return tstore::DecodeStoredRecord(tx::TtxProtocolBuffer::Serialize(M), AClient, 0);
}

tstore::TAddressedAck Ack(const tx::TBytes& AClient, const std::string& ASender,
                          std::vector<std::uint64_t> ARanges) {
  return {AClient, {"db", ASender, std::move(ARanges)}};
}

TEST(StoreAcks, BuildAcksGivesEachClientAndSenderTheRangesOfItsNumbers) {
  TStoredRecord Unnumbered = Text("no sender");
  TStoredRecord SenderOnly = Text("sender without numbers");
  SenderOnly.Record.SenderId = "s";
  TStoredRecord NoClient = Numbered({}, "s", 9);
  struct {
    const char* Name;
    std::vector<TStoredRecord> Records;
    std::vector<tstore::TAddressedAck> Expected;
  } Cases[] = {
      {"nothing numbered",
       {Unnumbered, SenderOnly, NoClient, tstore::DecodeStoredRecord(tx::TBytes{0xFF}, kClientA, 0)},
       {}},
      {"one run",
       {Numbered(kClientA, "s", 1), Numbered(kClientA, "s", 2), Numbered(kClientA, "s", 3)},
       {Ack(kClientA, "s", {1, 3})}},
      {"out of order, repeated and with gaps",
       {Numbered(kClientA, "s", 7), Numbered(kClientA, "s", 2), Numbered(kClientA, "s", 7),
        Numbered(kClientA, "s", 1), Numbered(kClientA, "s", 5)},
       {Ack(kClientA, "s", {1, 2, 5, 5, 7, 7})}},
      {"per client and sender, ordered by both",
       {Numbered(kClientB, "s", 1), Numbered(kClientA, "t", 4), Unnumbered, Numbered(kClientA, "s", 1),
        Numbered(kClientB, "s", 2)},
       {Ack(kClientA, "s", {1, 1}), Ack(kClientA, "t", {4, 4}), Ack(kClientB, "s", {1, 2})}},
  };
  for (const auto& C : Cases) EXPECT_EQ(tstore::BuildAcks(C.Records, "db"), C.Expected) << C.Name;
}

TEST(StoreAcks, AnAckHoldsAtMostMaxAckRangesAndTheRestFollowInAnother) {
  std::vector<TStoredRecord> Records;
  std::vector<std::uint64_t> First, Rest;
  for (std::uint64_t N = 1; N <= 2 * (tstore::kMaxAckRanges + 2); N += 2) {
    Records.push_back(Numbered(kClientA, "s", N));
    std::vector<std::uint64_t>& Into = First.size() < 2 * tstore::kMaxAckRanges ? First : Rest;
    Into.insert(Into.end(), {N, N});
  }
  EXPECT_EQ(tstore::BuildAcks(Records, "db"),
            (std::vector<tstore::TAddressedAck>{Ack(kClientA, "s", First), Ack(kClientA, "s", Rest)}));
}

class WriterOnDatabase : public ::testing::TestWithParam<stest::TBackend> {
 protected:
  void SetUp() override {
    if (!Db.Skipped().empty()) GTEST_SKIP() << Db.Skipped();
  }

  stest::TTestDatabase Db{GetParam()};
};

TEST_P(WriterOnDatabase, CommittedBatchesAreAcknowledgedDuplicatesAgainAndEveryRecordIsCounted) {
  const std::string Target = Db.Target();
  std::mutex Lock;
  std::vector<tstore::TAddressedAck> Acks;  // guarded by Lock
  tstore::TBatchWriter W([&] { return tstore::OpenLogDatabase(Target, tstore::TOpenMode::Write); },
                         {.BatchRecords = 4, .BatchMilliseconds = 600'000}, [](const std::string&) {});
  W.SetAcknowledge([&](const tstore::TAddressedAck& A) {
    std::lock_guard<std::mutex> G(Lock);
    Acks.push_back(A);
  });
  const auto AcksNow = [&] {
    std::lock_guard<std::mutex> G(Lock);
    return Acks;
  };
  // A first batch from two clients and two senders.
  for (auto R : {Numbered(kClientA, "s", 1), Numbered(kClientA, "s", 2), Numbered(kClientB, "s", 3),
                 Numbered(kClientA, "t", 1)})
    W.Add(R);
  ASSERT_TRUE(Eventually([&] { return AcksNow().size() == 3; }));
  // A second: a record sent again, another payload under a stored number, an undecodable
  // payload and a record without numbers.
  for (auto R : {Numbered(kClientA, "s", 1), Numbered(kClientA, "s", 2, "another"),
                 tstore::DecodeStoredRecord(tx::TBytes{0xFF}, kClientA, 0), Text("plain")})
    W.Add(R);
  ASSERT_TRUE(Eventually([&] { return AcksNow().size() == 4; }));
  W.Stop();

  const std::string Id = tstore::OpenLogDatabase(Target, tstore::TOpenMode::Read)->DatabaseId();
  const auto Expected = [&](const tx::TBytes& AClient, const std::string& ASender,
                            std::vector<std::uint64_t> ARanges) {
    return tstore::TAddressedAck{AClient, {Id, ASender, std::move(ARanges)}};
  };
  EXPECT_EQ(AcksNow(), (std::vector<tstore::TAddressedAck>{
                           Expected(kClientA, "s", {1, 2}), Expected(kClientA, "t", {1, 1}),
                           Expected(kClientB, "s", {3, 3}), Expected(kClientA, "s", {1, 2})}));
  EXPECT_EQ(W.Counts(),
            (tstore::TStoreCounts{
                .Received = 8, .Stored = 7, .Rejected = 2, .Conflicts = 1, .Duplicates = 1, .Dropped = 0}));
  std::size_t Rows = 0;
  tstore::OpenLogDatabase(Target, tstore::TOpenMode::Read)->Find({}, [&](const TStoredRecord&) { ++Rows; });
  EXPECT_EQ(Rows, 7u);
}

INSTANTIATE_TEST_SUITE_P(Backends, WriterOnDatabase,
                         ::testing::Values(stest::TBackend::Sqlite, stest::TBackend::Postgres),
                         stest::BackendName);

}  // namespace
