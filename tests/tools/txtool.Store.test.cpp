// txtool store and txtool query end to end: the real `server`, the real txtool as child
// processes, records sent by a client over TCP, and the database itself, on SQLite and on
// PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Tarnix.DateUtils.h"
#include "protobuf/Tarnix.ProtocolBuffers.h"
#include "protocol/ZMQ.LogAck.h"
#include "store/Tidal.Store.Database.h"
#include "tests/app/ServerProcess.h"
#include "tests/broker/PeerTestSupport.h"
#include "tests/store/StoreTestSupport.h"
#include "tests/support/ShellRun.h"
#include "tools/txtool.RecordFormat.h"

namespace {

using ptest::Strings;
using ptest::TServerProcess;
using stest::TBackend;
using tx::TtxLogMessageProtocol;

constexpr const char* kTxtool = TXTOOL_PATH;
constexpr const char* kServer = TX_SERVER_PATH;

// Process id, thread id and time stamp are fixed, so two calls with the same arguments give equal
// records and a test can rebuild what it sent. The stamp counts days: 46372.5 is noon, and the
// half is exact in a double, so it compares equal after the trip through the database.
TtxLogMessageProtocol Rec(const std::string& AText, std::int32_t ALevel, const std::string& AApp,
                          const std::string& AClass) {
  TtxLogMessageProtocol M;
  M.MessageText = AText;
  M.Level = ALevel;
  M.AppName = AApp;
  M.LogClass = AClass;
  M.ProcessId = 4321;
  M.ThreadId = 8765;
  M.TimeStamp = 46372.5;
  return M;
}

// "n<I>": the text of the Ith record of a numbered run.
std::string Numbered(std::size_t AIndex) {
  return std::string("n").append(std::to_string(AIndex));
}

// Built from the iterators rather than from a C string, so zero bytes inside the serialized record
// are kept.
std::string Payload(const TtxLogMessageProtocol& ARecord) {
  const tx::TBytes B = tx::TtxProtocolBuffer::Serialize(ARecord);
  return std::string(B.begin(), B.end());
}

// Within single quotes the shell takes every character literally except the quote itself, which
// has to close the string, stand escaped and open it again: it's becomes 'it'\''s'. An empty
// argument becomes '' and so still reaches the tool as a word of its own.
std::string Quoted(const std::string& AArg) {
  std::string Q = "'";
  for (char C : AArg) Q += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Q + "'";
}

// ExitCode is -1 when the command could not be started or was ended by a signal; Lines then holds
// whatever complete lines were read before that.
struct TRun {
  int ExitCode;
  Strings Lines;
};

// txtool with AArgs; its standard output as lines (standard error is left to the test's).
TRun RunTxtool(const Strings& AArgs) {
  std::string Cmd = kTxtool;
  for (const std::string& A : AArgs) (Cmd += ' ') += Quoted(A);
  FILE* P = ::popen(Cmd.c_str(), "r");
  TRun Run{-1, {}};
  if (!P) return Run;
  std::string Out;
  char Buffer[4096];
  // Reads to the end of the pipe before pclose waits for the child: a child with more output than
  // the pipe holds would otherwise be stuck writing or lose its reader.
  for (std::size_t N; (N = std::fread(Buffer, 1, sizeof(Buffer), P)) > 0;) Out.append(Buffer, N);
  const int Status = ::pclose(P);
  Run.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  // Only text closed by a newline counts as a line: "a\n\nb\n" gives a, an empty line and b, while
  // an unfinished last line is left out and empty output gives no lines.
  for (std::size_t Start = 0, End; (End = Out.find('\n', Start)) != std::string::npos; Start = End + 1)
    Run.Lines.push_back(Out.substr(Start, End - Start));
  return Run;
}

// Each test gets a new fixture, and with it its own database, broker and client, once per backend.
// The store is not part of SetUp: a test starts it with StartStore, since the options differ and
// some tests kill it and start another.
class StoreEndToEnd : public ::testing::TestWithParam<TBackend> {
 protected:
  void SetUp() override {
    if (!Db.Skipped().empty()) GTEST_SKIP() << Db.Skipped();
    // Between FreeTcpPort choosing a port and the server binding it, another process may take it,
    // hence up to three attempts, each with a new port.
    for (int Attempt = 0; Attempt < 3 && !Server; ++Attempt) {
      const int Port = ptest::FreeTcpPort();
      Server = std::make_unique<TServerProcess>(kServer, Strings{std::to_string(Port)});
      ASSERT_TRUE(Server->WaitForLineCount(2));
      // The second line of output tells whether the bind worked. Any other text drops this server,
      // which keeps the loop condition true for the next attempt.
      if (Server->Lines()[1] != "Broker is active at tcp://*:" + std::to_string(Port)) Server.reset();
      // Set on every attempt, so that it always names the port of the latest server, the one that
      // is kept.
      Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
    }
    ASSERT_NE(Server, nullptr) << "no free port could be bound";
    Client = ptest::Connected<ptest::TRecordingClient>(Endpoint);
  }

  // Runs even when SetUp skipped or failed, so each process is tested for null first. The store is
  // stopped before the broker, so it ends with its broker still running. A test that has ended the
  // store itself must reset Store, or the exit code 0 expected here would not be met.
  void TearDown() override {
    Client.reset();
    if (Store) {
      Store->Signal(SIGINT);
      EXPECT_EQ(Store->WaitExit(ptest::Patience), 0);
    }
    if (Server) {
      Server->Signal(SIGINT);
      EXPECT_EQ(Server->WaitExit(ptest::Patience), 0);
    }
  }

  // Starts txtool store with AExtra options and waits until the broker has registered it.
  // With AErrorFile, its standard error goes to that file.
  void StartStore(const Strings& AExtra = {}, const std::string& AErrorFile = {}) {
    Strings Args = {"store", "--endpoint", Endpoint, "--db", Db.Target()};
    Args.insert(Args.end(), AExtra.begin(), AExtra.end());
    // The server's lines pile up over the whole test, so a second store has to be recognised by a
    // new registration, not by the one of the first: with one line already there, the wait ends at
    // two.
    const std::size_t Before = Registrations();
    if (AErrorFile.empty()) {
      Store = std::make_unique<TServerProcess>(kTxtool, Args);
    } else {
      // With exec the shell is replaced by txtool under the same process id, so Signal and
      // WaitExit act on the tool and not on a shell around it. Every word is quoted because this
      // command line, unlike the argument list above, is parsed by a shell.
      std::string Command = "exec " + Quoted(kTxtool);
      for (const std::string& A : Args) Command += " " + Quoted(A);
      Store =
          std::make_unique<TServerProcess>("/bin/sh", Strings{"-c", Command + " 2>" + Quoted(AErrorFile)});
    }
    ASSERT_TRUE(ptest::Eventually([&] { return Registrations() > Before; })) << "the store did not register";
  }
  std::size_t Registrations() {
    std::size_t N = 0;
    // The bool adds 1 for a match and 0 otherwise.
    for (const std::string& L : Server->Lines()) N += L.starts_with("Added worker to service log - ");
    return N;
  }

  void Send(const std::string& APayload) { Client->SendRequest("log", Strings{APayload}); }
  void Send(const TtxLogMessageProtocol& ARecord) { Send(Payload(ARecord)); }

  std::int64_t Count() {
    // The leading zero makes an empty answer read as 0 where stoll would throw; it changes no
    // number, as "0200" is still 200 in base ten.
    return std::stoll("0" + stest::RawSql(Db.Target(), "SELECT count(*) FROM log_records"));
  }
  bool WaitForCount(std::int64_t ACount, int ATimeout = 30000) {
    // Waits for equality, not for "at least": a store that writes too many records runs past the
    // count and the wait fails, unless it was polled at just the right moment.
    return ptest::Eventually([&] { return Count() == ACount; }, ATimeout);
  }

  std::vector<tstore::TStoredRecord> Stored() {
    std::vector<tstore::TStoredRecord> All;
    // An empty query selects every record. The database object is a temporary that lives until the
    // end of this statement, so it is open during all the callbacks and closed before the records
    // are returned. The tests compare by position and so depend on the order in which Find hands
    // the records over.
    tstore::OpenLogDatabase(Db.Target(), tstore::TOpenMode::Read)->Find({}, [&](const auto& R) {
      All.push_back(R);
    });
    return All;
  }

  // Nothing left in the database of a store killed mid-write: SQLite's own check.
  void ExpectIntact() {
    if (GetParam() == TBackend::Sqlite) {
      EXPECT_EQ(stest::RawSql(Db.Target(), "PRAGMA integrity_check"), "ok");
    }
  }

  // Declared first and so destroyed last: the database outlives the processes and the client
  // declared below it.
  stest::TTestDatabase Db{GetParam()};
  std::string Endpoint;
  std::unique_ptr<TServerProcess> Server;
  std::unique_ptr<TServerProcess> Store;
  std::unique_ptr<ptest::TRecordingClient> Client;
};

TEST_P(StoreEndToEnd, ClientRecordsKeepEveryFieldAndQueriesFindExactlyTheRightOnes) {
  StartStore({"--batch-ms", "20"});
  const std::int64_t Start = tx::txNowMillisecondsSinceEpoch();
  // Alpha also fills the fields that Rec leaves at their defaults, so that the comparison covers
  // binary data, including a trailing zero byte, and a fractional client id.
  TtxLogMessageProtocol Alpha = Rec("alpha connection opened", 0, "billing", "Db");
  Alpha.DataFormat = tx::LOG_FORMAT_TSTRINGS;
  Alpha.Data = {1, 2, 3, 0};
  Alpha.ClientID = 7.5;
  Alpha.MessageData = {9};
  const std::vector<TtxLogMessageProtocol> GroupA = {
      Alpha,
      Rec("beta connection LOST", 2, "billing", "Db"),
      Rec("gamma GET /var/log/app.log", 3, "web", "Http"),
      Rec("delta entering", 4, "web", "Trace"),
  };
  const std::vector<TtxLogMessageProtocol> GroupB = {
      Rec("epsilon connection", 1, "web", "Db"),
      Rec("zeta custom", 9, "billing", "Http"),
  };
  // Both bytes have the high bit set, which in a protocol buffer announces a further byte of the
  // same number; the payload ends inside its first tag and cannot be decoded.
  const std::string Garbage = "\xFF\xFF";
  for (const auto& R : GroupA) Send(R);
  Send(Garbage);
  ASSERT_TRUE(WaitForCount(5));
  // The pauses on both sides keep Mid at least some milliseconds away from the receipt of either
  // group, so the --since and --until cases don't depend on whether a bound is inclusive. Waiting
  // for the count first makes sure that the whole first group has been received.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::int64_t Mid = tx::txNowMillisecondsSinceEpoch();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& R : GroupB) Send(R);
  ASSERT_TRUE(WaitForCount(7));
  const std::int64_t End = tx::txNowMillisecondsSinceEpoch();

  // Every field as sent, the time received and the client's routing id besides.
  const std::vector<tstore::TStoredRecord> All = Stored();
  ASSERT_EQ(All.size(), 7u);
  std::vector<TtxLogMessageProtocol> Sent = GroupA;
  // The undecodable payload is stored with an empty record, so an empty one stands at position 4,
  // between the four of GroupA and the two of GroupB at 5 and 6.
  Sent.push_back({});
  Sent.insert(Sent.end(), GroupB.begin(), GroupB.end());
  for (std::size_t I = 0; I < All.size(); ++I) {
    EXPECT_EQ(All[I].Record, Sent[I]) << I;
    // Start and End were taken around all the sending on the same machine, so every time of
    // receipt must lie between them.
    EXPECT_GE(All[I].ReceivedMs, Start);
    EXPECT_LE(All[I].ReceivedMs, End);
    EXPECT_FALSE(All[I].RoutingId.empty());
    EXPECT_EQ(All[I].RoutingId, All[0].RoutingId);  // one client sent them all
  }
  ASSERT_TRUE(All[4].Undecodable());
  EXPECT_EQ(All[4].Raw, tx::TBytes(Garbage.begin(), Garbage.end()));

  // The lines and documents of txtool tail.
  Strings Lines, Json;
  // The expected output is made from the stored records with the formatting functions themselves,
  // so it includes the times and ids as stored. The cases below pick from Lines by position.
  for (const auto& R : All) {
    Lines.push_back(R.Undecodable() ? txtool::FormatInvalidPayloadLine(R.Raw, *R.DecodeError)
                                    : txtool::FormatRecordLine(R.Record));
    Json.push_back(R.Undecodable() ? txtool::FormatInvalidPayloadJson(R.Raw, *R.DecodeError, R.RoutingId)
                                   : txtool::FormatRecordJson(R.Record, R.RoutingId));
  }
  const TRun Plain = RunTxtool({"query", "--db", Db.Target()});
  EXPECT_EQ(Plain.ExitCode, 0);
  EXPECT_EQ(Plain.Lines, Lines);
  EXPECT_EQ(RunTxtool({"query", "--db", Db.Target(), "--json"}).Lines, Json);

  const std::string MidIso = tx::txFormatIsoUtc(Mid);
  // The cases fix how the filters work: --grep ignores case and matches whole words, so "conn"
  // finds nothing although three texts contain "connection", and with two words both are needed.
  // --limit takes the newest after filtering but prints them oldest first: of the billing records
  // 0, 1 and 6, a limit of 1 leaves 6. "1h" means an hour ago, so --until 1h selects nothing.
  struct {
    Strings Args;
    std::vector<int> Expected;  // positions in All
  } Cases[] = {
      {{"--since", MidIso}, {5, 6}},
      {{"--until", MidIso}, {0, 1, 2, 3, 4}},
      {{"--since", "1h"}, {0, 1, 2, 3, 4, 5, 6}},
      {{"--until", "1h"}, {}},
      {{"--since", "1h", "--until", MidIso, "--app", "web"}, {2, 3}},
      {{"--level", "warning"}, {1, 2, 6}},  // 9 has no name: ranks above error
      {{"--level", "ERROR"}, {2, 6}},
      {{"--app", "web"}, {2, 3, 5}},
      {{"--app", "billing", "--class", "Db"}, {0, 1}},
      {{"--grep", "CONNECTION"}, {0, 1, 5}},
      {{"--grep", "connection lost"}, {1}},
      {{"--grep", "log"}, {2}},
      {{"--grep", "conn"}, {}},
      {{"--limit", "2"}, {5, 6}},
      {{"--app", "billing", "--limit=1"}, {6}},
  };
  for (const auto& C : Cases) {
    Strings Args = {"query", "--db", Db.Target()};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    Strings Expected;
    for (int I : C.Expected) Expected.push_back(Lines[I]);
    const TRun R = RunTxtool(Args);
    EXPECT_EQ(R.ExitCode, 0) << ::testing::PrintToString(C.Args);
    EXPECT_EQ(R.Lines, Expected) << ::testing::PrintToString(C.Args);
  }
}

TEST_P(StoreEndToEnd, RecordsSentWithTxtoolLogArriveWhole) {
  StartStore({"--batch-ms", "20"});
  struct {
    Strings Options;
    const char* Text;
    std::int32_t Level;
    const char* App;
    const char* Class;
    double ClientId;
  } Sent[] = {
      {{"--app", "billing", "--class", "Db", "--level", "info", "--client-id", "42"},
       "alpha connection opened",
       0,
       "billing",
       "Db",
       42},
      {{"--app", "billing", "--class", "Db", "--level", "warning"},
       "beta connection LOST",
       2,
       "billing",
       "Db",
       0},
      {{"--app", "web", "--class", "Http", "--level", "error"},
       "gamma GET /var/log/app.log",
       3,
       "web",
       "Http",
       0},
      {{"--app", "web", "--class", "Trace", "--level", "enter"}, "delta entering", 4, "web", "Trace", 0},
      {{"--app", "web", "--class", "Db", "--level", "fyi"}, "epsilon connection", 1, "web", "Db", 0},
  };
  std::int64_t Mid = 0;
  // RunTxtool returns only when the tool has ended, so the records are sent strictly one after
  // another and All[I] can be compared with Sent[I] below.
  for (std::size_t I = 0; I < std::size(Sent); ++I) {
    // The first three must be stored before Mid is taken, or a late one would fall on the wrong
    // side of the --since and --until cases.
    if (I == 3) {  // a moment between the third and the fourth
      ASSERT_TRUE(WaitForCount(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Mid = tx::txNowMillisecondsSinceEpoch();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Strings Args = {"log", "--endpoint", Endpoint};
    Args.insert(Args.end(), Sent[I].Options.begin(), Sent[I].Options.end());
    Args.push_back(Sent[I].Text);
    ASSERT_EQ(RunTxtool(Args).ExitCode, 0) << Sent[I].Text;
  }
  ASSERT_TRUE(WaitForCount(5));

  const std::vector<tstore::TStoredRecord> All = Stored();
  ASSERT_EQ(All.size(), 5u);
  const double Now = tx::txNow();
  for (std::size_t I = 0; I < All.size(); ++I) {
    const TtxLogMessageProtocol& M = All[I].Record;
    EXPECT_EQ(M.MessageText, Sent[I].Text);
    EXPECT_EQ(M.Level, Sent[I].Level) << Sent[I].Text;
    EXPECT_EQ(M.AppName, Sent[I].App) << Sent[I].Text;
    EXPECT_EQ(M.LogClass, Sent[I].Class) << Sent[I].Text;
    EXPECT_EQ(M.ClientID, Sent[I].ClientId) << Sent[I].Text;
    EXPECT_NE(static_cast<std::uint32_t>(M.ProcessId), 0u) << Sent[I].Text;
    EXPECT_NE(static_cast<std::uint32_t>(M.ThreadId), 0u) << Sent[I].Text;
    // A tolerance of one day is wide, but it does catch a stamp that was never set, which would be
    // 0.
    EXPECT_NEAR(M.TimeStamp, Now, 1.0) << Sent[I].Text;  // the sender's clock, in days
    EXPECT_FALSE(All[I].Undecodable());
    EXPECT_FALSE(All[I].RoutingId.empty());
    if (I > 0) {
      EXPECT_NE(All[I].RoutingId, All[I - 1].RoutingId);  // each txtool log is a client of its own
    }
  }

  // Process id, thread id and time come from the child processes and are not known beforehand, so
  // the expected lines are formatted from the stored records.
  auto Line = [&](std::size_t I) { return txtool::FormatRecordLine(All[I].Record); };
  struct {
    Strings Args;
    std::vector<std::size_t> Expected;
  } Cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{"--since", tx::txFormatIsoUtc(Mid)}, {3, 4}},
      {{"--until", tx::txFormatIsoUtc(Mid)}, {0, 1, 2}},
      {{"--level", "warning"}, {1, 2}},
      {{"--app", "web"}, {2, 3, 4}},
      {{"--app", "billing", "--class", "Db"}, {0, 1}},
      {{"--grep", "Connection"}, {0, 1, 4}},
      {{"--limit", "2"}, {3, 4}},
  };
  for (const auto& C : Cases) {
    Strings Args = {"query", "--db", Db.Target()};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    Strings Expected;
    for (std::size_t I : C.Expected) Expected.push_back(Line(I));
    EXPECT_EQ(RunTxtool(Args).Lines, Expected) << ::testing::PrintToString(C.Args);
  }
}

TEST_P(StoreEndToEnd, KillNineLosesNoCommittedBatchAndOnlyTheOpenOne) {
  // Batches of 100 that only the record count closes: 250 records make two committed
  // batches and an open one of 50.
  StartStore({"--batch", "100", "--batch-ms", "600000"});
  for (int I = 0; I < 250; ++I) Send(Rec(Numbered(I), 0, "app", "cls"));
  // The open batch cannot add to this count: it holds 50 of the 100 records it needs, and its time
  // limit of 600000 ms is far beyond the length of the test.
  ASSERT_TRUE(WaitForCount(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a wrong third batch
  // SIGKILL cannot be caught, so the store gets no chance to write out the open batch as it may on
  // Ctrl-C.
  Store->Signal(SIGKILL);
  // WaitExit reports death by a signal as the negated signal number.
  EXPECT_EQ(Store->WaitExit(ptest::Patience), -SIGKILL);
  // Without this, TearDown would signal a process that is gone and expect exit code 0 from it.
  Store.reset();

  ExpectIntact();
  const std::vector<tstore::TStoredRecord> All = Stored();
  ASSERT_EQ(All.size(), 200u);
  for (int I = 0; I < 200; ++I) EXPECT_EQ(All[I].Record, Rec(Numbered(I), 0, "app", "cls"));

  // The database opens cleanly for writing again.
  StartStore({"--batch-ms", "20"});
  Send(Rec("after the crash", 0, "app", "cls"));
  // 201 is the 200 committed records and the new one: the 50 of the open batch are lost for good
  // and do not turn up after the restart.
  EXPECT_TRUE(WaitForCount(201));
}

TEST_P(StoreEndToEnd, KillNineDuringIngestKeepsEveryCommittedRecordIntact) {
  StartStore({"--batch", "50", "--batch-ms", "20"});
  // Read by the sending thread and written by the test's thread, hence atomic.
  std::atomic<bool> Sending{true};
  std::thread Sender([&] {
    for (int I = 0; I < 100000 && Sending; ++I) {
      // Until the join below, this thread is the only one that may send through Client; the test's
      // thread only queries the database meanwhile.
      Send(Rec(Numbered(I), I % 4, "app", "cls"));
      if (I % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::int64_t Seen = 0;
  // The lambda keeps each count it reads, so Seen ends as a number of records known to be
  // committed before the kill. The 100000 records of the sender are meant to outlast this wait, so
  // that the kill comes in the middle of writing.
  ASSERT_TRUE(ptest::Eventually([&] { return (Seen = Count()) >= 500; }, 60000));
  Store->Signal(SIGKILL);
  EXPECT_EQ(Store->WaitExit(ptest::Patience), -SIGKILL);
  Store.reset();
  // Cleared only after the kill, so that records are still arriving when the store dies.
  Sending = false;
  Sender.join();

  ExpectIntact();
  const std::vector<tstore::TStoredRecord> All = Stored();
  // Whatever was committed before the kill is there, whole, without a gap.
  ASSERT_GE(static_cast<std::int64_t>(All.size()), Seen);
  // The text carries the number it was sent with, so a lost record would shift all later ones and
  // show at the first position after the gap. The level repeats the I % 4 of the sender.
  for (std::size_t I = 0; I < All.size(); ++I)
    ASSERT_EQ(All[I].Record, Rec(Numbered(I), static_cast<int>(I % 4), "app", "cls")) << I;
}

// A record numbered ASequence by sender ASender.
TtxLogMessageProtocol NumberedRec(const std::string& ASender, std::uint64_t ASequence,
                                  const std::string& AText) {
  // The sender id and sequence number together identify a record: they are what the store
  // acknowledges and recognises repeats by.
  TtxLogMessageProtocol M = Rec(AText, 0, "app", "cls");
  M.SenderId = ASender;
  M.Sequence = ASequence;
  M.HostName = "host";
  return M;
}

// How often each sender's numbers were acknowledged, from the replies the client got; the
// database ids they named go to AIds.
std::map<std::pair<std::string, std::uint64_t>, int> Acknowledged(const ptest::TRecordingClient& AClient,
                                                                  std::set<std::string>& AIds) {
  // Counts over all replies since the client connected, not just the new ones, so it can be called
  // repeatedly while polling and gives totals. AIds, in contrast, is only added to.
  std::map<std::pair<std::string, std::uint64_t>, int> Times;
  for (const ptest::TDelivery& D : AClient.Replies.Items()) {
    EXPECT_EQ(D.From, "log");
    EXPECT_EQ(D.Frames.size(), 1u);
    tz::TZMQLogAck Ack;
    tx::TtxProtocolBuffer::Deserialize(Ack, reinterpret_cast<const std::uint8_t*>(D.Frames[0].data()),
                                       D.Frames[0].size());
    AIds.insert(Ack.DatabaseId);
    // An acknowledgement names ranges of numbers: the range 1 to 3 of sender "s" adds one to each
    // of s 1, s 2 and s 3. Counting per number makes the result independent of how the store
    // groups its replies.
    tz::ForEachRange(Ack, [&](std::uint64_t AFirst, std::uint64_t ALast) {
      for (std::uint64_t N = AFirst; N <= ALast; ++N) ++Times[{Ack.SenderId, N}];
    });
  }
  return Times;
}

TEST_P(StoreEndToEnd, NumberedRecordsAreAcknowledgedOnceDurableStoredOnceAndCountedAtExit) {
  const std::string Errors = ptest::TempFile("store_errors");
  StartStore({"--batch-ms", "20"}, Errors);
  for (const auto& R : {NumberedRec("s", 1, "one"), NumberedRec("s", 2, "two"), NumberedRec("s", 3, "three"),
                        NumberedRec("t", 1, "t one")})
    Send(R);
  std::set<std::string> Ids;
  using TTimes = std::map<std::pair<std::string, std::uint64_t>, int>;
  // Waiting for these first acknowledgements before sending again separates the two rounds: every
  // number must have been acknowledged exactly once here.
  ASSERT_TRUE(ptest::Eventually([&] {
    return Acknowledged(*Client, Ids) == TTimes{{{"s", 1}, 1}, {{"s", 2}, 1}, {{"s", 3}, 1}, {{"t", 1}, 1}};
  })) << Client->Replies.Count();
  // Sent again: the same record, another payload under a taken number; besides, an
  // undecodable payload and a record without numbers, which nothing acknowledges.
  Send(NumberedRec("s", 2, "two"));
  Send(NumberedRec("s", 3, "THREE"));
  Send("\xFF\xFF");
  Send(Rec("plain", 0, "app", "cls"));
  // Four from the first round and three from the second: the conflicting "THREE", the undecodable
  // payload and the plain record. The repeated "two" adds no row. It is acknowledged a second time
  // all the same, and so is number 3, so that a sender can stop repeating them.
  ASSERT_TRUE(WaitForCount(7));
  ASSERT_TRUE(ptest::Eventually([&] {
    return Acknowledged(*Client, Ids) == TTimes{{{"s", 1}, 1}, {{"s", 2}, 2}, {{"s", 3}, 2}, {{"t", 1}, 1}};
  }));
  // All the acknowledgements together must have named one database id, the one kept in the
  // database itself.
  EXPECT_EQ(Ids, std::set<std::string>{stest::RawSql(Db.Target(), "SELECT database_id FROM tidal_schema")});

  const std::vector<tstore::TStoredRecord> All = Stored();
  ASSERT_EQ(All.size(), 7u);
  EXPECT_EQ(All[0].Record, NumberedRec("s", 1, "one"));  // the sender's fields kept
  // Position 4 is the conflicting payload. It is kept as an undecodable row with the reason, and
  // the record first stored under number 3 stays as it was.
  ASSERT_TRUE(All[4].Undecodable());
  EXPECT_EQ(All[4].DecodeError,
            "Conflict: sequence number 3 of sender \"s\" is stored already with another payload");

  // The summary is printed at exit, so the store has to end before the file is read.
  Store->Signal(SIGINT);
  EXPECT_EQ(Store->WaitExit(ptest::Patience), 0);
  Store.reset();
  const std::string Text = ptest::ReadFile(Errors);
  // The search for a newline starts before the one that ends the text: in "a\nb\n" it starts at 2,
  // finds the newline at 1 and yields "b\n". With a single line nothing is found, and npos + 1
  // wraps to 0, which takes the whole text.
  const std::string Last = Text.substr(Text.rfind('\n', Text.size() - 2) + 1);
  // Received 8 is four in each round. Rejected 2 is the undecodable payload and the conflict,
  // which are stored too, so only the duplicate separates 8 received from 7 stored.
  EXPECT_EQ(Last,
            "txtool store: 7 records stored, 0 dropped; received 8, duplicates 1, rejected 2 (conflicts 1)\n")
      << Text;
  std::remove(Errors.c_str());
}

// Every TEST_P of the fixture runs once for each backend; SetUp skips those whose database is not
// available.
INSTANTIATE_TEST_SUITE_P(Backends, StoreEndToEnd, ::testing::Values(TBackend::Sqlite, TBackend::Postgres),
                         stest::BackendName);

// Exit code 2 stands for wrong usage, 1 for a database that cannot be opened: a missing file, or
// one that exists but is not a database. "!!" is a usage error because it contains no word to
// search for. In every case standard output stays empty.
TEST(TxtoolQuery, UsageAndInputErrors) {
  struct {
    Strings Args;
    int ExitCode;
  } Cases[] = {
      {{"query"}, 2},
      {{"query", "--db"}, 2},
      {{"query", "--db", "x.db", "--since", "yesterday"}, 2},
      {{"query", "--db", "x.db", "--until", "5w"}, 2},
      {{"query", "--db", "x.db", "--level", "loud"}, 2},
      {{"query", "--db", "x.db", "--limit", "0"}, 2},
      {{"query", "--db", "x.db", "--grep", "!!"}, 2},
      {{"query", "--db", "x.db", "--bogus"}, 2},
      {{"store"}, 2},
      {{"store", "--db", "x.db", "--batch", "-1"}, 2},
      {{"store", "--db", "x.db", "--keep-days", "soon"}, 2},
      {{"query", "--db", ::testing::TempDir() + "no-such-database.db"}, 1},
      {{"query", "--db", "/dev/null"}, 1},
  };
  for (const auto& C : Cases) {
    const TRun R = RunTxtool(C.Args);
    EXPECT_EQ(R.ExitCode, C.ExitCode) << ::testing::PrintToString(C.Args);
    EXPECT_TRUE(R.Lines.empty()) << ::testing::PrintToString(C.Args);
  }
}

// --- txtool check -----------------------------------------------------------------------

class TxtoolCheck : public ::testing::TestWithParam<TBackend> {
 protected:
  // No broker or store is needed: the test writes the records itself, and txtool check reads the
  // database directly.
  void SetUp() override {
    if (!Db.Skipped().empty()) GTEST_SKIP() << Db.Skipped();
  }

  stest::TTestDatabase Db{GetParam()};
};

TEST_P(TxtoolCheck, PrintsEachSendersRecordsGapsDuplicatesAndConflictsAndExitsOneWhenAnyAreMissing) {
  constexpr std::int64_t kT0 = 1'800'000'000'000;  // 2027-01-15T08:00:00Z
  {
    // The block closes the writer before the duplicate is added and txtool opens the database.
    auto Writer = tstore::OpenLogDatabase(Db.Target(), tstore::TOpenMode::Write);
    std::vector<tstore::TStoredRecord> Log;
    // ASecond sets the time of receipt in seconds after kT0. In most calls it equals the sequence
    // number, so a bound at 08:00:05 cuts a sender's records at number 5.
    const auto Add = [&](const std::string& ASender, std::uint64_t ASequence, const std::string& AText,
                         std::int64_t ASecond) {
      Log.push_back(
          tstore::DecodeStoredRecord(tx::TtxProtocolBuffer::Serialize(NumberedRec(ASender, ASequence, AText)),
                                     tx::TBytes{1}, kT0 + ASecond * 1000));
    };
    // Leaves out 4, 7 and 8, the three missing numbers reported as "4, 7-8".
    for (std::uint64_t N : {1, 2, 3, 5, 6, 9, 10}) Add("a", N, "x", static_cast<std::int64_t>(N));
    for (std::uint64_t N : {4, 5, 6}) Add("b", N, "x", static_cast<std::int64_t>(N));
    Add("b", 5, "another", 20);  // a conflict
    for (std::uint64_t N : {1, 2, 3}) Add("c", N, "x", static_cast<std::int64_t>(N));
    Add("d\ne", 1, "x", 1);
    Writer->Append(Log);
  }
  // Append recognises a repeated number, so a true duplicate row has to be put in around it. It
  // makes 8 records of sender a out of 7 numbers.
  stest::AddDuplicateBehindTheStore(Db.Target(), "a", 9);
  const std::string
      A = "sender a: records 8, lowest 1, highest 10, missing 3, duplicates 1, conflicts 0",
      AMissing = "  missing: 4, 7-8",
      B = "sender b: records 3, lowest 4 (above 1), highest 6, missing 0, duplicates 0, conflicts 1",
      C = "sender c: records 3, lowest 1, highest 3, missing 0, duplicates 0, conflicts 0",
      D = "sender d\\ne: records 1, lowest 1, highest 1, missing 0, duplicates 0, conflicts 0";
  // Exit code 1 means that numbers are missing; duplicates and conflicts alone give 0. --since
  // includes its bound and --until does not: b's number 4, received at second 4, is absent from
  // the case that ends at 08:00:04. For a from second 5 on, the rows are 5, 6, 9, 9 and 10, so 5
  // records with 7 and 8 missing.
  struct {
    Strings Args;
    Strings Lines;
    int ExitCode;
  } Cases[] = {
      {{}, {A, AMissing, B, C, D}, 1},
      {{"--sender", "c"}, {C}, 0},
      {{"--sender", "d\ne"}, {D}, 0},
      {{"--sender", "a"}, {A, AMissing}, 1},
      {{"--sender", "b"}, {B}, 1},  // nothing before 4 in the database: missing
      // From a time on, the records before it are not expected: the lowest is only flagged.
      {{"--sender", "b", "--since", "2027-01-15T08:00:05Z"},
       {"sender b: records 2, lowest 5 (above 1), highest 6, missing 0, duplicates 0, conflicts 1"},
       0},
      {{"--sender", "a", "--since", "2027-01-15T08:00:05Z"},
       {"sender a: records 5, lowest 5 (above 1), highest 10, missing 2, duplicates 1, conflicts 0",
        "  missing: 7-8"},
       1},
      {{"--until", "2027-01-15T08:00:04Z"},
       {"sender a: records 3, lowest 1, highest 3, missing 0, duplicates 0, conflicts 0", C, D},
       0},
      {{"--since", "2027-01-15T08:00:20Z"}, {"sender b: records 0, missing 0, duplicates 0, conflicts 1"}, 0},
      {{"--sender", "nobody"}, {"no numbered records"}, 0},
      {{"--since", "2027-01-16"}, {"no numbered records"}, 0},
  };
  for (const auto& C : Cases) {
    Strings Args = {"check", "--db", Db.Target()};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    const TRun R = RunTxtool(Args);
    EXPECT_EQ(R.ExitCode, C.ExitCode) << ::testing::PrintToString(C.Args);
    EXPECT_EQ(R.Lines, C.Lines) << ::testing::PrintToString(C.Args);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TxtoolCheck, ::testing::Values(TBackend::Sqlite, TBackend::Postgres),
                         stest::BackendName);

// A plain TEST beside the TEST_P tests of the same name: those are registered under the prefix
// "Backends/", and these cases need no test database.
TEST(TxtoolCheck, UsageAndInputErrors) {
  struct {
    Strings Args;
    int ExitCode;
  } Cases[] = {
      {{"check"}, 2},
      {{"check", "--db"}, 2},
      {{"check", "--db", "x.db", "--since", "yesterday"}, 2},
      {{"check", "--db", "x.db", "--until", "5w"}, 2},
      {{"check", "--db", "x.db", "--sender", ""}, 2},
      {{"check", "--db", "x.db", "--bogus"}, 2},
      {{"check", "--db", "x.db", "extra"}, 2},
      {{"check", "--db", ::testing::TempDir() + "no-such-database.db"}, 1},
      {{"check", "--db", "/dev/null"}, 1},
  };
  // The empty --sender value reaches the tool only because Quoted turns it into ''.
  for (const auto& C : Cases) {
    const TRun R = RunTxtool(C.Args);
    EXPECT_EQ(R.ExitCode, C.ExitCode) << ::testing::PrintToString(C.Args);
    EXPECT_TRUE(R.Lines.empty()) << ::testing::PrintToString(C.Args);
  }
}

}  // namespace
