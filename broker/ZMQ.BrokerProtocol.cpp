#include "broker/ZMQ.BrokerProtocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Exceptions.h"

namespace tz {

namespace {

constexpr const char* SModule = "ZMQ.BrokerProtocol";

// The load a heartbeat reports: the text read as a decimal number, "." as separator
// whatever the locale; -1 when it is not a finite number within float range.
float ParseLoad(std::string_view AText) {
  double Value = 0;
  if (!tx::txTryParseNumber(AText, Value) || !std::isfinite(Value) ||
      std::fabs(Value) > std::numeric_limits<float>::max())
    return -1;
  return static_cast<float>(Value);
}

}  // namespace

std::int64_t BrokerNowMs() { return plat::MonotonicMs(); }

std::string PrintableText(std::string_view AText) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Result;
  Result.reserve(AText.size());
  for (const char C : AText) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte == 0x7F) {
      Result += "\\x";
      Result += Hex[Byte >> 4];
      Result += Hex[Byte & 0x0F];
    } else {
      Result += C;
    }
  }
  return Result;
}

// --- TWorker -----------------------------------------------------------------------------

TWorker::TWorker(TWorkers* AParent, std::string AWorkerId, const TZFrame& ARoutingFrame)
    : FParent(AParent),
      FWorkerId(std::move(AWorkerId)),
      FRoutingFrame(ARoutingFrame.Clone()),
      FLastHeartbeatSent(BrokerNowMs()),
      FLastHeartbeatRecv(FLastHeartbeatSent) {}

void TWorker::Send(TZMQCommand ACommand, PZMessage& AMsg) {
  plat::Assert(FParent != nullptr && FParent->Broker() != nullptr, SModule);
  if (!AMsg) AMsg = TZMessage::Create();
  AMsg->PushEnum(ACommand);
  PZFrame To = FRoutingFrame->Clone();
  FParent->Broker()->Send(AMsg, To);
}

void TWorker::SendHeartbeat() {
  PZMessage Msg = TZMessage::Create();
  Send(TZMQCommand::Heartbeat, Msg);
  SetLastHeartbeatSent(BrokerNowMs());
}

void TWorker::SendReady() {
  PZMessage Msg = TZMessage::Create();
  Msg->PushString(FWorkerId);
  Send(TZMQCommand::Ready, Msg);
}

void TWorker::Heartbeat(std::string_view ALoadAvg) {
  FLastHeartbeatRecv = BrokerNowMs();
  if (ALoadAvg.empty()) return;
  FLoadAvg = ParseLoad(ALoadAvg.substr(0, ALoadAvg.find(' ')));
}

void TWorker::SetLastHeartbeatSent(std::int64_t AValue) {
  FLastHeartbeatSent = AValue;
  if (FScheduled) FParent->Reschedule(this);
}

// --- TWorkers ----------------------------------------------------------------------------

TWorkers::TWorkers(TZMQBrokerProtocol* ABroker) : FBroker(ABroker) {}

TWorkers::~TWorkers() = default;

TWorker* TWorkers::Add(const std::string& AWorkerId, const TZFrame& ARoutingFrame,
                       const std::string& AService) {
  auto [It, Inserted] = FWorkers.try_emplace(AWorkerId);
  if (Inserted) {
    try {
      It->second = std::make_unique<TWorker>(this, AWorkerId, ARoutingFrame);
    } catch (...) {
      FWorkers.erase(It);
      throw;
    }
    TWorker* Worker = It->second.get();
    // A new worker was last sent a heartbeat now, the latest time of all.
    Worker->FHeartbeatPos = FHeartbeatOrder.insert(FHeartbeatOrder.end(), Worker);
    Worker->FScheduled = true;
    plat::WriteLine("Added worker " + AWorkerId);
  }
  It->second->SetService(AService);
  return It->second.get();
}

void TWorkers::Delete(const std::string& AWorkerId) {
  const auto It = FWorkers.find(AWorkerId);
  if (It == FWorkers.end()) return;
  FHeartbeatOrder.erase(It->second->FHeartbeatPos);
  FWorkers.erase(It);
}

TWorker* TWorkers::Find(const std::string& AWorkerId) const {
  const auto It = FWorkers.find(AWorkerId);
  return It == FWorkers.end() ? nullptr : It->second.get();
}

bool TWorkers::Send(const std::string& AWorkerId, TZMQCommand ACommand, PZMessage& AMsg) {
  TWorker* Worker = Find(AWorkerId);
  if (!Worker) return false;
  Worker->Send(ACommand, AMsg);
  return true;
}

void TWorkers::SendHeartbeats() {
  if (FHeartbeatOrder.empty()) return;
  const std::int64_t Now = BrokerNowMs();
  // Each worker sent a heartbeat moves to the back with the latest time, so the loop
  // meets every due worker once and stops at the first that is not due.
  while (Now - FHeartbeatOrder.front()->LastHeartbeatSent() > TZMQProtocol::HeartbeatInterval)
    FHeartbeatOrder.front()->SendHeartbeat();
}

void TWorkers::Reschedule(TWorker* AWorker) {
  FHeartbeatOrder.erase(AWorker->FHeartbeatPos);
  // Nearly always the latest time: the search from the back ends at once.
  auto Pos = FHeartbeatOrder.end();
  while (Pos != FHeartbeatOrder.begin() &&
         (*std::prev(Pos))->LastHeartbeatSent() > AWorker->LastHeartbeatSent())
    --Pos;
  AWorker->FHeartbeatPos = FHeartbeatOrder.insert(Pos, AWorker);
}

void TWorkers::Heartbeat(const std::string& AWorkerId, std::string_view ALoadAvg) {
  if (TWorker* Worker = Find(AWorkerId)) Worker->Heartbeat(ALoadAvg);
}

void TWorkers::Disconnect(const std::string&) {}

float TWorkers::LoadAvg(const std::string& AWorkerId) const {
  const TWorker* Worker = Find(AWorkerId);
  return Worker ? Worker->LoadAvg() : -1.0f;
}

void TWorkers::SendReady(const std::string& AWorkerId) {
  if (TWorker* Worker = Find(AWorkerId)) Worker->SendReady();
}

std::vector<std::string> TWorkers::Ids() const {
  std::vector<std::string> Result;
  Result.reserve(FWorkers.size());
  for (const auto& Entry : FWorkers) Result.push_back(Entry.first);
  return Result;
}

// --- TService ----------------------------------------------------------------------------

TService::TService(TServices* AParent, std::string AName) : FParent(AParent), FName(std::move(AName)) {}

TService::~TService() = default;

void TService::AddWorker(const std::string& AWorkerId) {
  const bool Inserted = FWorkerIds.AddOrSet(AWorkerId);
  FParent->MemberAdded(this, AWorkerId, Inserted);
}

void TService::DeleteWorker(const std::string& AWorkerId) {
  if (!FWorkerIds.Contains(AWorkerId)) return;
  FWorkerIds.Remove(AWorkerId);
  FParent->MemberRemoved(this, AWorkerId);
}

std::string TService::FindWorker() {
  const TWorkers& Workers = FParent->Broker()->Workers();
  float LeastAvg = 999.0f;
  std::string Result;
  for (const std::string& WorkerId : FWorkerIds) {
    const float LoadAvg = Workers.LoadAvg(WorkerId);
    if (LoadAvg < 0) continue;
    if (LoadAvg < LeastAvg) {
      LeastAvg = LoadAvg;
      Result = WorkerId;
    } else if (LoadAvg == LeastAvg && FParent->Draw() == 1) {
      Result = WorkerId;
    }
  }
  return Result;
}

bool TService::Send(TZMQCommand ACommand, PZMessage& AMsg, const std::string& ASendToId) {
  if (FWorkerIds.Count() == 0) return false;
  const std::string WorkerId = ASendToId.empty() ? FindWorker() : ASendToId;
  if (!WorkerId.empty()) FParent->Broker()->Workers().Send(WorkerId, ACommand, AMsg);
  return true;
}

// --- TServices ---------------------------------------------------------------------------

TServices::TServices(TZMQBrokerProtocol* ABroker) : FBroker(ABroker) {}

TServices::~TServices() = default;

TService* TServices::Find(const std::string& AName) const {
  const auto It = FServices.find(AName);
  return It == FServices.end() ? nullptr : It->second.get();
}

TService* TServices::Add(const std::string& AName) {
  if (TService* Existing = Find(AName)) return Existing;
  if (!AcceptableName(AName)) return nullptr;
  auto Service = std::make_unique<TService>(this, AName);
  TService* Result = Service.get();
  FServices.emplace(AName, std::move(Service));
  plat::WriteLine("Added service " + PrintableText(AName));
  EnterMemberless(Result);  // the newest: never the one dropped
  return Result;
}

bool TServices::AddWorker(const std::string& AName, const std::string& AWorkerId) {
  TService* Service = Find(AName);
  if (!Service || AWorkerId.empty()) return false;
  Service->AddWorker(AWorkerId);
  plat::WriteLine("Added worker to service " + PrintableText(AName) + " - " + AWorkerId);
  return true;
}

bool TServices::DeleteWorker(const std::string& AName, const std::string& AWorkerId) {
  TService* Service = Find(AName);
  if (!Service || AWorkerId.empty()) return false;
  Service->DeleteWorker(AWorkerId);
  plat::WriteLine("Deleted worker from service " + PrintableText(AName) + " - " + AWorkerId);
  return true;
}

void TServices::DeleteWorkerEverywhere(const std::string& AWorkerId) {
  const auto It = FMemberships.find(AWorkerId);
  if (It == FMemberships.end()) return;
  // Each removal edits the list; the services in the copy keep this member until their
  // turn, so none of them can be dropped as member-less meanwhile.
  const std::deque<TService*> Services = It->second;
  for (TService* Service : Services) Service->DeleteWorker(AWorkerId);
}

bool TServices::FindWorker(const std::string& AName, std::string& AWorkerId) {
  AWorkerId.clear();
  TService* Service = Find(AName);
  if (!Service) return false;
  AWorkerId = Service->FindWorker();
  return !AWorkerId.empty();
}

bool TServices::Send(const std::string& AService, TZMQCommand ACommand, PZMessage& AMsg,
                     const std::string& ASendToId) {
  TService* Service = Add(AService);
  return Service && Service->Send(ACommand, AMsg, ASendToId);
}

bool TServices::ForwardClientMessageToWorker(const std::string& AService, const TZFrame& ASentFrom,
                                             PZMessage& AMsg, const std::string& ASendToId) {
  if (!AMsg) return false;
  AMsg->PushEmptyFrame();
  AMsg->Push(ASentFrom.Clone());
  return Send(AService, TZMQCommand::ClientMessage, AMsg, ASendToId);
}

void TServices::SetMemberlessLimit(std::int32_t ALimit) {
  FMemberlessLimit = std::max<std::int32_t>(ALimit, 1);
  DropOldMemberless();
}

std::vector<std::string> TServices::ServicesOf(const std::string& AWorkerId) const {
  std::vector<std::string> Result;
  const auto It = FMemberships.find(AWorkerId);
  if (It != FMemberships.end())
    for (const TService* Service : It->second) Result.push_back(Service->Name());
  return Result;
}

int TServices::Draw() {
  return static_cast<int>((FRandom() >> 31) & 1);
}

void TServices::MemberAdded(TService* AService, const std::string& AWorkerId, bool AInserted) {
  // First out of the member-less order, so that dropping below cannot take this service.
  if (AService->FMemberless) LeaveMemberless(AService);
  std::deque<TService*>& Joined = FMemberships[AWorkerId];
  if (!AInserted) {
    // Joining again counts as the latest join.
    const auto Pos = std::find(Joined.begin(), Joined.end(), AService);
    if (Pos != Joined.end()) Joined.erase(Pos);
    Joined.push_back(AService);
    return;
  }
  Joined.push_back(AService);
  if (static_cast<std::int32_t>(Joined.size()) > MaxServicesPerWorker) {
    TService* Oldest = Joined.front();
    Oldest->DeleteWorker(AWorkerId);  // edits Joined through MemberRemoved
  }
}

void TServices::MemberRemoved(TService* AService, const std::string& AWorkerId) {
  const auto It = FMemberships.find(AWorkerId);
  if (It != FMemberships.end()) {
    std::deque<TService*>& Joined = It->second;
    const auto Pos = std::find(Joined.begin(), Joined.end(), AService);
    if (Pos != Joined.end()) Joined.erase(Pos);
    if (Joined.empty()) FMemberships.erase(It);
  }
  if (AService->WorkerCount() == 0) EnterMemberless(AService);
}

void TServices::EnterMemberless(TService* AService) {
  if (AService->FMemberless) return;
  AService->FMemberlessPos = FMemberless.insert(FMemberless.end(), AService);
  AService->FMemberless = true;
  DropOldMemberless();
}

void TServices::LeaveMemberless(TService* AService) {
  if (!AService->FMemberless) return;
  FMemberless.erase(AService->FMemberlessPos);
  AService->FMemberless = false;
}

void TServices::DropOldMemberless() {
  while (static_cast<std::int32_t>(FMemberless.size()) > FMemberlessLimit) {
    TService* Oldest = FMemberless.front();
    FMemberless.pop_front();
    Oldest->FMemberless = false;
    FServices.erase(Oldest->Name());  // frees Oldest
  }
}

// --- TZMQBrokerProtocol ------------------------------------------------------------------

TZMQBrokerProtocol::TZMQBrokerProtocol()
    : TZMQProtocol(false, false, false, 0),
      FServices(std::make_unique<TServices>(this)),
      FWorkers(std::make_unique<TWorkers>(this)),
      FLastCleanup(BrokerNowMs()) {}

TZMQBrokerProtocol::~TZMQBrokerProtocol() {
  Stop();
  FWorkers.reset();
  FServices.reset();
}

void TZMQBrokerProtocol::DoRecvFromClient(const std::string&, const std::string&, const TZFrame&, PZMessage&,
                                          TZMQAction&, std::string&) {}

void TZMQBrokerProtocol::DoRecvFromWorker(const std::string&, const std::string&, const TZFrame&, PZMessage&,
                                          TZMQAction&) {}

void TZMQBrokerProtocol::DoDeleteWorker(const std::string&, const std::string&) {}

void TZMQBrokerProtocol::DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) {
  if (!ASentFrom) return;  // only a ROUTER engine gets here with a sender
  if (!AMsg) AMsg = TZMessage::Create();
  const std::string SentFromId = ASentFrom->ToHexString();
  const std::string Service = AMsg->PopString();

  switch (ACommand) {
    case TZMQCommand::Ready:
      if (!TServices::AcceptableName(Service)) {
        plat::WriteLine("Error! Service name of " + std::to_string(Service.size()) + " bytes from worker " +
                        SentFromId + " is too long");
        return;
      }
      FWorkers->Add(SentFromId, *ASentFrom, Service);
      FServices->Add(Service);
      FServices->AddWorker(Service, SentFromId);
      FWorkers->SendReady(SentFromId);
      break;

    case TZMQCommand::Heartbeat:
      FWorkers->Heartbeat(SentFromId, AMsg->PopString());
      break;

    case TZMQCommand::Disconnect:
      FWorkers->Disconnect(SentFromId);
      break;

    case TZMQCommand::WorkerMessage: {
      // Only a registered worker may reply: anybody else could inject messages into any
      // client whose routing frame it guesses.
      TWorker* Worker = FWorkers->Find(SentFromId);
      if (!Worker) return;
      Worker->Heartbeat({});  // heard from; the load stays
      TZMQAction Action = TZMQAction::Discard;
      DoRecvFromWorker(Service, SentFromId, *ASentFrom, AMsg, Action);
      if (Action == TZMQAction::Forward) ForwardWorkerMessageToClient(Service, AMsg);
      break;
    }

    case TZMQCommand::ClientMessage: {
      TZMQAction Action = TZMQAction::Discard;
      std::string SendToId;
      DoRecvFromClient(Service, SentFromId, *ASentFrom, AMsg, Action, SendToId);
      if (!AMsg) return;  // the hook took it
      if (Action == TZMQAction::Forward)
        Broadcast(Service, *ASentFrom, AMsg);
      else if (Action == TZMQAction::SendTo)
        FServices->ForwardClientMessageToWorker(Service, *ASentFrom, AMsg, SendToId);
      break;
    }

    default:
      break;
  }
}

void TZMQBrokerProtocol::Broadcast(const std::string& AService, const TZFrame& ASentFrom, PZMessage& AMsg) {
  // Every registered worker gets a copy, whatever its service, provided the service the
  // client names has a member; with no worker at all not even the service is created.
  if (FWorkers->Count() == 0) return;
  const TService* Service = FServices->Add(AService);
  if (!Service || Service->WorkerCount() == 0) return;
  std::int32_t Left = FWorkers->Count();
  FWorkers->ForEach([&](TWorker& AWorker) {
    try {
      // The last worker gets the message itself: one copy fewer per message.
      PZMessage Copy = --Left == 0 ? std::move(AMsg) : AMsg->Clone();
      Copy->PushEmptyFrame();
      Copy->Push(ASentFrom.Clone());
      AWorker.Send(TZMQCommand::ClientMessage, Copy);
    } catch (...) {
      // One worker's failure must not cost the others their copy.
      plat::WriteLine(plat::DescribeError(std::current_exception()).Message);
    }
  });
}

void TZMQBrokerProtocol::ForwardWorkerMessageToClient(const std::string& AService, PZMessage& AMsg) {
  if (!AMsg || AMsg->FrameCount() == 0) return;  // names no client
  PZFrame Client = AMsg->Unwrap();
  AMsg->PushString(AService);
  AMsg->PushEnum(TZMQCommand::ClientMessage);
  Send(AMsg, Client);
}

void TZMQBrokerProtocol::DoIdle() {
  FWorkers->SendHeartbeats();
  if (BrokerNowMs() - FLastCleanup > CleanupInterval) Cleanup();
}

void TZMQBrokerProtocol::Cleanup() {
  const std::int64_t Now = BrokerNowMs();
  // Ids, not pointers: DoDeleteWorker may remove other workers too.
  for (const std::string& WorkerId : FWorkers->Ids()) {
    const TWorker* Worker = FWorkers->Find(WorkerId);
    if (!Worker || Now - Worker->LastHeartbeatRecv() <= WorkerExpiry) continue;
    const std::string Service = Worker->Service();
    FServices->DeleteWorker(Service, WorkerId);
    // Also from the services it announced before: churn must not grow the member sets.
    FServices->DeleteWorkerEverywhere(WorkerId);
    FWorkers->Delete(WorkerId);
    DoDeleteWorker(Service, WorkerId);
  }
  FLastCleanup = BrokerNowMs();
}

bool TZMQBrokerProtocol::FindWorker(const std::string& AService, std::string& AWorkerId) {
  return FServices->FindWorker(AService, AWorkerId);
}

}  // namespace tz
