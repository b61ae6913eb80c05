// Waiting on a condition instead of sleeping a fixed time, for tests that watch other
// threads or processes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ptest {

// Generous limit for anything that should happen "at once"; only a hang reaches it.
constexpr int Patience = 10000;

// Waits until ACondition holds, testing it every 2 ms, at most ATimeout ms; answers
// whether it held. Any thread.
inline bool Eventually(const std::function<bool()>& ACondition, int ATimeout = Patience) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ptest
