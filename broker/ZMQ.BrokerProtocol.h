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
// Bounds against what peers send: a service name longer than MaxServiceNameLength bytes
// is never registered; a worker is a member of at most MaxServicesPerWorker services (a
// further announcement drops its oldest membership); at most MemberlessLimit() services
// without members are kept (the oldest is dropped past it); only registered workers can
// reply to clients; an expired worker leaves every service.
//
// Threads. Everything here runs on the broker's engine thread: the registries take no
// locks and must not be touched by other threads while the engine runs. Registry lines
// ("Added worker ...") go straight to standard output, one whole line per write.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Tarnix.Collections.h"
#include "protocol/ZMQ.Protocol.h"
#include "protocol/ZMQ.Shared.h"
#include "zmq/TidalZMQ.h"

namespace tz {

class TZMQBrokerProtocol;
class TWorkers;
class TServices;

// The broker's clock: milliseconds of a monotonic clock (a wall-clock jump must not
// expire every worker). Intervals are differences of two readings.
std::int64_t BrokerNowMs();

// AText with every control character (bytes 0x00-0x1F and 0x7F) written as \xHH, so that
// a name sent by a peer cannot forge or garble console lines.
std::string PrintableText(std::string_view AText);

// ---------------------------------------------------------------------------------------
// TWorker: one registered worker. Owned by TWorkers.
class TWorker {
 public:
  // Keeps a copy of ARoutingFrame (the caller keeps its own). Both heartbeat times start
  // now; the load starts at 0.
  TWorker(TWorkers* AParent, std::string AWorkerId, const TZFrame& ARoutingFrame);
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  // Queues ACommand and the frames of AMsg (consumed) to this worker: on the wire empty,
  // [ACommand], frames...
  void Send(TZMQCommand ACommand, PZMessage& AMsg);
  // Sends an empty Heartbeat and records the time.
  void SendHeartbeat();
  // Sends Ready with the worker id.
  void SendReady();
  // The worker was heard from now. A non-empty ALoadAvg sets the load to its first
  // blank-separated part read as a decimal number with "." as separator, or to -1 when
  // that part is not a finite number within float range (an empty first part included).
  void Heartbeat(std::string_view ALoadAvg);

  const std::string& WorkerId() const { return FWorkerId; }
  const TZFrame& RoutingFrame() const { return *FRoutingFrame; }
  const std::string& Service() const { return FService; }
  void SetService(std::string AService) { FService = std::move(AService); }
  std::int64_t LastHeartbeatSent() const { return FLastHeartbeatSent; }
  void SetLastHeartbeatSent(std::int64_t AValue);
  std::int64_t LastHeartbeatRecv() const { return FLastHeartbeatRecv; }
  void SetLastHeartbeatRecv(std::int64_t AValue) { FLastHeartbeatRecv = AValue; }
  float LoadAvg() const { return FLoadAvg; }

 private:
  friend class TWorkers;

  TWorkers* const FParent;
  const std::string FWorkerId;
  const PZFrame FRoutingFrame;  // owned copy; every message to the worker is addressed with a clone
  std::string FService;         // the service of the worker's latest Ready
  std::int64_t FLastHeartbeatSent;
  std::int64_t FLastHeartbeatRecv;
  float FLoadAvg = 0;
  bool FScheduled = false;                      // registered in the parent's heartbeat order
  std::list<TWorker*>::iterator FHeartbeatPos;  // this worker's place there, while FScheduled
};

// ---------------------------------------------------------------------------------------
// TWorkers: the registry of workers, keyed by worker id; owns them. Iteration order is
// unspecified.
class TWorkers {
 public:
  explicit TWorkers(TZMQBrokerProtocol* ABroker);
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  TZMQBrokerProtocol* Broker() const { return FBroker; }

  // The worker AWorkerId, registered first (with the line "Added worker <id>") when new.
  // Its service becomes AService in every case; a known worker keeps its routing frame
  // and its times.
  TWorker* Add(const std::string& AWorkerId, const TZFrame& ARoutingFrame, const std::string& AService);
  // Removes and frees the worker; unknown ids are ignored.
  void Delete(const std::string& AWorkerId);
  // TWorker::Send on a registered worker (true, AMsg consumed); otherwise false and AMsg
  // stays with the caller.
  bool Send(const std::string& AWorkerId, TZMQCommand ACommand, PZMessage& AMsg);
  // Sends a heartbeat to every worker last sent one more than 2500 ms ago. Costs nothing
  // per worker that is not due.
  void SendHeartbeats();
  // TWorker::Heartbeat on a registered worker; unknown ids are ignored.
  void Heartbeat(const std::string& AWorkerId, std::string_view ALoadAvg);
  // Does nothing: a departing worker stays registered until it expires.
  void Disconnect(const std::string& AWorkerId);
  // The worker's load, or -1 for an unknown id.
  float LoadAvg(const std::string& AWorkerId) const;
  // TWorker::SendReady on a registered worker; unknown ids are ignored.
  void SendReady(const std::string& AWorkerId);

  TWorker* Find(const std::string& AWorkerId) const;
  std::int32_t Count() const { return static_cast<std::int32_t>(FWorkers.size()); }
  // The ids of all workers, in iteration order.
  std::vector<std::string> Ids() const;
  // Calls AVisit(TWorker&) for each worker in iteration order; AVisit must not add or
  // remove workers.
  template <class F>
  void ForEach(F&& AVisit) const {
    for (const auto& Entry : FWorkers) AVisit(*Entry.second);
  }

 private:
  friend class TWorker;

  // Puts AWorker back in the heartbeat order after its LastHeartbeatSent changed.
  void Reschedule(TWorker* AWorker);

  TZMQBrokerProtocol* const FBroker;
  std::unordered_map<std::string, std::unique_ptr<TWorker>> FWorkers;
  // Every worker, by LastHeartbeatSent, oldest first: the workers due for a heartbeat
  // are at the front.
  std::list<TWorker*> FHeartbeatOrder;
};

// ---------------------------------------------------------------------------------------
// TService: one service and the ids of its member workers. Owned by TServices.
class TService {
 public:
  TService(TServices* AParent, std::string AName);
  ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Adds the id to the members (once).
  void AddWorker(const std::string& AWorkerId);
  // Removes the id; absent ids are ignored. A service left without members may later be
  // dropped by the registry (see TServices::MemberlessLimit), which frees this object.
  void DeleteWorker(const std::string& AWorkerId);
  // The id of the member with the least load, or empty when none qualifies. Members with
  // a negative load (unregistered, or a load text that was not a number) and loads above
  // 999 are never chosen. Each later member with the same least load replaces the choice
  // when a draw from {0, 1} gives 1 (the draws repeat from run to run).
  std::string FindWorker();
  // With at least one member: sends to ASendToId when it is not empty (any registered
  // worker, member or not), else to FindWorker(); answers true, also when nobody could
  // take the message (then AMsg stays with the caller). Without members: false, AMsg
  // stays with the caller.
  bool Send(TZMQCommand ACommand, PZMessage& AMsg, const std::string& ASendToId);

  const std::string& Name() const { return FName; }
  const tx::TtxReadOnlySet<std::string>& WorkerIds() const { return FWorkerIds; }
  std::int32_t WorkerCount() const { return FWorkerIds.Count(); }

 private:
  friend class TServices;

  TServices* const FParent;
  const std::string FName;
  tx::TtxSet<std::string> FWorkerIds;
  bool FMemberless = false;                       // listed in the parent's member-less order
  std::list<TService*>::iterator FMemberlessPos;  // valid while FMemberless
};

// ---------------------------------------------------------------------------------------
// TServices: the registry of services, keyed by name; owns them. A service stays while
// it has members; member-less ones are kept up to MemberlessLimit(), oldest dropped first.
class TServices {
 public:
  // Longest service name (in bytes) that is registered.
  static constexpr std::size_t MaxServiceNameLength = 1024;
  // Services one worker can be a member of at once.
  static constexpr std::int32_t MaxServicesPerWorker = 64;
  // Services without members kept at most, unless SetMemberlessLimit says otherwise.
  static constexpr std::int32_t DefaultMemberlessLimit = 10000;

  explicit TServices(TZMQBrokerProtocol* ABroker);
  ~TServices();
  TServices(const TServices&) = delete;
  TServices& operator=(const TServices&) = delete;

  TZMQBrokerProtocol* Broker() const { return FBroker; }

  // Whether a service of that name can be registered (its length is within bounds).
  static bool AcceptableName(std::string_view AName) { return AName.size() <= MaxServiceNameLength; }

  // The service of that name, created first (with the line "Added service <name>") when
  // new. Null when the name is too long: such a service is never created.
  TService* Add(const std::string& AName);
  // With the service registered and a non-empty id: adds the member, writes "Added worker
  // to service <name> - <id>" (also when it was a member already) and answers true.
  // Otherwise false and no line.
  bool AddWorker(const std::string& AName, const std::string& AWorkerId);
  // The same for removal, with the line "Deleted worker from service <name> - <id>".
  bool DeleteWorker(const std::string& AName, const std::string& AWorkerId);
  // Removes the id from every service it is a member of, without a line.
  void DeleteWorkerEverywhere(const std::string& AWorkerId);
  // Empties AWorkerId; for a registered service sets it to TService::FindWorker() and
  // answers whether that is not empty; otherwise false.
  bool FindWorker(const std::string& AName, std::string& AWorkerId);
  // Add(AService) (so an unknown name is created), then TService::Send. False when the
  // service has no members (or its name is too long); AMsg then stays with the caller.
  bool Send(const std::string& AService, TZMQCommand ACommand, PZMessage& AMsg, const std::string& ASendToId);
  // Prepares a client's message for a worker (a copy of ASentFrom, empty, then AMsg's
  // frames) and passes it to Send as a ClientMessage. The caller keeps ASentFrom; AMsg is
  // consumed when sent.
  bool ForwardClientMessageToWorker(const std::string& AService, const TZFrame& ASentFrom, PZMessage& AMsg,
                                    const std::string& ASendToId);

  TService* Find(const std::string& AName) const;
  std::int32_t Count() const { return static_cast<std::int32_t>(FServices.size()); }
  std::int32_t MemberlessCount() const { return static_cast<std::int32_t>(FMemberless.size()); }
  std::int32_t MemberlessLimit() const { return FMemberlessLimit; }
  // At least 1.
  void SetMemberlessLimit(std::int32_t ALimit);
  // The services AWorkerId is a member of, the one it joined (or rejoined) last at the end.
  std::vector<std::string> ServicesOf(const std::string& AWorkerId) const;

  // The next draw from {0, 1} of the tie-break generator.
  int Draw();

 private:
  friend class TService;

  // Bookkeeping called by TService when its member set changed.
  void MemberAdded(TService* AService, const std::string& AWorkerId, bool AInserted);
  void MemberRemoved(TService* AService, const std::string& AWorkerId);
  void EnterMemberless(TService* AService);
  void LeaveMemberless(TService* AService);
  void DropOldMemberless();

  TZMQBrokerProtocol* const FBroker;
  std::unordered_map<std::string, std::unique_ptr<TService>> FServices;
  // For each worker id, the services it is a member of, least recently joined first. A
  // service listed here has members, so it is never dropped while listed.
  std::unordered_map<std::string, std::deque<TService*>> FMemberships;
  // The services without members, in the order they became member-less.
  std::list<TService*> FMemberless;
  std::int32_t FMemberlessLimit = DefaultMemberlessLimit;
  // The tie-break generator, never seeded, so the sequence of draws is the same in every run.
  std::mt19937 FRandom;
};

// ---------------------------------------------------------------------------------------
// TZMQBrokerProtocol: the broker engine. Created without heartbeats, without unwrapping
// of reply frames and without poll threads. Construct, Start() (or Create<T>()), then
// Bind("tcp://*:7337"). Subclasses override the Do... hooks (engine thread) and call
// Stop() first thing in their destructor.
class TZMQBrokerProtocol : public TZMQProtocol {
 public:
  // Expiry: a worker not heard from for more than WorkerExpiry ms is removed by the next
  // sweep; sweeps run more than CleanupInterval ms apart.
  static constexpr int WorkerExpiry = 5000;
  static constexpr int CleanupInterval = 5000;

  TZMQBrokerProtocol();
  // Stops the engine, then frees the workers and the services.
  ~TZMQBrokerProtocol() override;

  // Routes a worker's reply to the client it names: AMsg holds the client's routing
  // frame, an optional empty frame and the payload; the client receives empty, [5],
  // AService, payload. A message without the client's frame is dropped. Engine thread.
  void ForwardWorkerMessageToClient(const std::string& AService, PZMessage& AMsg);
  // The expiry sweep: removes every worker not heard from for more than WorkerExpiry ms
  // from all services and from the registry, writing "Deleted worker from service <its
  // service> - <id>" and calling DoDeleteWorker for each. Engine thread.
  void Cleanup();
  // TServices::FindWorker. Engine thread.
  bool FindWorker(const std::string& AService, std::string& AWorkerId);

  // The registries: for the engine thread (hooks), or for any thread while the engine
  // does not run.
  TWorkers& Workers() { return *FWorkers; }
  TServices& Services() { return *FServices; }

 protected:
  // A client's message for AService from the client ASentFromId (hex of ASentFrom). On
  // entry AAction is Discard and ASendToId empty. Forward passes AMsg to every registered
  // worker, provided AService has a member; SendTo passes it to the worker ASendToId
  // names or, when empty, to the service's least-loaded worker. A hook may change AMsg's
  // frames; one that takes AMsg must answer Discard.
  virtual void DoRecvFromClient(const std::string& AService, const std::string& ASentFromId,
                                const TZFrame& ASentFrom, PZMessage& AMsg, TZMQAction& AAction,
                                std::string& ASendToId);
  // A registered worker's message; Forward routes it to the client it names
  // (ForwardWorkerMessageToClient). Messages of peers that are not registered workers
  // never reach this hook.
  virtual void DoRecvFromWorker(const std::string& AService, const std::string& ASentFromId,
                                const TZFrame& ASentFrom, PZMessage& AMsg, TZMQAction& AAction);
  // After an expired worker has been removed from both registries.
  virtual void DoDeleteWorker(const std::string& AService, const std::string& AWorkerId);

  void DoRecv(TZMQCommand ACommand, PZMessage& AMsg, PZFrame& ASentFrom) override;
  // Heartbeats the workers that are due and runs Cleanup every CleanupInterval ms.
  void DoIdle() override;

 private:
  // A client message with the Forward action: a copy to every registered worker (the
  // last one gets AMsg itself).
  void Broadcast(const std::string& AService, const TZFrame& ASentFrom, PZMessage& AMsg);

  // Touched by the engine thread only (and by the destructor once it has stopped).
  std::unique_ptr<TServices> FServices;
  std::unique_ptr<TWorkers> FWorkers;
  std::int64_t FLastCleanup;  // engine thread only
};

}  // namespace tz
