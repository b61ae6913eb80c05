// The broker's dispatch of decoded messages: arbitrary commands (any byte), routing frames,
// service names and payload frames from a handful of peers, with the policy hooks' answers
// (Discard, Forward, SendTo a worker, or taking the message), expiry sweeps, heartbeat
// rounds and small caps on member-less services, all chosen by the input. The broker runs
// without its engine thread and socket: the fuzzer calls its hooks and takes what it
// queued instead of sending it. Never a crash, a hang or an unbounded allocation, and after
// every step:
// - every queued message is one the broker may send: a Ready answer carrying the hex id of
//   the peer it goes to, an empty Heartbeat, a client's message for a worker, or a reply
//   for a client (with the service and the payload);
// - the registries agree with each other and keep their caps (64 services per worker,
//   the member-less limit);
// - the lines tell what changed: every membership that began has its "Added worker to
//   service" line, every one that ended its "Deleted worker from service" line, every
//   service dropped its "Deleted service" line.
//
// Input: a sequence of steps, each an operation byte followed by its operands (see Step).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/ZMQ.BrokerProtocol.h"
#include "foundation/Tarnix.SysUtils.h"
#include "platform/Clock.h"
#include "zmq/ZMQ.API.h"

namespace {

using tz::PZFrame;
using tz::PZMessage;
using tz::TZMQAction;
using tz::TZMQCommand;
using Strings = std::vector<std::string>;

// The input, read from the front; reads past the end give zeros.
class TInput {
 public:
  TInput(const std::uint8_t* AData, std::size_t ASize) : FData(AData), FSize(ASize) {}
  bool Done() const { return FAt >= FSize; }
  std::uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
  std::string Text(std::size_t AMax) {
    const std::size_t Length = std::min<std::size_t>(Byte() % (AMax + 1), FSize - std::min(FAt, FSize));
    std::string Result(reinterpret_cast<const char*>(FData + FAt), Length);
    FAt += Length;
    return Result;
  }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FAt = 0;
};

// A few routing frames and service names, so that peers and services meet again; any
// other text is possible too.
const Strings kPeers = {"W1", "W2", "W3", "C1", std::string("\0\x01", 2), "ABCD"};
const Strings kServices = {"A", "B", "", "log", std::string(1024, 's'), std::string(1025, 'l')};

std::string HexOf(const std::string& ABytes) {
  PZFrame F = tz::TZFrame::Create(ABytes.data(), static_cast<std::int32_t>(ABytes.size()));
  return F->ToHexString();
}

class TFuzzBroker : public tz::TZMQBrokerProtocol {
 public:
  TFuzzBroker() {
    SetLineSink([this](std::string_view ALine) { Lines.emplace_back(ALine); });
  }
  ~TFuzzBroker() override { Stop(); }

  using tz::TZMQBrokerProtocol::DoIdle;
  using tz::TZMQBrokerProtocol::DoRecv;
  using tz::TZMQBrokerProtocol::TakeQueued;

  Strings Lines;
  // The hooks' answers for the next message: 0 Discard, 1 Forward, 2 SendTo, 3 take it.
  int ClientAnswer = 0, WorkerAnswer = 0;
  std::string SendToId;

 protected:
  void DoRecvFromClient(const std::string&, const std::string&, const tz::TZFrame&, PZMessage& AMsg,
                        TZMQAction& AAction, std::string& ASendToId) override {
    AAction = Answer(ClientAnswer, AMsg);
    if (AAction == TZMQAction::SendTo) ASendToId = SendToId;
  }
  void DoRecvFromWorker(const std::string&, const std::string&, const tz::TZFrame&, PZMessage& AMsg,
                        TZMQAction& AAction) override {
    AAction = Answer(WorkerAnswer, AMsg);
  }

 private:
  static TZMQAction Answer(int AChoice, PZMessage& AMsg) {
    switch (AChoice) {
      case 1:
        return TZMQAction::Forward;
      case 2:
        return TZMQAction::SendTo;
      case 3:
        AMsg.reset();  // a hook that takes the message answers Discard
        return TZMQAction::Discard;
      default:
        return TZMQAction::Discard;
    }
  }
};

// Every (service, worker id) membership among the names seen so far, and the services
// registered among them.
struct TSnapshot {
  std::set<std::pair<std::string, std::string>> Memberships;
  std::set<std::string> Services;
};

TSnapshot Snapshot(TFuzzBroker& ABroker, const std::set<std::string>& ANames) {
  TSnapshot Result;
  for (const std::string& Name : ANames) {
    const tz::TService* Service = ABroker.Services().Find(Name);
    if (!Service) continue;
    Result.Services.insert(Name);
    for (const std::string& Id : Service->WorkerIds()) Result.Memberships.insert({Name, Id});
  }
  return Result;
}

void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

// The registries agree with each other and keep their caps.
void CheckRegistries(TFuzzBroker& ABroker, const TSnapshot& ANow, const std::set<std::string>& APeerIds) {
  tz::TServices& Services = ABroker.Services();
  std::map<std::string, std::set<std::string>> Joined;
  for (const auto& [Service, Id] : ANow.Memberships) Joined[Id].insert(Service);
  for (const std::string& Id : APeerIds) {
    const Strings Listed = Services.ServicesOf(Id);
    Check(Listed.size() <= static_cast<std::size_t>(tz::TServices::kMaxServicesPerWorker));
    Check(std::set<std::string>(Listed.begin(), Listed.end()) == Joined[Id]);
    Check(Listed.size() == Joined[Id].size());
  }
  Check(Services.MemberlessCount() <= Services.MemberlessLimit());
  int WithMembers = 0;
  for (const std::string& Name : ANow.Services) WithMembers += Services.Find(Name)->WorkerCount() > 0;
  Check(Services.Count() == static_cast<std::int32_t>(ANow.Services.size()));
  Check(Services.Count() - WithMembers == Services.MemberlessCount());
}

// Every change between ABefore and ANow has its line (one line each).
void CheckLines(const Strings& ALines, const TSnapshot& ABefore, const TSnapshot& ANow) {
  std::multiset<std::string> Said(ALines.begin(), ALines.end());
  auto Told = [&](const std::string& ALine) {
    const auto It = Said.find(ALine);
    Check(It != Said.end());
    Said.erase(It);
  };
  for (const auto& [Service, Id] : ABefore.Memberships)
    if (!ANow.Memberships.count({Service, Id}))
      Told("Deleted worker from service " + tx::txPrintableText(Service) + " - " + Id);
  for (const auto& [Service, Id] : ANow.Memberships)
    if (!ABefore.Memberships.count({Service, Id}))
      Told("Added worker to service " + tx::txPrintableText(Service) + " - " + Id);
  for (const std::string& Name : ABefore.Services)
    if (!ANow.Services.count(Name)) Told("Deleted service " + tx::txPrintableText(Name));
  for (const std::string& Name : ANow.Services)
    if (!ABefore.Services.count(Name)) Told("Added service " + tx::txPrintableText(Name));
}

// Every queued message is one the broker may send.
void CheckQueued(TFuzzBroker& ABroker) {
  for (const PZMessage& Msg : ABroker.TakeQueued()) {
    Check(Msg->FrameCount() >= 3);
    const std::string To = Msg->GetFrame(0)->AsString();
    Check(Msg->GetFrame(1)->Size() == 0);
    Check(Msg->GetFrame(2)->Size() == 1);
    const auto Command = static_cast<TZMQCommand>(Msg->GetFrame(2)->Data()[0]);
    switch (Command) {
      case TZMQCommand::Ready:  // to a worker: its id
        Check(Msg->FrameCount() == 4 && Msg->GetFrame(3)->AsString() == HexOf(To));
        break;
      case TZMQCommand::Heartbeat:  // to a worker, empty
        Check(Msg->FrameCount() == 3);
        break;
      case TZMQCommand::ClientMessage:  // to a worker: client, empty, payload...; to a client: service, payload...
        Check(Msg->FrameCount() >= 4);
        break;
      default:
        Check(false);
    }
  }
}

// One step: an operation and its operands.
void Step(TFuzzBroker& ABroker, TInput& AInput, std::set<std::string>& ANames, std::set<std::string>& APeerIds) {
  const std::uint8_t Op = AInput.Byte();
  auto Name = [&]() {
    const std::uint8_t Pick = AInput.Byte();
    std::string N = Pick < 200 ? kServices[Pick % kServices.size()] : AInput.Text(40);
    ANames.insert(N);
    return N;
  };
  auto Peer = [&]() {
    const std::uint8_t Pick = AInput.Byte();
    std::string P = Pick < 200 ? kPeers[Pick % kPeers.size()] : AInput.Text(8);
    if (P.empty()) P = "?";  // a ROUTER's routing frame is never empty
    APeerIds.insert(HexOf(P));
    return P;
  };
  switch (Op % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {  // a message: command byte, sender, service (or none), then payload frames
      const auto Command = static_cast<TZMQCommand>(AInput.Byte());
      const std::string From = Peer();
      ABroker.ClientAnswer = AInput.Byte() % 4;
      ABroker.WorkerAnswer = AInput.Byte() % 4;
      ABroker.SendToId = HexOf(Peer());
      PZMessage Msg = tz::TZMessage::Create();
      Strings Frames;
      const int Count = AInput.Byte() % 6;
      if (Count > 0) Frames.push_back(Name());
      for (int I = 1; I < Count; ++I) Frames.push_back(AInput.Byte() % 3 == 0 ? Peer() : AInput.Text(16));
      for (auto It = Frames.rbegin(); It != Frames.rend(); ++It) Msg->PushString(*It);
      PZFrame SentFrom = tz::TZFrame::Create(From.data(), static_cast<std::int32_t>(From.size()));
      ABroker.DoRecv(Command, Msg, SentFrom);
      break;
    }
    case 4: {  // a worker falls silent, then the sweep
      if (tz::TWorker* Worker = ABroker.Workers().Find(HexOf(Peer())))
        Worker->SetLastHeartbeatRecv(plat::MonotonicMs() - 6000);
      ABroker.Cleanup();
      break;
    }
    case 5: {  // a worker is due a heartbeat, then the idle pass
      if (tz::TWorker* Worker = ABroker.Workers().Find(HexOf(Peer())))
        Worker->SetLastHeartbeatSent(plat::MonotonicMs() - 3000);
      ABroker.DoIdle();
      break;
    }
    case 6:  // a small cap on member-less services
      ABroker.Services().SetMemberlessLimit(1 + AInput.Byte() % 8);
      break;
    default: {  // a worker joins many services in turn (past the cap of 64)
      const std::string From = Peer();
      const int Count = 60 + AInput.Byte() % 10;
      const std::string Prefix = AInput.Text(4);
      for (int I = 0; I < Count; ++I) {
        std::string Service = Prefix + std::to_string(I);
        ANames.insert(Service);
        PZMessage Msg = tz::TZMessage::Create();
        Msg->PushString(Service);
        PZFrame SentFrom = tz::TZFrame::Create(From.data(), static_cast<std::int32_t>(From.size()));
        ABroker.DoRecv(TZMQCommand::Ready, Msg, SentFrom);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tz::LoadZeroMQ();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, size_t ASize) {
  TFuzzBroker Broker;
  TInput Input(AData, ASize);
  std::set<std::string> Names(kServices.begin(), kServices.end());
  std::set<std::string> PeerIds;
  for (const std::string& P : kPeers) PeerIds.insert(HexOf(P));
  for (int Steps = 0; !Input.Done() && Steps < 64; ++Steps) {
    const TSnapshot Before = Snapshot(Broker, Names);
    Broker.Lines.clear();
    Step(Broker, Input, Names, PeerIds);
    const TSnapshot Now = Snapshot(Broker, Names);
    CheckLines(Broker.Lines, Before, Now);
    CheckRegistries(Broker, Now, PeerIds);
    CheckQueued(Broker);
  }
  return 0;
}
