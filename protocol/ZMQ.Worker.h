// A worker of the broker: announces itself for one service, keeps itself alive with
// heartbeats that carry its load, receives the requests of clients and replies to them.
//
//   worker -> broker   empty, [Ready], service                       (on every connect)
//                      empty, [Heartbeat], service, load text        (every 2.5 s)
//                      empty, [WorkerMessage], service, client's routing frame, empty, payload...
//   broker -> worker   empty, [Ready], worker id                     (SelfId())
//                      empty, [Heartbeat]
//                      empty, [ClientMessage], client's routing frame, empty, payload...
//
// When the broker stays silent for more than 5 s the engine reconnects and announces
// itself again. Life cycle as for every engine: TZMQProtocol::Create<TMyWorker>(...),
// then Connect("tcp://host:7337"). A subclass overrides DoRequest and calls Stop() first
// thing in its destructor.
//
// Encrypted (CurveZMQ) brokers: Connect(address, BrokerKey), where BrokerKey is the
// 40-character Z85 public key the broker prints ("Broker public key: ..."); an empty key
// connects in the clear. Before Connect, SetCertificate(std::make_shared<const
// TZCertificate>(Path)) gives this peer the key pair of the certificate Path (and
// Path_secret) for every connection, so that a broker's allow list can name it; without
// it every connection has a fresh key pair. A bad key or a certificate without a secret
// key fails the connect with an error line (TZMQProtocol::Connect).
//
// Threads. Reply, SetLoad and the properties may be called from any thread. DoRequest runs
// on the engine thread (or on the poll threads when the pool is on, several at once).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/Mutex.h"
#include "protocol/ZMQ.Protocol.h"

namespace tz {

class TZMQWorker : public TZMQProtocol {
 public:
  // AService: the service announced. AUseThreadPool / APollThreads: run DoRequest on a
  // pool of poll threads (see TZMQProtocol).
  explicit TZMQWorker(std::string AService, bool AUseThreadPool = false, int APollThreads = 0);
  ~TZMQWorker() override;

  const std::string& Service() const { return FService; }

  // The load text sent with every heartbeat; its first blank-separated part is read by
  // the broker as a decimal number ("0.25", "." as separator). Empty (the default) sends
  // an empty text, which leaves the load the broker knows unchanged.
  void SetLoad(std::string ALoadText);
  std::string Load() const;

  // Queues a reply to the client whose routing frame is AClient (as DoRequest got it),
  // with the frames of APayload (consumed; null sends no payload).
  void Reply(const TZFrame& AClient, PZMessage& APayload);
  // The same with one payload frame per element of AFrames.
  void Reply(const TZFrame& AClient, std::span<const std::string> AFrames);

 protected:
  // A client's request: AClient is the client's routing frame (pass it to Reply), AMsg
  // the payload frames. Both are freed after the call unless moved out. Does nothing here.
  virtual void DoRequest(PZFrame& AClient, PZMessage& AMsg);

  // Announces the service on every (re)connect.
  void DoConnected() override;
  // Sends the heartbeat with the load text.
  void DoHeartbeat() override;
  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override;

 private:
  const std::string FService;
  mutable plat::TMutex FLoadLock;  // guards FLoad
  std::string FLoad GUARDED_BY(FLoadLock);
};

}  // namespace tz
