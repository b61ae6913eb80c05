// A list that threads under test add to (hooks, listeners, line sinks) while the test
// thread reads it, counts it and waits on it. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"

namespace ptest {

template <class T>
class TLockedList {
 public:
  void Add(T AItem) {
    std::lock_guard<std::mutex> Guard(FLock);
    FItems.push_back(std::move(AItem));
  }
  // A copy of the items added so far, in the order they were added.
  std::vector<T> Items() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FItems;
  }
  // The items added so far; the list is empty afterwards.
  std::vector<T> Take() {
    std::lock_guard<std::mutex> Guard(FLock);
    std::vector<T> Result;
    Result.swap(FItems);
    return Result;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FItems.size();
  }
  // Waits at most ATimeout ms until the list holds ACount items.
  bool WaitFor(std::size_t ACount, int ATimeout = Patience) const {
    return Eventually([&] { return Count() >= ACount; }, ATimeout);
  }

 private:
  mutable std::mutex FLock;  // guards FItems
  std::vector<T> FItems;
};

}  // namespace ptest
