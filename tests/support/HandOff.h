// Objects made on one thread and destroyed on another, by threads that end soon after:
// the traffic a per-thread allocator must survive (an engine thread freeing what its
// callers made, a worker's objects outliving it).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ptest {

// ARounds rounds; in each, two producer threads make a payload with AMake(Seed) (a
// different Seed per producer and round), start a consumer thread that receives it and
// end; each consumer calls AConsume(std::move(Payload), Seed), which checks the payload,
// disposes of it and answers whether it was intact (it runs on several threads at
// once). Returns how many were intact: all of them is 2 * ARounds.
template <class Make, class Consume>
int HandOffAcrossThreads(int ARounds, Make AMake, Consume AConsume) {
  std::atomic<int> Intact{0};
  for (int Round = 0; Round < ARounds; ++Round) {
    std::vector<std::thread> Consumers;
    std::vector<std::thread> Producers;
    std::mutex Lock;  // guards Consumers
    for (int P = 0; P < 2; ++P) {
      const int Seed = Round * 2 + P;
      Producers.emplace_back([&, Seed] {
        auto Payload = AMake(Seed);
        std::lock_guard<std::mutex> Guard(Lock);
        Consumers.emplace_back([&Intact, &AConsume, Seed, Payload = std::move(Payload)]() mutable {
          if (AConsume(std::move(Payload), Seed)) ++Intact;
        });
      });
    }
    for (auto& T : Producers) T.join();
    for (auto& T : Consumers) T.join();
  }
  return Intact.load();
}

}  // namespace ptest
