// Foundation benchmarks: MurmurHash2A throughput against a plain one-shot loop of the same
// algorithm, and the hash set against std::unordered_set.
//
//   build/bench/bench_foundation --benchmark_filter=Murmur
//   build/bench/bench_foundation --benchmark_filter=Set
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/Tarnix.Collections.h"
#include "foundation/Tarnix.Hash.h"
#include "tests/support/ReferenceMurmur.h"

namespace {

// The published one-shot MurmurHash2A as a plain loop: the tests' reference, kept out of line
// like the library's hash.
__attribute__((noinline)) std::uint32_t PlainMurmur2A(const void* AKey, int ALen, std::uint32_t ASeed) {
  // ALen must not be negative, since the cast would turn -1 into a huge length.
  return ptest::ReferenceMurmur2A(AKey, static_cast<std::size_t>(ALen), ASeed);
}

// The fixed seed gives both hash benchmarks, and every run, the same bytes for a given size.
std::vector<std::uint8_t> RandomBytes(size_t ASize) {
  std::mt19937 Rng(42);
  std::vector<std::uint8_t> Data(ASize);
  for (auto& B : Data) B = static_cast<std::uint8_t>(Rng());
  return Data;
}

// One frame's worth of hashing the way the frame layer does it: reset, one Update, Finish.
void BM_MurmurIncremental(benchmark::State& AState) {
  const auto Data = RandomBytes(static_cast<size_t>(AState.range(0)));
  for (auto _ : AState) {
    // A new hash object in each pass, so no state carries over from the previous one and the setup
    // is timed too.
    tx::TtxHashMurmur2 H{};
    H.Update(Data.data(), static_cast<std::int32_t>(Data.size()));
    benchmark::DoNotOptimize(H.Finish());
  }
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * AState.range(0));
}
// The same three sizes as the plain loop, so the results can be read in pairs.
BENCHMARK(BM_MurmurIncremental)->Arg(16)->Arg(256)->Arg(64 * 1024);

void BM_MurmurPlainLoop(benchmark::State& AState) {
  const auto Data = RandomBytes(static_cast<size_t>(AState.range(0)));
  for (auto _ : AState)
    benchmark::DoNotOptimize(PlainMurmur2A(Data.data(), static_cast<int>(Data.size()), 0));
  AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations()) * AState.range(0));
}
BENCHMARK(BM_MurmurPlainLoop)->Arg(16)->Arg(256)->Arg(64 * 1024);

// --- Sets ------------------------------------------------------------------------------

constexpr int kElements = 1000000;

// Declared without a body: only the two specialisations below exist, and a benchmark on another
// key type would fail to link.
template <class T>
const std::vector<T>& Keys();

template <>
const std::vector<std::int32_t>& Keys<std::int32_t>() {
  // Built on the first call and then shared by reference; the benchmarks make that call before
  // their timed loops.
  static const std::vector<std::int32_t> K = [] {
    std::mt19937 Rng(1);
    std::unordered_set<std::int32_t> Seen;
    std::vector<std::int32_t> V;
    while (static_cast<int>(V.size()) < kElements) {
      auto X = static_cast<std::int32_t>(Rng());
      // Only the first sight of a number is kept, so V ends with exactly kElements distinct keys
      // in the order they were drawn.
      if (Seen.insert(X).second) V.push_back(X);
    }
    return V;
  }();
  return K;
}

// Worker-id-like keys: 16 to 24 characters.
template <>
const std::vector<std::string>& Keys<std::string>() {
  static const std::vector<std::string> K = [] {
    std::mt19937_64 Rng(2);
    std::vector<std::string> V;
    V.reserve(kElements);
    // The prefix has 7 characters and a 64-bit number up to 20 digits, so the longest key has 27.
    // Repeats are not filtered, as they are extremely unlikely among 2^64 values.
    for (int I = 0; I < kElements; ++I) V.push_back("worker-" + std::to_string(Rng()));
    return V;
  }();
  return K;
}

// The lookup order: the same keys, shuffled.
template <class T>
const std::vector<T>& Probes() {
  static const std::vector<T> P = [] {
    // A copy, so that shuffling leaves the insertion order in Keys untouched.
    std::vector<T> V = Keys<T>();
    // Probing in insertion order could follow the order in which the elements were laid out in
    // memory and flatter the caches.
    std::shuffle(V.begin(), V.end(), std::mt19937(3));
    return V;
  }();
  return P;
}

// Gives the library's set the same static interface as TStdSetAdapter, so each benchmark is
// written once and takes the adapter as its parameter A.
struct TTxSetAdapter {
  template <class T>
  using Set = tx::TtxSet<T>;
  template <class T>
  static void Insert(Set<T>& S, const T& X) {
    S.Add(X);
  }
  template <class T>
  static bool Contains(const Set<T>& S, const T& X) {
    return S.Contains(X);
  }
  template <class T>
  static void Remove(Set<T>& S, const T& X) {
    S.Remove(X);
  }
};

struct TStdSetAdapter {
  template <class T>
  using Set = std::unordered_set<T>;
  template <class T>
  static void Insert(Set<T>& S, const T& X) {
    S.insert(X);
  }
  template <class T>
  static bool Contains(const Set<T>& S, const T& X) {
    // The count is 0 or 1, as the set holds no duplicates.
    return S.count(X) != 0;
  }
  template <class T>
  static void Remove(Set<T>& S, const T& X) {
    S.erase(X);
  }
};

template <class A, class T>
typename A::template Set<T> Filled() {
  // The template keyword is required because Set is a member template of the dependent type A.
  typename A::template Set<T> S;
  for (const T& X : Keys<T>()) A::Insert(S, X);
  return S;
}

template <class A, class T>
void BM_SetInsert(benchmark::State& AState) {
  const auto& K = Keys<T>();
  for (auto _ : AState) {
    // Starts empty without reserving, so growing to a million elements and destroying the set are
    // both timed.
    typename A::template Set<T> S;
    for (const T& X : K) A::Insert(S, X);
    benchmark::DoNotOptimize(S);
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations()) * kElements);
}

template <class A, class T>
void BM_SetContains(benchmark::State& AState) {
  const auto S = Filled<A, T>();
  const auto& P = Probes<T>();
  for (auto _ : AState) {
    int Found = 0;
    // The probes are the inserted keys, so every lookup is a hit and Found ends at 1000000; misses
    // are not measured.
    for (const T& X : P) Found += A::Contains(S, X);
    benchmark::DoNotOptimize(Found);
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations()) * kElements);
}

template <class A, class T>
void BM_SetRemove(benchmark::State& AState) {
  const auto& P = Probes<T>();
  for (auto _ : AState) {
    // Removal empties the set, so each pass needs a full one, and refilling it is kept out of the
    // measured time.
    AState.PauseTiming();
    auto S = Filled<A, T>();
    AState.ResumeTiming();
    // The probes are a permutation of the keys, so the set is empty when it is destroyed with the
    // clock running again.
    for (const T& X : P) A::Remove(S, X);
    benchmark::DoNotOptimize(S);
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations()) * kElements);
}

// A plain range-for over every element.
std::size_t Weight(std::int32_t AItem) {
  // Going through uint32_t avoids sign extension: -1 weighs 4294967295 rather than 2^64 - 1.
  return static_cast<std::uint32_t>(AItem);
}
std::size_t Weight(const std::string& AItem) {
  // Reads the size from the string object and does not touch the characters.
  return AItem.size();
}

template <class A, class T>
void BM_SetEnumerate(benchmark::State& AState) {
  const auto S = Filled<A, T>();
  for (auto _ : AState) {
    std::size_t Sum = 0;
    // The sum does not depend on the order of the elements, so both sets arrive at the same value
    // however they enumerate.
    for (const T& X : S) Sum += Weight(X);
    benchmark::DoNotOptimize(Sum);
  }
  AState.SetItemsProcessed(static_cast<std::int64_t>(AState.iterations()) * kElements);
}

// Each adapter pair runs back to back on the same keys. One pass handles a million elements, hence
// milliseconds.
BENCHMARK_TEMPLATE(BM_SetInsert, TTxSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetInsert, TStdSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetContains, TTxSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetContains, TStdSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetRemove, TTxSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetRemove, TStdSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetInsert, TTxSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetInsert, TStdSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetContains, TTxSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetContains, TStdSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetRemove, TTxSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetRemove, TStdSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetEnumerate, TTxSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetEnumerate, TStdSetAdapter, std::int32_t)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetEnumerate, TTxSetAdapter, std::string)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SetEnumerate, TStdSetAdapter, std::string)->Unit(benchmark::kMillisecond);

}  // namespace
