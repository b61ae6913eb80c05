// txtool log and txtool tail end to end: the real server, tails and logs as child
// processes, records checked as they come out of the tail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bson/Tarnix.Bson.h"
#include "foundation/Tarnix.DateUtils.h"
#include "protobuf/x.Vesper.Protocol.h"
#include "protocol/ZMQ.Client.h"
#include "tests/app/ServerProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ShellRun.h"
#include "tests/support/TempFolder.h"
#include "tools/txtool.RecordFormat.h"
#include "zmq/ZMQ.API.h"

namespace {

using ptest::TServerProcess;
using Strings = std::vector<std::string>;

const std::string ServerPath = TX_SERVER_PATH;
const std::string TxtoolPath = TXTOOL_PATH;

using ptest::ReadFile;
using ptest::TempFile;
using TRun = ptest::TShellRun;

// Runs `txtool log` with AArgs (shell words, already quoted) and AInput on standard input.
TRun RunLog(const std::string& AArgs, const std::string& AInput = "") {
  return ptest::RunShell(TxtoolPath + " log " + AArgs, AInput);
}

// "line 1\nline 2\n...": ACount numbered lines.
std::string NumberedLines(int ACount) {
  std::string Text;
  for (int I = 1; I <= ACount; ++I) Text += "line " + std::to_string(I) + "\n";
  return Text;
}

// The record of one line of `txtool tail --json`, and the routing id beside it.
struct TJsonLine {
  tx::TtxLogMessageProtocol Record;
  std::string RoutingId;
};
TJsonLine ParseJsonLine(const std::string& ALine) {
  tx::TtxBsonDocument Doc = tx::TtxBsonDocument::Parse(ALine);
  TJsonLine Result;
  Result.RoutingId = Doc[std::string(txtool::kRoutingIdName)].AsString();
  Doc.Remove(std::string(txtool::kRoutingIdName));
  Result.Record = txtool::RecordFromDocument(Doc);
  return Result;
}

// A server on a free port; tails registered with it; stopped with Ctrl-C at the end of
// each test, server and tails alike, all of which must end with exit code 0.
class LogTail : public ptest::TServerFixture {
 protected:
  LogTail() : TServerFixture(ServerPath) {}

  void TearDown() override {
    for (auto& Tail : Tails) {
      Tail->Signal(SIGINT);
      EXPECT_EQ(Tail->WaitExit(ptest::Patience), 0) << "a tail did not end cleanly on Ctrl-C";
    }
    TServerFixture::TearDown();
  }

  // Starts `txtool tail --endpoint <server> AArgs...` and waits until the server has
  // registered it for AService.
  TServerProcess& StartTail(const Strings& AArgs, const std::string& AService = "log") {
    Strings Args = {"tail", "--endpoint", Endpoint};
    Args.insert(Args.end(), AArgs.begin(), AArgs.end());
    Tails.push_back(std::make_unique<TServerProcess>(TxtoolPath, Args));
    ++Registered[AService];
    EXPECT_TRUE(ptest::Eventually([&] {
      return CountServerLines("Added worker to service " + AService) >= Registered[AService];
    })) << "the tail did not register for "
        << AService;
    return *Tails.back();
  }

  std::size_t CountServerLines(const std::string& APrefix) {
    std::size_t N = 0;
    for (const std::string& L : Server->Lines()) N += L.starts_with(APrefix) ? 1 : 0;
    return N;
  }

  std::string Log(const std::string& AArgs) { return "--endpoint " + Endpoint + " " + AArgs; }

  std::vector<std::unique_ptr<TServerProcess>> Tails;
  std::map<std::string, std::size_t> Registered;
};

TEST_F(LogTail, EveryFieldOfALoggedRecordComesOutOfTailJsonUnchanged) {
  TServerProcess& Tail = StartTail({"--json"});
  const double Before = tx::txNow();
  TRun R = RunLog(Log("--level error --app myapp --class Db --client-id 42.5 hello '  big' world"));
  const double After = tx::txNow();
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out + R.Err, "");
  ASSERT_TRUE(Tail.WaitForLineCount(1));
  const TJsonLine Got = ParseJsonLine(Tail.Lines()[0]);
  const tx::TtxLogMessageProtocol& Rec = Got.Record;
  EXPECT_EQ(Rec.MessageText, "hello   big world");
  EXPECT_EQ(Rec.Level, 3);
  EXPECT_EQ(Rec.AppName, "myapp");
  EXPECT_EQ(Rec.LogClass, "Db");
  EXPECT_EQ(Rec.ClientID, 42.5);
  EXPECT_EQ(Rec.DataFormat, tx::LOG_FORMAT_NONE);
  EXPECT_TRUE(Rec.Data.empty());
  EXPECT_TRUE(Rec.MessageData.empty());
  // The sender's own ids: a single-threaded process, so its thread id is its process id.
  EXPECT_NE(static_cast<std::uint32_t>(Rec.ProcessId), 0u);
  EXPECT_NE(static_cast<std::uint32_t>(Rec.ProcessId), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(static_cast<std::uint32_t>(Rec.ThreadId), static_cast<std::uint32_t>(Rec.ProcessId));
  // Local time, taken while the tool ran (a millisecond of slack for the JSON double).
  EXPECT_GE(Rec.TimeStamp, Before - 1.0 / tx::kMSecsPerDay);
  EXPECT_LE(Rec.TimeStamp, After + 1.0 / tx::kMSecsPerDay);
  EXPECT_EQ(Got.RoutingId.size(), 10u) << Got.RoutingId;  // a ROUTER's generated ids

  // Defaults: level info, the parent's program name (the shell that runs the tool), no
  // class, client id 0; and every level name travels as its value.
  R = RunLog(Log("plain"));
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const struct {
    const char* Arg;
    std::int32_t Level;
  } Levels[] = {{"info", 0}, {"fyi", 1}, {"warning", 2}, {"error", 3}, {"enter", 4}, {"exit", 5}, {"-7", -7}};
  for (const auto& L : Levels) {
    R = RunLog(Log(std::string("--level ") + L.Arg + " --app a level"));
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
  }
  ASSERT_TRUE(Tail.WaitForLineCount(2 + std::size(Levels)));
  const Strings Lines = Tail.Lines();
  const tx::TtxLogMessageProtocol Plain = ParseJsonLine(Lines[1]).Record;
  EXPECT_EQ(Plain.MessageText, "plain");
  EXPECT_EQ(Plain.Level, 0);
  EXPECT_EQ(Plain.AppName, "sh");
  EXPECT_EQ(Plain.LogClass, "");
  EXPECT_EQ(Plain.ClientID, 0.0);
  for (std::size_t I = 0; I < std::size(Levels); ++I)
    EXPECT_EQ(ParseJsonLine(Lines[2 + I]).Record.Level, Levels[I].Level) << Levels[I].Arg;
}

TEST_F(LogTail, TailPrintsOneLinePerRecordAndFiltersByLevelAndApp) {
  TServerProcess& All = StartTail({});
  TServerProcess& Warnings = StartTail({"--level", "warning"});
  TServerProcess& InfoOfKeep = StartTail({"--level=info", "--app", "keep"});
  // One record of each level from "keep", one warning from "other", a text that tries to
  // break the line.
  for (const char* Level : {"enter", "exit", "info", "fyi", "warning", "error"})
    ASSERT_EQ(RunLog(Log(std::string("--app keep --class C --level ") + Level + " " + Level)).ExitCode, 0);
  ASSERT_EQ(RunLog(Log("--app other --level warning 'two\nlines'")).ExitCode, 0);

  ASSERT_TRUE(All.WaitForLineCount(7));
  const Strings AllLines = All.Lines();
  ASSERT_EQ(AllLines.size(), 7u);
  // "yyyy-mm-dd hh:nn:ss.zzz level   app[pid:tid] class: text"
  const std::string& First = AllLines[0];
  ASSERT_GE(First.size(), 24u);
  for (std::size_t I : {4u, 7u}) EXPECT_EQ(First[I], '-') << First;
  for (std::size_t I : {13u, 16u}) EXPECT_EQ(First[I], ':') << First;
  EXPECT_EQ(First[19], '.') << First;
  EXPECT_TRUE(First.substr(23).starts_with(" enter   keep[")) << First;
  EXPECT_TRUE(First.ends_with("] C: enter")) << First;
  EXPECT_TRUE(AllLines[6].ends_with("] two\\nlines")) << AllLines[6];

  auto Texts = [](TServerProcess& ATail, std::size_t ACount) {
    EXPECT_TRUE(ATail.WaitForLineCount(ACount));
    Strings T;
    for (const std::string& L : ATail.Lines()) T.push_back(L.substr(L.rfind(' ') + 1));
    return T;
  };
  // The last record reached every tail (all were sent in order, through one broker), so
  // what a filter hid is not merely late.
  EXPECT_EQ(Texts(Warnings, 3), (Strings{"warning", "error", "two\\nlines"}));
  ASSERT_TRUE(ptest::Eventually([&] { return InfoOfKeep.Lines().size() >= 4; }));
  EXPECT_EQ(Texts(InfoOfKeep, 4), (Strings{"info", "fyi", "warning", "error"}));
}

TEST_F(LogTail, TwoTailsBothReceiveEveryRecordWhateverServiceTheyRegisterFor) {
  // The broker forwards to every worker once the named service has one: a tail registered
  // for another service sees the records too.
  TServerProcess& A = StartTail({"--json"});
  TServerProcess& B = StartTail({"--json", "--service", "other"}, "other");
  constexpr int kCount = 2000;
  const TRun R = RunLog(Log(""), NumberedLines(kCount));
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  for (TServerProcess* Tail : {&A, &B}) {
    ASSERT_TRUE(Tail->WaitForLineCount(kCount));
    const Strings Lines = Tail->Lines();
    ASSERT_EQ(Lines.size(), static_cast<std::size_t>(kCount));
    for (int I = 0; I < kCount; ++I)
      ASSERT_EQ(ParseJsonLine(Lines[I]).Record.MessageText, "line " + std::to_string(I + 1));
  }
}

TEST_F(LogTail, HundredThousandLinesAllArriveInOrder) {
  TServerProcess& Tail = StartTail({"--json"});
  constexpr int kCount = 100000;
  // Empty lines and carriage returns of CRLF input are lines too.
  std::string Input = NumberedLines(kCount - 2) + "\r\n" + "last\r\n";
  const TRun R = RunLog(Log("--timeout 30"), Input);
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  ASSERT_TRUE(Tail.WaitForLineCount(kCount, 60000)) << Tail.Lines().size() << " of " << kCount;
  const Strings Lines = Tail.Lines();
  ASSERT_EQ(Lines.size(), static_cast<std::size_t>(kCount));
  for (int I = 0; I < kCount - 2; ++I)
    ASSERT_EQ(ParseJsonLine(Lines[I]).Record.MessageText, "line " + std::to_string(I + 1)) << "record " << I;
  EXPECT_EQ(ParseJsonLine(Lines[kCount - 2]).Record.MessageText, "");
  EXPECT_EQ(ParseJsonLine(Lines[kCount - 1]).Record.MessageText, "last");
}

TEST_F(LogTail, InvalidPayloadIsShownAsHexAndTheNextRecordPrints) {
  TServerProcess& Lines = StartTail({});
  TServerProcess& Json = StartTail({"--json"});
  // A raw peer: a client that sends what it likes as the payload.
  tz::LoadZeroMQ();
  auto Peer = tz::TZMQProtocol::Create<tz::TZMQClient>();
  ASSERT_TRUE(Peer->Connect(Endpoint));
  Peer->SendRequest("log", std::vector<std::string>{std::string("\x0a\x05hi", 4)});  // text cut short
  Peer->SendRequest("log", std::vector<std::string>{});                              // no payload at all
  tx::TtxLogMessageProtocol Valid;
  Valid.MessageText = "after";
  const tx::TBytes Bytes = tx::TtxProtocolBuffer::Serialize(Valid);
  Peer->SendRequest("log", std::vector<std::string>{std::string(Bytes.begin(), Bytes.end())});
  ASSERT_TRUE(ptest::Eventually([&] { return Peer->QueuedCount() == 0; }));

  ASSERT_TRUE(Lines.WaitForLineCount(3));
  const Strings L = Lines.Lines();
  EXPECT_EQ(L[0], "!invalid record (4 bytes, Unexpected end of protocol buffer): 0a056869");
  EXPECT_EQ(L[1], "!invalid record (0 bytes, no payload): ");
  EXPECT_TRUE(L[2].ends_with(" info    -[0:0] after")) << L[2];

  ASSERT_TRUE(Json.WaitForLineCount(3));
  const Strings J = Json.Lines();
  tx::TtxBsonDocument Invalid = tx::TtxBsonDocument::Parse(J[0]);
  EXPECT_EQ(Invalid["InvalidPayload"].AsString(), "0a056869");
  EXPECT_EQ(Invalid["Error"].AsString(), "Unexpected end of protocol buffer");
  EXPECT_EQ(ParseJsonLine(J[2]).Record.MessageText, "after");
  EXPECT_EQ(ParseJsonLine(J[2]).RoutingId, Invalid["RoutingId"].AsString());  // one peer sent both
}

// --- Without a broker --------------------------------------------------------------------

TEST(LogTailAlone, LogExitsOneWhenTheBrokerCannotBeReached) {
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(ptest::FreeTcpPort());
  TRun R = RunLog("--endpoint " + Endpoint + " --timeout 1 hello");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err, "txtool log: the broker at " + Endpoint +
                       " could not be reached within 1 s; 1 record(s) not sent\n");

  // More lines than the tool holds: it stops reading, and says so.
  R = RunLog("--endpoint " + Endpoint + " --timeout 1", NumberedLines(30000));
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_TRUE(
      R.Err.starts_with("txtool log: the broker at " + Endpoint + " could not be reached within 1 s; "))
      << R.Err;
  EXPECT_TRUE(R.Err.ends_with(" record(s) not sent, the rest of the input not read\n")) << R.Err;

  // An endpoint the library cannot connect to at all.
  R = RunLog("--endpoint nowhere:1 x");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_EQ(R.Err, "txtool log: cannot connect to nowhere:1\n");
}

TEST(LogTailAlone, UsageErrorsExitWithTwo) {
  for (const char* Args : {"log --level loud x", "log --timeout 0 x", "log --timeout", "log --client-id x y",
                           "log --bogus x", "log --endpoint '' x", "log --service= x", "tail --level 2x",
                           "tail extra", "tail --json=1", "tail --endpoint"}) {
    const std::string Cmd = TxtoolPath + " " + Args + " </dev/null >/dev/null 2>" + TempFile("usage_err");
    const int Status = std::system(Cmd.c_str());
    EXPECT_EQ(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, 2) << Args;
    EXPECT_TRUE(ReadFile(TempFile("usage_err")).starts_with("usage: txtool ")) << Args;
  }
}

TEST(LogTailAlone, TailStartedBeforeTheBrokerReceivesOnceItComesUpAndAcrossARestart) {
  const int Port = ptest::FreeTcpPort();
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  TServerProcess Tail(TxtoolPath, {"tail", "--endpoint", Endpoint});
  for (const char* Text : {"first", "after restart"}) {
    TServerProcess Server(ServerPath, {std::to_string(Port)});
    ASSERT_TRUE(Server.WaitForLine("Broker is active at tcp://*:" + std::to_string(Port)));
    // The tail announces itself once the connection is up (or, after a restart, once it
    // has noticed the broker's silence and reconnected).
    ASSERT_TRUE(Server.WaitForLineStartingWith("Added worker to service log - ", 30000)) << Text;
    const TRun R = RunLog("--endpoint " + Endpoint + " " + Text);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_TRUE(ptest::Eventually([&] {
      return !Tail.Lines().empty() && Tail.Lines().back().ends_with(Text);
    })) << Text;
    Server.Signal(SIGINT);
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 0);
  }
  EXPECT_EQ(Tail.Lines().size(), 2u);
  Tail.Signal(SIGINT);
  EXPECT_EQ(Tail.WaitExit(ptest::Patience), 0);
}

// What a command prints on standard output, run through the shell.
std::string OutputOf(const std::string& ACommand) {
  const TRun R = ptest::RunShell(ACommand);
  EXPECT_EQ(R.ExitCode, 0) << ACommand << ": " << R.Err;
  return R.Out;
}

// A broker that admits only listed keys: a tail and a log with listed certificates of their
// own exchange a record over CurveZMQ; a log that knows the broker's key but has no listed
// certificate gets nothing through, and one whose certificate file is missing says so.
TEST(LogTailCurve, ListedToolsExchangeRecordsAndAnUnlistedLogGetsNothingThrough) {
  ptest::TTempFolder Folder;
  const std::string TailCert = Folder.Path() + "/tail", LogCert = Folder.Path() + "/log";
  const std::string TailKey = OutputOf(TxtoolPath + " cert new " + TailCert);
  const std::string LogKey = OutputOf(TxtoolPath + " cert new " + LogCert);
  std::ofstream(Folder.Path() + "/allow") << "# the tools of this test\n" << TailKey << LogKey;

  const std::string Port = std::to_string(ptest::FreeTcpPort());
  const std::string Endpoint = "tcp://127.0.0.1:" + Port;
  TServerProcess Server(ServerPath, {"--curve", "--cert", Folder.Path() + "/broker", "--allow",
                                     Folder.Path() + "/allow", Port});
  std::string BrokerKey;
  ASSERT_TRUE(ptest::Eventually([&] {
    for (const std::string& L : Server.Lines())
      if (L.starts_with("Broker public key: ")) BrokerKey = L.substr(19);
    return !BrokerKey.empty();
  })) << "the broker printed no public key";

  TServerProcess Tail(
      TxtoolPath, {"tail", "--endpoint", Endpoint, "--curve-key", BrokerKey, "--cert", TailCert, "--json"});
  ASSERT_TRUE(ptest::Eventually([&] {
    for (const std::string& L : Server.Lines())
      if (L.starts_with("Added worker to service log")) return true;
    return false;
  })) << "the listed tail was not admitted";

  // Z85 holds characters the shell would read (&, <, $, ...): the key goes in single quotes.
  const std::string Curve = "--endpoint " + Endpoint + " --curve-key '" + BrokerKey + "'";
  const TRun Listed = RunLog(Curve + " --cert " + LogCert + " over curve");
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Err;
  ASSERT_TRUE(Tail.WaitForLineCount(1));
  EXPECT_EQ(ParseJsonLine(Tail.Lines()[0]).Record.MessageText, "over curve");

  const TRun Unlisted = RunLog(Curve + " --timeout 2 not listed");
  EXPECT_EQ(Unlisted.ExitCode, 1);
  EXPECT_TRUE(ptest::Eventually([&] {
    for (const std::string& L : Server.Lines())
      if (L.starts_with("Refused peer ")) return true;
    return false;
  })) << "the broker did not report the refused peer";

  const TRun Missing = RunLog(Curve + " --cert " + Folder.Path() + "/none text");
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Err.find("txtool log: "), std::string::npos) << Missing.Err;
  EXPECT_NE(Missing.Err.find(Folder.Path() + "/none"), std::string::npos) << Missing.Err;

  Tail.Signal(SIGINT);
  EXPECT_EQ(Tail.WaitExit(ptest::Patience), 0);
  EXPECT_EQ(Tail.Lines().size(), 1u) << "a record of the unlisted log came through";
  Server.Signal(SIGINT);
  EXPECT_EQ(Server.WaitExit(ptest::Patience), 0);
}

}  // namespace
