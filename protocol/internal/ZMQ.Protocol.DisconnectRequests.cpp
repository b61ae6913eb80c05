#include "protocol/internal/ZMQ.Protocol.DisconnectRequests.h"

#include <chrono>

namespace tz::protocol_detail {

void TDisconnectRequests::RequestAndWait(const std::function<void()>& AStep,
                                         const std::function<bool()>& AEngineEnded, int AWaitStepMs) {
  std::unique_lock<std::mutex> Lock(FLock);
  const std::uint64_t Ticket = ++FRequests;
  FPending.store(true, std::memory_order_release);
  while (FServed < Ticket) {
    FServedSignal.wait_for(Lock, std::chrono::milliseconds(AWaitStepMs));
    if (FServed < Ticket && AEngineEnded()) {
      AStep();
      FServed = FRequests;
    }
  }
}

void TDisconnectRequests::Serve(const std::function<void()>& AStep) {
  std::lock_guard<std::mutex> Guard(FLock);
  FPending.store(false, std::memory_order_relaxed);
  if (FServed == FRequests) return;
  AStep();
  FServed = FRequests;
  FServedSignal.notify_all();
}

}  // namespace tz::protocol_detail
