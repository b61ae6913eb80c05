// Helpers shared by the benchmark programs.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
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

// CPU time of the whole process so far (every thread: the library's I/O threads too), in
// seconds. Unlike wall time it hardly moves with the machine's load.
inline double ProcessCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

#ifdef TX_TESTDATA_DIR
// The json-bench files (TX_BENCHDATA_DIR/json-bench), read once; an argument of a benchmark
// names one by its index.
inline constexpr const char* kJsonBenchFiles[] = {"canada.json", "citm_catalog.json", "twitter.json"};

inline const std::string& JsonBenchText(size_t AIndex) {
  static std::string Texts[3];
  if (Texts[AIndex].empty()) {
    std::ifstream In(std::string(TX_TESTDATA_DIR) + "/json-bench/" + kJsonBenchFiles[AIndex],
                     std::ios::binary);
    Texts[AIndex].assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  return Texts[AIndex];
}
#endif

}  // namespace bench
