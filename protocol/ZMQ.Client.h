// A client of the broker: sends requests to a named service and receives the replies
// that workers send back through the broker.
//
//   client -> broker   empty, [ClientMessage], service, payload...
//   broker -> client   empty, [ClientMessage], service, payload...
//
// Life cycle as for every engine: TZMQProtocol::Create<TMyClient>(...), then
// Connect("tcp://host:7337"). A subclass overrides DoReply and calls Stop() first thing
// in its destructor. The broker does not heartbeat clients, so a client keeps no
// heartbeat time and never reconnects on its own.
//
// Encrypted (CurveZMQ) brokers: Connect(address, BrokerKey), where BrokerKey is the
// 40-character Z85 public key the broker prints ("Broker public key: ..."); an empty key
// connects in the clear. Before Connect, SetCertificate(std::make_shared<const
// TZCertificate>(Path)) gives this peer the key pair of the certificate Path (and
// Path_secret) for every connection, so that a broker's allow list can name it; without
// it every connection has a fresh key pair. A bad key or a certificate without a secret
// key fails the connect with an error line (TZMQProtocol::Connect).
//
// Threads. SendRequest may be called from any thread, several at once. DoReply runs on
// the engine thread (or on the poll threads when the pool is on, several at once).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "protocol/ZMQ.Protocol.h"

namespace tz {

class TZMQClient : public TZMQProtocol {
 public:
  // AUseThreadPool / APollThreads: run DoReply on a pool of poll threads (see TZMQProtocol).
  explicit TZMQClient(bool AUseThreadPool = false, int APollThreads = 0);
  ~TZMQClient() override;

  // Queues a request for AService with the frames of APayload (consumed; an empty or
  // null payload sends the service name alone).
  void SendRequest(std::string_view AService, PZMessage& APayload);
  // Queues a request for AService with one payload frame per element of AFrames.
  void SendRequest(std::string_view AService, std::span<const std::string> AFrames);

 protected:
  // A reply for AService with its payload frames in AMsg (freed after the call unless
  // moved out). Does nothing here.
  virtual void DoReply(const std::string& AService, PZMessage& AMsg);

  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override;
};

}  // namespace tz
