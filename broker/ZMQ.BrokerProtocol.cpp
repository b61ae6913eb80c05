#include "broker/ZMQ.BrokerProtocol.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/Exceptions.h"

namespace tz {

namespace {

constexpr const char* SModule = "ZMQ.BrokerProtocol";

// The broker a registry forwards to; a registry made without one cannot send.
TZMQBrokerProtocol& BrokerOf(TZMQBrokerProtocol* ABroker) {
  plat::Assert(ABroker != nullptr, SModule);
  return *ABroker;
}

}  // namespace

// --- The registries' sending methods: forwards to the broker -----------------------------

void TWorker::Send(TZMQCommand ACommand, PZMessage& AMsg) {
  BrokerOf(FParent->Broker()).SendToWorker(*this, ACommand, AMsg);
}

void TWorker::SendHeartbeat() {
  BrokerOf(FParent->Broker()).SendHeartbeat(*this);
}

void TWorker::SendReady() {
  BrokerOf(FParent->Broker()).SendReady(*this);
}

bool TWorkers::Send(const std::string& AWorkerId, TZMQCommand ACommand, PZMessage& AMsg) {
  TWorker* Worker = Find(AWorkerId);
  if (!Worker) return false;
  Worker->Send(ACommand, AMsg);
  return true;
}

void TWorkers::SendHeartbeats() {
  BrokerOf(FBroker).SendHeartbeats();
}

void TWorkers::SendReady(const std::string& AWorkerId) {
  if (TWorker* Worker = Find(AWorkerId)) Worker->SendReady();
}

bool TService::Send(TZMQCommand ACommand, PZMessage& AMsg, const std::string& ASendToId) {
  return BrokerOf(FParent->Broker()).SendToService(*this, ACommand, AMsg, ASendToId);
}

bool TServices::Send(const std::string& AService, TZMQCommand ACommand, PZMessage& AMsg,
                     const std::string& ASendToId) {
  return BrokerOf(FBroker).SendToService(AService, ACommand, AMsg, ASendToId);
}

bool TServices::ForwardClientMessageToWorker(const std::string& AService, const TZFrame& ASentFrom,
                                             PZMessage& AMsg, const std::string& ASendToId) {
  return BrokerOf(FBroker).ForwardClientMessageToWorker(AService, ASentFrom, AMsg, ASendToId);
}

// --- TZMQBrokerProtocol ------------------------------------------------------------------

TZMQBrokerProtocol::TZMQBrokerProtocol()
    : TZMQProtocol(false, false, false, 0),
      FServices(std::make_unique<TServices>(this, FLines)),
      FWorkers(std::make_unique<TWorkers>(this, FLines)),
      FLastCleanup(plat::MonotonicMs()) {
  SetMaxMessageSize(kDefaultMaxMessageSize);
}

namespace {

std::int32_t MessagesWithin(std::int64_t ABudget, std::int64_t AMaxMessageSize) {
  const std::int64_t Messages = ABudget / std::max<std::int64_t>(AMaxMessageSize, 1);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(Messages, TZMQBrokerProtocol::kMinHighWaterMark,
                                                            TZMQBrokerProtocol::kMaxHighWaterMark));
}

}  // namespace

std::int32_t TZMQBrokerProtocol::HighWaterMarkFor(std::int64_t AMaxMessageSize) {
  return MessagesWithin(kPeerQueueBudget, AMaxMessageSize);
}

std::int32_t TZMQBrokerProtocol::SendHighWaterMarkFor(std::int64_t AMaxMessageSize) {
  return MessagesWithin(kPeerSendQueueBudget, AMaxMessageSize);
}

void TZMQBrokerProtocol::SetMaxMessageSize(std::int64_t ABytes) {
  SetSocketLimits({ABytes, HighWaterMarkFor(ABytes), SendHighWaterMarkFor(ABytes)});
}

TZMQBrokerProtocol::~TZMQBrokerProtocol() {
  Stop();
  FWorkers.reset();
  FServices.reset();
}

void TZMQBrokerProtocol::SetLineSink(TLineSink ASink) {
  FLines = std::move(ASink);
}

void TZMQBrokerProtocol::DoRecvFromClient(const std::string&, const std::string&, const TZFrame&, PZMessage&,
                                          TZMQAction&, std::string&) {}

void TZMQBrokerProtocol::DoRecvFromWorker(const std::string&, const std::string&, const TZFrame&, PZMessage&,
                                          TZMQAction&) {}

void TZMQBrokerProtocol::DoDeleteWorker(const std::string&, const std::string&) {}

// --- Receiving ---------------------------------------------------------------------------

void TZMQBrokerProtocol::DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) {
  if (!ASentFrom) return;  // only a ROUTER engine gets here with a sender
  if (!AMsg) AMsg = TZMessage::Create();
  const std::string SentFromId = ASentFrom->ToHexString();
  const std::string Service = AMsg->PopString();
  switch (ACommand) {
    case TZMQCommand::Ready:
      RecvReady(Service, SentFromId, *ASentFrom);
      break;
    case TZMQCommand::Heartbeat:
      RecvHeartbeat(SentFromId, *AMsg);
      break;
    case TZMQCommand::Disconnect:
      RecvDisconnect(SentFromId);
      break;
    case TZMQCommand::WorkerMessage:
      RecvWorkerMessage(Service, SentFromId, *ASentFrom, AMsg);
      break;
    case TZMQCommand::ClientMessage:
      RecvClientMessage(Service, SentFromId, *ASentFrom, AMsg);
      break;
    default:
      break;
  }
}

// One step per command. Inline: DoRecv is their only caller, and the dispatch of every
// received message stays one call deep.

inline void TZMQBrokerProtocol::RecvReady(const std::string& AService, const std::string& ASentFromId,
                                          const TZFrame& ASentFrom) {
  if (!TServices::AcceptableName(AService)) {
    WriteLine("Error! Service name of " + std::to_string(AService.size()) + " bytes from worker " +
              ASentFromId + " is too long");
    return;
  }
  const TWorker* Worker = FWorkers->Add(ASentFromId, ASentFrom, AService);
  FServices->Add(AService);
  FServices->AddWorker(AService, ASentFromId);
  SendReady(*Worker);
}

inline void TZMQBrokerProtocol::RecvHeartbeat(const std::string& ASentFromId, TZMessage& AMsg) {
  FWorkers->Heartbeat(ASentFromId, AMsg.PopString());
}

inline void TZMQBrokerProtocol::RecvDisconnect(const std::string& ASentFromId) {
  FWorkers->Disconnect(ASentFromId);
}

inline void TZMQBrokerProtocol::RecvWorkerMessage(const std::string& AService, const std::string& ASentFromId,
                                                  const TZFrame& ASentFrom, PZMessage& AMsg) {
  // A registered worker counts as heard from (its load stays). The reply is routed
  // whoever sends it: a worker removed while its request ran still reaches its client, and
  // a check here would keep nobody out (any peer can announce itself first).
  FWorkers->Heartbeat(ASentFromId, {});
  TZMQAction Action = TZMQAction::Discard;
  DoRecvFromWorker(AService, ASentFromId, ASentFrom, AMsg, Action);
  if (Action == TZMQAction::Forward) ForwardWorkerMessageToClient(AService, AMsg);
}

inline void TZMQBrokerProtocol::RecvClientMessage(const std::string& AService, const std::string& ASentFromId,
                                                  const TZFrame& ASentFrom, PZMessage& AMsg) {
  TZMQAction Action = TZMQAction::Discard;
  std::string SendToId;
  DoRecvFromClient(AService, ASentFromId, ASentFrom, AMsg, Action, SendToId);
  if (!AMsg) return;  // the hook took it
  if (Action == TZMQAction::Forward)
    Broadcast(AService, ASentFrom, AMsg);
  else if (Action == TZMQAction::SendTo)
    ForwardClientMessageToWorker(AService, ASentFrom, AMsg, SendToId);
}

// --- Sending -----------------------------------------------------------------------------

void TZMQBrokerProtocol::SendToWorker(const TWorker& AWorker, TZMQCommand ACommand, PZMessage& AMsg) {
  if (!AMsg) AMsg = TZMessage::Create();
  AMsg->PushEnum(ACommand);
  PZFrame To = AWorker.RoutingFrame().Clone();
  Send(AMsg, To);
}

void TZMQBrokerProtocol::SendHeartbeat(TWorker& AWorker) {
  PZMessage Msg = TZMessage::Create();
  SendToWorker(AWorker, TZMQCommand::Heartbeat, Msg);
  AWorker.SetLastHeartbeatSent(plat::MonotonicMs());
}

void TZMQBrokerProtocol::SendReady(const TWorker& AWorker) {
  PZMessage Msg = TZMessage::Create();
  Msg->PushString(AWorker.WorkerId());
  SendToWorker(AWorker, TZMQCommand::Ready, Msg);
}

void TZMQBrokerProtocol::SendHeartbeats() {
  TWorker* Next = FWorkers->NextForHeartbeat();
  if (!Next) return;
  const std::int64_t Now = plat::MonotonicMs();
  // Each worker sent a heartbeat moves to the back with the latest time, so the loop
  // meets every due worker once and stops at the first that is not due.
  while (Now - Next->LastHeartbeatSent() > kHeartbeatInterval) {
    SendHeartbeat(*Next);
    Next = FWorkers->NextForHeartbeat();
  }
}

bool TZMQBrokerProtocol::SendToService(TService& AService, TZMQCommand ACommand, PZMessage& AMsg,
                                       const std::string& ASendToId) {
  if (AService.WorkerCount() == 0) return false;
  const std::string WorkerId = ASendToId.empty() ? AService.FindWorker(*FWorkers) : ASendToId;
  if (WorkerId.empty()) return true;
  if (const TWorker* Worker = FWorkers->Find(WorkerId)) SendToWorker(*Worker, ACommand, AMsg);
  return true;
}

bool TZMQBrokerProtocol::SendToService(const std::string& AService, TZMQCommand ACommand, PZMessage& AMsg,
                                       const std::string& ASendToId) {
  TService* Service = FServices->Add(AService);
  return Service && SendToService(*Service, ACommand, AMsg, ASendToId);
}

bool TZMQBrokerProtocol::ForwardClientMessageToWorker(const std::string& AService, const TZFrame& ASentFrom,
                                                      PZMessage& AMsg, const std::string& ASendToId) {
  if (!AMsg) return false;
  AMsg->PushEmptyFrame();
  AMsg->Push(ASentFrom.Clone());
  return SendToService(AService, TZMQCommand::ClientMessage, AMsg, ASendToId);
}

void TZMQBrokerProtocol::Broadcast(const std::string& AService, const TZFrame& ASentFrom, PZMessage& AMsg) {
  // Every registered worker gets a copy, whatever its service, provided the service the
  // client names has a member; with no worker at all not even the service is created.
  if (FWorkers->Count() == 0) return;
  const TService* Service = FServices->Add(AService);
  if (!Service || Service->WorkerCount() == 0) return;
  std::int32_t Left = FWorkers->Count();
  FWorkers->ForEach([&](const TWorker& AWorker) {
    try {
      // The payload is never read here: every copy shares the received contents, and the
      // last worker gets the message itself.
      PZMessage Copy = --Left == 0 ? std::move(AMsg) : ShareMessage(*AMsg);
      Copy->PushEmptyFrame();
      Copy->Push(ASentFrom.Clone());
      SendToWorker(AWorker, TZMQCommand::ClientMessage, Copy);
    } catch (...) {
      // One worker's failure must not cost the others their copy.
      WriteLine(plat::DescribeError(std::current_exception()).Message);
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

// --- Idle: heartbeats and expiry ---------------------------------------------------------

void TZMQBrokerProtocol::DoIdle() {
  SendHeartbeats();
  if (plat::MonotonicMs() - FLastCleanup > kCleanupInterval) Cleanup();
}

void TZMQBrokerProtocol::Cleanup() {
  const std::int64_t Now = plat::MonotonicMs();
  // Ids, not pointers: DoDeleteWorker may remove other workers too.
  for (const std::string& WorkerId : FWorkers->Ids()) {
    const TWorker* Worker = FWorkers->Find(WorkerId);
    if (!Worker || Now - Worker->LastHeartbeatRecv() <= kWorkerExpiry) continue;
    const std::string Service = Worker->Service();
    FServices->DeleteWorker(Service, WorkerId);
    // Also from the services it announced before, a line each: churn must not grow the
    // member sets, and the lines must tell every membership that ends.
    FServices->DeleteWorkerEverywhere(WorkerId);
    FWorkers->Delete(WorkerId);
    DoDeleteWorker(Service, WorkerId);
  }
  FLastCleanup = plat::MonotonicMs();
}

bool TZMQBrokerProtocol::FindWorker(const std::string& AService, std::string& AWorkerId) {
  return FServices->FindWorker(AService, *FWorkers, AWorkerId);
}

}  // namespace tz
