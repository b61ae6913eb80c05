#include "broker/ZMQ.BrokerRegistry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Clock.h"
#include "platform/Console.h"

// The sending methods of the registries (Send, SendReady, SendHeartbeat(s),
// ForwardClientMessageToWorker) forward to the broker and are defined with it, in
// ZMQ.BrokerProtocol.cpp: this file knows nothing of the engine.

namespace tz {

namespace {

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

TLineSink ConsoleLineSink() {
  return [](std::string_view ALine) { plat::WriteLine(ALine); };
}

// --- TWorker -----------------------------------------------------------------------------

TWorker::TWorker(TWorkers* AParent, std::string AWorkerId, const TZFrame& ARoutingFrame)
    : FParent(AParent),
      FWorkerId(std::move(AWorkerId)),
      FRoutingFrame(ARoutingFrame.Clone()),
      FLastHeartbeatSent(plat::MonotonicMs()),
      FLastHeartbeatRecv(FLastHeartbeatSent) {}

void TWorker::Heartbeat(std::string_view ALoadAvg) {
  FLastHeartbeatRecv = plat::MonotonicMs();
  if (ALoadAvg.empty()) return;
  FLoadAvg = ParseLoad(ALoadAvg.substr(0, ALoadAvg.find(' ')));
}

void TWorker::SetLastHeartbeatSent(std::int64_t AValue) {
  FLastHeartbeatSent = AValue;
  if (FScheduled) FParent->Reschedule(this);
}

// --- TWorkers ----------------------------------------------------------------------------

TWorkers::TWorkers(TZMQBrokerProtocol* ABroker, const TLineSink& ALines) : FBroker(ABroker), FLines(ALines) {}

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
    FLines("Added worker " + AWorkerId);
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
  FParent->Join(*this, AWorkerId);
  FParent->LeaveOldest(AWorkerId);
}

void TService::DeleteWorker(const std::string& AWorkerId) {
  FParent->Leave(*this, AWorkerId);
}

std::string TService::FindWorker(const TWorkers& AWorkers) {
  float LeastAvg = 999.0f;
  std::string Result;
  for (const std::string& WorkerId : FWorkerIds) {
    const float LoadAvg = AWorkers.LoadAvg(WorkerId);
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

// --- TServices ---------------------------------------------------------------------------

TServices::TServices(TZMQBrokerProtocol* ABroker, const TLineSink& ALines)
    : FBroker(ABroker), FLines(ALines) {}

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
  FLines("Added service " + tx::txPrintableText(AName));
  EnterMemberless(*Result);  // the newest: never the one dropped
  return Result;
}

bool TServices::AddWorker(const std::string& AName, const std::string& AWorkerId) {
  TService* Service = Find(AName);
  if (!Service || AWorkerId.empty()) return false;
  Join(*Service, AWorkerId);
  FLines("Added worker to service " + tx::txPrintableText(AName) + " - " + AWorkerId);
  LeaveOldest(AWorkerId);
  return true;
}

bool TServices::DeleteWorker(const std::string& AName, const std::string& AWorkerId) {
  TService* Service = Find(AName);
  if (!Service || AWorkerId.empty()) return false;
  // The line is written also when the id was no member.
  if (!Leave(*Service, AWorkerId)) WriteDeleted(AName, AWorkerId);
  return true;
}

void TServices::DeleteWorkerEverywhere(const std::string& AWorkerId) {
  const auto It = FMemberships.find(AWorkerId);
  if (It == FMemberships.end()) return;
  // Each removal edits the list; the services in the copy keep this member until their
  // turn, so none of them can be dropped as member-less meanwhile.
  const std::deque<TService*> Services = It->second;
  for (TService* Service : Services) Leave(*Service, AWorkerId);
}

void TServices::WriteDeleted(const std::string& AName, const std::string& AWorkerId) {
  FLines("Deleted worker from service " + tx::txPrintableText(AName) + " - " + AWorkerId);
}

bool TServices::FindWorker(const std::string& AName, const TWorkers& AWorkers, std::string& AWorkerId) {
  AWorkerId.clear();
  TService* Service = Find(AName);
  if (!Service) return false;
  AWorkerId = Service->FindWorker(AWorkers);
  return !AWorkerId.empty();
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

void TServices::Join(TService& AService, const std::string& AWorkerId) {
  const bool Inserted = AService.FWorkerIds.AddOrSet(AWorkerId);
  // First out of the member-less order, so that dropping below cannot take this service.
  LeaveMemberless(AService);
  std::deque<TService*>& Joined = FMemberships[AWorkerId];
  if (!Inserted) {
    // Joining again counts as the latest join.
    const auto Pos = std::find(Joined.begin(), Joined.end(), &AService);
    if (Pos != Joined.end()) Joined.erase(Pos);
  }
  Joined.push_back(&AService);
}

void TServices::LeaveOldest(const std::string& AWorkerId) {
  const auto It = FMemberships.find(AWorkerId);
  // Leave edits the list; more than one service is left in it.
  if (It != FMemberships.end() && static_cast<std::int32_t>(It->second.size()) > kMaxServicesPerWorker)
    Leave(*It->second.front(), AWorkerId);
}

bool TServices::Leave(TService& AService, const std::string& AWorkerId) {
  if (!AService.FWorkerIds.Contains(AWorkerId)) return false;
  AService.FWorkerIds.Remove(AWorkerId);
  const auto It = FMemberships.find(AWorkerId);
  if (It != FMemberships.end()) {
    std::deque<TService*>& Joined = It->second;
    const auto Pos = std::find(Joined.begin(), Joined.end(), &AService);
    if (Pos != Joined.end()) Joined.erase(Pos);
    if (Joined.empty()) FMemberships.erase(It);
  }
  // Before the service may become member-less: dropping one then may write its own line.
  WriteDeleted(AService.Name(), AWorkerId);
  if (AService.WorkerCount() == 0) EnterMemberless(AService);
  return true;
}

void TServices::EnterMemberless(TService& AService) {
  if (AService.FMemberless) return;
  AService.FMemberlessPos = FMemberless.insert(FMemberless.end(), &AService);
  AService.FMemberless = true;
  DropOldMemberless();
}

void TServices::LeaveMemberless(TService& AService) {
  if (!AService.FMemberless) return;
  FMemberless.erase(AService.FMemberlessPos);
  AService.FMemberless = false;
}

void TServices::DropOldMemberless() {
  while (static_cast<std::int32_t>(FMemberless.size()) > FMemberlessLimit) {
    TService* Oldest = FMemberless.front();
    FMemberless.pop_front();
    Oldest->FMemberless = false;
    FLines("Deleted service " + tx::txPrintableText(Oldest->Name()));
    FServices.erase(Oldest->Name());  // frees Oldest
  }
}

}  // namespace tz
