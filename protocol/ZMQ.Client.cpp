/*
 * Puts a command and a service name ahead of each outgoing payload; on receipt, takes the name off
 * and hands the rest to DoReply.
 */
#include "protocol/ZMQ.Client.h"

namespace tz {

TZMQClient::TZMQClient(bool AUseThreadPool, int APollThreads)
    : TZMQProtocol(false, false, AUseThreadPool, APollThreads) {}

TZMQClient::~TZMQClient() {
  // Stops here because virtual calls made during the base destructor no longer reach this class's
  // DoRecv.
  Stop();
}

void TZMQClient::SendRequest(std::string_view AService, PZMessage& APayload) {
  PZMessage Msg = std::move(APayload);
  if (!Msg) Msg = TZMessage::Create();
  Msg->PushString(AService);
  Msg->PushEnum(TZMQCommand::ClientMessage);
  Send(Msg);
}

void TZMQClient::SendRequest(std::string_view AService, std::span<const std::string> AFrames) {
  PZMessage Msg = TZMessage::Create();
  // Each push goes in front, so frames a, b are pushed b first to keep their order.
  for (auto It = AFrames.rbegin(); It != AFrames.rend(); ++It) Msg->PushString(*It);
  SendRequest(AService, Msg);
}

void TZMQClient::DoReply(const std::string&, PZMessage&) {}

void TZMQClient::DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame&) {
  if (ACommand != TZMQCommand::ClientMessage || !AMsg) return;
  const std::string Service = AMsg->PopString();
  DoReply(Service, AMsg);
}

}  // namespace tz
