/*
 * Numbers the requests, so that one run of the step releases every caller whose ticket it covers.
 */
#include "protocol/internal/ZMQ.Protocol.DisconnectRequests.h"

namespace tz::protocol_detail {

void TDisconnectRequests::RequestAndWait(const std::function<void()>& AStep,
                                         const std::function<bool()>& AEngineEnded, int AWaitStepMs) {
  plat::TMutexLock Guard(FLock);
  const std::uint64_t Ticket = ++FRequests;
  FPending.store(true, std::memory_order_release);
  while (FServed < Ticket) {
    FServedSignal.WaitFor(FLock, AWaitStepMs);
    if (FServed < Ticket && AEngineEnded()) {
      AStep();
      // Covers all tickets so far: with 3 and 4 waiting, FServed becomes 4 and the other caller
      // skips the step.
      FServed = FRequests;
    }
  }
}

void TDisconnectRequests::Serve(const std::function<void()>& AStep) {
  plat::TMutexLock Guard(FLock);
  FPending.store(false, std::memory_order_relaxed);
  if (FServed == FRequests) return;
  AStep();
  FServed = FRequests;
  FServedSignal.NotifyAll();
}

}  // namespace tz::protocol_detail
