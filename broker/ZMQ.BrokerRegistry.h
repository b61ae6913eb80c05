// The broker's registries: the workers that announced themselves (TWorker, TWorkers) and
// the services they announced (TService, TServices). They hold the records and answer
// questions about them (who is registered, who is due for a heartbeat, who is least
// loaded); the broker (broker/ZMQ.BrokerProtocol.h) decides what to send and sends it.
// Their sending methods (Send, SendReady, SendHeartbeat(s), ForwardClientMessageToWorker)
// only forward to the broker that owns them.
//
// Membership bookkeeping lives in TServices alone: which services each worker is a member
// of (at most kMaxServicesPerWorker, the oldest membership dropped past it) and the order
// in which services were left without members (at most MemberlessLimit() kept, the
// oldest dropped past it).
//
// Lines. The registries write their lines ("Added worker <id>", "Added service <name>",
// "Added worker to service <name> - <id>", "Deleted worker from service <name> - <id>",
// "Deleted service <name>") to the line sink they are given; service names appear there
// through PrintableText. Every membership that ends, for whatever reason, writes its
// "Deleted worker from service" line, and every service dropped its "Deleted service"
// line, so that what the lines tell matches the registry.
//
// Threads. The registries take no locks: one thread at a time, the broker's engine thread
// while it runs. They raise only what allocation raises; the forwarding methods also
// raise what the broker's sending raises, and EAssertionFailed in a registry made
// without a broker.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Tarnix.Collections.h"
#include "protocol/ZMQ.Shared.h"
#include "zmq/TidalZMQ.h"

namespace tz {

class TZMQBrokerProtocol;
class TWorkers;
class TServices;

// Where console lines go: called with one whole line, without its line feed.
using TLineSink = std::function<void(std::string_view ALine)>;

// The sink that writes each line to standard output (plat::WriteLine). Any thread.
TLineSink ConsoleLineSink();

// ---------------------------------------------------------------------------------------
// TWorker: one registered worker. Owned by TWorkers.
class TWorker {
 public:
  // Keeps a copy of ARoutingFrame (the caller keeps its own). Both heartbeat times start
  // now; the load starts at 0.
  TWorker(TWorkers* AParent, std::string AWorkerId, const TZFrame& ARoutingFrame);
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  // The broker's TZMQBrokerProtocol::SendToWorker, SendHeartbeat and SendReady for this
  // worker: ACommand and AMsg (consumed), an empty Heartbeat (recording the time), Ready
  // with the worker id.
  void Send(TZMQCommand ACommand, PZMessage& AMsg);
  void SendHeartbeat();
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
  // Also moves the worker to its place in the parent's heartbeat order.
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
  // ABroker (may be null when nothing is sent through the registry) and ALines must
  // outlive the registry.
  TWorkers(TZMQBrokerProtocol* ABroker, const TLineSink& ALines);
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
  // TWorker::Heartbeat on a registered worker; unknown ids are ignored.
  void Heartbeat(const std::string& AWorkerId, std::string_view ALoadAvg);
  // Does nothing: a departing worker stays registered until it expires.
  void Disconnect(const std::string& AWorkerId);
  // The worker's load, or -1 for an unknown id.
  float LoadAvg(const std::string& AWorkerId) const;

  // TWorker::Send on a registered worker (true, AMsg consumed); otherwise false and AMsg
  // stays with the caller.
  bool Send(const std::string& AWorkerId, TZMQCommand ACommand, PZMessage& AMsg);
  // The broker's TZMQBrokerProtocol::SendHeartbeats (the broker's registry is this one).
  void SendHeartbeats();
  // TWorker::SendReady on a registered worker; unknown ids are ignored.
  void SendReady(const std::string& AWorkerId);

  TWorker* Find(const std::string& AWorkerId) const;
  std::int32_t Count() const { return static_cast<std::int32_t>(FWorkers.size()); }
  // The worker last sent a heartbeat longest ago (the next one due), or null when there
  // is none. Every change of a LastHeartbeatSent keeps this order.
  TWorker* NextForHeartbeat() const { return FHeartbeatOrder.empty() ? nullptr : FHeartbeatOrder.front(); }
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
  const TLineSink& FLines;
  std::unordered_map<std::string, std::unique_ptr<TWorker>> FWorkers;
  // Every worker, by LastHeartbeatSent, oldest first: the workers due for a heartbeat
  // are at the front.
  std::list<TWorker*> FHeartbeatOrder;
};

// ---------------------------------------------------------------------------------------
// TService: one service and the ids of its member workers. Owned by TServices, which
// does all the bookkeeping of its membership.
class TService {
 public:
  TService(TServices* AParent, std::string AName);
  ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Adds the id to the members (once), through the parent's bookkeeping; its oldest
  // membership elsewhere ends when the worker is then a member of too many services.
  void AddWorker(const std::string& AWorkerId);
  // Removes the id (with its "Deleted worker from service" line); absent ids are ignored.
  // A service left without members may later be dropped by the registry (see
  // TServices::MemberlessLimit), which frees this object.
  void DeleteWorker(const std::string& AWorkerId);
  // The id of the member with the least load in AWorkers, or empty when none qualifies.
  // Members with a negative load (unregistered, or a load text that was not a number) and
  // loads above 999 are never chosen. Each later member with the same least load replaces
  // the choice when a draw from {0, 1} gives 1 (the draws repeat from run to run).
  std::string FindWorker(const TWorkers& AWorkers);
  // The broker's TZMQBrokerProtocol::SendToService for this service.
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
  static constexpr std::size_t kMaxServiceNameLength = 1024;
  // Services one worker can be a member of at once.
  static constexpr std::int32_t kMaxServicesPerWorker = 64;
  // Services without members kept at most, unless SetMemberlessLimit says otherwise.
  static constexpr std::int32_t kDefaultMemberlessLimit = 10000;

  // ABroker (may be null when nothing is sent through the registry) and ALines must
  // outlive the registry.
  TServices(TZMQBrokerProtocol* ABroker, const TLineSink& ALines);
  ~TServices();
  TServices(const TServices&) = delete;
  TServices& operator=(const TServices&) = delete;

  TZMQBrokerProtocol* Broker() const { return FBroker; }

  // Whether a service of that name can be registered (its length is within bounds).
  static bool AcceptableName(std::string_view AName) { return AName.size() <= kMaxServiceNameLength; }

  // The service of that name, created first (with the line "Added service <name>") when
  // new; the oldest member-less service is then dropped, with its line "Deleted service
  // <name>", when more than MemberlessLimit() are kept. Null when the name is too long:
  // such a service is never created.
  TService* Add(const std::string& AName);
  // With the service registered and a non-empty id: adds the member, writes "Added worker
  // to service <name> - <id>" (also when it was a member already) and answers true; when
  // the worker is then a member of more than kMaxServicesPerWorker services, its oldest
  // membership ends with its "Deleted worker from service" line. Otherwise false and no
  // line.
  bool AddWorker(const std::string& AName, const std::string& AWorkerId);
  // The same for removal, with the line "Deleted worker from service <name> - <id>" (also
  // written when the id was no member).
  bool DeleteWorker(const std::string& AName, const std::string& AWorkerId);
  // Removes the id from every service it is a member of, one "Deleted worker from
  // service" line each, in the order the worker joined them.
  void DeleteWorkerEverywhere(const std::string& AWorkerId);
  // Empties AWorkerId; for a registered service sets it to TService::FindWorker(AWorkers)
  // and answers whether that is not empty; otherwise false.
  bool FindWorker(const std::string& AName, const TWorkers& AWorkers, std::string& AWorkerId);

  // The broker's TZMQBrokerProtocol::SendToService and ForwardClientMessageToWorker.
  bool Send(const std::string& AService, TZMQCommand ACommand, PZMessage& AMsg, const std::string& ASendToId);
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

  // The membership bookkeeping: every change of a member set goes through these two.
  // Leave writes the line of the membership it ends and answers whether there was one.
  void Join(TService& AService, const std::string& AWorkerId);
  bool Leave(TService& AService, const std::string& AWorkerId);
  // Ends the worker's oldest membership when it has more than kMaxServicesPerWorker.
  void LeaveOldest(const std::string& AWorkerId);
  void WriteDeleted(const std::string& AName, const std::string& AWorkerId);
  void EnterMemberless(TService& AService);
  void LeaveMemberless(TService& AService);
  void DropOldMemberless();

  TZMQBrokerProtocol* const FBroker;
  const TLineSink& FLines;
  std::unordered_map<std::string, std::unique_ptr<TService>> FServices;
  // For each worker id, the services it is a member of, least recently joined first. A
  // service listed here has members, so it is never dropped while listed.
  std::unordered_map<std::string, std::deque<TService*>> FMemberships;
  // The services without members, in the order they became member-less.
  std::list<TService*> FMemberless;
  std::int32_t FMemberlessLimit = kDefaultMemberlessLimit;
  // The tie-break generator, never seeded, so the sequence of draws is the same in every run.
  std::mt19937 FRandom;
};

}  // namespace tz
