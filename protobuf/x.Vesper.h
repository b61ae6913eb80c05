// The severity vocabulary of log entries: the levels a log record's Level field carries.
#pragma once

#include <cstdint>

namespace tx {

// A log entry's severity; the record's Level field holds its ordinal.
enum class TtxLogLevel : std::uint8_t {
  Info = 0,
  FYI = 1,
  Warning = 2,
  Error = 3,
};

// Level values beyond TtxLogLevel: entry into and exit from a traced method.
inline constexpr std::int32_t LOG_LEVEL_ENTER_METHOD = 4;
inline constexpr std::int32_t LOG_LEVEL_EXIT_METHOD = 5;

// The Level value of a severity.
constexpr std::int32_t txLogLevelValue(TtxLogLevel ALevel) noexcept {
  return static_cast<std::int32_t>(ALevel);
}

}  // namespace tx
