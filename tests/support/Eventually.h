// Waiting on a condition instead of sleeping a fixed time: a test goes on as soon as what
// it waits for has happened, and a slow machine only makes it wait longer, not fail.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ptest {

// Generous limit for anything that should happen "at once"; only a hang reaches it.
constexpr int Patience = 10000;

// Looks at ACondition every 2 ms until it holds (true) or ATimeout ms have passed (false).
inline bool Eventually(const std::function<bool()>& ACondition, int ATimeout = Patience) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ptest
