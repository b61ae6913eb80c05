#include "protocol/ZMQ.LogAck.h"

#include <algorithm>

namespace tz {

std::vector<std::uint64_t> SequenceRanges(std::vector<std::uint64_t> ASequences) {
  std::sort(ASequences.begin(), ASequences.end());
  std::vector<std::uint64_t> Ranges;
  for (const std::uint64_t N : ASequences) {
    if (!Ranges.empty() && N - Ranges.back() <= 1) {  // sorted: N is at least the last one
      Ranges.back() = N;
      continue;
    }
    Ranges.push_back(N);
    Ranges.push_back(N);
  }
  return Ranges;
}

}  // namespace tz
