// Disconnect requests of other threads, handed to the engine thread so that only it ever
// touches the engine's socket.
//
// A caller asks and waits; the engine thread looks at the start of every pass and runs
// the disconnect step once for all requests waiting, then releases their callers. Should
// the engine thread end before it serves a request, the waiting caller runs the step
// itself: nobody else uses the socket by then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/Mutex.h"

namespace tz::protocol_detail {

class TDisconnectRequests {
 public:
  // Any thread but the engine's: asks for the step and returns once it has run. Every
  // AWaitStepMs the caller looks at AEngineEnded(); once it answers true and the request
  // is still waiting, the caller runs AStep itself. Errors of AStep reach the caller.
  void RequestAndWait(const std::function<void()>& AStep, const std::function<bool()>& AEngineEnded,
                      int AWaitStepMs) EXCLUDES(FLock);

  // Engine thread, every pass: whether a request waits (one atomic load).
  bool Pending() const noexcept { return FPending.load(std::memory_order_acquire); }
  // Engine thread: runs AStep once if any request waits, then releases every caller
  // waiting so far.
  void Serve(const std::function<void()>& AStep) EXCLUDES(FLock);

 private:
  plat::TMutex FLock;  // guards FRequests and FServed
  plat::TCondVar FServedSignal;
  std::atomic<bool> FPending{false};
  std::uint64_t FRequests GUARDED_BY(FLock) = 0;
  std::uint64_t FServed GUARDED_BY(FLock) = 0;
};

}  // namespace tz::protocol_detail
