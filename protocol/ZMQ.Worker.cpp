/*
 * Builds the worker's messages back to front, because each push goes in front, and queues them
 * through Send. Client messages pass from DoRecv to DoRequest, whose override can answer through
 * Reply.
 */
#include "protocol/ZMQ.Worker.h"

namespace tz {

TZMQWorker::TZMQWorker(std::string AService, bool AUseThreadPool, int APollThreads)
    : TZMQProtocol(true, true, AUseThreadPool, APollThreads), FService(std::move(AService)) {}

TZMQWorker::~TZMQWorker() {
  Stop();
}

void TZMQWorker::SetLoad(std::string ALoadText) {
  plat::TMutexLock Guard(FLoadLock);
  FLoad = std::move(ALoadText);
}

std::string TZMQWorker::Load() const {
  plat::TMutexLock Guard(FLoadLock);
  return FLoad;
}

void TZMQWorker::Reply(const TZFrame& AClient, PZMessage& APayload) {
  PZMessage Msg = std::move(APayload);
  if (!Msg) Msg = TZMessage::Create();
  // Read from the front, the result is WorkerMessage, service, client, empty frame, payload.
  // Cloning the client frame leaves the caller's own usable for further replies.
  Msg->PushEmptyFrame();
  Msg->Push(AClient.Clone());
  Msg->PushString(FService);
  Msg->PushEnum(TZMQCommand::WorkerMessage);
  Send(Msg);
}

void TZMQWorker::Reply(const TZFrame& AClient, std::span<const std::string> AFrames) {
  PZMessage Msg = TZMessage::Create();
  // Walks backwards to keep the order: for {a, b}, b is pushed first and a ends up in front.
  for (auto It = AFrames.rbegin(); It != AFrames.rend(); ++It) Msg->PushString(*It);
  Reply(AClient, Msg);
}

void TZMQWorker::DoRequest(PZFrame&, PZMessage&) {}

void TZMQWorker::DoConnected() {
  PZMessage Msg = TZMessage::Create();
  Msg->PushString(FService);
  Msg->PushEnum(TZMQCommand::Ready);
  Send(Msg);
}

void TZMQWorker::DoHeartbeat() {
  PZMessage Msg = TZMessage::Create();
  Msg->PushString(Load());
  Msg->PushString(FService);
  Msg->PushEnum(TZMQCommand::Heartbeat);
  Send(Msg);
}

void TZMQWorker::DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) {
  // Without a routing frame a request could not be answered, so it is dropped.
  if (ACommand != TZMQCommand::ClientMessage || !ASentFrom) return;
  if (!AMsg) AMsg = TZMessage::Create();
  DoRequest(ASentFrom, AMsg);
}

}  // namespace tz
