#include "broker/ZMQ.BrokerProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exceptions.h"
#include "tests/broker/PeerTestSupport.h"

namespace {

using ptest::Strings;
using tz::PZFrame;
using tz::PZMessage;
using tz::TZMQAction;
using tz::TZMQCommand;

// The lines a broker writes, as its line sink receives them. Any thread.
class TLineLog {
 public:
  tz::TLineSink Sink() {
    return [this](std::string_view ALine) { FLines.Add(std::string(ALine)); };
  }
  // The lines written since the last call.
  Strings Take() { return FLines.Take(); }

 private:
  ptest::TLockedList<std::string> FLines;
};

// A broker whose engine never runs: the test thread drives DoRecv, DoIdle and Cleanup
// itself, QueuedCount() tells what would have gone out and Lines what was written.
class TTestBroker : public tz::TZMQBrokerProtocol {
 public:
  TTestBroker() { SetLineSink(Lines.Sink()); }
  ~TTestBroker() override { Stop(); }

  using tz::TZMQBrokerProtocol::DoIdle;
  using tz::TZMQBrokerProtocol::DoRecv;

  TZMQAction ClientAction = TZMQAction::Discard;
  TZMQAction WorkerAction = TZMQAction::Discard;
  int ClientCalls = 0, WorkerCalls = 0;
  std::vector<std::pair<std::string, std::string>> Deleted;
  TLineLog Lines;

  // What a peer with routing frame ARoutingId sends: ACommand and AFrames.
  void Receive(const std::string& ARoutingId, TZMQCommand ACommand, const Strings& AFrames) {
    PZMessage Msg = ztest::MessageOf(AFrames);
    PZFrame From = tz::TZFrame::Create(ARoutingId.data(), static_cast<std::int32_t>(ARoutingId.size()));
    DoRecv(ACommand, Msg, From);
  }
  // Every message queued since the last call, instead of sending it.
  std::deque<PZMessage> TakeQueuedForTest() { return TakeQueued(); }
  // The frames of every message queued since the last call, instead of sending them.
  std::vector<Strings> Sent() {
    std::vector<Strings> Result;
    for (const PZMessage& Msg : TakeQueued()) Result.push_back(ztest::FramesOf(*Msg));
    return Result;
  }

 protected:
  void DoRecvFromClient(const std::string&, const std::string&, const tz::TZFrame&, PZMessage&,
                        TZMQAction& AAction, std::string&) override {
    ++ClientCalls;
    AAction = ClientAction;
  }
  void DoRecvFromWorker(const std::string&, const std::string&, const tz::TZFrame&, PZMessage&,
                        TZMQAction& AAction) override {
    ++WorkerCalls;
    AAction = WorkerAction;
  }
  void DoDeleteWorker(const std::string& AService, const std::string& AWorkerId) override {
    Deleted.emplace_back(AService, AWorkerId);
  }
};

// The base broker with no hook overridden (its lines are dropped).
class TBaseBroker : public tz::TZMQBrokerProtocol {
 public:
  TBaseBroker() {
    SetLineSink([](std::string_view) {});
  }
  using tz::TZMQBrokerProtocol::DoRecv;
};

// The hex worker id of a routing frame.
std::string IdOf(const std::string& ARoutingId) {
  return tz::TZFrame::Create(ARoutingId.data(), static_cast<std::int32_t>(ARoutingId.size()))->ToHexString();
}

// APrefix followed by the number (built by appending: g++ 12 warns wrongly about
// "literal" + std::to_string(...)).
std::string Numbered(const char* APrefix, int ANumber) {
  std::string Result = APrefix;
  Result += std::to_string(ANumber);
  return Result;
}

Strings Members(tz::TZMQBrokerProtocol& ABroker, const std::string& AService) {
  Strings Result;
  if (const tz::TService* Service = ABroker.Services().Find(AService))
    for (const std::string& Id : Service->WorkerIds()) Result.push_back(Id);
  return Result;
}

// --- Registration and liveness -----------------------------------------------------------

TEST(TZMQBrokerProtocol, ReadyRegistersWorkerServiceAndMembershipInThatOrderAndAnswers) {
  TTestBroker Broker;
  const std::string Id = IdOf("W1");
  ASSERT_EQ(Id, "5731");
  {
    Broker.Receive("W1", TZMQCommand::Ready, {"A"});
    EXPECT_EQ(Broker.Lines.Take(),
              (Strings{"Added worker 5731", "Added service A", "Added worker to service A - 5731"}));
  }
  EXPECT_EQ(Broker.QueuedCount(), 1u);  // the Ready answer
  tz::TWorker* Worker = Broker.Workers().Find(Id);
  ASSERT_NE(Worker, nullptr);
  EXPECT_EQ(Worker->LoadAvg(), 0.0f);

  // A second Ready for another service: no new worker line, no liveness refresh, member
  // of both; announcing A again writes the membership line again, still one member.
  Worker->SetLastHeartbeatRecv(1234);
  {
    Broker.Receive("W1", TZMQCommand::Ready, {"B"});
    Broker.Receive("W1", TZMQCommand::Ready, {"A"});
    EXPECT_EQ(Broker.Lines.Take(), (Strings{"Added service B", "Added worker to service B - 5731",
                                            "Added worker to service A - 5731"}));
  }
  EXPECT_EQ(Worker->Service(), "A");
  EXPECT_EQ(Worker->LastHeartbeatRecv(), 1234);
  EXPECT_EQ(Members(Broker, "A"), Strings{Id});
  EXPECT_EQ(Members(Broker, "B"), Strings{Id});
  EXPECT_EQ(Broker.Workers().Count(), 1);
  EXPECT_EQ(Broker.QueuedCount(), 3u);
}

TEST(TWorker, HeartbeatLoadTextsAreReadWithAPointAsDecimalSeparator) {
  const struct {
    const char* Text;
    float Load;
  } Cases[] = {
      {"0.25 0.30 0.35", 0.25f},
      {"0.5", 0.5f},
      {"7", 7.0f},
      {".5", 0.5f},
      {"1e3", 1000.0f},
      {"+0.5", 0.5f},
      {"-2", -2.0f},
      {"999", 999.0f},
      {"abc", -1.0f},
      {" 0.5", -1.0f},
      {"1,5", -1.0f},
      {"0.5x", -1.0f},
      {"nan", -1.0f},
      {"inf", -1.0f},
      {"1e39", -1.0f},
      {"+-1", -1.0f},
      {"0x1", -1.0f},
      {"\t0.5", -1.0f},
  };
  TTestBroker Broker;
  Broker.Receive("W", TZMQCommand::Ready, {"A"});
  const std::string Id = IdOf("W");
  for (const auto& Case : Cases) {
    Broker.Workers().Heartbeat(Id, "0.75");
    Broker.Workers().Heartbeat(Id, Case.Text);
    EXPECT_EQ(Broker.Workers().LoadAvg(Id), Case.Load) << '"' << Case.Text << '"';
  }

  // An empty text, or a heartbeat with the service frame alone, refreshes the liveness
  // and leaves the load.
  tz::TWorker* Worker = Broker.Workers().Find(Id);
  Broker.Workers().Heartbeat(Id, "0.75");
  for (const Strings& Frames : {Strings{"A", ""}, Strings{"A"}, Strings{}}) {
    Worker->SetLastHeartbeatRecv(0);
    Broker.Receive("W", TZMQCommand::Heartbeat, Frames);
    EXPECT_GT(Worker->LastHeartbeatRecv(), 0);
    EXPECT_EQ(Worker->LoadAvg(), 0.75f);
  }
  Broker.Receive("W", TZMQCommand::Heartbeat, {"A", "0.125 busy"});
  EXPECT_EQ(Worker->LoadAvg(), 0.125f);
  EXPECT_EQ(Broker.Workers().LoadAvg("unknown"), -1.0f);
}

TEST(TWorkers, OnlyWorkersLastSentAHeartbeatMoreThan2500msAgoGetOne) {
  TTestBroker Broker;
  for (const char* W : {"W1", "W2", "W3"}) Broker.Receive(W, TZMQCommand::Ready, {"A"});
  const std::size_t Answers = Broker.QueuedCount();
  Broker.DoIdle();
  EXPECT_EQ(Broker.QueuedCount(), Answers);  // all fresh

  const std::int64_t Now = plat::MonotonicMs();
  Broker.Workers().Find(IdOf("W2"))->SetLastHeartbeatSent(Now - 2600);
  Broker.DoIdle();
  EXPECT_EQ(Broker.QueuedCount(), Answers + 1);
  EXPECT_GE(Broker.Workers().Find(IdOf("W2"))->LastHeartbeatSent(), Now);
  Broker.DoIdle();
  EXPECT_EQ(Broker.QueuedCount(), Answers + 1);  // W2 is not due again

  Broker.Workers().Find(IdOf("W3"))->SetLastHeartbeatSent(Now - 3000);
  Broker.Workers().Find(IdOf("W1"))->SetLastHeartbeatSent(Now - 2400);  // not due yet
  Broker.Workers().Find(IdOf("W2"))->SetLastHeartbeatSent(Now - 9000);
  Broker.DoIdle();
  EXPECT_EQ(Broker.QueuedCount(), Answers + 3);
}

// --- Choosing a worker -------------------------------------------------------------------

TEST(TService, TheLeastLoadedMemberIsChosenAndNegativeOrUnknownLoadsNever) {
  // Several pairs of ids, so that both enumeration orders occur.
  for (const auto& [Light, Heavy] : std::vector<std::pair<std::string, std::string>>{
           {"a", "b"}, {"b", "a"}, {"x1", "x2"}, {"x2", "x1"}, {"worker-7", "worker-8"}}) {
    TTestBroker Broker;
    Broker.Receive(Light, TZMQCommand::Ready, {"A"});
    Broker.Receive(Heavy, TZMQCommand::Ready, {"A"});
    Broker.Receive(Light, TZMQCommand::Heartbeat, {"A", "0.2"});
    Broker.Receive(Heavy, TZMQCommand::Heartbeat, {"A", "0.5"});
    std::string Chosen;
    EXPECT_TRUE(Broker.FindWorker("A", Chosen));
    EXPECT_EQ(Chosen, IdOf(Light));
  }

  TTestBroker Broker;
  Broker.ClientAction = TZMQAction::SendTo;
  for (const char* W : {"n1", "n2", "big"}) Broker.Receive(W, TZMQCommand::Ready, {"A"});
  Broker.Services().AddWorker("A", "ghost");  // a member that is not a registered worker
  Broker.Receive("n1", TZMQCommand::Heartbeat, {"A", "-1"});
  Broker.Receive("n2", TZMQCommand::Heartbeat, {"A", "not-a-number"});
  Broker.Receive("big", TZMQCommand::Heartbeat, {"A", "1000"});
  std::string Chosen = "stale";
  EXPECT_FALSE(Broker.FindWorker("A", Chosen));
  EXPECT_EQ(Chosen, "");
  EXPECT_FALSE(Broker.FindWorker("unknown", Chosen));
  const std::size_t Before = Broker.QueuedCount();
  Broker.Receive("c", TZMQCommand::ClientMessage, {"A", "payload"});
  EXPECT_EQ(Broker.QueuedCount(), Before);  // nobody to send to

  Broker.Receive("big", TZMQCommand::Heartbeat, {"A", "998.5"});
  EXPECT_TRUE(Broker.FindWorker("A", Chosen));
  EXPECT_EQ(Chosen, IdOf("big"));
  Broker.Receive("c", TZMQCommand::ClientMessage, {"A", "payload"});
  EXPECT_EQ(Broker.QueuedCount(), Before + 1);
}

// The choices among members of equal load, replayed with a generator of the same kind,
// also never seeded: the first member unless a draw at a later one gives 1.
Strings ExpectedTieBreaks(const Strings& AMembers, int ACalls) {
  std::mt19937 Reference;
  Strings Result;
  for (int Call = 0; Call < ACalls; ++Call) {
    std::string Choice = AMembers[0];
    for (std::size_t I = 1; I < AMembers.size(); ++I)
      if ((Reference() >> 31) == 1) Choice = AMembers[I];
    Result.push_back(Choice);
  }
  return Result;
}

TEST(TService, EqualLoadsAreBrokenByDrawsThatRepeatFromRunToRun) {
  for (const int MemberCount : {2, 3}) {
    Strings Runs[2];
    Strings Members;
    for (Strings& Run : Runs) {
      TTestBroker Broker;
      for (int I = 0; I < MemberCount; ++I) Broker.Receive(Numbered("w", I), TZMQCommand::Ready, {"A"});
      Members = ::Members(Broker, "A");
      for (int Call = 0; Call < 400; ++Call) {
        std::string Chosen;
        ASSERT_TRUE(Broker.FindWorker("A", Chosen));
        Run.push_back(Chosen);
      }
    }
    EXPECT_EQ(Runs[0], Runs[1]);
    EXPECT_EQ(Runs[0], ExpectedTieBreaks(Members, 400));
    // Later members are favoured: the last one wins whenever its own draw gives 1.
    const auto LastWins = std::count(Runs[0].begin(), Runs[0].end(), Members.back());
    EXPECT_GT(LastWins, 140);
    EXPECT_LT(LastWins, 260);
  }
}

TEST(TServices, SendToAnyRegisteredWorkerNeedsAMemberInTheNamedService) {
  TTestBroker Broker;
  Broker.Receive("w1", TZMQCommand::Ready, {"A"});
  Broker.Receive("w2", TZMQCommand::Ready, {"B"});
  const std::size_t Before = Broker.QueuedCount();
  PZMessage Msg = ztest::MessageOf({"p"});
  EXPECT_TRUE(Broker.Services().Send("A", TZMQCommand::ClientMessage, Msg, IdOf("w2")));
  EXPECT_EQ(Msg, nullptr);
  EXPECT_EQ(Broker.QueuedCount(), Before + 1);

  Msg = ztest::MessageOf({"p"});
  EXPECT_TRUE(Broker.Services().Send("A", TZMQCommand::ClientMessage, Msg, "not-registered"));
  EXPECT_NE(Msg, nullptr);  // stays with the caller
  EXPECT_FALSE(Broker.Services().Send("New", TZMQCommand::ClientMessage, Msg, IdOf("w2")));
  EXPECT_NE(Msg, nullptr);
  EXPECT_EQ(Broker.QueuedCount(), Before + 1);
  const Strings Lines = Broker.Lines.Take();
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.back(), "Added service New");
}

// --- Dispatch ----------------------------------------------------------------------------

TEST(TZMQBrokerProtocol, TheBaseBrokerDiscardsClientAndWorkerMessages) {
  TBaseBroker Broker;
  PZMessage Msg = ztest::MessageOf({"A"});
  PZFrame From = tz::TZFrame::Create("w", 1);
  Broker.DoRecv(TZMQCommand::Ready, Msg, From);
  ASSERT_EQ(Broker.QueuedCount(), 1u);
  Msg = ztest::MessageOf({"A", "payload"});
  From = tz::TZFrame::Create("c", 1);
  Broker.DoRecv(TZMQCommand::ClientMessage, Msg, From);
  Msg = ztest::MessageOf({"A", "c", "", "reply"});
  From = tz::TZFrame::Create("w", 1);
  Broker.DoRecv(TZMQCommand::WorkerMessage, Msg, From);
  EXPECT_EQ(Broker.QueuedCount(), 1u);
}

// A reply is routed whoever sends it: a check of the sender would keep nobody out (any
// peer can announce itself first), and would lose the late reply of a worker removed while
// its request ran.
TEST(TZMQBrokerProtocol, AReplyIsRoutedWhoeverSendsItAndMustNameAClient) {
  TTestBroker Broker;
  Broker.WorkerAction = TZMQAction::Forward;
  const Strings Reply = {"A", "client", "", "reply"};
  const std::vector<Strings> Routed = {{"client", "", "\x05", "A", "reply"}};

  // A peer that never announced itself: routed, and still no registered worker.
  Broker.Receive("w", TZMQCommand::WorkerMessage, Reply);
  EXPECT_EQ(Broker.Sent(), Routed);
  EXPECT_EQ(Broker.WorkerCalls, 1);
  EXPECT_EQ(Broker.Workers().Count(), 0);
  EXPECT_TRUE(Broker.Lines.Take().empty());

  // A registered worker: routed, and heard from with its load unchanged.
  Broker.Receive("w", TZMQCommand::Ready, {"A"});
  ASSERT_EQ(Broker.Sent().size(), 1u);  // the Ready answer
  tz::TWorker* Worker = Broker.Workers().Find(IdOf("w"));
  Broker.Receive("w", TZMQCommand::Heartbeat, {"A", "0.5"});
  Worker->SetLastHeartbeatRecv(0);
  Broker.Receive("w", TZMQCommand::WorkerMessage, Reply);
  EXPECT_EQ(Broker.Sent(), Routed);
  EXPECT_EQ(Broker.WorkerCalls, 2);
  EXPECT_GT(Worker->LastHeartbeatRecv(), 0);  // heard from
  EXPECT_EQ(Worker->LoadAvg(), 0.5f);         // load unchanged

  // A reply without the client's frame is dropped; the worker still counts as heard from.
  Worker->SetLastHeartbeatRecv(0);
  Broker.Receive("w", TZMQCommand::WorkerMessage, {"A"});
  EXPECT_TRUE(Broker.Sent().empty());
  EXPECT_GT(Worker->LastHeartbeatRecv(), 0);

  // Once expired, its late reply still reaches the client, and does not register it again.
  Worker->SetLastHeartbeatRecv(plat::MonotonicMs() - 6000);
  Broker.Cleanup();
  ASSERT_EQ(Broker.Workers().Count(), 0);
  Broker.Receive("w", TZMQCommand::WorkerMessage, Reply);
  EXPECT_EQ(Broker.Sent(), Routed);
  EXPECT_EQ(Broker.Workers().Count(), 0);
}

// Forward gives every registered worker the client's message whatever its service, provided
// the named service has a member; the copies share the payload's bytes instead of copying
// them.
TEST(TZMQBrokerProtocol, ForwardGivesEveryWorkerTheWholeMessageSharingThePayload) {
  TTestBroker Broker;
  Broker.ClientAction = TZMQAction::Forward;
  const std::string Long(100, 'p');
  const Strings Payload = {Long, "", "short", Long + "q"};
  Strings Request = {"A"};
  Request.insert(Request.end(), Payload.begin(), Payload.end());

  Broker.Receive("c", TZMQCommand::ClientMessage, Request);  // no worker yet: nothing
  EXPECT_TRUE(Broker.Sent().empty());
  for (const char* Worker : {"w1", "w2", "w3"})
    Broker.Receive(Worker, TZMQCommand::Ready, {Worker[1] == '3' ? "B" : "A"});
  ASSERT_EQ(Broker.Sent().size(), 3u);  // the Ready answers
  Broker.Lines.Take();

  Broker.Receive("c", TZMQCommand::ClientMessage, Request);
  std::deque<PZMessage> Queued = Broker.TakeQueuedForTest();
  ASSERT_EQ(Queued.size(), 3u);
  Strings To;
  for (const PZMessage& Msg : Queued) {
    Strings Frames = ztest::FramesOf(*Msg);
    To.push_back(Frames.front());
    Strings Expected = {Frames.front(), "", "\x05", "c", ""};
    Expected.insert(Expected.end(), Payload.begin(), Payload.end());
    EXPECT_EQ(Frames, Expected);
    // The long payload frames are the received ones, shared.
    EXPECT_EQ(Msg->GetFrame(5)->Data(), Queued.front()->GetFrame(5)->Data());
    EXPECT_EQ(Msg->GetFrame(8)->Data(), Queued.front()->GetFrame(8)->Data());
  }
  std::sort(To.begin(), To.end());
  EXPECT_EQ(To, (Strings{"w1", "w2", "w3"}));

  // A service without members gets nothing through, although workers are registered.
  Request[0] = "C";
  Broker.Receive("c", TZMQCommand::ClientMessage, Request);
  EXPECT_TRUE(Broker.Sent().empty());
}

// --- Expiry and the bounds of the registries ---------------------------------------------

TEST(TZMQBrokerProtocol, CleanupRemovesSilentWorkersFromEveryServiceAndKeepsLiveOnes) {
  TTestBroker Broker;
  const std::string Old = IdOf("old"), Live = IdOf("live");
  Broker.Receive("old", TZMQCommand::Ready, {"A"});
  Broker.Receive("old", TZMQCommand::Ready, {"B"});
  Broker.Receive("live", TZMQCommand::Ready, {"A"});
  Broker.Lines.Take();  // lines not checked here
  const std::int64_t Now = plat::MonotonicMs();
  Broker.Workers().Find(Old)->SetLastHeartbeatRecv(Now - 6000);
  Broker.Workers().Find(Live)->SetLastHeartbeatRecv(Now - 4000);
  {
    // A line for every membership that ends: the service of its latest Ready first.
    Broker.Cleanup();
    EXPECT_EQ(Broker.Lines.Take(),
              (Strings{"Deleted worker from service B - " + Old, "Deleted worker from service A - " + Old}));
  }
  EXPECT_EQ(Broker.Deleted, (std::vector<std::pair<std::string, std::string>>{{"B", Old}}));
  EXPECT_EQ(Broker.Workers().Find(Old), nullptr);
  EXPECT_NE(Broker.Workers().Find(Live), nullptr);
  // Gone from the service it announced before too, so that churn cannot grow member sets.
  EXPECT_EQ(Members(Broker, "A"), Strings{Live});
  EXPECT_EQ(Members(Broker, "B"), Strings{});
  EXPECT_TRUE(Broker.Services().ServicesOf(Old).empty());
}

TEST(TServices, ServicesWithoutMembersAreCappedOldestFirstAndServicesWithMembersKept) {
  TTestBroker Broker;
  Broker.ClientAction = TZMQAction::Forward;
  Broker.Services().SetMemberlessLimit(3);
  auto Present = [&](const Strings& ANames) {
    Strings Result;
    for (const std::string& Name : ANames)
      if (Broker.Services().Find(Name)) Result.push_back(Name);
    return Result;
  };
  const Strings All = {"A", "S1", "S2", "S3", "S4", "S5", "S6", "S7"};
  Broker.Receive("w", TZMQCommand::Ready, {"A"});
  Broker.Lines.Take();  // lines not checked here
  {
    // Every service dropped says so.
    for (int I = 1; I <= 5; ++I) Broker.Receive("c", TZMQCommand::ClientMessage, {Numbered("S", I), "p"});
    EXPECT_EQ(Broker.Lines.Take(),
              (Strings{"Added service S1", "Added service S2", "Added service S3", "Added service S4",
                       "Deleted service S1", "Added service S5", "Deleted service S2"}));
  }
  EXPECT_EQ(Present(All), (Strings{"A", "S3", "S4", "S5"}));
  EXPECT_EQ(Broker.Services().MemberlessCount(), 3);

  Broker.Receive("w", TZMQCommand::Ready, {"S3"});  // S3 gets a member
  Broker.Receive("c", TZMQCommand::ClientMessage, {"S6", "p"});
  Broker.Receive("c", TZMQCommand::ClientMessage, {"S7", "p"});
  EXPECT_EQ(Broker.Lines.Take(), (Strings{"Added worker to service S3 - " + IdOf("w"), "Added service S6",
                                          "Added service S7", "Deleted service S4"}));
  EXPECT_EQ(Present(All), (Strings{"A", "S3", "S5", "S6", "S7"}));

  // A dropped service named again is created again, with its line.
  {
    Broker.Receive("c", TZMQCommand::ClientMessage, {"S1", "p"});
    EXPECT_EQ(Broker.Lines.Take(), (Strings{"Added service S1", "Deleted service S5"}));
  }
  EXPECT_EQ(Present(All), (Strings{"A", "S1", "S3", "S6", "S7"}));

  // Services left without members when their worker expires join the order last; the
  // membership lines come before the drops they cause.
  Broker.Workers().Find(IdOf("w"))->SetLastHeartbeatRecv(plat::MonotonicMs() - 6000);
  Broker.Cleanup();
  EXPECT_EQ(Broker.Lines.Take(),
            (Strings{"Deleted worker from service S3 - " + IdOf("w"), "Deleted service S6",
                     "Deleted worker from service A - " + IdOf("w"), "Deleted service S7"}));
  EXPECT_EQ(Present(All), (Strings{"A", "S1", "S3"}));
  EXPECT_EQ(Broker.Services().Count(), 3);
}

TEST(TServices, AWorkerIsAMemberOfAtMost64ServicesAndLeavesTheOldestFirst) {
  TTestBroker Broker;
  const std::string Id = IdOf("w");
  for (int I = 0; I < 64; ++I) Broker.Receive("w", TZMQCommand::Ready, {Numbered("X", I)});
  EXPECT_EQ(Broker.Services().ServicesOf(Id).size(), 64u);
  Broker.Receive("w", TZMQCommand::Ready, {"X0"});  // announcing X0 again makes it the latest
  Broker.Lines.Take();                              // lines not checked here
  {
    // The membership that ends says so, after the one that ended it.
    Broker.Receive("w", TZMQCommand::Ready, {"X64"});
    EXPECT_EQ(Broker.Lines.Take(), (Strings{"Added service X64", "Added worker to service X64 - " + Id,
                                            "Deleted worker from service X1 - " + Id}));
  }
  const Strings Services = Broker.Services().ServicesOf(Id);
  EXPECT_EQ(Services.size(), 64u);
  EXPECT_EQ(Services.back(), "X64");
  EXPECT_EQ(Members(Broker, "X1"), Strings{});
  EXPECT_EQ(Members(Broker, "X0"), Strings{Id});
  EXPECT_EQ(Members(Broker, "X64"), Strings{Id});
}

TEST(TServices, RegistriesWithoutABrokerKeepTheirBookkeepingButCannotSend) {
  TLineLog Lines;
  const tz::TLineSink Sink = Lines.Sink();
  tz::TWorkers Workers(nullptr, Sink);
  tz::TServices Services(nullptr, Sink);
  Services.SetMemberlessLimit(1);
  const PZFrame From = tz::TZFrame::Create("w", 1);
  const std::string Id = From->ToHexString();
  Workers.Add(Id, *From, "A");
  Services.Add("A");
  EXPECT_TRUE(Services.AddWorker("A", Id));
  Workers.Heartbeat(Id, "0.5");
  std::string Chosen;
  EXPECT_TRUE(Services.FindWorker("A", Workers, Chosen));
  EXPECT_EQ(Chosen, Id);
  EXPECT_EQ(Lines.Take(), (Strings{"Added worker 77", "Added service A", "Added worker to service A - 77"}));

  // Sending needs the broker: the message stays with the caller.
  PZMessage Msg = ztest::MessageOf({"p"});
  EXPECT_THROW(Workers.Send(Id, TZMQCommand::ClientMessage, Msg), plat::EAssertionFailed);
  EXPECT_THROW(Services.Send("A", TZMQCommand::ClientMessage, Msg, ""), plat::EAssertionFailed);
  EXPECT_THROW(Workers.SendHeartbeats(), plat::EAssertionFailed);
  ASSERT_NE(Msg, nullptr);
  EXPECT_EQ(ztest::FramesOf(*Msg), Strings{"p"});

  // Leaving every service makes A member-less; a second member-less service drops it.
  Services.DeleteWorkerEverywhere(Id);
  EXPECT_EQ(Services.MemberlessCount(), 1);
  Services.Add("B");
  EXPECT_EQ(Services.Find("A"), nullptr);
  EXPECT_NE(Services.Find("B"), nullptr);
}

// The library queues at most HighWaterMarkFor(size) messages from each peer and
// SendHighWaterMarkFor(size) to it: with every message at the size limit that is about
// kPeerQueueBudget and kPeerSendQueueBudget bytes, unless a limit of the number keeps it
// below (small messages) or above (huge ones).
TEST(TZMQBrokerProtocol, TheHighWaterMarksFollowTheMessageSizeLimit) {
  const struct {
    std::int64_t MaxMessageSize;
    std::int32_t HighWaterMark;
    std::int32_t SendHighWaterMark;
  } Cases[] = {
      {1 << 20, 64, 640}, {64 << 10, 1024, 10000}, {4 << 10, 10000, 10000},
      {1, 10000, 10000},  {64 << 20, 16, 16},      {0x7FFFFFFF, 16, 16},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(tz::TZMQBrokerProtocol::HighWaterMarkFor(Case.MaxMessageSize), Case.HighWaterMark)
        << Case.MaxMessageSize;
    EXPECT_EQ(tz::TZMQBrokerProtocol::SendHighWaterMarkFor(Case.MaxMessageSize), Case.SendHighWaterMark)
        << Case.MaxMessageSize;
  }

  TTestBroker Broker;
  EXPECT_EQ(Broker.SocketLimits().MaxMessageSize, 64 << 10);
  EXPECT_EQ(Broker.SocketLimits().HighWaterMark, 1024);
  EXPECT_EQ(Broker.SocketLimits().SendHighWaterMark, 10000);
}

TEST(TZMQBrokerProtocol, ServiceNamesLongerThan1024BytesAreNeverRegistered) {
  TTestBroker Broker;
  Broker.ClientAction = TZMQAction::Forward;
  const std::string Long(1025, 's'), Longest(1024, 's');
  {
    Broker.Receive("w", TZMQCommand::Ready, {Long});
    EXPECT_EQ(Broker.Lines.Take(),
              Strings{"Error! Service name of 1025 bytes from worker " + IdOf("w") + " is too long"});
  }
  EXPECT_EQ(Broker.Workers().Count(), 0);
  EXPECT_EQ(Broker.Services().Count(), 0);
  EXPECT_EQ(Broker.QueuedCount(), 0u);
  Broker.Receive("w", TZMQCommand::Ready, {"A"});
  Broker.Lines.Take();  // lines not checked here
  {
    Broker.Receive("c", TZMQCommand::ClientMessage, {Long, "p"});
    Broker.Receive("c", TZMQCommand::ClientMessage, {Longest, "p"});
    EXPECT_EQ(Broker.Lines.Take(), Strings{"Added service " + Longest});
  }
  EXPECT_EQ(Broker.Services().Count(), 2);
}

TEST(TServices, ControlCharactersInServiceNamesCannotForgeConsoleLines) {
  TTestBroker Broker;
  const std::string Name = "evil\nAdded worker 00\x1b[2J\x7f\\x0a";
  const std::string Shown = "evil\\nAdded worker 00\\x1b[2J\\x7f\\\\x0a";
  {
    Broker.Receive("w", TZMQCommand::Ready, {Name});
    EXPECT_EQ(Broker.Lines.Take(), (Strings{"Added worker 77", "Added service " + Shown,
                                            "Added worker to service " + Shown + " - 77"}));
  }
  EXPECT_NE(Broker.Services().Find(Name), nullptr);  // the registry keeps the name as sent
}

// --- Over the wire: workers' loads and the SendTo action ---------------------------------

// A broker that passes every client message to the least-loaded worker of its service,
// and notes the loads the workers report.
class TLeastLoadBroker : public tz::TZMQBrokerProtocol {
 public:
  TLeastLoadBroker() {
    SetLineSink([](std::string_view) {});
  }
  ~TLeastLoadBroker() override { Stop(); }

  std::size_t LoadReports() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FReports;
  }

 protected:
  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override {
    if (ACommand == TZMQCommand::Heartbeat && AMsg && AMsg->FrameCount() == 2 &&
        AMsg->GetFrame(1)->Size() > 0) {
      std::lock_guard<std::mutex> Guard(FLock);
      ++FReports;
    }
    tz::TZMQBrokerProtocol::DoRecv(ACommand, AMsg, ASentFrom);
  }
  void DoRecvFromClient(const std::string&, const std::string&, const tz::TZFrame&, PZMessage&,
                        TZMQAction& AAction, std::string&) override {
    AAction = TZMQAction::SendTo;
  }
  void DoRecvFromWorker(const std::string&, const std::string&, const tz::TZFrame&, PZMessage&,
                        TZMQAction& AAction) override {
    AAction = TZMQAction::Forward;
  }

 private:
  mutable std::mutex FLock;  // guards FReports
  std::size_t FReports = 0;
};

TEST(TZMQBrokerProtocol, WorkersReportTheirLoadAndSendToPicksTheLeastLoaded) {
  auto Broker = tz::TZMQProtocol::Create<TLeastLoadBroker>();
  ASSERT_TRUE(Broker->Bind("tcp://127.0.0.1:*"));
  const std::string Endpoint = "tcp://127.0.0.1:" + std::to_string(Broker->BoundPort());

  auto Light = tz::TZMQProtocol::Create<ptest::TRecordingWorker>("A");
  auto Heavy = tz::TZMQProtocol::Create<ptest::TRecordingWorker>("A");
  Light->SetLoad("0.2 0.4 0.4");
  Heavy->SetLoad("0.5");
  ASSERT_TRUE(Light->Connect(Endpoint));
  ASSERT_TRUE(Heavy->Connect(Endpoint));
  ASSERT_TRUE(Light->WaitForId());
  ASSERT_TRUE(Heavy->WaitForId());
  // The first heartbeats, with the loads, come 2.5 s after connecting.
  ASSERT_TRUE(ptest::Eventually([&] { return Broker->LoadReports() >= 2; }));

  auto Client = ptest::Connected<ptest::TRecordingClient>(Endpoint);
  for (int I = 0; I < 3; ++I) Client->SendRequest("A", Strings{"job", std::to_string(I)});
  ASSERT_TRUE(Light->Requests.WaitFor(3));
  EXPECT_EQ(Heavy->Requests.Count(), 0u);
  const auto Requests = Light->Requests.Items();
  EXPECT_EQ(Requests[2].Frames, (Strings{"job", "2"}));

  Light->ReplyTo(Requests[0].From, {"done", "0"});
  ASSERT_TRUE(Client->Replies.WaitFor(1));
  EXPECT_EQ(Client->Replies.Items()[0].From, "A");
  EXPECT_EQ(Client->Replies.Items()[0].Frames, (Strings{"done", "0"}));
}

}  // namespace
