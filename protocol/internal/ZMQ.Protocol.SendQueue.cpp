#include "protocol/internal/ZMQ.Protocol.SendQueue.h"

#include <cstdint>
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
  std::lock_guard<std::mutex> Guard(FLock);
  return FMessages.size();
}

void TSendQueue::Clear() {
  std::lock_guard<std::mutex> Guard(FLock);
  FMessages.clear();
}

std::deque<PZMessage> TSendQueue::Take() {
  std::lock_guard<std::mutex> Guard(FLock);
  return std::exchange(FMessages, {});
}

void TSendQueue::Drain(TZSocket& ASocket) {
  std::lock_guard<std::mutex> Guard(FLock);
  // A ROUTER never leaves anything: it drops what a peer cannot take.
  FBlocked = false;
  while (!FMessages.empty()) {
    // Sent or dropped, the message is consumed; only NotReady leaves it queued.
    if (ASocket.TrySend(FMessages.front()) == TZTransferResult::NotReady) {
      FBlocked = true;
      break;
    }
    FMessages.pop_front();
  }
}

}  // namespace tz::protocol_detail
