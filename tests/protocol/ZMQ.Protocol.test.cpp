#include "protocol/ZMQ.Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LockedList.h"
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

// Every line the engines publish while it exists.
class TLogLines {
 public:
  TLogLines() {
    FId = plat::TMessageManager::DefaultManager().SubscribeToMessage<tz::TZMQLogMessage>(
        [this](const void*, const tz::TZMQLogMessage& M) { FLines.Add(M.Text()); });
  }
  ~TLogLines() { plat::TMessageManager::DefaultManager().Unsubscribe(typeid(tz::TZMQLogMessage), FId); }

  Strings Lines() const { return FLines.Items(); }
  int Count(const std::string& ALine) const {
    const Strings L = Lines();
    return static_cast<int>(std::count(L.begin(), L.end(), ALine));
  }
  bool WaitFor(const std::string& ALine, int ATimes = 1, int ATimeout = Patience) const {
    return Eventually([&] { return Count(ALine) >= ATimes; }, ATimeout);
  }

 private:
  ptest::TLockedList<std::string> FLines;
  plat::TMessageManager::TSubscriptionId FId;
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
  const std::int32_t Port = Flooder.Bind("tcp://127.0.0.1:*");
  ASSERT_GT(Port, 0);
  auto Client = TZMQProtocol::Create<TRecorder>(false, false, false, 0);
  const std::string Reply(1000, 'r');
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
  ASSERT_TRUE(Eventually([&] {
    Flood(500);
    return Client->QueuedCount() >= Limit;
  }));
  const std::size_t Handled = Client->ReceivedCount();
  Flood(20000);
  // Twenty passes (each would receive a batch if receiving had not paused), and the loop
  // goes on.
  const int Idles = Client->IdleCalls;
  EXPECT_TRUE(Eventually([&] { return Client->IdleCalls > Idles + 20; }));
  EXPECT_LE(Client->QueuedCount(), Limit + TZMQProtocol::kDefaultReceiveBatch);
  EXPECT_LE(Client->ReceivedCount(), Handled + TZMQProtocol::kDefaultReceiveBatch);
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
  EXPECT_GE(Client->HeartbeatCalls, 1);  // due every 2500 ms while silent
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

}  // namespace
