// The broker: a protocol engine bound as a ROUTER whose receive hook keeps a registry of
// workers and of the services they announce, answers and heartbeats the workers, expires
// silent ones, and passes client requests to workers and worker replies to clients as
// its two policy hooks decide. The base class discards every client and worker message;
// a subclass chooses Forward or SendTo in DoRecvFromClient / DoRecvFromWorker.
//
// Frames (the integrity frame of the socket layer left out; "empty" is a delimiter and
// [n] a one-byte command):
//   worker -> broker   Ready          empty, [1], service
//                      Heartbeat      empty, [2], service, load text ("0.25 ..." : the
//                                     first blank-separated part is the load)
//                      Disconnect     empty, [3], service            (no action taken)
//                      WorkerMessage  empty, [4], service, client's routing frame,
//                                     optional empty, payload...
//   client -> broker   ClientMessage  empty, [5], service, payload...
//   broker -> worker   Ready          empty, [1], worker id (hex of its routing frame)
//                      Heartbeat      empty, [2]                     (every 2.5 s)
//                      ClientMessage  empty, [5], client's routing frame, empty, payload...
//   broker -> client   ClientMessage  empty, [5], service, payload...
//
// Bounds against what peers send: a message holds at most MaxMessageSize bytes in all
// (kDefaultMaxMessageSize unless SetMaxMessageSize says otherwise; the library disconnects
// a peer that sends a longer frame, a longer message of several frames is dropped with a
// line) and at most TZMessageLimits::kDefaultMaxFrames frames (a longer one is drained
// without being stored and dropped with a line); the library queues at most
// HighWaterMarkFor(MaxMessageSize) messages from each peer and SendHighWaterMarkFor(...) to it; a service
// name longer than kMaxServiceNameLength bytes is never registered; a worker is a member of at most
// kMaxServicesPerWorker services (a further announcement ends its oldest membership); at
// most MemberlessLimit() services without members are kept (the oldest is dropped past
// it); an expired worker leaves every service.
//
// The registries (broker/ZMQ.BrokerRegistry.h) hold the workers and services; the broker
// drives them: it decides, builds every outgoing message and queues it.
//
// Lines. Registry lines ("Added worker ...") and the broker's own go to the line sink,
// standard output unless SetLineSink says otherwise, one whole line per call.
//
// Threads. Everything here runs on the broker's engine thread: the registries take no
// locks and must not be touched by other threads while the engine runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "broker/ZMQ.BrokerRegistry.h"
#include "protocol/ZMQ.Protocol.h"
#include "protocol/ZMQ.Shared.h"
#include "zmq/TidalZMQ.h"

namespace tz {

// ---------------------------------------------------------------------------------------
// TZMQBrokerProtocol: the broker engine. Created without heartbeats, without unwrapping
// of reply frames and without poll threads. Construct, Start() (or Create<T>()), then
// Bind("tcp://*:7337"). Subclasses override the Do... hooks (engine thread) and call
// Stop() first thing in their destructor.
class TZMQBrokerProtocol : public TZMQProtocol {
 public:
  // Expiry: a worker not heard from for more than kWorkerExpiry ms is removed by the next
  // sweep; sweeps run more than kCleanupInterval ms apart.
  static constexpr int kWorkerExpiry = 5000;
  static constexpr int kCleanupInterval = 5000;

  // The bytes a received message may hold in all: far above a log record, small enough
  // that a peer's queues stay a bounded amount of memory.
  static constexpr std::int64_t kDefaultMaxMessageSize = 64 << 10;
  // The memory the library's queue of messages from one peer may take when every message
  // is of the largest size: its high-water mark is this divided by the size limit, within
  // kMinHighWaterMark to kMaxHighWaterMark messages. A peer that sends faster than the
  // broker reads only waits (the library stops reading from it), so this can be small.
  static constexpr std::int64_t kPeerQueueBudget = std::int64_t{64} << 20;
  // The same for the queue of messages to one peer. The broker drops what a full queue
  // cannot take, so a burst of log records for a worker that is briefly slower must fit:
  // at the default size limit this is the full kMaxHighWaterMark.
  static constexpr std::int64_t kPeerSendQueueBudget = std::int64_t{640} << 20;
  static constexpr std::int32_t kMinHighWaterMark = 16;
  static constexpr std::int32_t kMaxHighWaterMark = TZContext::kHighWaterMark;

  TZMQBrokerProtocol();
  // Stops the engine, then frees the workers and the services.
  ~TZMQBrokerProtocol() override;

  // The high-water marks (messages per peer, from it and to it) that go with a size limit.
  static std::int32_t HighWaterMarkFor(std::int64_t AMaxMessageSize);
  static std::int32_t SendHighWaterMarkFor(std::int64_t AMaxMessageSize);
  // Sets the size limit of received messages (at least 1 byte, at most 2 GiB - 1) and the
  // high-water marks that go with it. Takes effect at the next Bind; any thread.
  void SetMaxMessageSize(std::int64_t ABytes);

  // Routes a worker's reply to the client it names: AMsg holds the client's routing
  // frame, an optional empty frame and the payload; the client receives empty, [5],
  // AService, payload. A message without the client's frame is dropped. Engine thread.
  void ForwardWorkerMessageToClient(const std::string& AService, PZMessage& AMsg);
  // The expiry sweep: removes every worker not heard from for more than kWorkerExpiry ms
  // from all services and from the registry, writing "Deleted worker from service <its
  // service> - <id>" for the service of its latest Ready and then the same line for every
  // other service it was a member of, and calling DoDeleteWorker once, with the service of
  // its latest Ready. Engine thread.
  void Cleanup();
  // The least-loaded worker of AService (TServices::FindWorker). Engine thread.
  bool FindWorker(const std::string& AService, std::string& AWorkerId);

  // Sending to workers. Engine thread (the registries' sending methods land here).
  //
  // Queues ACommand and the frames of AMsg (consumed; null counts as no frames) to
  // AWorker: on the wire empty, [ACommand], frames...
  void SendToWorker(const TWorker& AWorker, TZMQCommand ACommand, PZMessage& AMsg);
  // An empty Heartbeat to AWorker; records the time it was sent.
  void SendHeartbeat(TWorker& AWorker);
  // Ready with the worker id.
  void SendReady(const TWorker& AWorker);
  // A heartbeat to every worker last sent one more than kHeartbeatInterval ms ago. Costs
  // nothing per worker that is not due.
  void SendHeartbeats();
  // With at least one member in AService: sends to ASendToId when it is not empty (any
  // registered worker, member or not), else to the service's least-loaded member; answers
  // true, also when nobody could take the message (then AMsg stays with the caller).
  // Without members: false, AMsg stays with the caller.
  bool SendToService(TService& AService, TZMQCommand ACommand, PZMessage& AMsg, const std::string& ASendToId);
  // The same for the service named AService, registered first when new (a name too long
  // to register answers false).
  bool SendToService(const std::string& AService, TZMQCommand ACommand, PZMessage& AMsg,
                     const std::string& ASendToId);
  // Prepares a client's message for a worker (a copy of ASentFrom, empty, then AMsg's
  // frames) and passes it to SendToService as a ClientMessage. The caller keeps
  // ASentFrom; AMsg is consumed when sent.
  bool ForwardClientMessageToWorker(const std::string& AService, const TZFrame& ASentFrom, PZMessage& AMsg,
                                    const std::string& ASendToId);

  // The registries: for the engine thread (hooks), or for any thread while the engine
  // does not run.
  TWorkers& Workers() { return *FWorkers; }
  TServices& Services() { return *FServices; }

  // Where the broker's lines go from now on (ConsoleLineSink() until then). Call it while
  // the engine does not run (before Start(), in the most derived constructor at the
  // latest when using Create<T>()). The sink is called on the engine thread, and by
  // subclasses that publish through WriteLine on whatever thread they run.
  void SetLineSink(TLineSink ASink);

 protected:
  // A client's message for AService from the client ASentFromId (hex of ASentFrom). On
  // entry AAction is Discard and ASendToId empty. Forward passes AMsg to every registered
  // worker, provided AService has a member; SendTo passes it to the worker ASendToId
  // names or, when empty, to the service's least-loaded worker. A hook may change AMsg's
  // frames; one that takes AMsg must answer Discard.
  virtual void DoRecvFromClient(const std::string& AService, const std::string& ASentFromId,
                                const TZFrame& ASentFrom, PZMessage& AMsg, TZMQAction& AAction,
                                std::string& ASendToId);
  // A worker's message (from any peer: registered or not); Forward routes it to the
  // client it names (ForwardWorkerMessageToClient). On entry AAction is Discard.
  virtual void DoRecvFromWorker(const std::string& AService, const std::string& ASentFromId,
                                const TZFrame& ASentFrom, PZMessage& AMsg, TZMQAction& AAction);
  // After an expired worker has been removed from both registries.
  virtual void DoDeleteWorker(const std::string& AService, const std::string& AWorkerId);

  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override;
  // Heartbeats the workers that are due and runs Cleanup every kCleanupInterval ms.
  void DoIdle() override;

  // Writes ALine to the line sink.
  void WriteLine(std::string_view ALine) const { FLines(ALine); }

 private:
  // DoRecv, one command each; AService is the frame after the command (already popped).
  void RecvReady(const std::string& AService, const std::string& ASentFromId, const TZFrame& ASentFrom);
  void RecvHeartbeat(const std::string& ASentFromId, TZMessage& AMsg);
  void RecvDisconnect(const std::string& ASentFromId);
  void RecvWorkerMessage(const std::string& AService, const std::string& ASentFromId,
                         const TZFrame& ASentFrom, PZMessage& AMsg);
  void RecvClientMessage(const std::string& AService, const std::string& ASentFromId,
                         const TZFrame& ASentFrom, PZMessage& AMsg);
  // A client message with the Forward action: a copy to every registered worker, all
  // sharing AMsg's frame contents (the last one gets AMsg itself).
  void Broadcast(const std::string& AService, const TZFrame& ASentFrom, PZMessage& AMsg);

  // Declared before the registries, which keep a reference to it.
  TLineSink FLines = ConsoleLineSink();
  // Touched by the engine thread only (and by the destructor once it has stopped).
  std::unique_ptr<TServices> FServices;
  std::unique_ptr<TWorkers> FWorkers;
  std::int64_t FLastCleanup;  // engine thread only
};

}  // namespace tz
