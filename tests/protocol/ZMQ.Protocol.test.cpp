#include "protocol/ZMQ.Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/internal/ZMQ.Protocol.SendQueue.h"
#include "tests/support/Eventually.h"
#include "tests/support/LockedList.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TcpPorts.h"
#include "tests/zmq/ZmqTestSupport.h"

namespace {

using ptest::Eventually;
using ptest::Patience;
using tz::PZFrame;
using tz::PZMessage;
using tz::TZMessage;
using tz::TZMQCommand;
using tz::TZMQProtocol;
using tz::TZMQState;
using tz::TZSocketType;
using ztest::FramesOf;
using Strings = std::vector<std::string>;

// Every line the engines publish while it exists, with the time it was published.
class TLogLines {
 public:
  using TClock = std::chrono::steady_clock;

  TLogLines() {
    FSubscription = plat::TMessageManager::DefaultManager().SubscribeToMessage<tz::TZMQLogMessage>(
        [this](const void*, const tz::TZMQLogMessage& M) {
          FLines.Add({M.Text(), TClock::now()});
        });
  }

  Strings Lines() const {
    Strings Result;
    for (const TLine& L : FLines.Items()) Result.push_back(L.Text);
    return Result;
  }
  int Count(const std::string& ALine) const {
    const Strings L = Lines();
    return static_cast<int>(std::count(L.begin(), L.end(), ALine));
  }
  bool WaitFor(const std::string& ALine, int ATimes = 1, int ATimeout = Patience) const {
    return Eventually([&] { return Count(ALine) >= ATimes; }, ATimeout);
  }
  // When ALine was published for the first time (the epoch if it never was).
  TClock::time_point TimeOf(const std::string& ALine) const {
    for (const TLine& L : FLines.Items())
      if (L.Text == ALine) return L.Time;
    return {};
  }

 private:
  struct TLine {
    std::string Text;
    TClock::time_point Time;
  };
  ptest::TLockedList<TLine> FLines;
  plat::TSubscription FSubscription;  // ends first, before FLines goes
};

struct TReceived {
  TZMQCommand Command;
  Strings Frames;
  bool HasSentFrom;
  std::string SentFrom;
  std::thread::id Thread;
};

// An engine that records what its hooks see. Optional behaviour is set before Start.
class TRecorder : public TZMQProtocol {
 public:
  using TZMQProtocol::TZMQProtocol;
  ~TRecorder() override { Stop(); }

  std::function<void(TRecorder&, TZMQCommand, PZMessage&, PZFrame&)> OnRecv;
  std::atomic<int> HeartbeatCalls{0}, ConnectedCalls{0}, IdleCalls{0};
  std::atomic<unsigned> LastErrorsSeen{0};  // bit n: LastError() was n at the end of a pass
  std::atomic<std::thread::id> EngineThread{};

  std::vector<TReceived> Received() const { return FReceived.Items(); }
  std::size_t ReceivedCount() const { return FReceived.Count(); }
  bool WaitForReceived(std::size_t ACount, int ATimeout = Patience) const {
    return FReceived.WaitFor(ACount, ATimeout);
  }

 protected:
  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override {
    FReceived.Add({ACommand, AMsg ? FramesOf(*AMsg) : Strings{}, ASentFrom != nullptr,
                   ASentFrom ? ASentFrom->AsString() : std::string(), std::this_thread::get_id()});
    if (OnRecv) OnRecv(*this, ACommand, AMsg, ASentFrom);
  }
  void DoHeartbeat() override { ++HeartbeatCalls; }
  void DoConnected() override { ++ConnectedCalls; }
  void DoIdle() override {
    EngineThread = std::this_thread::get_id();
    LastErrorsSeen |= 1u << LastError();
    ++IdleCalls;
  }

 private:
  ptest::TLockedList<TReceived> FReceived;
};

// A protocol message: the command frame, then AFrames.
PZMessage Command(TZMQCommand ACommand, const Strings& AFrames = {}) {
  PZMessage Msg = ztest::MessageOf(AFrames);
  Msg->PushEnum(ACommand);
  return Msg;
}

std::unique_ptr<TRecorder> StartBroker(std::string& AEndpoint) {
  auto Broker = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  EXPECT_TRUE(Broker->Bind("tcp://127.0.0.1:*"));
  AEndpoint = "tcp://127.0.0.1:" + std::to_string(Broker->BoundPort());
  return Broker;
}

std::unique_ptr<TRecorder> StartClient(const std::string& AEndpoint, bool AExpectReplyRoutingFrames = false,
                                       bool AHeartbeats = false, bool AUseThreadPool = false,
                                       int APollThreads = 0) {
  auto Client =
      TZMQProtocol::Create<TRecorder>(AHeartbeats, AExpectReplyRoutingFrames, AUseThreadPool, APollThreads);
  EXPECT_TRUE(Client->Connect(AEndpoint));
  return Client;
}

// The routing frame of the first message the broker received.
PZFrame FirstSender(const TRecorder& ABroker) {
  const auto R = ABroker.Received();
  if (R.empty()) return nullptr;
  return tz::TZFrame::Create(R[0].SentFrom.data(), static_cast<int>(R[0].SentFrom.size()));
}

// --- Connection, commands and decoding -----------------------------------------------

TEST(TZMQProtocol, EveryCommandTravelsBetweenABoundAndAConnectingEngine) {
  TLogLines Log;
  std::string Endpoint;
  auto Broker = StartBroker(Endpoint);
  EXPECT_EQ(Log.Count("Broker is active at tcp://127.0.0.1:*"), 1);
  EXPECT_EQ(Broker->State(), TZMQState::Connected);
  auto Client = StartClient(Endpoint);
  EXPECT_EQ(Client->State(), TZMQState::Connected);
  EXPECT_EQ(Client->ConnectedCalls, 1);
  EXPECT_EQ(Log.Count("Connecting to broker at " + Endpoint), 1);
  EXPECT_EQ(Log.Count("Connected to broker at " + Endpoint), 1);

  // Connecting party to broker: every command, the ROUTER's routing frame in ASentFrom.
  const std::vector<std::pair<TZMQCommand, Strings>> Up = {
      {TZMQCommand::Ready, {"echo"}},
      {TZMQCommand::Heartbeat, {"echo", "0.5 busy"}},
      {TZMQCommand::Disconnect, {"echo"}},
      {TZMQCommand::WorkerMessage, {"echo", "client-id", "", "payload"}},
      {TZMQCommand::ClientMessage, {"echo", "p1", "p2"}},
  };
  for (const auto& [Cmd, Frames] : Up) {
    PZMessage Msg = Command(Cmd, Frames);
    Client->Send(Msg);
    EXPECT_EQ(Msg, nullptr);
  }
  ASSERT_TRUE(Broker->WaitForReceived(Up.size()));
  const auto Got = Broker->Received();
  for (std::size_t I = 0; I < Up.size(); ++I) {
    EXPECT_EQ(Got[I].Command, Up[I].first);
    EXPECT_EQ(Got[I].Frames, Up[I].second);
    EXPECT_TRUE(Got[I].HasSentFrom);
    EXPECT_EQ(Got[I].SentFrom, Got[0].SentFrom);
  }

  // Broker to connecting party: Ready sets the id, Heartbeat and Ready stay inside the
  // engine, a client message reaches the hook with no sender.
  PZFrame To = FirstSender(*Broker);
  const std::string Id = To->ToHexString();
  for (auto& [Cmd, Frames] : std::vector<std::pair<TZMQCommand, Strings>>{
           {TZMQCommand::Ready, {Id}},
           {TZMQCommand::Heartbeat, {}},
           {TZMQCommand::ClientMessage, {"echo", "reply"}},
       }) {
    PZMessage Msg = Command(Cmd, Frames);
    PZFrame Routing = To->Clone();
    Broker->Send(Msg, Routing);
    EXPECT_EQ(Msg, nullptr);
    EXPECT_EQ(Routing, nullptr);
  }
  ASSERT_TRUE(Client->WaitForReceived(1));
  EXPECT_EQ(Client->SelfId(), Id);
  const auto ClientGot = Client->Received();
  ASSERT_EQ(ClientGot.size(), 1u);
  EXPECT_EQ(ClientGot[0].Command, TZMQCommand::ClientMessage);
  EXPECT_EQ(ClientGot[0].Frames, (Strings{"echo", "reply"}));
  EXPECT_FALSE(ClientGot[0].HasSentFrom);
}

TEST(TZMQProtocol, AWorkerExpectingRoutingFramesGetsTheClientsAddress) {
  std::string Endpoint;
  auto Broker = StartBroker(Endpoint);
  auto Worker = StartClient(Endpoint, /*AExpectReplyRoutingFrames=*/true);
  PZMessage Hello = Command(TZMQCommand::Ready, {"svc"});
  Worker->Send(Hello);
  ASSERT_TRUE(Broker->WaitForReceived(1));
  PZFrame To = FirstSender(*Broker);

  // [5] alone has too few frames for the dispatch step and reaches no hook.
  for (const Strings& Frames : {Strings{"lonely"}, Strings{"client-7", "", "payload", "more"}}) {
    PZMessage Msg = Command(TZMQCommand::ClientMessage, Frames);
    PZFrame Routing = To->Clone();
    Broker->Send(Msg, Routing);
  }
  ASSERT_TRUE(Worker->WaitForReceived(1));
  const auto Got = Worker->Received();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_TRUE(Got[0].HasSentFrom);
  EXPECT_EQ(Got[0].SentFrom, "client-7");
  EXPECT_EQ(Got[0].Frames, (Strings{"payload", "more"}));
}

// Port 0 lets the system choose a port: the line and BoundPort() tell which, so that the
// operator can reach the engine.
TEST(TZMQProtocol, BindingPort0ReportsThePortTheSystemChose) {
  TLogLines Log;
  auto Broker = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  ASSERT_TRUE(Broker->Bind("tcp://127.0.0.1:0"));
  const std::int32_t Port = Broker->BoundPort();
  ASSERT_GT(Port, 0);
  EXPECT_EQ(Log.Lines(), Strings{"Broker is active at tcp://127.0.0.1:" + std::to_string(Port)});
  auto Client = StartClient("tcp://127.0.0.1:" + std::to_string(Port));
  PZMessage Hello = Command(TZMQCommand::Ready, {"svc"});
  Client->Send(Hello);
  EXPECT_TRUE(Broker->WaitForReceived(1));
}

TEST(TZMQProtocol, BindAnswersFalseOnAPortInUseAndGoesBackToIdle) {
  TLogLines Log;
  std::string Endpoint;
  auto First = StartBroker(Endpoint);
  auto Second = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  EXPECT_FALSE(Second->Bind(Endpoint));
  EXPECT_EQ(Second->State(), TZMQState::Idle);
  EXPECT_EQ(Log.Count("Error! Unable to start broker at " + Endpoint), 1);
  EXPECT_EQ(Log.Count("Broker is active at " + Endpoint), 0);

  // A refused connect endpoint fails the same way.
  EXPECT_FALSE(Second->Connect("nonsense://x"));
  EXPECT_EQ(Log.Count("Error! Unable to connect to broker at nonsense://x"), 1);
  EXPECT_EQ(Second->State(), TZMQState::Idle);
}

// A raw peer (the object layer, no engine) talking to a bound engine.
class RawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    Broker = StartBroker(Endpoint);
    Peer.Create(&Context, TZSocketType::Dealer);
    ASSERT_TRUE(Peer.Connect(Endpoint));
  }
  void SendFrames(const Strings& AFrames) {
    PZMessage Msg = ztest::MessageOf(AFrames);
    ASSERT_TRUE(Peer.Send(Msg));
  }
  // A well-formed message that marks the end of what a case sent.
  void SendMarker(const std::string& AText) { SendFrames({"", "\x05", AText}); }

  TLogLines Log;
  std::string Endpoint;
  std::unique_ptr<TRecorder> Broker;
  tz::TZContext Context;
  tz::TZSocket Peer;
};

TEST_F(RawPeer, TheBrokerDecodesEnvelopesAndDropsMalformedMessages) {
  SendFrames({"", "\x05"});                // routing, empty, command: an empty AMsg
  SendFrames({"\x05"});                    // no delimiter: too few frames
  SendFrames({"not empty", "\x02", "x"});  // the delimiter is discarded unread
  SendMarker("end");
  ASSERT_TRUE(Broker->WaitForReceived(3));
  const auto Got = Broker->Received();
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[0].Command, TZMQCommand::ClientMessage);
  EXPECT_TRUE(Got[0].Frames.empty());
  EXPECT_EQ(Got[1].Command, TZMQCommand::Heartbeat);
  EXPECT_EQ(Got[1].Frames, Strings{"x"});
  EXPECT_EQ(Got[2].Frames, Strings{"end"});

  // The malformed one left its code; nothing was logged for it.
  EXPECT_TRUE(Eventually([&] { return (Broker->LastErrorsSeen & (1u << 5)) != 0; }));
  for (const std::string& L : Log.Lines()) EXPECT_EQ(L.rfind("Error!", 0), std::string::npos) << L;
}

TEST_F(RawPeer, BadCommandFramesAndIntegrityFailuresAreLoggedAndTheLoopGoesOn) {
  SendFrames({"", "\x05\x05", "x"});  // a two-byte command frame
  SendFrames({"", ""});               // an empty command frame
  // A message without the integrity frame.
  ztest::RawSend(Peer.Handle(), {"", "\x05", "unchecked"});
  SendMarker("after");
  ASSERT_TRUE(Broker->WaitForReceived(1));
  EXPECT_EQ(Broker->Received()[0].Frames, Strings{"after"});
  EXPECT_EQ(Log.Count("Error! Recv exception [Unexpected frame in ZMQ message.]"), 2);
  EXPECT_EQ(Log.Count("Error! Recv error"), 1);
  EXPECT_EQ(Broker->State(), TZMQState::Connected);
}

// A message beyond the socket's limits costs one line of its own (not "Error! Recv
// error") and the time to drain it; the engine serves on.
TEST(TZMQProtocol, AMessageBeyondTheSocketLimitsIsDroppedWithOneLine) {
  TLogLines Log;
  auto Broker = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Broker->SetSocketLimits({1000, 50, 50});
  EXPECT_EQ(Broker->SocketLimits().MaxMessageSize, 1000);
  EXPECT_EQ(Broker->SocketLimits().HighWaterMark, 50);
  ASSERT_TRUE(Broker->Bind("tcp://127.0.0.1:*"));
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Broker->BoundPort());
  tz::TZContext Context;
  tz::TZSocket Peer;
  Peer.Create(&Context, TZSocketType::Dealer);
  ASSERT_TRUE(Peer.Connect(Endpoint));
  auto Send = [&](const Strings& AFrames) {
    PZMessage Msg = ztest::MessageOf(AFrames);
    ASSERT_TRUE(Peer.Send(Msg));
  };

  Strings ManyFrames(100000, "");
  ManyFrames[1] = "\x05";
  Send(ManyFrames);                            // 100,000 frames
  Send({"", "\x05", std::string(1000, 'x')});  // 1006 bytes with the 5-byte routing id
  Send({"", "\x05", std::string(990, 'x')});   // 996: within the limits
  ASSERT_TRUE(Broker->WaitForReceived(1));
  EXPECT_EQ(Broker->Received()[0].Frames, Strings{std::string(990, 'x')});
  const std::string Dropped = "Error! Oversized message dropped (at most 1024 frames and 1000 bytes)";
  EXPECT_EQ(Log.Count(Dropped), 2);
  EXPECT_EQ(Log.Count("Error! Recv error"), 0);
  EXPECT_TRUE(Eventually([&] { return (Broker->LastErrorsSeen & (1u << 2)) != 0; }));
}

TEST_F(RawPeer, AHookRaisingEZMQErrorIsLoggedAndAnyOtherErrorEndsTheThread) {
  Broker->OnRecv = [](TRecorder&, TZMQCommand, PZMessage& AMsg, PZFrame&) {
    const std::string Text = AMsg->PeekString();
    if (Text == "zmq") throw tz::EZMQError("hook says no");
    if (Text == "fatal") throw std::runtime_error("hook broke");
  };
  SendMarker("zmq");
  SendMarker("fine");
  ASSERT_TRUE(Broker->WaitForReceived(2));
  EXPECT_TRUE(Log.WaitFor("Error! Recv exception [hook says no]"));

  SendMarker("fatal");
  ASSERT_TRUE(Log.WaitFor("Error! Exception [hook broke]"));
  ASSERT_TRUE(Eventually([&] { return Broker->Finished(); }));
  SendMarker("unheard");  // the thread has ended: nothing reaches a hook any more
  EXPECT_EQ(Broker->ReceivedCount(), 3u);
  EXPECT_EQ(Log.Count("Error! Exception [hook broke]"), 1);
  EXPECT_EQ(Log.Count("Error! Recv exception [hook says no]"), 1);
}

// --- The send queue ------------------------------------------------------------------

TEST(TZMQProtocol, SeveralThreadsQueueAtOnceAndEachThreadsOrderHolds) {
  std::string Endpoint;
  auto Broker = StartBroker(Endpoint);
  auto Client = StartClient(Endpoint);
  constexpr int Threads = 4, PerThread = 250;
  std::vector<std::thread> Senders;
  for (int T = 0; T < Threads; ++T)
    Senders.emplace_back([&, T] {
      for (int I = 0; I < PerThread; ++I) {
        PZMessage Msg = Command(TZMQCommand::ClientMessage, {std::to_string(T), std::to_string(I)});
        Client->Send(Msg);
      }
    });
  for (auto& S : Senders) S.join();
  ASSERT_TRUE(Broker->WaitForReceived(Threads * PerThread));
  std::vector<int> Next(Threads, 0);
  for (const auto& R : Broker->Received()) {
    ASSERT_EQ(R.Frames.size(), 2u);
    const int T = std::stoi(R.Frames[0]);
    EXPECT_EQ(std::stoi(R.Frames[1]), Next[T]++);
  }
  EXPECT_EQ(Next, std::vector<int>(Threads, PerThread));
}

TEST(TZMQProtocol, MessageIdsAreUniqueAcrossThreads) {
  auto Engine = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  EXPECT_EQ(Engine->GetNextMessageId(), 1);
  std::vector<std::int32_t> A, B;
  std::thread TA([&] {
    for (int I = 0; I < 5000; ++I) A.push_back(Engine->GetNextMessageId());
  });
  std::thread TB([&] {
    for (int I = 0; I < 5000; ++I) B.push_back(Engine->NextMessageId());
  });
  TA.join();
  TB.join();
  std::set<std::int32_t> All(A.begin(), A.end());
  All.insert(B.begin(), B.end());
  EXPECT_EQ(All.size(), 10000u);
  EXPECT_EQ(*All.begin(), 2);
  EXPECT_EQ(*All.rbegin(), 10001);
}

TEST(TZMQProtocol, EmptyMessagesAreNotTakenAndQueuedOnesAreFreedWithTheEngine) {
  auto Engine = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  PZMessage Empty = TZMessage::Create();
  PZFrame Routing = tz::TZFrame::Create();
  Engine->Send(Empty);
  EXPECT_NE(Empty, nullptr);
  Engine->Send(Empty, Routing);
  EXPECT_NE(Empty, nullptr);
  EXPECT_NE(Routing, nullptr);
  PZMessage Null;
  Engine->Send(Null);
  EXPECT_EQ(Engine->QueuedCount(), 0u);

  // Never connected: these stay queued until the engine goes (the sanitizer build checks
  // that they are freed).
  for (int I = 0; I < 3; ++I) {
    PZMessage Msg = Command(TZMQCommand::ClientMessage, {std::string(100, 'x')});
    Engine->Send(Msg, Routing);
    Routing = tz::TZFrame::Create();
  }
  EXPECT_EQ(Engine->QueuedCount(), 3u);
  Engine.reset();
}

TEST(TZMQProtocol, APeerThatTakesNoMoreNeitherStopsTheLoopNorHangsShutdown) {
  // A DEALER connected where nobody listens holds 10000 messages, then cannot send.
  ptest::THeldTcpPort Nobody(ptest::THeldTcpPort::TKind::Refusing);
  ASSERT_GT(Nobody.Port(), 0);
  auto Client = StartClient(Nobody.Endpoint());
  for (int I = 0; I < 10500; ++I) {
    PZMessage Msg = Command(TZMQCommand::ClientMessage, {"x"});
    Client->Send(Msg);
  }
  ASSERT_TRUE(Eventually([&] { return Client->QueuedCount() <= 500; }));
  // The loop goes on, and the send steps of those passes take no more.
  const int Idles = Client->IdleCalls;
  EXPECT_TRUE(Eventually([&] { return Client->IdleCalls > Idles + 5; }));
  EXPECT_EQ(Client->QueuedCount(), 500u);  // the socket's high-water mark: 10000 messages
  Client.reset();                          // returns: the engine was not stuck inside a send
}

TEST(TZMQProtocol, ImmediateModeKeepsMessagesInTheQueueUntilABrokerIsThere) {
  // Without immediate mode the socket takes messages for a broker that is not there (the
  // test above); with it they wait in the engine's queue, where the sender can see them.
  const int Port = ptest::FreeTcpPort();
  ASSERT_GT(Port, 0);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Client->SetImmediate(true);
  ASSERT_TRUE(Client->Connect(Endpoint));
  for (const char* Text : {"a", "b", "c"}) {
    PZMessage Msg = Command(TZMQCommand::ClientMessage, {Text});
    Client->Send(Msg);
  }
  const int Idles = Client->IdleCalls;
  ASSERT_TRUE(Eventually([&] { return Client->IdleCalls > Idles + 20; }));
  EXPECT_EQ(Client->QueuedCount(), 3u);

  // A broker comes up: the queue empties into it, in order.
  tz::TZContext Context;
  tz::TZSocket Broker;
  Broker.Create(&Context, TZSocketType::Router);
  ASSERT_EQ(Broker.Bind(Endpoint), Port);
  for (const char* Text : {"a", "b", "c"}) {
    PZMessage Got = ztest::ReceiveWithin(Broker);
    ASSERT_NE(Got, nullptr);
    EXPECT_EQ(FramesOf(*Got).back(), Text);
  }
  EXPECT_TRUE(Eventually([&] { return Client->QueuedCount() == 0; }));
}

TEST(TZMQProtocol, StopAndFlushDeliversWhatTheLibraryHoldsOrSaysItCouldNot) {
  tz::TZContext Context;
  tz::TZSocket Broker;
  Broker.Create(&Context, TZSocketType::Router);
  const std::int32_t Port = Broker.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(Port, 0);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  auto SendAll = [&](TRecorder& AClient, int ACount, std::size_t ASize) {
    for (int I = 0; I < ACount; ++I) {
      PZMessage Msg = Command(TZMQCommand::ClientMessage, {std::to_string(I), std::string(ASize, 'x')});
      AClient.Send(Msg);
    }
  };

  // Everything the engine handed to the library arrives, the last message included,
  // although the engine stops right after its queue emptied (a linger of 0 would drop
  // what the connection still held).
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Client->SetImmediate(true);
  ASSERT_TRUE(Client->Connect(Endpoint));
  constexpr int kCount = 3000;
  SendAll(*Client, kCount, 1000);
  ASSERT_TRUE(Eventually([&] { return Client->QueuedCount() == 0; }));
  EXPECT_TRUE(Client->StopAndFlush(Patience));
  for (int I = 0; I < kCount; ++I) {
    PZMessage Got = ztest::ReceiveWithin(Broker);
    ASSERT_NE(Got, nullptr) << I;
    ASSERT_EQ(FramesOf(*Got)[3], std::to_string(I));
  }

  // A broker that reads nothing and buffers next to nothing: what the library holds
  // cannot leave, and the flush says so once its linger has run out.
  tz::TZSocket Stuck;
  Stuck.Create(&Context, TZSocketType::Router);
  Stuck.SetHighWaterMarks(1, 1);
  const std::int32_t StuckPort = Stuck.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(StuckPort, 0);
  auto Blocked = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Blocked->SetImmediate(true);
  ASSERT_TRUE(Blocked->Connect("tcp://127.0.0.1:" + std::to_string(StuckPort)));
  SendAll(*Blocked, 400, 64 * 1024);  // 25 MB: more than the connection's buffers
  ASSERT_TRUE(Eventually([&] { return Blocked->QueuedCount() == 0; }));
  EXPECT_FALSE(Blocked->StopAndFlush(200));
}

TEST(TZMQProtocol, APeerThatSendsWithoutReadingCannotGrowTheReplyQueueWithoutBound) {
  // A "broker" that floods a client whose hook answers every message, and reads nothing.
  tz::TZContext Context;
  tz::TZSocket Flooder;
  Flooder.Create(&Context, TZSocketType::Router);
  // Fixed kernel buffers: grown by the kernel later, they would make room for replies
  // after the queue first filled, and receiving would rightly resume.
  Flooder.SetKernelBuffers(64 * 1024, 64 * 1024);
  const std::int32_t Port = Flooder.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(Port, 0);
  // Declared before the engine, which reads it until it stops.
  const std::string Reply(1000, 'r');
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Client->OnRecv = [&Reply](TRecorder& AEngine, TZMQCommand, PZMessage&, PZFrame&) {
    PZMessage Answer = Command(TZMQCommand::WorkerMessage, {Reply});
    AEngine.Send(Answer);
  };
  ASSERT_TRUE(Client->Connect("tcp://127.0.0.1:" + std::to_string(Port)));
  PZMessage Hello = Command(TZMQCommand::Ready, {"svc"});
  Client->Send(Hello);
  PZMessage Got = ztest::ReceiveWithin(Flooder);
  ASSERT_NE(Got, nullptr);
  PZFrame Id = Got->Pop();

  // Flood until the replies can no longer leave and a socket's worth of them waits
  // (a ROUTER drops what the client cannot take in, so this is bounded too).
  auto Flood = [&](int ACount) {
    for (int I = 0; I < ACount; ++I) {
      PZMessage Msg = ztest::MessageOf({"", "\x05", "x"});
      PZFrame To = Id->Clone();
      Msg->Push(To);
      Flooder.Send(Msg);
    }
  };
  const auto Limit = TZMQProtocol::kMaxSendBacklog;
  const auto Batch = static_cast<std::size_t>(TZMQProtocol::kDefaultReceiveBatch);
  // Twenty passes of the engine's loop (each would receive a batch if receiving had not
  // paused); true when the loop went on meanwhile.
  const auto TwentyPasses = [&] {
    const int Idles = Client->IdleCalls;
    return Eventually([&] { return Client->IdleCalls > Idles + 20; });
  };
  // The queue fills first while the library's thread still moves replies on into the
  // kernel's buffers; on a loaded machine it does so after the queue first filled, and
  // receiving then rightly resumes for a while. Settled: over twenty passes with input
  // waiting, at most one batch came in.
  ASSERT_TRUE(Eventually([&] {
    Flood(500);
    if (Client->QueuedCount() < Limit) return false;
    const std::size_t Before = Client->ReceivedCount();
    return TwentyPasses() && Client->ReceivedCount() <= Before + Batch;
  }));
  const std::size_t Handled = Client->ReceivedCount();
  Flood(20000);
  EXPECT_TRUE(TwentyPasses());
  EXPECT_LE(Client->QueuedCount(), Limit + Batch);
  EXPECT_LE(Client->ReceivedCount(), Handled + Batch);
}

TEST(TZMQProtocol, DisconnectFromAnotherThreadIsPerformedByTheEngine) {
  std::string Endpoint;
  auto Broker = StartBroker(Endpoint);
  auto Client = StartClient(Endpoint);
  std::atomic<bool> Stop{false};
  std::thread Sender([&] {
    while (!Stop) {
      PZMessage Msg = Command(TZMQCommand::ClientMessage, {"busy"});
      Client->Send(Msg);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(Broker->WaitForReceived(5));
  Client->Disconnect();
  EXPECT_EQ(Client->State(), TZMQState::Idle);
  Stop = true;
  Sender.join();

  // It connects again on request, and messages flow.
  const std::size_t Before = Broker->ReceivedCount();
  ASSERT_TRUE(Client->Connect(Endpoint));
  PZMessage Msg = Command(TZMQCommand::ClientMessage, {"again"});
  Client->Send(Msg);
  ASSERT_TRUE(Eventually([&] {
    const auto R = Broker->Received();
    return std::any_of(R.begin() + static_cast<long>(Before), R.end(),
                       [](const TReceived& X) { return X.Frames == Strings{"again"}; });
  }));
}

// --- Heartbeats and reconnection (slow: seconds, once each) --------------------------

TEST(TZMQProtocol, SilentBrokerLeadsToRetryAndReconnectAbout5SecondsLater) {
  TLogLines Log;
  // A ROUTER that accepts the connection and never answers.
  tz::TZContext Context;
  tz::TZSocket Silent;
  Silent.Create(&Context, TZSocketType::Router);
  const std::int32_t Port = Silent.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(Port, 0);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);

  auto Client = StartClient(Endpoint, false, /*AHeartbeats=*/true);
  ASSERT_TRUE(Log.WaitFor("Error! Disconnected from broker - retrying", 1, 20000));
  // Read before the reconnection (500 ms, then a 5 s wait on the engine thread), during
  // which no heartbeat is due: one is due every 2500 ms while the broker is silent, so the
  // engine sent one or two, not one per pass.
  const int Heartbeats = Client->HeartbeatCalls;
  EXPECT_GE(Heartbeats, 1);
  EXPECT_LE(Heartbeats, 2);
  // The silence is noticed once it has lasted more than 5 s, in the pass that follows.
  const auto Silence = std::chrono::duration_cast<std::chrono::milliseconds>(
      Log.TimeOf("Error! Disconnected from broker - retrying") -
      Log.TimeOf("Connected to broker at " + Endpoint));
  EXPECT_GE(Silence.count(), 5000);
  EXPECT_LT(Silence.count(), 6500);
  ASSERT_TRUE(Log.WaitFor("Connecting to broker at " + Endpoint, 2, 20000));
  ASSERT_TRUE(Log.WaitFor("Connected to broker at " + Endpoint, 2, 20000));
  EXPECT_EQ(Client->ConnectedCalls, 2);

  const Strings Lines = Log.Lines();
  const Strings Expected = {"Connecting to broker at " + Endpoint, "Connected to broker at " + Endpoint,
                            "Error! Disconnected from broker - retrying",
                            "Connecting to broker at " + Endpoint, "Connected to broker at " + Endpoint};
  ASSERT_GE(Lines.size(), Expected.size());
  EXPECT_EQ(Strings(Lines.begin(), Lines.begin() + 5), Expected);
}

TEST(TZMQProtocol, ABrokerThatSendsRequestsButNoHeartbeatsIsNotTakenForDead) {
  // A worker working through a backlog meets the broker's heartbeats only behind the
  // requests: requests must count as signs of life, or the worker reconnects and the
  // library drops everything it had buffered.
  TLogLines Log;
  tz::TZContext Context;
  tz::TZSocket Broker;
  Broker.Create(&Context, TZSocketType::Router);
  const std::int32_t Port = Broker.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(Port, 0);
  auto Worker = StartClient("tcp://127.0.0.1:" + std::to_string(Port), false, /*AHeartbeats=*/true);
  PZMessage Hello = Command(TZMQCommand::Ready, {"svc"});
  Worker->Send(Hello);
  PZMessage Got = ztest::ReceiveWithin(Broker);
  ASSERT_NE(Got, nullptr);
  PZFrame Id = Got->Pop();
  // Requests every 200 ms for 7 s, never a heartbeat: past the 5 s after which silence
  // means a dead broker.
  constexpr int kRequests = 35;
  for (int I = 0; I < kRequests; ++I) {
    PZMessage Msg = ztest::MessageOf({"", "\x05", std::to_string(I)});
    PZFrame To = Id->Clone();
    Msg->Push(To);
    ASSERT_TRUE(Broker.Send(Msg));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(Worker->WaitForReceived(kRequests));
  EXPECT_EQ(Log.Count("Error! Disconnected from broker - retrying"), 0);
  EXPECT_EQ(Worker->ConnectedCalls, 1);
}

TEST(TZMQProtocol, DisconnectCommandLeadsToANewConnection) {
  TLogLines Log;
  std::string Endpoint;
  auto Broker = StartBroker(Endpoint);
  auto Client = StartClient(Endpoint);
  PZMessage Hello = Command(TZMQCommand::Ready, {"svc"});
  Client->Send(Hello);
  ASSERT_TRUE(Broker->WaitForReceived(1));

  PZMessage Bye = Command(TZMQCommand::Disconnect);
  PZFrame To = FirstSender(*Broker);
  Broker->Send(Bye, To);
  ASSERT_TRUE(Eventually([&] { return Client->State() != TZMQState::Connected; }));
  ASSERT_TRUE(Log.WaitFor("Connected to broker at " + Endpoint, 2, 20000));
  ASSERT_TRUE(Eventually([&] { return Client->State() == TZMQState::Connected; }));

  PZMessage Again = Command(TZMQCommand::Ready, {"svc"});
  Client->Send(Again);
  ASSERT_TRUE(Broker->WaitForReceived(2));
}

// --- Poll threads --------------------------------------------------------------------

TEST(TZMQPollThread, PoolSizeIsAtLeastTwo) {
  struct Case {
    int Asked, Expected;
  } Cases[] = {{1, 2}, {2, 2}, {3, 3}, {0, std::max(2, plat::TThread::ProcessorCount())}};
  for (const Case& C : Cases) {
    auto Engine = TZMQProtocol::Create<TRecorder>(false, false, true, C.Asked);
    EXPECT_EQ(Engine->PollThreadCount(), C.Expected) << C.Asked;
  }
  auto NoPool = TZMQProtocol::Create<TRecorder>(false, false, false, 8);
  EXPECT_EQ(NoPool->PollThreadCount(), 0);
}

TEST(TZMQPollThread, AFailingHookCostsOneLineAndItsThreadIsReplacedWithoutLosingMessages) {
  TLogLines Log;
  std::string Endpoint;
  auto Broker = StartBroker(Endpoint);
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, true, 2);
  Client->OnRecv = [](TRecorder&, TZMQCommand, PZMessage& AMsg, PZFrame&) {
    if (AMsg->PeekString() == "fail") throw std::runtime_error("hook failed");
  };
  ASSERT_TRUE(Client->Connect(Endpoint));
  PZMessage Hello = Command(TZMQCommand::Ready, {"svc"});
  Client->Send(Hello);
  ASSERT_TRUE(Broker->WaitForReceived(1));
  PZFrame To = FirstSender(*Broker);
  auto SendToClient = [&](const std::string& AText) {
    PZMessage Msg = Command(TZMQCommand::ClientMessage, {AText});
    PZFrame Routing = To->Clone();
    Broker->Send(Msg, Routing);
  };

  // Failures among other messages: every message handed to the pool is handled, also
  // those already on their way to a thread when its hook failed.
  for (int I = 0; I < 3; ++I) {
    SendToClient("fail");
    for (int J = 0; J < 10; ++J) SendToClient("ok");
  }
  ASSERT_TRUE(Client->WaitForReceived(33));
  ASSERT_TRUE(Log.WaitFor("Error! Exception [hook failed]", 3));
  EXPECT_TRUE(Eventually([&] { return Client->PollThreadCount() == 2; }));
  const auto Got = Client->Received();
  std::set<std::thread::id> Threads;
  for (const auto& R : Got) Threads.insert(R.Thread);
  EXPECT_EQ(Threads.count(Client->EngineThread.load()), 0u);  // hooks ran on the pool
  EXPECT_EQ(Client->PollThreadCount(), 2);
  EXPECT_EQ(Log.Count("Error! Exception [hook failed]"), 3);
  Client.reset();  // stops every poll thread before their context goes
}

// --- CurveZMQ ----------------------------------------------------------------------------

// A CurveZMQ server engine bound to a free port with its certificate at ACertPath.
std::unique_ptr<TRecorder> StartCurveBroker(const std::string& ACertPath, std::string& AEndpoint,
                                            std::shared_ptr<const tz::TZMQAllowList> AAllowList = nullptr) {
  auto Broker = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Broker->SetCertificatePath(ACertPath);
  Broker->SetAllowList(std::move(AAllowList));
  EXPECT_TRUE(Broker->Bind("tcp://127.0.0.1:*", TZSocketType::Router, true));
  AEndpoint = "tcp://127.0.0.1:" + std::to_string(Broker->BoundPort());
  return Broker;
}

// A client engine connected with the broker key ABrokerKey and, when given, its own
// certificate; it announces itself with a Ready message carrying AName.
std::unique_ptr<TRecorder> StartCurveClient(const std::string& AEndpoint, const std::string& ABrokerKey,
                                            const std::string& AName,
                                            std::shared_ptr<const tz::TZCertificate> ACertificate = nullptr) {
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Client->SetCertificate(std::move(ACertificate));
  EXPECT_TRUE(Client->Connect(AEndpoint, ABrokerKey));
  PZMessage Msg = Command(TZMQCommand::Ready, {AName});
  Client->Send(Msg);
  return Client;
}

// The names of the Ready messages a broker has received.
std::set<std::string> ReadyNames(const TRecorder& ABroker) {
  std::set<std::string> Names;
  for (const TReceived& R : ABroker.Received())
    if (R.Command == TZMQCommand::Ready && !R.Frames.empty()) Names.insert(R.Frames[0]);
  return Names;
}

// AKey with its first character replaced by one outside the Z85 alphabet.
std::string OutsideZ85(std::string AKey) {
  AKey[0] = '~';
  return AKey;
}

// No line holds the secret key text.
void ExpectNoSecretIn(const Strings& ALines, const std::string& ASecret) {
  for (const std::string& L : ALines) EXPECT_EQ(L.find(ASecret), std::string::npos) << L;
}

TEST(TZMQProtocolCurve, TheFirstBindCreatesTheCertificateAndALaterOneKeepsIt) {
  ptest::TTempFolder Folder;
  const std::string Cert = Folder / "cert";
  std::string PublicKey;
  {
    TLogLines Log;
    std::string Endpoint;
    auto Broker = StartCurveBroker(Cert, Endpoint);
    ASSERT_TRUE(Folder.Exists("cert"));
    ASSERT_TRUE(Folder.Exists("cert_secret"));
    PublicKey = tz::TZCertificate(Cert).PublicTxt();
    EXPECT_EQ(Broker->CurvePublicKey(), PublicKey);
    // Created, then the key to hand to clients, then active; in that order.
    const Strings Lines = Log.Lines();
    const auto Created = std::find(Lines.begin(), Lines.end(), "Certificate created");
    const auto Key = std::find(Lines.begin(), Lines.end(), "Broker public key: " + PublicKey);
    const auto Active = std::find(Lines.begin(), Lines.end(), "Broker is active at tcp://127.0.0.1:*");
    ASSERT_NE(Active, Lines.end());
    EXPECT_LT(Created, Key);
    EXPECT_LT(Key, Active);
    ExpectNoSecretIn(Lines, tz::TZCertificate(Cert).SecretTxt());
  }
  TLogLines Log;
  std::string Endpoint;
  auto Broker = StartCurveBroker(Cert, Endpoint);
  EXPECT_EQ(Broker->CurvePublicKey(), PublicKey);
  EXPECT_EQ(Log.Count("Certificate created"), 0);
  EXPECT_EQ(Log.Count("Broker public key: " + PublicKey), 1);
}

TEST(TZMQProtocolCurve, PeersWithTheBrokersKeyGetThroughAndOthersGetNothingThrough) {
  ptest::TTempFolder Folder;
  TLogLines Log;
  std::string Endpoint;
  auto Broker = StartCurveBroker(Folder / "cert", Endpoint);
  const std::string Key = Broker->CurvePublicKey();
  const tz::TZCertificate Other;
  auto Right = StartCurveClient(Endpoint, Key, "right");
  auto Plain = StartCurveClient(Endpoint, "", "plain");                 // no CurveZMQ at all
  auto Wrong = StartCurveClient(Endpoint, Other.PublicTxt(), "wrong");  // another server's key
  ASSERT_TRUE(Broker->WaitForReceived(1));
  // The broker answers the one it can read, and that one hears it.
  PZMessage Answer = Command(TZMQCommand::ClientMessage, {"answer"});
  PZFrame To = FirstSender(*Broker);
  Broker->Send(Answer, To);
  EXPECT_TRUE(Right->WaitForReceived(1));
  // Another message from the right one arrives after anything the others might have sent.
  PZMessage Again = Command(TZMQCommand::Ready, {"right again"});
  Right->Send(Again);
  ASSERT_TRUE(Broker->WaitForReceived(2));
  EXPECT_EQ(ReadyNames(*Broker), (std::set<std::string>{"right", "right again"}));
  EXPECT_NE(Right->CurvePublicKey(), "");
  EXPECT_EQ(Plain->CurvePublicKey(), "");  // an empty broker key makes no certificate
}

TEST(TZMQProtocolCurve, EveryConnectionOfAConnectingEngineHasAFreshPairUnlessItHasItsOwn) {
  ptest::TTempFolder Folder;
  std::string Endpoint;
  auto Broker = StartCurveBroker(Folder / "cert", Endpoint);
  auto Client = StartCurveClient(Endpoint, Broker->CurvePublicKey(), "one");
  const std::string First = Client->CurvePublicKey();
  ASSERT_TRUE(Client->Connect(Endpoint, Broker->CurvePublicKey()));
  const std::string Second = Client->CurvePublicKey();
  EXPECT_NE(First, "");
  EXPECT_NE(Second, "");
  EXPECT_NE(First, Second);

  auto Own = std::make_shared<const tz::TZCertificate>();
  Client->SetCertificate(Own);
  for (int I = 0; I < 2; ++I) {
    ASSERT_TRUE(Client->Connect(Endpoint, Broker->CurvePublicKey()));
    EXPECT_EQ(Client->CurvePublicKey(), Own->PublicTxt());
  }
  PZMessage Msg = Command(TZMQCommand::Ready, {"own"});
  Client->Send(Msg);
  EXPECT_TRUE(Eventually([&] { return ReadyNames(*Broker).count("own") == 1; }));
}

TEST(TZMQProtocolCurve, ABindWithAKeyItCannotUseFailsAtOnceWithAClearLine) {
  const tz::TZCertificate A, B;
  const std::string Z = std::string(tz::TZCertificate::kNoKeyText);
  auto File = [](const std::string& APublic, const std::string& ASecret) {
    return "{ \"curve\" : { \"public-key\" : \"" + APublic + "\", \"secret-key\" : \"" + ASecret + "\" } }";
  };
  const struct {
    const char* What;
    std::string Name, Content;  // the file written in the folder
    std::string Line;           // the error line before "Unable to start broker"
  } Cases[] = {
      {"public-only", "cert", "{ \"curve\" : { \"public-key\" : \"" + A.PublicTxt() + "\" } }",
       "Error! CurveZMQ certificate %cert cannot be used: there is no usable secret key (public-only "
       "certificate)"},
      {"public key outside Z85", "cert_secret", File(OutsideZ85(A.PublicTxt()), A.SecretTxt()),
       "Error! CurveZMQ certificate %cert cannot be used: the public key is not 40 characters of Z85"},
      {"secret key of another pair", "cert_secret", File(A.PublicTxt(), B.SecretTxt()),
       "Error! CurveZMQ certificate %cert cannot be used: the secret key does not belong to the public key"},
      {"not JSON", "cert_secret", "curve", "Error! Unable to load certificate from file %cert."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    ptest::TTempFolder Folder;
    Folder.Write(C.Name, C.Content);
    TLogLines Log;
    auto Broker = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
    Broker->SetCertificatePath(Folder / "cert");
    EXPECT_FALSE(Broker->Bind("tcp://127.0.0.1:*", TZSocketType::Router, true));
    EXPECT_EQ(Broker->State(), TZMQState::Idle);  // the step failed; the engine thread lives on
    const std::size_t At = C.Line.find("%cert");
    const std::string Line = C.Line.substr(0, At) + (Folder / "cert") + C.Line.substr(At + 5);
    EXPECT_EQ(Log.Lines(), (Strings{Line, "Error! Unable to start broker at tcp://127.0.0.1:*"}));
    ExpectNoSecretIn(Log.Lines(), A.SecretTxt());
    ExpectNoSecretIn(Log.Lines(), B.SecretTxt());
    // A plain bind of the same engine still works.
    EXPECT_TRUE(Broker->Bind("tcp://127.0.0.1:*"));
  }
}

TEST(TZMQProtocolCurve, ACertificateThatCannotBeSavedFailsTheBind) {
  ptest::TTempFolder Folder;
  TLogLines Log;
  auto Broker = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Broker->SetCertificatePath(Folder / "no-such-folder/cert");
  EXPECT_FALSE(Broker->Bind("tcp://127.0.0.1:*", TZSocketType::Router, true));
  const Strings Lines = Log.Lines();
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_TRUE(Lines[0].starts_with("Error! Cannot write file \"" + Folder / "no-such-folder/cert_secret\""))
      << Lines[0];
  EXPECT_EQ(Lines[1], "Error! Unable to start broker at tcp://127.0.0.1:*");
  EXPECT_EQ(Log.Count("Certificate created"), 0);
}

TEST(TZMQProtocolCurve, AConnectWithABrokerKeyThatIsNotZ85FailsWithAClearLine) {
  const tz::TZCertificate A;
  const struct {
    const char* What;
    std::string Key;
  } Cases[] = {
      {"39 characters", A.PublicTxt().substr(0, 39)},
      {"41 characters", A.PublicTxt() + "a"},
      {"outside the alphabet", OutsideZ85(A.PublicTxt())},
      {"all zero", std::string(tz::TZCertificate::kNoKeyText)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TLogLines Log;
    auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
    EXPECT_FALSE(Client->Connect("tcp://127.0.0.1:5", C.Key));
    EXPECT_EQ(Log.Lines(), (Strings{"Error! The broker's public key is not 40 characters of Z85",
                                    "Error! Unable to connect to broker at tcp://127.0.0.1:5"}));
    EXPECT_EQ(Client->State(), TZMQState::Idle);
  }
  // An own certificate without a secret key is refused the same way.
  ptest::TTempFolder Folder;
  A.Save(Folder / "c");
  std::filesystem::remove(Folder / "c_secret");
  TLogLines Log;
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  Client->SetCertificate(std::make_shared<const tz::TZCertificate>(Folder / "c"));
  EXPECT_FALSE(Client->Connect("tcp://127.0.0.1:5", A.PublicTxt()));
  EXPECT_EQ(
      Log.Count("Error! CurveZMQ certificate cannot be used: there is no usable secret key (public-only "
                "certificate)"),
      1);
}

TEST(TZMQProtocolCurve, WithAnAllowListOnlyListedPeersGetThroughAndARefusedOneIsReportedOnce) {
  ptest::TTempFolder Folder;
  TLogLines Log;
  auto Listed = std::make_shared<const tz::TZCertificate>();
  auto Unlisted = std::make_shared<const tz::TZCertificate>();
  auto Later = std::make_shared<const tz::TZCertificate>();
  auto Allowed = std::make_shared<tz::TZMQAllowList>();
  Allowed->Add(Listed->PublicKey());
  std::string Endpoint;
  auto Broker = StartCurveBroker(Folder / "cert", Endpoint, Allowed);
  const std::string Key = Broker->CurvePublicKey();
  auto Stranger = StartCurveClient(Endpoint, Key, "unlisted", Unlisted);
  ASSERT_TRUE(Eventually([&] { return Broker->RefusedPeers() == 1; }));
  ASSERT_TRUE(Stranger->Connect(Endpoint, Key));  // the same key tries again
  ASSERT_TRUE(Eventually([&] { return Broker->RefusedPeers() == 2; }));
  auto Friend = StartCurveClient(Endpoint, Key, "listed", Listed);
  auto Newcomer = StartCurveClient(Endpoint, Key, "later", Later);
  ASSERT_TRUE(Eventually([&] { return ReadyNames(*Broker).count("listed") == 1; }));
  // A new list admits the next peers it names, while the old refusals stand.
  auto Wider = std::make_shared<tz::TZMQAllowList>(*Allowed);
  Wider->Add(Later->PublicKey());
  Broker->SetAllowList(Wider);
  // (A refused peer is not retried by the library: the newcomer connects again.)
  ASSERT_TRUE(Newcomer->Connect(Endpoint, Key));
  PZMessage Again = Command(TZMQCommand::Ready, {"later"});
  Newcomer->Send(Again);
  ASSERT_TRUE(Eventually([&] { return ReadyNames(*Broker).count("later") == 1; }));
  EXPECT_EQ(ReadyNames(*Broker).count("unlisted"), 0u);
  EXPECT_EQ(Log.Count("Refused peer " + Unlisted->PublicTxt() + ": not in the allow list"), 1);
  ExpectNoSecretIn(Log.Lines(), Unlisted->SecretTxt());

  // A new bind replaces the handler with one that judges by the list now in force.
  ASSERT_TRUE(Broker->Bind("tcp://127.0.0.1:*", TZSocketType::Router, true));
  const std::string Rebound = "tcp://127.0.0.1:" + std::to_string(Broker->BoundPort());
  auto Returning = StartCurveClient(Rebound, Key, "returning", Later);
  EXPECT_TRUE(Eventually([&] { return ReadyNames(*Broker).count("returning") == 1; }));
  auto Refused = StartCurveClient(Rebound, Key, "refused", Unlisted);
  EXPECT_TRUE(Eventually([&] { return Broker->RefusedPeers() == 1; }));
}

// The lines of ALines, each ended by a line feed but the last.
std::string Joined(const Strings& ALines) {
  std::string Text;
  for (const std::string& L : ALines)
    Text.append(Text.empty() && &L == &ALines.front() ? "" : "\n").append(L);
  return Text;
}

TEST(TZMQAllowList, KeysOneALineWithCommentsAndBlanks) {
  const tz::TZCertificate A, B;
  const tz::TZMQAllowList List =
      tz::TZMQAllowList::Parse(Joined({"# broker peers\r", "", "  " + A.PublicTxt() + "  # the log worker\r",
                                       "\t" + B.PublicTxt() + "\t#"}),
                               "allow");
  EXPECT_EQ(List.Count(), 2u);
  EXPECT_TRUE(List.Contains(A.PublicKey()));
  EXPECT_TRUE(List.Contains(B.PublicKey()));
  EXPECT_FALSE(List.Contains(tz::TZCertificate().PublicKey()));
  EXPECT_EQ(tz::TZMQAllowList::Parse("", "allow").Count(), 0u);
  // '#' is a Z85 character: inside a key it is part of the key.
  bool Found = false;  // about one fresh key in three holds a '#'
  for (int I = 0; I < 1000 && !Found; ++I) {
    const tz::TZCertificate C;
    Found = C.PublicTxt().find('#') != std::string::npos;
    if (Found) {
      EXPECT_TRUE(
          tz::TZMQAllowList::Parse(C.PublicTxt() + " # with a hash", "allow").Contains(C.PublicKey()));
    }
  }
  EXPECT_TRUE(Found);

  const struct {
    std::string Text;
    std::string Error;
  } Bad[] = {
      {Joined({"", A.PublicTxt().substr(0, 39)}), "allow line 2: not a public key (40 characters of Z85)"},
      {Joined({A.PublicTxt(), A.PublicTxt() + " " + B.PublicTxt()}),
       "allow line 2: not a public key (40 characters of Z85)"},
      {OutsideZ85(A.PublicTxt()), "allow line 1: not a public key (40 characters of Z85)"},
      {A.SecretTxt() + "x", "allow line 1: not a public key (40 characters of Z85)"},
  };
  for (const auto& C : Bad) {
    try {
      tz::TZMQAllowList::Parse(C.Text, "allow");
      ADD_FAILURE() << "parsed " << C.Text;
    } catch (const tz::EZMQError& E) {
      EXPECT_EQ(std::string(E.what()), C.Error);
      EXPECT_EQ(std::string(E.what()).find(A.SecretTxt()), std::string::npos);
    }
  }
}

// --- The send queue ---------------------------------------------------------------------

// A drain sends without holding the queue, so what a full socket leaves must go back in
// front of what was queued meanwhile, and the count must include what is being sent.
TEST(TSendQueue, WhatTheSocketLeavesGoesBackInFrontOfLaterMessages) {
  tz::TZContext Context;
  tz::TZSocket Dealer, Router;
  Dealer.Create(&Context, TZSocketType::Dealer);
  Dealer.SetImmediate(true);  // no peer yet: the socket takes nothing
  const int Port = ptest::FreeTcpPort();
  ASSERT_GT(Port, 0);
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Port);
  ASSERT_TRUE(Dealer.Connect(Endpoint));
  tz::protocol_detail::TSendQueue Queue;
  auto Push = [&](const char* AText) {
    PZMessage Msg = ztest::MessageOf({AText});
    Queue.Push(Msg, [] { return true; });
    EXPECT_EQ(Msg, nullptr);
  };
  Push("a");
  Push("b");
  Queue.Drain(Dealer);
  EXPECT_EQ(Queue.Count(), 2u);
  Push("c");
  Queue.Drain(Dealer);
  EXPECT_EQ(Queue.Count(), 3u);

  Router.Create(&Context, TZSocketType::Router);
  ASSERT_EQ(Router.Bind(Endpoint), Port);
  ASSERT_TRUE(Eventually([&] {
    Queue.Drain(Dealer);
    return Queue.Count() == 0;
  }));
  for (const char* Text : {"a", "b", "c"}) {
    PZMessage Got = ztest::ReceiveWithin(Router);
    ASSERT_NE(Got, nullptr);
    Got->Pop();  // the routing frame
    EXPECT_EQ(FramesOf(*Got), Strings{Text});
  }
}

// One thread queues while another drains onto a socket that takes only a few messages at
// a time, so that drains keep stopping and putting back: every message arrives once, in
// queueing order.
TEST(TSendQueue, MessagesQueuedWhileADrainRunsArriveOnceAndInOrder) {
  tz::TZContext Context;
  tz::TZSocket Dealer, Router;
  Router.Create(&Context, TZSocketType::Router);
  Dealer.Create(&Context, TZSocketType::Dealer);
  Router.SetHighWaterMarks(5, 5);
  Dealer.SetHighWaterMarks(5, 5);
  const std::string Endpoint = ztest::UniqueInproc("queue-order");
  ASSERT_EQ(Router.Bind(Endpoint), 0);
  ASSERT_TRUE(Dealer.Connect(Endpoint));
  tz::protocol_detail::TSendQueue Queue;
  constexpr int kMessages = 5000;
  std::jthread Producer([&] {  // joined also when a check fails
    for (int I = 0; I < kMessages; ++I) {
      PZMessage Msg = TZMessage::Create();
      Msg->PushInteger(I);
      Queue.Push(Msg, [] { return false; });
      // Spread over many drains, so that messages are queued while drains run.
      if (I % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int Next = 0;
  while (Next < kMessages) {
    Queue.Drain(Dealer);
    for (PZMessage Got; Router.TryReceive(Got) == tz::TZTransferResult::Done; Got.reset()) {
      Got->Pop();
      ASSERT_EQ(Got->PopInteger(), Next);
      ++Next;
    }
  }
  Producer.join();
  EXPECT_EQ(Queue.Count(), 0u);
}

}  // namespace
