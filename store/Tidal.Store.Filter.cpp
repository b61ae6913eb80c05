/*
 * Turns command-line text into what a record filter holds: a time in milliseconds, and lowercased
 * search words. A time is tried as a span back from now first, then as ISO 8601.
 */
#include "store/Tidal.Store.Filter.h"

#include "foundation/Tarnix.DateUtils.h"
#include "foundation/Tarnix.SysUtils.h"

namespace tstore {

namespace {

constexpr std::int64_t kMaxSpanMs = 100LL * 366 * 86400 * 1000;

bool IsAsciiWordChar(unsigned char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C >= 0x80;
}

}  // namespace

std::optional<std::int64_t> ParseQueryTime(std::string_view AText, std::int64_t ANowMs) {
  if (AText.size() >= 2) {
    std::int64_t UnitMs = 0;
    switch (AText.back()) {
      case 's':
        UnitMs = 1000;
        break;
      case 'm':
        UnitMs = 60 * 1000;
        break;
      case 'h':
        UnitMs = 3600 * 1000;
        break;
      case 'd':
        UnitMs = 86400 * 1000;
        break;
    }
    const std::string_view Digits = AText.substr(0, AText.size() - 1);
    std::int64_t Count = 0;
    // A leading minus would put the time in the future, so "-5m" is left to the ISO parser.
    if (UnitMs != 0 && Digits[0] != '-' && tx::txTryParseNumber(Digits, Count)) {
      // Dividing the limit avoids overflow in the product below. "10m" gives 10 * 60000, so 600000
      // ms before now.
      if (Count > kMaxSpanMs / UnitMs) return std::nullopt;
      return ANowMs - Count * UnitMs;
    }
  }
  std::int64_t Ms = 0;
  if (tx::txTryParseIso8601(AText, Ms)) return Ms;
  return std::nullopt;
}

std::vector<std::string> SearchWords(std::string_view AText) {
  std::vector<std::string> Words;
  std::string Word;
  for (const char Ch : AText) {
    const auto C = static_cast<unsigned char>(Ch);
    if (IsAsciiWordChar(C)) {
      Word.push_back(tx::txAsciiLower(Ch));
    } else if (!Word.empty()) {
      Words.push_back(std::move(Word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      Word.clear();
    }
  }
  if (!Word.empty()) Words.push_back(std::move(Word));
  return Words;
}

}  // namespace tstore
