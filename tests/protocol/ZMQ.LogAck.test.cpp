// The acknowledgement of numbered records: ranges made from sequence numbers, and the bytes
// that travel.
#include "protocol/ZMQ.LogAck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using TNumbers = std::vector<std::uint64_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(LogAck, SequenceNumbersBecomeAscendingRangesThatDoNotTouch) {
  // Ranges is a flat list of first and last pairs, both inclusive: 1, 2, 4, 5, 9 lacks 3 and 6 to
  // 8, so it gives 1..2, 4..5 and 9..9. In the last case kMax + 1 would wrap to 0, yet 0 and kMax
  // must stay in separate ranges.
  const struct {
    TNumbers Sequences;
    TNumbers Ranges;
  } Cases[] = {
      {{}, {}},
      {{7}, {7, 7}},
      {{3, 1, 2}, {1, 3}},
      {{1, 2, 4, 5, 9}, {1, 2, 4, 5, 9, 9}},
      {{5, 5, 4, 5, 4}, {4, 5}},  // repeats
      {{kMax, kMax - 1, kMax, 0}, {0, 0, kMax - 1, kMax}},
  };
  for (const auto& C : Cases) EXPECT_EQ(tz::SequenceRanges(C.Sequences), C.Ranges);
}

TEST(LogAck, RoundTripsAndVisitsOnlyWellFormedRanges) {
  // Two ranges, 1..100 and 102..102; 101 is left unacknowledged.
  const tz::TZMQLogAck Ack{"db-1", "5f0c8e2a9d3b4716", {1, 100, 102, 102}};
  const tx::TBytes Bytes = tx::TtxProtocolBuffer::Serialize(Ack);
  tz::TZMQLogAck Back;
  tx::TtxProtocolBuffer::Deserialize(Back, Bytes.data(), Bytes.size());
  EXPECT_EQ(Back, Ack);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> Seen;
  const tz::TZMQLogAck Odd{"d", "s", {1, 2, 9, 3, 5}};  // 9..3 runs backwards, 5 has no end
  tz::ForEachRange(Odd, [&](std::uint64_t A, std::uint64_t B) { Seen.emplace_back(A, B); });
  // Only 1..2 is visited: the backwards pair and the unpaired number are skipped without an error.
  EXPECT_EQ(Seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}}));
}

}  // namespace
