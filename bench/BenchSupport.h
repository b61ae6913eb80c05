// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench {

// With repetitions, "min" reports the best run: on a shared machine it is the figure
// least disturbed by other work.
inline double BestOf(const std::vector<double>& AValues) {
  return *std::min_element(AValues.begin(), AValues.end());
}

// For ->Apply(): wall-clock time (the work runs on other threads too) and the "min"
// statistic over repetitions.
inline void RealTimeBestOf(benchmark::internal::Benchmark* ABenchmark) {
  ABenchmark->UseRealTime()->ComputeStatistics("min", BestOf);
}

}  // namespace bench
