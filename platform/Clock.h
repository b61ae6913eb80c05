// The monotonic clock every interval of the system is measured with (heartbeats, expiry,
// waits). Whole milliseconds of std::chrono::steady_clock: a jump of the wall clock moves
// no interval. Any thread; never raises.
#pragma once

#include <chrono>
#include <cstdint>

namespace plat {

inline std::int64_t MonotonicMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace plat
