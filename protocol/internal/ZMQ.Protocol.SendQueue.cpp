#include "protocol/internal/ZMQ.Protocol.SendQueue.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Exceptions.h"

namespace tz::protocol_detail {

TWakeEvent::TWakeEvent() : FFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (FFd < 0) throw plat::Exception("Unable to create the engine's wake-up event");
}

TWakeEvent::~TWakeEvent() {
  ::close(FFd);
}

void TWakeEvent::Signal() noexcept {
  const std::uint64_t One = 1;
  // A full counter (never reached) or an interrupted write only loses a wake-up: the
  // engine then sends at the end of its poll as it would without one.
  [[maybe_unused]] const ssize_t Written = ::write(FFd, &One, sizeof(One));
}

void TWakeEvent::Clear() noexcept {
  std::uint64_t Count;
  [[maybe_unused]] const ssize_t Read = ::read(FFd, &Count, sizeof(Count));
}

std::size_t TSendQueue::Count() const {
  plat::TMutexLock Guard(FLock);
  return FMessages.size() + FInFlight.load(std::memory_order_relaxed);
}

void TSendQueue::Clear() {
  plat::TMutexLock Guard(FLock);
  FMessages.clear();
  FSending.clear();
  FInFlight.store(0, std::memory_order_relaxed);
}

std::deque<PZMessage> TSendQueue::Take() {
  plat::TMutexLock Guard(FLock);
  return std::exchange(FMessages, {});
}

void TSendQueue::Drain(TZSocket& ASocket) {
  FBlocked = false;
  {
    plat::TMutexLock Guard(FLock);
    if (FMessages.empty()) return;
    FSending.swap(FMessages);  // FSending is empty here: O(1), and both keep their storage
    FInFlight.store(FSending.size(), std::memory_order_relaxed);
  }
  // A ROUTER never leaves anything: it drops what a peer cannot take.
  while (!FSending.empty()) {
    // Sent or dropped, the message is consumed; only NotReady leaves it queued.
    if (ASocket.TrySend(FSending.front()) == TZTransferResult::NotReady) {
      FBlocked = true;
      PutBack(FSending);
      return;
    }
    FSending.pop_front();
    FInFlight.fetch_sub(1, std::memory_order_relaxed);
  }
}

void TSendQueue::PutBack(std::deque<PZMessage>& AMessages) {
  plat::TMutexLock Guard(FLock);
  FMessages.insert(FMessages.begin(), std::make_move_iterator(AMessages.begin()),
                   std::make_move_iterator(AMessages.end()));
  AMessages.clear();
  FInFlight.store(0, std::memory_order_relaxed);
}

}  // namespace tz::protocol_detail
