// The `server` program end to end: the real binary as a child process, its console read
// through a pipe, and clients and workers talking to it over TCP loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ServerProcess.h"
#include "broker/ZMQ.BrokerProtocol.h"
#include "tests/broker/PeerTestSupport.h"
#include "tests/support/TempFolder.h"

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

// Resident memory of a process in KiB (0 once it is gone).
long ResidentKiB(pid_t APid) {
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.starts_with("VmRSS:")) return std::stol(Line.substr(6));
  return 0;
}

// APrefix followed by the number.
std::string Numbered(std::string APrefix, int ANumber) {
  APrefix += std::to_string(ANumber);
  return APrefix;
}

// The three lines of a worker's first registration.
Strings RegistrationLines(const std::string& AId, const std::string& AService) {
  return {"Added worker " + AId, "Added service " + AService,
          "Added worker to service " + AService + " - " + AId};
}

// A server on a free port, asked to stop with Ctrl-C at the end of each test, which must
// then end with exit code 0.
class RunningServer : public ptest::TServerFixture {
 protected:
  RunningServer() : TServerFixture(ServerPath) {}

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
TEST_F(RunningServer, ASilentWorkerExpiresWhileAHeartbeatingOneStaysAndItsLateReplyStillCounts) {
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

  // The expired worker's late reply still reaches the client (its request may simply have
  // run longer than the expiry), and does not register it again.
  Silent.Send({"", Cmd(TZMQCommand::WorkerMessage), "A", ClientFrame, "", "late"});
  Alive->ReplyTo(ClientFrame, {"genuine"});
  ASSERT_TRUE(Client->Replies.WaitFor(2));
  // The two come over different connections: either may arrive first.
  std::vector<Strings> Replies;
  for (const auto& R : Client->Replies.Items()) Replies.push_back(R.Frames);
  std::sort(Replies.begin(), Replies.end());
  EXPECT_EQ(Replies, (std::vector<Strings>{{"genuine"}, {"late"}}));
  EXPECT_EQ(Count("Added worker 5331"), 1);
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
  Bad.Send({"", Cmd(TZMQCommand::WorkerMessage), "A", "someone", "", "x"});  // no such client
  Registered.Send({"", Cmd(TZMQCommand::WorkerMessage), "A"});               // names no client
  Bad.Send({"", Five, "\xff\xfe\n", "payload"});                             // not UTF-8, no members
  Bad.Send({"", Cmd(TZMQCommand::Heartbeat)});                               // nothing after the command

  ASSERT_TRUE(WaitForLine("Added service \xff\xfe\\n"));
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
  EXPECT_EQ(Client->Replies.Count(), 1u);  // nothing from the reply to nobody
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
  // taken in all of the flood (one connection's messages arrive in order). The rest of
  // the flood goes to it too, and a burst beyond its queue loses messages (the broker
  // drops what a full queue cannot take), so the probe is sent again every 500 ms.
  auto W = Worker("B");
  auto LastProbe = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(ptest::Eventually([&] {
    if (std::chrono::steady_clock::now() - LastProbe > std::chrono::milliseconds(500)) {
      Flooder.Send({"", Cmd(TZMQCommand::ClientMessage), "A", "probe"});
      LastProbe = std::chrono::steady_clock::now();
    }
    const auto Items = W->Requests.Items();
    return std::any_of(Items.begin(), Items.end(),
                       [](const auto& D) { return D.Frames == Strings{"probe"}; });
  })) << "the new worker received "
      << W->Requests.Count() << " messages, none of them a probe";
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

// One message of 100,000 empty frames (with a valid integrity frame) once stalled the
// engine for seconds: the frames were stored one by one in storage that grew 4 slots at a
// time. Now the message is drained without being stored and dropped with one line, and a
// new worker is answered at once.
TEST_F(RunningServer, MessagesOfAbsurdlyManyFramesCostOneLineEachAndANewWorkerIsAnsweredAtOnce) {
  constexpr int kMessages = 3;
  Strings Frames(100000, "");
  Frames[1] = Cmd(TZMQCommand::ClientMessage);
  std::vector<std::unique_ptr<TRawPeer>> Flooders;  // each from a connection of its own
  for (int I = 0; I < kMessages; ++I) {
    Flooders.push_back(std::make_unique<TRawPeer>(Endpoint));
    Flooders.back()->Send(Frames);
  }
  const std::string Dropped = "Error! Oversized message dropped (at most 1024 frames and 65536 bytes)";
  auto DroppedLines = [&] {
    const Strings L = Lines();
    return std::count(L.begin(), L.end(), Dropped);
  };
  ASSERT_TRUE(ptest::Eventually([&] { return DroppedLines() == kMessages; }));

  TRawPeer Newcomer(Endpoint, "N");
  const auto Start = std::chrono::steady_clock::now();
  Newcomer.Send({"", Cmd(TZMQCommand::Ready), "A"});
  EXPECT_EQ(Newcomer.Receive(), (Strings{"", Cmd(TZMQCommand::Ready), "4E"}));
  const auto Waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  // Milliseconds on any machine; the old receive took seconds for each such message.
  EXPECT_LT(Waited, 1000) << "the Ready answer took " << Waited << " ms";

  ASSERT_TRUE(WaitForLine("Added worker to service A - 4E"));
  EXPECT_EQ(DroppedLines(), kMessages);
  const Strings L = Lines();
  EXPECT_EQ(std::count(L.begin(), L.end(), "Error! Recv error"), 0);
}

// While the engine is busy (here: waiting for a console nobody reads), the library queues
// what peers send, at most HighWaterMarkFor(limit) messages per peer. A peer flooding with
// messages at the size limit therefore costs the broker about high-water mark x limit of
// memory, however long it floods; a peer that sends a longer frame is disconnected. Once
// the engine is back, it serves everyone else.
TEST_F(RunningServer, AFloodOfLargestMessagesWhileTheEngineIsBusyStaysWithinOnePeersQueue) {
  // The console pipe fills with registration lines until the engine waits in a write: from
  // then on no Ready is answered.
  Server->PauseReading();
  TRawPeer Filler(Endpoint, "F");
  constexpr int kReadies = 200;
  for (int I = 0; I < kReadies; ++I)
    Filler.Send({"", Cmd(TZMQCommand::Ready), Numbered(std::string(1000, 'n'), I)});
  int Answers = 0;
  while (Filler.Receive(500)) ++Answers;
  ASSERT_LT(Answers, kReadies) << "the engine never waited for its console";

  const std::int64_t Limit = tz::TZMQBrokerProtocol::kDefaultMaxMessageSize;
  const int HighWaterMark = tz::TZMQBrokerProtocol::HighWaterMarkFor(Limit);
  const long Before = ResidentKiB(Server->Pid());
  ASSERT_GT(Before, 0);

  // Messages exactly at the limit (the routing id the broker's socket adds is 5 bytes),
  // from a sender that keeps few of its own; it sends until nothing more is taken.
  tz::TZContext Context;
  tz::TZSocket Flooder;
  Flooder.Create(&Context, tz::TZSocketType::Dealer);
  Flooder.SetLinger(0);
  Flooder.SetHighWaterMarks(16, 16);
  ASSERT_TRUE(Flooder.Connect(Endpoint));
  const std::string Payload(static_cast<std::size_t>(Limit) - 5 - 1 - 1, 'x');
  const int Attempts = 4 * HighWaterMark + 200;
  int Sent = 0;
  auto LastTaken = std::chrono::steady_clock::now();
  tz::PZMessage Msg;
  while (Sent < Attempts && std::chrono::steady_clock::now() - LastTaken < std::chrono::seconds(1)) {
    if (!Msg) Msg = ztest::MessageOf({"", Cmd(TZMQCommand::ClientMessage), "A", Payload});
    if (Flooder.TrySend(Msg) == tz::TZTransferResult::NotReady) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++Sent;
    LastTaken = std::chrono::steady_clock::now();
  }
  // A peer whose frame is longer than the limit is disconnected by the library.
  TRawPeer Oversized(Endpoint, "O");
  Oversized.Send(
      {"", Cmd(TZMQCommand::ClientMessage), "B", std::string(static_cast<std::size_t>(Limit) + 1, 'o')});

  const long GrowthKiB = ResidentKiB(Server->Pid()) - Before;
  RecordProperty("FloodMessagesTaken", Sent);
  RecordProperty("ResidentGrowthKiB", static_cast<int>(GrowthKiB));
  EXPECT_LT(Sent, Attempts) << "the broker took every message offered";
  // One peer's queue (the messages it holds, and the one it is reading), with room for the
  // library's own buffers and, in the sanitizer build, the shadow of that memory.
  const long QueueKiB = (HighWaterMark + 1) * (Limit / 1024 + 4);
  const long BoundKiB = QueueKiB + QueueKiB / 8 + 16 * 1024;
  EXPECT_LT(GrowthKiB, BoundKiB) << "resident memory grew by " << GrowthKiB << " KiB for " << Sent
                                 << " messages of " << Limit << " bytes";

  // The engine is back once its console is read: others are served.
  Server->ResumeReading();
  auto W = Worker("B");
  auto Client = Connect<TRecordingClient>();
  Client->SendRequest("B", Strings{"hello"});
  ASSERT_TRUE(W->Requests.WaitFor(1));
  const auto Requests = W->Requests.Items();
  ASSERT_EQ(Requests.size(), 1u);  // nothing of the disconnected peer's
  EXPECT_EQ(Requests[0].Frames, Strings{"hello"});
  W->ReplyTo(Requests[0].From, {"answer"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  EXPECT_EQ(Client->Replies.Items()[0].Frames, Strings{"answer"});
}

// --- The program -------------------------------------------------------------------------

// Port 0 lets the system choose; the line tells the operator which port that is.
TEST(Server, Port0BindsAPortTheSystemChoosesAndSaysWhich) {
  TServerProcess Server(ServerPath, {"0"});
  ASSERT_TRUE(Server.WaitForLineCount(2));
  const Strings Lines = Server.Lines();
  EXPECT_EQ(Lines[0], "Got port from cmdline: 0");
  const std::string Prefix = "Broker is active at tcp://*:";
  ASSERT_TRUE(Lines[1].starts_with(Prefix)) << Lines[1];
  const std::string Port = Lines[1].substr(Prefix.size());
  ASSERT_NE(Port, "0");
  TRawPeer Peer("tcp://127.0.0.1:" + Port, "w");
  Peer.Send({"", Cmd(TZMQCommand::Ready), "A"});
  EXPECT_TRUE(Peer.Receive()) << "nothing answers on port " << Port;
  Server.Signal(SIGINT);
  EXPECT_EQ(Server.WaitExit(ptest::Patience), 0);
}

// --max-message-size BYTES (or =BYTES), before or after the port; a value that is not a
// whole number of bytes from 1 to 2^31 - 1 is ignored with a line.
TEST(Server, TheMessageSizeLimitIsTakenFromTheCommandLine) {
  const struct {
    Strings Args;  // "P" stands for a free port
    std::string SizeLine;
    std::int64_t Limit;
  } Cases[] = {
      {{"--max-message-size", "2000", "P"}, "Got max message size from cmdline: 2000", 2000},
      {{"P", "--max-message-size=2000"}, "Got max message size from cmdline: 2000", 2000},
      {{"--max-message-size", "abc", "P"}, "ignored cmdline max message size: abc", 64 << 10},
      {{"--max-message-size=0", "P"}, "ignored cmdline max message size: 0", 64 << 10},
      {{"--max-message-size", "2147483648", "P"}, "ignored cmdline max message size: 2147483648", 64 << 10},
      {{"P", "--max-message-size"}, "ignored cmdline max message size: ", 64 << 10},
  };
  for (const auto& Case : Cases) {
    const std::string Port = std::to_string(ptest::FreeTcpPort());
    Strings Args = Case.Args;
    std::replace(Args.begin(), Args.end(), std::string("P"), Port);
    const std::string Label = Args[0] + " " + Args[1];
    TServerProcess Server(ServerPath, Args);
    ASSERT_TRUE(Server.WaitForLineCount(3)) << Label;
    EXPECT_EQ(Server.Lines(), (Strings{"Got port from cmdline: " + Port, Case.SizeLine,
                                       "Broker is active at tcp://*:" + Port}))
        << Label;

    // A message exactly at the limit passes, one byte more is dropped with a line (sent
    // as two frames, so that the library does not disconnect the sender first).
    const std::string Endpoint = "tcp://127.0.0.1:" + Port;
    auto W = ptest::Connected<TRecordingWorker>(Endpoint, "A");
    ASSERT_TRUE(W->WaitForId()) << Label;
    TRawPeer Client(Endpoint, "C");
    const std::size_t AtLimit = static_cast<std::size_t>(Case.Limit) - 1 - 1 - 1 - 2;  // id, [5], "A", 2
    Client.Send({"", Cmd(TZMQCommand::ClientMessage), "A", "ov", std::string(AtLimit - 1, 'o') + "!!"});
    Client.Send({"", Cmd(TZMQCommand::ClientMessage), "A", "at", std::string(AtLimit, 'a')});
    ASSERT_TRUE(W->Requests.WaitFor(1)) << Label;
    EXPECT_EQ(W->Requests.Items()[0].Frames.at(0), "at") << Label;
    EXPECT_TRUE(Server.WaitForLine("Error! Oversized message dropped (at most 1024 frames and " +
                                   std::to_string(Case.Limit) + " bytes)"))
        << Label;
    Server.Signal(SIGINT);
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 0) << Label;
  }
}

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
      {{"--max-message-size", "65536"}, {"Got max message size from cmdline: 65536", Active}},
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
  const std::string Synopsis = "tidal-server [--max-message-size BYTES] [--curve [--cert PATH] [--allow FILE]] [PORT]";
  const struct {
    Strings Args;
    std::string FirstLine;
  } Cases[] = {
      {{"--version"}, Version},
      {{"8000", "--version"}, Version},
      {{"--help"}, "usage: " + Synopsis},
      {{"--help", "8000"}, "usage: " + Synopsis},
      {{"8000", "-h"}, "usage: " + Synopsis},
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

// --- CurveZMQ -----------------------------------------------------------------------------

constexpr const char* kKeyLinePrefix = "Broker public key: ";
// How long a test looks for something that must not happen (a refused peer's answer).
constexpr int kAbsenceWait = 1500;

// A server copy in a folder of its own, started with --curve and AOptions on a free port.
class CurveServer {
 public:
  explicit CurveServer(const Strings& AOptions = {}) { Start(AOptions); }

  // (Re)starts the server; true once it is active. Its public key is then Key.
  bool Start(const Strings& AOptions = {}) {
    Server.reset();
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      Port = ptest::FreeTcpPort();
      Strings Args = {"--curve"};
      Args.insert(Args.end(), AOptions.begin(), AOptions.end());
      Args.push_back(std::to_string(Port));
      Server = std::make_unique<TServerProcess>(Copy.Program(), Args);
      const std::string Active = "Broker is active at tcp://*:" + std::to_string(Port);
      if (Server->WaitForLineStartingWith("Broker is active at ") == Active) {
        Key =
            Server->WaitForLineStartingWith(kKeyLinePrefix).value_or("").substr(std::strlen(kKeyLinePrefix));
        Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
        return true;
      }
      Server.reset();
    }
    ADD_FAILURE() << "no free port could be bound";
    return false;
  }
  // Ctrl-C; the exit code.
  std::optional<int> Stop() {
    Server->Signal(SIGINT);
    return Server->WaitExit(ptest::Patience);
  }
  int Count(const std::string& ALine) const {
    const Strings L = Server->Lines();
    return static_cast<int>(std::count(L.begin(), L.end(), ALine));
  }
  // A peer of type T made with AArgs, connected with the broker key ABrokerKey and, when
  // given, a certificate of its own.
  template <class T, class... TArgs>
  std::unique_ptr<T> Peer(const std::string& ABrokerKey,
                          std::shared_ptr<const tz::TZCertificate> ACertificate, TArgs&&... AArgs) {
    auto P = tz::TZMQProtocol::Create<T>(std::forward<TArgs>(AArgs)...);
    P->SetCertificate(std::move(ACertificate));
    EXPECT_TRUE(P->Connect(Endpoint, ABrokerKey));
    return P;
  }

  ptest::TProgramFolder Copy{ServerPath};
  std::unique_ptr<TServerProcess> Server;
  int Port = 0;
  std::string Endpoint;
  std::string Key;
};

TEST(ServerCurve, TheFirstStartCreatesTheCertificateNextToTheProgramAndARestartKeepsIt) {
  CurveServer S;
  ASSERT_EQ(S.Key.size(), 40u);
  const ptest::TTempFolder& Folder = S.Copy.Folder();
  EXPECT_EQ(Folder.Mode("cert_secret"), 0600);
  EXPECT_EQ(tz::TZCertificate(Folder / "cert").PublicTxt(), S.Key);
  const std::string Secret = tz::TZCertificate(Folder / "cert").SecretTxt();
  const Strings First = S.Server->Lines();
  const auto Created = std::find(First.begin(), First.end(), "Certificate created");
  EXPECT_EQ(std::next(Created), std::find(First.begin(), First.end(), kKeyLinePrefix + S.Key));
  EXPECT_EQ(S.Stop(), 0);

  const std::string Files = Folder.Read("cert") + Folder.Read("cert_secret");
  ASSERT_TRUE(S.Start());
  EXPECT_EQ(S.Count("Certificate created"), 0);
  EXPECT_EQ(S.Count(kKeyLinePrefix + S.Key), 1);
  EXPECT_EQ(tz::TZCertificate(Folder / "cert").PublicTxt(), S.Key);
  EXPECT_EQ(Folder.Read("cert") + Folder.Read("cert_secret"), Files);
  for (const std::string& L : S.Server->Lines()) EXPECT_EQ(L.find(Secret), std::string::npos) << L;
  EXPECT_EQ(S.Stop(), 0);

  // --cert names another place; nothing is written next to the program then.
  ptest::TTempFolder Elsewhere;
  ASSERT_TRUE(S.Start({"--cert", Elsewhere / "broker"}));
  EXPECT_EQ(S.Count("Certificate created"), 1);
  EXPECT_EQ(tz::TZCertificate(Elsewhere / "broker").PublicTxt(), S.Key);
  EXPECT_EQ(Elsewhere.Names(), (Strings{"broker", "broker_secret"}));
  EXPECT_EQ(S.Stop(), 0);
}

TEST(ServerCurve, PeersWithTheBrokersKeyExchangeMessagesAndOthersGetNothingThrough) {
  CurveServer S;
  auto Worker = S.Peer<TRecordingWorker>(S.Key, nullptr, "logs");
  ASSERT_TRUE(Worker->WaitForId());
  auto Client = S.Peer<TRecordingClient>(S.Key, nullptr);
  Client->SendRequest("logs", Strings{"hello"});
  ASSERT_TRUE(Worker->Requests.WaitFor(1));
  Worker->ReplyTo(Worker->Requests.Items()[0].From, {"hi"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  EXPECT_EQ(Client->Replies.Items()[0].Frames, Strings{"hi"});

  // Without the key, or with another server's, nothing gets through either way.
  const tz::TZCertificate Other;
  auto PlainWorker = S.Peer<TRecordingWorker>("", nullptr, "plain");
  auto WrongWorker = S.Peer<TRecordingWorker>(Other.PublicTxt(), nullptr, "wrong");
  auto PlainClient = S.Peer<TRecordingClient>("", nullptr);
  auto WrongClient = S.Peer<TRecordingClient>(Other.PublicTxt(), nullptr);
  PlainClient->SendRequest("logs", Strings{"plain"});
  WrongClient->SendRequest("logs", Strings{"wrong"});
  // The broker serves on: the right client's next request, sent after theirs, arrives.
  Client->SendRequest("logs", Strings{"again"});
  ASSERT_TRUE(Worker->Requests.WaitFor(2));
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  Worker->ReplyTo(Worker->Requests.Items()[1].From, {"again"});
  ASSERT_TRUE(Client->Replies.WaitFor(2));
  EXPECT_EQ(Worker->Requests.Items()[1].Frames, Strings{"again"});
  // Over loopback a peer that got through has its id well within a second.
  EXPECT_FALSE(ptest::Eventually(
      [&] { return !PlainWorker->SelfId().empty() || !WrongWorker->SelfId().empty(); }, kAbsenceWait));
  EXPECT_EQ(Worker->Requests.Count(), 2u);
  EXPECT_EQ(S.Count("Added service plain"), 0);
  EXPECT_EQ(S.Count("Added service wrong"), 0);
  EXPECT_EQ(S.Stop(), 0);
}

TEST(ServerCurve, WithAnAllowListOnlyListedPeersGetThroughAndSighupReadsItAgain) {
  ptest::TTempFolder Folder;
  auto ListedWorker = std::make_shared<const tz::TZCertificate>();
  auto ListedClient = std::make_shared<const tz::TZCertificate>();
  auto Unlisted = std::make_shared<const tz::TZCertificate>();
  const std::string Allow = Folder.Write("allow", "# who may connect\n" + ListedWorker->PublicTxt() +
                                                      "  # worker\n\n" + ListedClient->PublicTxt() + "\n");
  CurveServer S({"--allow", Allow});
  EXPECT_EQ(S.Count("Allow list " + Allow + ": 2 keys"), 1);
  auto Worker = S.Peer<TRecordingWorker>(S.Key, ListedWorker, "logs");
  ASSERT_TRUE(Worker->WaitForId());
  auto Client = S.Peer<TRecordingClient>(S.Key, ListedClient);
  Client->SendRequest("logs", Strings{"listed"});
  ASSERT_TRUE(Worker->Requests.WaitFor(1));
  Worker->ReplyTo(Worker->Requests.Items()[0].From, {"ok"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));

  // The right broker key is not enough: the unlisted peer is refused and reported once.
  const std::string Refused = "Refused peer " + Unlisted->PublicTxt() + ": not in the allow list";
  auto Stranger = S.Peer<TRecordingClient>(S.Key, Unlisted);
  Stranger->SendRequest("logs", Strings{"stranger"});
  ASSERT_TRUE(S.Server->WaitForLine(Refused));
  auto StrangerWorker = S.Peer<TRecordingWorker>(S.Key, Unlisted, "stranger");
  Client->SendRequest("logs", Strings{"listed again"});
  ASSERT_TRUE(Worker->Requests.WaitFor(2));
  EXPECT_EQ(Worker->Requests.Items()[1].Frames, Strings{"listed again"});
  EXPECT_FALSE(ptest::Eventually([&] { return !StrangerWorker->SelfId().empty(); }, kAbsenceWait));
  EXPECT_EQ(Worker->Requests.Count(), 2u);
  EXPECT_EQ(S.Count("Added service stranger"), 0);
  EXPECT_EQ(S.Count(Refused), 1);
  for (const std::string& L : S.Server->Lines()) EXPECT_EQ(L.find(Unlisted->SecretTxt()), std::string::npos);

  // SIGHUP: the list is read again, and the newly listed key gets through.
  std::ofstream(Allow, std::ios::app) << Unlisted->PublicTxt() << "\n";
  S.Server->Signal(SIGHUP);
  ASSERT_TRUE(S.Server->WaitForLine("Allow list " + Allow + ": 3 keys"));
  auto Admitted = S.Peer<TRecordingWorker>(S.Key, Unlisted, "admitted");
  EXPECT_TRUE(Admitted->WaitForId());
  // A list that cannot be read leaves the one in force.
  std::ofstream(Allow, std::ios::app) << "not a key\n";
  S.Server->Signal(SIGHUP);
  ASSERT_TRUE(S.Server->WaitForLine("Error! " + Allow + " line 6: not a public key (40 characters of Z85)"));
  auto StillAdmitted = S.Peer<TRecordingWorker>(S.Key, Unlisted, "still");
  EXPECT_TRUE(StillAdmitted->WaitForId());
  EXPECT_EQ(S.Stop(), 0);
}

TEST(ServerCurve, OptionsItCannotUseEndItWithExitCode2AndOneLine) {
  ptest::TTempFolder Folder;
  const std::string BadList = Folder.Write("allow", "# fine\nnot a key\n");
  const std::string Usage =
      " (usage: tidal-server [--max-message-size BYTES] [--curve [--cert PATH] [--allow FILE]] [PORT])";
  const struct {
    Strings Args;
    std::string Line;
  } Cases[] = {
      {{"--curve", "--cert"}, "Error! --cert needs a value" + Usage},
      {{"--curve", "--allow"}, "Error! --allow needs a value" + Usage},
      {{"--allow", BadList, "8000"}, "Error! --cert and --allow need --curve" + Usage},
      {{"--cert", Folder / "c"}, "Error! --cert and --allow need --curve" + Usage},
      {{"--curve", "--allow", Folder / "none"}, "Error! Cannot open file \"" + (Folder / "none") + "\""},
      {{"--curve", "--allow", BadList},
       "Error! " + BadList + " line 2: not a public key (40 characters of Z85)"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Line);
    TServerProcess Server(ServerPath, C.Args);
    EXPECT_EQ(Server.WaitExit(ptest::Patience), 2);
    EXPECT_EQ(Server.Lines(), Strings{C.Line});
  }
  EXPECT_EQ(Folder.Names(), (Strings{"allow"}));  // no certificate was made
}

TEST(ServerCurve, ALibraryThatCannotMakeKeyPairsStopsTheStartAndNoKeyIsSaved) {
  ptest::TProgramFolder Copy(ServerPath);
  const std::string Port = std::to_string(ptest::FreeTcpPort());
  TServerProcess Server(Copy.Program(), {"--curve", Port},
                        {std::string("TIDAL_ZMQ_LIB=") + ZMQ_WITHOUT_CURVE});
  EXPECT_EQ(Server.WaitExit(ptest::Patience), 0);
  EXPECT_EQ(Server.Lines(), (Strings{"Got port from cmdline: " + Port,
                                     "Error! CurveZMQ certificate " + (Copy.Folder() / "cert") +
                                         " cannot be used: the ZeroMQ library cannot make CurveZMQ key pairs",
                                     "Error! Unable to start broker at tcp://*:" + Port}));
  EXPECT_EQ(Copy.Folder().Names(), Strings{"server"});  // no all-zero certificate on disk
  // The stand-in passes everything else on: the same program serves in the clear.
  TServerProcess Plain(Copy.Program(), {Port}, {std::string("TIDAL_ZMQ_LIB=") + ZMQ_WITHOUT_CURVE});
  EXPECT_TRUE(Plain.WaitForLine("Broker is active at tcp://*:" + Port));
  auto Worker = ptest::Connected<TRecordingWorker>("tcp://127.0.0.1:" + Port, "A");
  EXPECT_TRUE(Worker->WaitForId());
  Worker.reset();
  Plain.Signal(SIGINT);
  EXPECT_EQ(Plain.WaitExit(ptest::Patience), 0);
}

TEST(ServerCurve, ACertificateWithoutASecretKeyIsRefusedWithAClearLine) {
  ptest::TTempFolder Folder;
  const tz::TZCertificate Pair;
  Pair.Save(Folder / "broker");
  std::filesystem::remove(Folder / "broker_secret");
  const std::string Port = std::to_string(ptest::FreeTcpPort());
  TServerProcess Server(ServerPath, {"--curve", "--cert", Folder / "broker", Port});
  EXPECT_EQ(Server.WaitExit(ptest::Patience), 0);
  EXPECT_EQ(Server.Lines(),
            (Strings{"Got port from cmdline: " + Port,
                     "Error! CurveZMQ certificate " + (Folder / "broker") +
                         " cannot be used: there is no usable secret key (public-only certificate)",
                     "Error! Unable to start broker at tcp://*:" + Port}));
}

}  // namespace
