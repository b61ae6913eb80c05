// What `txtool query` selects, and the pieces of its command line that the store itself
// understands: time arguments and the words of a text search.
//
// Pure functions of their arguments; any thread. They raise nothing but std::bad_alloc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tstore {

// A selection of stored records. Every set member narrows it; an empty filter selects all.
struct TRecordFilter {
  std::optional<std::int64_t> SinceMs;       // received at or after (UTC ms since 1970)
  std::optional<std::int64_t> UntilMs;       // received before
  std::vector<std::int32_t> ExcludedLevels;  // Level values left out
  std::optional<std::string> AppName;        // exactly this AppName
  std::optional<std::string> LogClass;       // exactly this LogClass
  std::vector<std::string> Words;            // the text holds each one as a whole word (SearchWords)
  std::int64_t Limit = 0;                    // at most the newest Limit records; 0: no limit
};

// A time argument at ANowMs: ISO 8601 ("2026-12-16", "2026-12-16T10:00:00Z", no zone
// meaning UTC) or a span back from now: a whole number followed by s, m, h or d ("10m",
// "2h", "3d"). Nothing for any other text or a span beyond 100 years.
std::optional<std::int64_t> ParseQueryTime(std::string_view AText, std::int64_t ANowMs);

// The words of a search text, lowercased: runs of ASCII letters and digits and of any
// non-ASCII characters, split at every other ASCII character. Both databases index a
// record's text split the same way, so a search finds the same records on each.
std::vector<std::string> SearchWords(std::string_view AText);

}  // namespace tstore
