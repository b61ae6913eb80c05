/*
 * Converts between three views of a moment: a TDateTime (a double counting days from 1899-12-30),
 * a 64-bit count of milliseconds from 1970-01-01, and calendar fields or text. The millisecond
 * count is the hub: a TDateTime becomes whole milliseconds before it is split into fields, and the
 * parser and formatters work on the count directly. Local time is the count plus the zone's offset
 * at that instant, put through the same arithmetic as UTC. Bad arguments raise an exception in the
 * TDateTime conversions, while the ISO parser answers false.
 */
#include "foundation/Tarnix.DateUtils.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "foundation/Tarnix.SysUtils.h"
#include "platform/Exceptions.h"

namespace tx {

namespace {

// Milliseconds between 1899-12-30 and 1970-01-01.
constexpr std::int64_t kEpochOffsetMs = 25569LL * kMSecsPerDay;
// A little more than the day counts of 0001-01-01 and 9999-12-31, so that values near the
// limits survive a zone offset; the exact limits are checked on the milliseconds.
constexpr double kMaxAbsDays = 3000000.0;

[[noreturn]] void RaiseOutOfRange() {
  throw plat::EArgumentOutOfRangeException("Argument out of range");
}

std::int64_t FloorDiv(std::int64_t A, std::int64_t B) {
  std::int64_t Q = A / B;
  // C++ division truncates toward zero, so an inexact quotient of operands with different signs is
  // one too high: -1 / 1000 gives 0 and becomes -1.
  if ((A % B != 0) && ((A < 0) != (B < 0))) --Q;
  return Q;
}

// Milliseconds since 1899-12-30 of a date-time, honouring the backwards day count.
std::int64_t ToMsSinceDelphiEpoch(TDateTime AValue) {
  // NaN, infinities and huge values have to go before the cast below, which is undefined for them.
  if (!std::isfinite(AValue) || std::fabs(AValue) > kMaxAbsDays) RaiseOutOfRange();
  const double Days = std::trunc(AValue);
  // The fraction runs forward from midnight even on a negative day: -1.25 is day -1 plus 0.25, so
  // -86400000 + 21600000 = -64800000, or 06:00 on 1899-12-29. Rounding absorbs the error of the
  // binary fraction, where truncating could lose a millisecond.
  const double Fraction = std::fabs(AValue - Days);
  return static_cast<std::int64_t>(Days) * kMSecsPerDay + std::llround(Fraction * kMSecsPerDay);
}

TDateTime FromMsSinceDelphiEpoch(std::int64_t AMs) {
  // The floor keeps the time of day non-negative. For -64800000 it gives day -1 and fraction 0.25,
  // which is then subtracted to yield -1.25, the inverse of the function above.
  const std::int64_t Days = FloorDiv(AMs, kMSecsPerDay);
  const double Fraction = static_cast<double>(AMs - Days * kMSecsPerDay) / kMSecsPerDay;
  return Days >= 0 ? static_cast<double>(Days) + Fraction : static_cast<double>(Days) - Fraction;
}

}  // namespace

std::int64_t txDaysFromCivil(std::int64_t AYear, int AMonth, int ADay) noexcept {
  // Counted in eras of 400 years from a year that starts in March, so that the leap day
  // ends the year.
  const std::int64_t Y = AYear - (AMonth <= 2);
  // The shift by 399 makes the truncating division round down: Y = -1 gives era -1 and year 399
  // within it.
  const std::int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61, 92
  // and so on, up to 306 for January (10).
  const unsigned Doy = static_cast<unsigned>((153 * (AMonth + (AMonth > 2 ? -3 : 9)) + 2) / 5 + ADay - 1);
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. That date
  // gives 4 * 146097 + 135080 - 719468 = 0.
  return Era * 146097 + static_cast<std::int64_t>(Doe) - 719468;
}

void txCivilFromDays(std::int64_t ADays, int& AYear, int& AMonth, int& ADay) noexcept {
  const std::int64_t Z = ADays + 719468;
  const std::int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era,
  // 146096, plain division would give year 400; here (146096 - 100 + 4 - 1) / 365 is 399.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const std::int64_t Y = static_cast<std::int64_t>(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  ADay = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  AMonth = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  AYear = static_cast<int>(Y + (AMonth <= 2));
}

std::int32_t txLocalOffsetSeconds(std::int64_t AMillisecondsSinceEpoch) {
  // localtime_r, unlike localtime, need not read the zone setting itself, so it is read here once,
  // before the first conversion.
  static const bool ZoneRead = [] {
    ::tzset();
    return true;
  }();
  (void)ZoneRead;
  const time_t Seconds = static_cast<time_t>(FloorDiv(AMillisecondsSinceEpoch, 1000));
  struct tm Local {};
  if (::localtime_r(&Seconds, &Local) == nullptr) return 0;
  return static_cast<std::int32_t>(Local.tm_gmtoff);
}

std::int64_t txDateTimeToMillisecondsSinceEpoch(TDateTime AValue, bool AInputIsUTC) {
  std::int64_t Ms = ToMsSinceDelphiEpoch(AValue) - kEpochOffsetMs;
  if (!AInputIsUTC) {
    // The offset in force at that local moment: first guess with the local value read as
    // UTC, then correct once with the offset at the guessed instant (standard rules; at a
    // daylight-saving change the later offset wins, as the system's own conversion does).
    const std::int32_t Guess = txLocalOffsetSeconds(Ms);
    // The second lookup matters near a change of offset. If +3600 becomes +7200 at 01:00 UTC,
    // local 01:30 read as UTC guesses 7200; the instant 23:30 then gives 3600, and the result is
    // 00:30 UTC.
    const std::int32_t Offset = txLocalOffsetSeconds(Ms - Guess * 1000LL);
    Ms -= Offset * 1000LL;
  }
  return Ms;
}

TDateTime txToDateTimeFromMillisecondsSinceEpoch(std::int64_t AValue, bool AReturnUTC) {
  // The limits apply to the UTC instant, before any zone offset is added.
  if (AValue < MIN_MILLISECONDS_SINCE_EPOCH || AValue > MAX_MILLISECONDS_SINCE_EPOCH) RaiseOutOfRange();
  std::int64_t Ms = AValue;
  if (!AReturnUTC) Ms += txLocalOffsetSeconds(AValue) * 1000LL;
  return FromMsSinceDelphiEpoch(Ms + kEpochOffsetMs);
}

int txDaysInMonth(std::int64_t AYear, int AMonth) noexcept {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // AMonth must be 1..12, as it indexes the table unchecked; callers here test it first.
  return kDaysInMonth[AMonth - 1] + (AMonth == 2 && txIsLeapYear(AYear) ? 1 : 0);
}

TDateTime txEncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond,
                           int AMillisecond) {
  // The month has to pass before txDaysInMonth is called in the next test.
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1) RaiseOutOfRange();
  if (ADay > txDaysInMonth(AYear, AMonth) || AHour < 0 || AHour > 23 || AMinute < 0 || AMinute > 59 ||
      ASecond < 0 || ASecond > 59 || AMillisecond < 0 || AMillisecond > 999)
    RaiseOutOfRange();
  const std::int64_t Days = txDaysFromCivil(AYear, AMonth, ADay);
  const std::int64_t TimeMs = ((AHour * 60LL + AMinute) * 60 + ASecond) * 1000 + AMillisecond;
  return FromMsSinceDelphiEpoch(Days * kMSecsPerDay + TimeMs + kEpochOffsetMs);
}

TtxDateTimeParts txSplitMilliseconds(std::int64_t AMillisecondsSinceEpoch) noexcept {
  // Remainder first, so that no product can overflow at the ends of the range.
  std::int64_t Days = AMillisecondsSinceEpoch / kMSecsPerDay;
  std::int64_t TimeMs = AMillisecondsSinceEpoch % kMSecsPerDay;
  // An instant before 1970 leaves a negative remainder, so a day is borrowed: -1 becomes day -1
  // and 86399999, which is 1969-12-31 23:59:59.999.
  if (TimeMs < 0) {
    TimeMs += kMSecsPerDay;
    --Days;
  }
  TtxDateTimeParts Parts;
  txCivilFromDays(Days, Parts.Year, Parts.Month, Parts.Day);
  Parts.Millisecond = static_cast<int>(TimeMs % 1000);
  TimeMs /= 1000;
  Parts.Second = static_cast<int>(TimeMs % 60);
  TimeMs /= 60;
  Parts.Minute = static_cast<int>(TimeMs % 60);
  Parts.Hour = static_cast<int>(TimeMs / 60);
  Parts.DayOfWeek = static_cast<int>(((Days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return Parts;
}

TtxDateTimeParts txDecodeDateTime(TDateTime AValue) {
  return txSplitMilliseconds(ToMsSinceDelphiEpoch(AValue) - kEpochOffsetMs);
}

std::int64_t txNowMillisecondsSinceEpoch() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TDateTime txNow() {
  // One clock reading serves both the time and its offset, so the two belong to the same instant.
  const std::int64_t Ms = txNowMillisecondsSinceEpoch();
  return FromMsSinceDelphiEpoch(Ms + txLocalOffsetSeconds(Ms) * 1000LL + kEpochOffsetMs);
}

TDateTime txNowUTC() {
  return FromMsSinceDelphiEpoch(txNowMillisecondsSinceEpoch() + kEpochOffsetMs);
}

// --- ISO 8601 and JavaScript date texts ----------------------------------------------

namespace {

// A cursor over ISO 8601 text.
struct TIsoCursor {
  std::string_view Text;
  size_t I = 0;

  bool AtEnd() const noexcept { return I == Text.size(); }
  // Exactly ACount decimal digits.
  bool Digits(int ACount, int& AValue) noexcept {
    // Checking the length first lets the loop index freely. After a failure the cursor may have
    // moved and AValue may be partial, so callers give up the whole parse.
    if (I + static_cast<size_t>(ACount) > Text.size()) return false;
    AValue = 0;
    for (int K = 0; K < ACount; ++K, ++I) {
      if (Text[I] < '0' || Text[I] > '9') return false;
      AValue = AValue * 10 + (Text[I] - '0');
    }
    return true;
  }
  bool Skip(char AChar) noexcept {
    if (I == Text.size() || Text[I] != AChar) return false;
    ++I;
    return true;
  }
};

// "hh:mm", then optionally ":ss" and a fraction of the second, in milliseconds.
bool ParseIsoTime(TIsoCursor& C, std::int64_t& AMs) noexcept {
  int H, Mi, Se = 0, Ms = 0;
  if (!C.Digits(2, H) || !C.Skip(':') || !C.Digits(2, Mi)) return false;
  if (C.Skip(':')) {
    if (!C.Digits(2, Se)) return false;
    if (C.Skip('.') || C.Skip(',')) {
      int Scale = 100, Count = 0;
      // Digits past the third are consumed but add nothing, as Scale has reached 0: ".5" gives 500
      // and ".123456" gives 123, truncated.
      for (; !C.AtEnd() && C.Text[C.I] >= '0' && C.Text[C.I] <= '9'; ++C.I, ++Count) {
        Ms += (C.Text[C.I] - '0') * Scale;
        Scale /= 10;
      }
      if (Count == 0) return false;
    }
  }
  if (H > 23 || Mi > 59 || Se > 59) return false;
  AMs = ((H * 60LL + Mi) * 60 + Se) * 1000 + Ms;
  return true;
}

// An optional zone: "Z", or a sign followed by "hh", "hh:mm" or "hhmm"; its offset from
// UTC in milliseconds.
bool ParseIsoZone(TIsoCursor& C, std::int64_t& AOffsetMs) noexcept {
  AOffsetMs = 0;
  if (C.Skip('Z') || C.Skip('z') || C.AtEnd()) return true;
  const char Sign = C.Text[C.I];
  // Any other character is left unread, and the caller's AtEnd test then rejects the text.
  if (Sign != '+' && Sign != '-') return true;
  ++C.I;
  int OH, OM = 0;
  if (!C.Digits(2, OH)) return false;
  // "+02" ends here with zero minutes, "+0230" and "+02:30" read 30, and "+02:" fails because a
  // colon demands digits.
  if ((C.Skip(':') || !C.AtEnd()) && !C.Digits(2, OM)) return false;
  if (OH > 23 || OM > 59) return false;
  AOffsetMs = (Sign == '-' ? -1 : 1) * (OH * 3600LL + OM * 60LL) * 1000;
  return true;
}

// The local time of an instant, with the local zone's offset then.
TtxDateTimeParts LocalParts(std::int64_t AMs, std::int32_t& AOffsetSeconds) {
  AOffsetSeconds = txLocalOffsetSeconds(AMs);
  return txSplitMilliseconds(AMs + AOffsetSeconds * 1000LL);
}

// The local zone's abbreviated name at an instant ("CET", "EST"); empty when unknown.
const char* LocalZoneName(std::int64_t AMs) {
  const time_t Seconds = static_cast<time_t>(FloorDiv(AMs, 1000));
  struct tm Local {};
  if (::localtime_r(&Seconds, &Local) == nullptr || Local.tm_zone == nullptr) return "";
  return Local.tm_zone;
}

}  // namespace

bool txTryParseIso8601(std::string_view AText, std::int64_t& AMillisecondsSinceEpoch) noexcept {
  TIsoCursor C{AText};
  int Y, Mo, D;
  if (!C.Digits(4, Y) || !C.Skip('-') || !C.Digits(2, Mo) || !C.Skip('-') || !C.Digits(2, D)) return false;
  std::int64_t TimeMs = 0, OffsetMs;
  // A separator commits to a time: "2024-01-01" is midnight, but "2024-01-01T" fails.
  if ((C.Skip('T') || C.Skip('t') || C.Skip(' ')) && !ParseIsoTime(C, TimeMs)) return false;
  if (!ParseIsoZone(C, OffsetMs) || !C.AtEnd()) return false;
  if (Mo < 1 || Mo > 12 || D < 1 || D > txDaysInMonth(Y, Mo)) return false;
  // Local time is UTC plus the offset, hence the subtraction: 00:00+02:00 is 22:00 UTC the day
  // before. The output is written only on success.
  AMillisecondsSinceEpoch = txDaysFromCivil(Y, Mo, D) * kMSecsPerDay + TimeMs - OffsetMs;
  return true;
}

std::string txFormatIsoUtc(std::int64_t AMillisecondsSinceEpoch) {
  const TtxDateTimeParts P = txSplitMilliseconds(AMillisecondsSinceEpoch);
  char Buf[48];
  int N = std::snprintf(Buf, sizeof(Buf), "%04d-%02d-%02dT%02d:%02d:%02d", P.Year, P.Month, P.Day, P.Hour,
                        P.Minute, P.Second);
  if (P.Millisecond != 0)
    N += std::snprintf(Buf + N, sizeof(Buf) - static_cast<size_t>(N), ".%03d", P.Millisecond);
  // This overwrites the terminating zero, so the string is built from an explicit length.
  Buf[N++] = 'Z';
  return std::string(Buf, static_cast<size_t>(N));
}

std::string txFormatIsoLocal(std::int64_t AMillisecondsSinceEpoch) {
  std::int32_t Offset;
  const TtxDateTimeParts P = LocalParts(AMillisecondsSinceEpoch, Offset);
  // The sign is printed apart from the digits, since zero hours could not carry it: -1800 gives
  // "-00:30".
  const int Abs = Offset < 0 ? -Offset : Offset;
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", P.Year, P.Month, P.Day,
                P.Hour, P.Minute, P.Second, P.Millisecond, Offset < 0 ? '-' : '+', Abs / 3600, Abs / 60 % 60);
  return Buf;
}

std::string txFormatJavaScriptDate(std::int64_t AMillisecondsSinceEpoch) {
  std::int32_t Offset;
  const TtxDateTimeParts P = LocalParts(AMillisecondsSinceEpoch, Offset);
  const TtxFormatSettings& Fmt = txUSFormatSettings();
  const int Abs = Offset < 0 ? -Offset : Offset;
  char Buf[128];
  // In a zone one hour ahead, 0 reads like "Thu Jan 01 1970 01:00:00 GMT+0100 (CET)". DayOfWeek
  // counts from 0 but Month from 1, so only the month index is lowered.
  std::snprintf(Buf, sizeof(Buf), "%s %s %02d %04d %02d:%02d:%02d GMT%c%02d%02d (%s)",
                Fmt.ShortDayNames[static_cast<size_t>(P.DayOfWeek)],
                Fmt.ShortMonthNames[static_cast<size_t>(P.Month - 1)], P.Day, P.Year, P.Hour, P.Minute,
                P.Second, Offset < 0 ? '-' : '+', Abs / 3600, Abs / 60 % 60,
                LocalZoneName(AMillisecondsSinceEpoch));
  return Buf;
}

}  // namespace tx
