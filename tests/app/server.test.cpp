// The `server` program end to end: the real binary as a child process, its console read
// through a pipe, and clients and workers talking to it over TCP loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/ServerProcess.h"
#include "tests/broker/PeerTestSupport.h"

namespace {

using ptest::Strings;
using ptest::TRecordingClient;
using ptest::TRecordingWorker;
using ptest::TServerProcess;
using tz::TZMQCommand;

constexpr const char* ServerPath = TX_SERVER_PATH;
constexpr int kDefaultPort = 7337;
constexpr int ZMQ_ROUTING_ID = 5;

// A command frame as text.
std::string Cmd(TZMQCommand ACommand) {
  return std::string(1, static_cast<char>(ACommand));
}

// A DEALER peer driven frame by frame, optionally with a routing id of its choosing.
class TRawPeer {
 public:
  explicit TRawPeer(const std::string& AEndpoint, const std::string& ARoutingId = {}) {
    FSocket.Create(&FContext, tz::TZSocketType::Dealer);
    FSocket.SetLinger(0);
    if (!ARoutingId.empty())
      tz::zmq_setsockopt(FSocket.Handle(), ZMQ_ROUTING_ID, ARoutingId.data(), ARoutingId.size());
    EXPECT_TRUE(FSocket.Connect(AEndpoint));
  }
  ~TRawPeer() { FSocket.Free(&FContext); }

  // Sends AFrames followed by their integrity frame.
  void Send(const Strings& AFrames) {
    tz::PZMessage Msg = ztest::MessageOf(AFrames);
    EXPECT_TRUE(FSocket.Send(Msg));
  }
  // Sends AFrames exactly as given: no integrity frame is added.
  void SendRaw(const Strings& AFrames) { ztest::RawSend(FSocket.Handle(), AFrames); }

  // The next message that is not a heartbeat from the broker, or nothing within ATimeout.
  std::optional<Strings> Receive(int ATimeout = ptest::Patience) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
    for (;;) {
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now())
              .count();
      if (Left <= 0 ||
          FSocket.Poll(tz::TZSocketPoll::Input, static_cast<int>(Left)) != tz::TZSocketPollResult::Available)
        return std::nullopt;
      tz::PZMessage Msg = FSocket.Receive();
      if (!Msg) return Strings{"<rejected>"};
      Strings Frames = ztest::FramesOf(*Msg);
      if (Frames == Strings{"", Cmd(TZMQCommand::Heartbeat)}) {
        ++FHeartbeats;
        continue;
      }
      return Frames;
    }
  }
  int Heartbeats() const { return FHeartbeats; }

 private:
  tz::TZContext FContext;
  tz::TZSocket FSocket;
  int FHeartbeats = 0;
};

// The three lines of a worker's first registration.
Strings RegistrationLines(const std::string& AId, const std::string& AService) {
  return {"Added worker " + AId, "Added service " + AService,
          "Added worker to service " + AService + " - " + AId};
}

// A server on a free port, asked to stop with Ctrl-C at the end of each test, which must
// then end with exit code 0.
class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another program may take the free port between the look-up and the bind: try again.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      Port = ptest::FreeTcpPort();
      Server = std::make_unique<TServerProcess>(ServerPath, Strings{std::to_string(Port)});
      ASSERT_TRUE(Server->WaitForLineCount(2));
      if (Server->Lines()[1] == "Broker is active at tcp://*:" + std::to_string(Port)) break;
      Server.reset();
    }
    ASSERT_NE(Server, nullptr) << "no free port could be bound";
    Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  }

  void TearDown() override {
    if (!Server) return;
    Server->Signal(SIGINT);
    EXPECT_EQ(Server->WaitExit(ptest::Patience), 0);
  }

  // The lines written after the two start-up lines.
  Strings Lines() const {
    Strings L = Server->Lines();
    L.erase(L.begin(), L.begin() + std::min<std::size_t>(2, L.size()));
    return L;
  }
  bool WaitForLine(const std::string& ALine, int ATimeout = ptest::Patience) {
    return Server->WaitForLine(ALine, ATimeout);
  }
  template <class T, class... TArgs>
  std::unique_ptr<T> Connect(TArgs&&... AArgs) {
    return ptest::Connected<T>(Endpoint, std::forward<TArgs>(AArgs)...);
  }
  std::unique_ptr<TRecordingWorker> Worker(const std::string& AService) {
    auto W = Connect<TRecordingWorker>(AService);
    EXPECT_TRUE(W->WaitForId());
    return W;
  }

  int Port = 0;
  std::string Endpoint;
  std::unique_ptr<TServerProcess> Server;
};

// --- Registration and dispatch -----------------------------------------------------------

TEST_F(RunningServer, ReadyRegistersTheWorkerWithThreeLinesAndIsAnsweredWithItsId) {
  TRawPeer Raw(Endpoint, "W1");
  Raw.Send({"", Cmd(TZMQCommand::Ready), "A"});
  EXPECT_EQ(Raw.Receive(), (Strings{"", Cmd(TZMQCommand::Ready), "5731"}));
  ASSERT_TRUE(WaitForLine("Added worker to service A - 5731"));
  EXPECT_EQ(Lines(), RegistrationLines("5731", "A"));

  // Announcing another service: the service and the membership, no new worker.
  Raw.Send({"", Cmd(TZMQCommand::Ready), "B"});
  EXPECT_EQ(Raw.Receive(), (Strings{"", Cmd(TZMQCommand::Ready), "5731"}));
  ASSERT_TRUE(WaitForLine("Added worker to service B - 5731"));
  EXPECT_EQ(Lines().size(), 5u);
  EXPECT_EQ(Lines()[3], "Added service B");

  // The worker class learns the id the broker gave it.
  auto W = Worker("A");
  ASSERT_TRUE(WaitForLine("Added worker to service A - " + W->SelfId()));
  EXPECT_TRUE(WaitForLine("Added worker " + W->SelfId()));
}

TEST_F(RunningServer, AClientMessageReachesEveryWorkerAndRepliesComeBackWithoutTheEmptyFrame) {
  auto A1 = Worker("A");
  auto A2 = Worker("A");
  auto B1 = Worker("B");
  TRawPeer RawWorker(Endpoint);
  RawWorker.Send({"", Cmd(TZMQCommand::Ready), "A"});
  ASSERT_TRUE(RawWorker.Receive());
  auto Client = Connect<TRecordingClient>();

  Client->SendRequest("A", Strings{"hello", "world"});
  for (TRecordingWorker* W : {A1.get(), A2.get(), B1.get()}) {
    ASSERT_TRUE(W->Requests.WaitFor(1));
    EXPECT_EQ(W->Requests.Items()[0].Frames, (Strings{"hello", "world"}));
  }
  const std::string ClientFrame = A1->Requests.Items()[0].From;
  EXPECT_FALSE(ClientFrame.empty());
  EXPECT_EQ(B1->Requests.Items()[0].From, ClientFrame);
  EXPECT_EQ(RawWorker.Receive(),
            (Strings{"", Cmd(TZMQCommand::ClientMessage), ClientFrame, "", "hello", "world"}));

  // Replies, with and without the empty frame after the client's frame, reach the client
  // as the service name and the payload.
  B1->ReplyTo(ClientFrame, {"from B"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  RawWorker.Send({"", Cmd(TZMQCommand::WorkerMessage), "A", ClientFrame, "no", "empty"});
  ASSERT_TRUE(Client->Replies.WaitFor(2));
  const auto Replies = Client->Replies.Items();
  EXPECT_EQ(Replies[0].From, "B");
  EXPECT_EQ(Replies[0].Frames, Strings{"from B"});
  EXPECT_EQ(Replies[1].From, "A");
  EXPECT_EQ(Replies[1].Frames, (Strings{"no", "empty"}));

  // A service without members: created, and nothing is sent. The next message for A is
  // then every worker's second one.
  Client->SendRequest("C", Strings{"lost"});
  ASSERT_TRUE(WaitForLine("Added service C"));
  Client->SendRequest("A", Strings{"second"});
  for (TRecordingWorker* W : {A1.get(), A2.get(), B1.get()}) {
    ASSERT_TRUE(W->Requests.WaitFor(2));
    EXPECT_EQ(W->Requests.Count(), 2u);
    EXPECT_EQ(W->Requests.Items()[1].Frames, Strings{"second"});
  }
}

TEST_F(RunningServer, WithNoWorkerAtAllAClientMessageCreatesNothing) {
  TRawPeer Raw(Endpoint, "P");
  Raw.Send({"", Cmd(TZMQCommand::ClientMessage), "X", "payload"});
  // The same connection then registers: the broker handled the client message first.
  Raw.Send({"", Cmd(TZMQCommand::Ready), "A"});
  EXPECT_EQ(Raw.Receive(), (Strings{"", Cmd(TZMQCommand::Ready), "50"}));
  ASSERT_TRUE(WaitForLine("Added worker to service A - 50"));
  EXPECT_EQ(Lines(), RegistrationLines("50", "A"));
}

// Runs once: expiry takes between 5 and 10 seconds.
TEST_F(RunningServer, ASilentWorkerExpiresAndLosesItsVoiceWhileAHeartbeatingOneStays) {
  TRawPeer Silent(Endpoint, "S1");
  Silent.Send({"", Cmd(TZMQCommand::Ready), "A"});
  ASSERT_EQ(Silent.Receive(), (Strings{"", Cmd(TZMQCommand::Ready), "5331"}));
  auto Alive = Worker("A");

  ASSERT_TRUE(WaitForLine("Deleted worker from service A - 5331", 15000));
  EXPECT_FALSE(Silent.Receive(100));
  EXPECT_GE(Silent.Heartbeats(), 1);  // the broker heartbeated it meanwhile
  // Both registered at about the same time: had the second not sent heartbeats, the same
  // sweep would have removed it.
  const std::string AliveDeleted = "Deleted worker from service A - " + Alive->SelfId();
  auto Count = [&](const std::string& ALine) {
    const Strings L = Lines();
    return std::count(L.begin(), L.end(), ALine);
  };
  EXPECT_EQ(Count(AliveDeleted), 0);

  auto Client = Connect<TRecordingClient>();
  Client->SendRequest("A", Strings{"ping"});
  ASSERT_TRUE(Alive->Requests.WaitFor(1));
  const std::string ClientFrame = Alive->Requests.Items()[0].From;

  // The expired worker's reply is dropped. Its next Ready is handled after the reply, and
  // anything sent to the client on its account would precede the genuine reply.
  Silent.Send({"", Cmd(TZMQCommand::WorkerMessage), "A", ClientFrame, "", "forged"});
  Silent.Send({"", Cmd(TZMQCommand::Ready), "A"});
  ASSERT_EQ(Silent.Receive(), (Strings{"", Cmd(TZMQCommand::Ready), "5331"}));
  Alive->ReplyTo(ClientFrame, {"genuine"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  EXPECT_EQ(Client->Replies.Items()[0].Frames, Strings{"genuine"});
  EXPECT_EQ(Count(AliveDeleted), 0);
}

TEST_F(RunningServer, BadInputIsDroppedOrLoggedAndTheBrokerServesOn) {
  auto W = Worker("A");
  auto Client = Connect<TRecordingClient>();
  TRawPeer Bad(Endpoint, "B");
  TRawPeer Registered(Endpoint, "R");
  Registered.Send({"", Cmd(TZMQCommand::Ready), "A"});
  ASSERT_TRUE(Registered.Receive());

  const std::string Five = Cmd(TZMQCommand::ClientMessage);
  Bad.SendRaw({"", Five, "A", "payload", std::string(4, '\0')});             // wrong integrity frame
  Bad.SendRaw({"", Five, "A"});                                              // no integrity frame
  Bad.Send({"", Five + '\0', "A", "payload"});                               // two-byte command frame
  Bad.Send({"", "", "A", "payload"});                                        // empty command frame
  Bad.Send({Five});                                                          // too few frames
  Bad.Send({"", "\x09", "A"});                                               // unknown command
  Bad.Send({"", Cmd(TZMQCommand::WorkerMessage), "A", "someone", "", "x"});  // not a worker
  Registered.Send({"", Cmd(TZMQCommand::WorkerMessage), "A"});               // names no client
  Bad.Send({"", Five, "\xff\xfe\n", "payload"});                             // not UTF-8, no members
  Bad.Send({"", Cmd(TZMQCommand::Heartbeat)});                               // nothing after the command

  ASSERT_TRUE(WaitForLine("Added service \xff\xfe\\x0A"));
  EXPECT_TRUE(WaitForLine("Error! Recv error"));
  const Strings L = Lines();
  EXPECT_EQ(std::count(L.begin(), L.end(), "Error! Recv error"), 2);
  EXPECT_EQ(std::count(L.begin(), L.end(), "Error! Recv exception [Unexpected frame in ZMQ message.]"), 2);

  // Still serving: a request reaches both workers, and the raw worker's reply the client.
  Client->SendRequest("A", Strings{"still there"});
  ASSERT_TRUE(W->Requests.WaitFor(1));
  EXPECT_EQ(W->Requests.Count(), 1u);
  EXPECT_EQ(W->Requests.Items()[0].Frames, Strings{"still there"});
  const auto Copy = Registered.Receive();
  ASSERT_TRUE(Copy);
  ASSERT_EQ(Copy->size(), 5u);
  EXPECT_EQ((*Copy)[4], "still there");
  Registered.Send({"", Cmd(TZMQCommand::WorkerMessage), "A", (*Copy)[2], "", "answer"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  EXPECT_EQ(Client->Replies.Items()[0].Frames, Strings{"answer"});
  EXPECT_EQ(Client->Replies.Count(), 1u);  // nothing from the stranger's message
}

// Resident memory of a process in KiB (0 once it is gone).
long ResidentKiB(pid_t APid) {
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.starts_with("VmRSS:")) return std::stol(Line.substr(6));
  return 0;
}

// A client sends 200 MB for a worker that reads nothing. The broker drops what the
// worker's connection cannot take, so its memory stays within the sockets' high-water
// marks (10,000 messages each way, plus the engine's queue), and it serves on.
TEST_F(RunningServer, AFloodForAWorkerThatReadsNothingKeepsMemoryBoundedAndOthersServed) {
  TRawPeer Slow(Endpoint, "S");
  Slow.Send({"", Cmd(TZMQCommand::Ready), "A"});
  ASSERT_TRUE(Slow.Receive());
  const long Before = ResidentKiB(Server->Pid());
  ASSERT_GT(Before, 0);
  std::atomic<long> Peak = Before;
  std::atomic<bool> Sampling = true;
  std::thread Sampler([&] {
    while (Sampling) {
      Peak = std::max(Peak.load(), ResidentKiB(Server->Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  constexpr int kMessages = 100000;
  const std::string Payload(2048, 'x');
  TRawPeer Flooder(Endpoint);
  for (int I = 0; I < kMessages; ++I) {
    Flooder.Send({"", Cmd(TZMQCommand::ClientMessage), "A", Payload});
    if (I % 2000 == 0) Slow.Send({"", Cmd(TZMQCommand::Heartbeat), "A", "0"});  // stays registered
  }
  // A worker that joins now sees the flooder's next message only once the broker has
  // taken in all of the flood (one connection's messages arrive in order).
  auto W = Worker("B");
  Flooder.Send({"", Cmd(TZMQCommand::ClientMessage), "A", "probe"});
  EXPECT_TRUE(ptest::Eventually([&] {
    const auto Items = W->Requests.Items();
    return std::any_of(Items.begin(), Items.end(),
                       [](const auto& D) { return D.Frames == Strings{"probe"}; });
  }));
  Sampling = false;
  Sampler.join();

  // The flood was 200 MB; what the broker may hold is a fraction of it.
  const long GrowthMiB = (Peak - Before) / 1024;
  RecordProperty("ResidentGrowthMiB", static_cast<int>(GrowthMiB));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back in its quarantine
  EXPECT_LT(GrowthMiB, 120) << "resident memory grew by " << GrowthMiB << " MiB";
#endif

  // Others are served: a fresh client's request reaches the worker and its reply returns.
  auto Client = Connect<TRecordingClient>();
  Client->SendRequest("B", Strings{"hello"});
  ASSERT_TRUE(ptest::Eventually([&] {
    const auto Items = W->Requests.Items();
    return std::any_of(Items.begin(), Items.end(),
                       [](const auto& D) { return D.Frames == Strings{"hello"}; });
  }));
  const auto Items = W->Requests.Items();
  const auto Hello =
      std::find_if(Items.begin(), Items.end(), [](const auto& D) { return D.Frames == Strings{"hello"}; });
  W->ReplyTo(Hello->From, {"answer"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  EXPECT_EQ(Client->Replies.Items()[0].Frames, Strings{"answer"});
}

// --- The program -------------------------------------------------------------------------

TEST(Server, CtrlCOrSigtermEndsItWithExitCode0WithinASecond) {
  const struct {
    int Signal;
    ptest::TOutput Output;
  } Cases[] = {{SIGINT, ptest::TOutput::Pipe}, {SIGTERM, ptest::TOutput::File}};
  for (const auto& [Signal, Output] : Cases) {
    const int Port = ptest::FreeTcpPort();
    const std::string P = std::to_string(Port);
    TServerProcess Server(ServerPath, {P}, {}, Output);
    // Each line is in the pipe or the file as soon as it is written.
    ASSERT_TRUE(Server.WaitForLine("Broker is active at tcp://*:" + P));
    Server.Signal(Signal);
    EXPECT_EQ(Server.WaitExit(1000), 0) << "signal " << Signal;
    EXPECT_EQ(Server.Lines(), (Strings{"Got port from cmdline: " + P, "Broker is active at tcp://*:" + P}));
  }
}

TEST(Server, APortArgumentIsUsedAndAnUnusablePortEndsTheProgramWithExitCode0) {
  ptest::THeldTcpPort Busy(ptest::THeldTcpPort::TKind::Listening);
  ASSERT_GT(Busy.Port(), 0);
  const std::string InUse = std::to_string(Busy.Port());
  const std::string Free = std::to_string(ptest::FreeTcpPort());
  const struct {
    std::string Arg;
    std::string Outcome;  // the second line
    bool Runs;
  } Cases[] = {
      {Free, "Broker is active at tcp://*:" + Free, true},
      {InUse, "Error! Unable to start broker at tcp://*:" + InUse, false},
      {"70000", "Error! Unable to start broker at tcp://*:70000", false},
      {"-1", "Error! Unable to start broker at tcp://*:-1", false},
  };
  for (const auto& Case : Cases) {
    TServerProcess Server(ServerPath, {Case.Arg});
    ASSERT_TRUE(Server.WaitForLineCount(2)) << Case.Arg;
    if (Case.Runs) {
      TRawPeer Peer("tcp://127.0.0.1:" + Case.Arg, "w");
      Peer.Send({"", Cmd(TZMQCommand::Ready), "A"});
      EXPECT_TRUE(Peer.Receive()) << "nothing answers on port " << Case.Arg;
      Server.Signal(SIGINT);
    }
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 0) << Case.Arg;
    const Strings Lines = Server.Lines();
    ASSERT_GE(Lines.size(), 2u);
    EXPECT_EQ(Lines[0], "Got port from cmdline: " + Case.Arg);
    EXPECT_EQ(Lines[1], Case.Outcome);
    if (!Case.Runs) {
      EXPECT_EQ(Lines.size(), 2u);
    }
  }
}

// These cases bind the default port, so they run one after the other in one test.
TEST(Server, WithoutASingleNumericArgumentThePortIs7337) {
  {
    ptest::THeldTcpPort Probe(ptest::THeldTcpPort::TKind::Listening, kDefaultPort);
    ASSERT_EQ(Probe.Port(), kDefaultPort)
        << "Port 7337 is in use on this machine (another broker?); these cases need it free.";
  }
  const std::string Active = "Broker is active at tcp://*:7337";
  const struct {
    Strings Args;
    Strings Lines;
  } Cases[] = {
      {{}, {Active}},
      {{"abc"}, {"ignored cmdline port: abc", Active}},
      {{"80x"}, {"ignored cmdline port: 80x", Active}},
      {{"99999999999"}, {"ignored cmdline port: 99999999999", Active}},
      {{"8000", "9000"}, {Active}},
  };
  for (const auto& Case : Cases) {
    const std::string Label = Case.Args.empty() ? "(none)" : Case.Args[0];
    TServerProcess Server(ServerPath, Case.Args);
    ASSERT_TRUE(Server.WaitForLine(Active)) << Label;
    TRawPeer Peer("tcp://127.0.0.1:7337", "w");
    Peer.Send({"", Cmd(TZMQCommand::Ready), "A"});
    EXPECT_TRUE(Peer.Receive()) << Label;
    Server.Signal(SIGINT);
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 0) << Label;
    Strings Lines = Server.Lines();
    Lines.resize(std::min(Lines.size(), Case.Lines.size()));
    EXPECT_EQ(Lines, Case.Lines) << Label;
  }
}

TEST(Server, WithoutItsLibraryTheProgramSaysSoBeforeAnythingElse) {
  const struct {
    std::string Library;
    std::string Line;
  } Cases[] = {
      {"/nonexistent/libzmq.so.5",
       "Load /nonexistent/libzmq.so.5 failed.  You must deploy the library with your module."},
      {FAKE_ZMQ_NO_CURVE_KEYPAIR, "zmq_curve_keypair is not found"},
  };
  for (const auto& Case : Cases) {
    TServerProcess Server(ServerPath, {"8000"}, {"TIDAL_ZMQ_LIB=" + Case.Library});
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 1) << Case.Library;
    EXPECT_EQ(Server.Lines(), Strings{Case.Line});
  }
}

// They answer before the ZeroMQ library is loaded: a missing library does not stop them.
TEST(Server, HelpAndVersionPrintAndExitWithCode0WithoutTheLibrary) {
  const std::string Version = std::string("tidal-server (tidal) ") + TX_VERSION;
  const struct {
    Strings Args;
    std::string FirstLine;
  } Cases[] = {
      {{"--version"}, Version},
      {{"8000", "--version"}, Version},
      {{"--help"}, "usage: tidal-server [OPTION]... [PORT]"},
      {{"--help", "8000"}, "usage: tidal-server [OPTION]... [PORT]"},
  };
  for (const auto& Case : Cases) {
    TServerProcess Server(ServerPath, Case.Args, {"TIDAL_ZMQ_LIB=/nonexistent/libzmq.so.5"});
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 0) << Case.Args[0];
    const Strings Lines = Server.Lines();
    ASSERT_FALSE(Lines.empty()) << Case.Args[0];
    EXPECT_EQ(Lines[0], Case.FirstLine);
    if (Case.FirstLine == Version) {
      EXPECT_EQ(Lines.size(), 1u);
    } else {
      // Every option and the port are listed, each on a line of its own.
      for (const char* Entry : {"  PORT ", "  --help ", "  --version "})
        EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [&](const std::string& L) {
          return L.starts_with(Entry);
        })) << Entry;
    }
  }
}

TEST(Server, AReaderOfItsOutputThatGoesAwayDoesNotStopIt) {
  const std::string Port = std::to_string(ptest::FreeTcpPort());
  TServerProcess Server(ServerPath, {Port}, {}, ptest::TOutput::BrokenPipe);
  // Registering writes lines to the closed pipe; the Ready answer must come all the same.
  auto Worker = ptest::Connected<TRecordingWorker>("tcp://127.0.0.1:" + Port, "A");
  EXPECT_TRUE(Worker->WaitForId());
  Worker.reset();
  Server.Signal(SIGINT);
  EXPECT_EQ(Server.WaitExit(ptest::Patience), 0);
}

}  // namespace
