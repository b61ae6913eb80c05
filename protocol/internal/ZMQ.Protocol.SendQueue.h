// The engine's outgoing queue and the wake-up that goes with it.
//
// Any thread appends; the engine thread alone drains the queue onto its socket. A drain
// takes the whole queue out under the lock in one step and sends it without the lock, so
// that a thread queueing meanwhile never waits for a batch to go out; what the socket does
// not take goes back in front of whatever was queued since.
// A push into an empty queue from another thread signals an eventfd that the engine's
// poll watches, so that the message leaves at once instead of after the poll's timeout.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <utility>

#include "platform/Mutex.h"
#include "zmq/TidalZMQ.h"

namespace tz::protocol_detail {

// An eventfd, owned; ends the engine's poll early. Raises plat::Exception when the
// descriptor cannot be made. Signal and Clear may be called from any thread.
class TWakeEvent {
 public:
  TWakeEvent();
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  int Fd() const noexcept { return FFd; }
  void Signal() noexcept;
  void Clear() noexcept;

 private:
  int FFd;
};

// Owns the queued messages until they are sent or the queue goes.
class TSendQueue {
 public:
  // While the socket takes no more, the engine stops receiving once this many messages
  // wait (the sockets' high-water mark), so that a peer that sends without reading cannot
  // make the queue of replies grow without bound.
  static constexpr std::size_t kMaxBacklog = TZContext::kHighWaterMark;

  // Any thread: appends AMsg (not null) and leaves it empty. When the queue was empty,
  // signals the wake-up if AShouldWake() says so (the engine thread queueing from its own
  // hooks sends in the same pass and needs none); it is asked only then, under the lock.
  template <class TShouldWake>
  void Push(PZMessage& AMsg, TShouldWake&& AShouldWake) EXCLUDES(FLock) {
    plat::TMutexLock Guard(FLock);
    const bool WasEmpty = FMessages.empty();
    FMessages.push_back(std::move(AMsg));
    if (WasEmpty && AShouldWake()) FWake.Signal();
  }
  // Any thread: messages queued and not yet sent (those a drain is sending included).
  std::size_t Count() const EXCLUDES(FLock);
  // Any thread but while no drain runs: frees every queued message unsent.
  void Clear() EXCLUDES(FLock);
  // Any thread but while no drain runs: hands over every queued message, oldest first,
  // unsent.
  std::deque<PZMessage> Take() EXCLUDES(FLock);

  // Engine thread: sends the oldest messages on ASocket until none is left or the socket
  // takes no more (then the rest waits for a later drain instead of blocking the loop).
  // A message the socket consumes is gone, sent or dropped.
  void Drain(TZSocket& ASocket) EXCLUDES(FLock);
  // Engine thread: the last Drain stopped on a full socket and kMaxBacklog messages or more
  // are waiting.
  bool Saturated() const { return FBlocked && Count() >= kMaxBacklog; }

  // The wake-up's descriptor, for the engine's poll, and its reset once it fired.
  int WakeFd() const noexcept { return FWake.Fd(); }
  void ClearWake() noexcept { FWake.Clear(); }

 private:
  // Puts AMessages, older than anything queued, back in front of the queue.
  void PutBack(std::deque<PZMessage>& AMessages) EXCLUDES(FLock);

  mutable plat::TMutex FLock;  // guards FMessages
  std::deque<PZMessage> FMessages GUARDED_BY(FLock);
  // The batch a drain is sending, taken out of FMessages; engine thread only. Kept between
  // drains so that its storage is reused.
  std::deque<PZMessage> FSending;
  // Messages of FSending not yet consumed by the socket, for Count().
  std::atomic<std::size_t> FInFlight{0};
  TWakeEvent FWake;
  bool FBlocked = false;  // the last Drain left messages; engine thread only
};

}  // namespace tz::protocol_detail
