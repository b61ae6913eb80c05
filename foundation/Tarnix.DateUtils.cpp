#include "foundation/Tarnix.DateUtils.h"

#include <time.h>

#include <chrono>
#include <cmath>

#include "platform/Exceptions.h"

namespace tx {

namespace {

// Milliseconds between 1899-12-30 and 1970-01-01.
constexpr std::int64_t kEpochOffsetMs = 25569LL * MSecsPerDay;
// A little more than the day counts of 0001-01-01 and 9999-12-31, so that values near the
// limits survive a zone offset; the exact limits are checked on the milliseconds.
constexpr double kMaxAbsDays = 3000000.0;

[[noreturn]] void RaiseOutOfRange() {
  throw plat::EArgumentOutOfRangeException("Argument out of range");
}

std::int64_t FloorDiv(std::int64_t A, std::int64_t B) {
  std::int64_t Q = A / B;
  if ((A % B != 0) && ((A < 0) != (B < 0))) --Q;
  return Q;
}

// Milliseconds since 1899-12-30 of a date-time, honouring the backwards day count.
std::int64_t ToMsSinceDelphiEpoch(TDateTime AValue) {
  if (!std::isfinite(AValue) || std::fabs(AValue) > kMaxAbsDays) RaiseOutOfRange();
  const double Days = std::trunc(AValue);
  const double Fraction = std::fabs(AValue - Days);
  return static_cast<std::int64_t>(Days) * MSecsPerDay + std::llround(Fraction * MSecsPerDay);
}

TDateTime FromMsSinceDelphiEpoch(std::int64_t AMs) {
  const std::int64_t Days = FloorDiv(AMs, MSecsPerDay);
  const double Fraction = static_cast<double>(AMs - Days * MSecsPerDay) / MSecsPerDay;
  return Days >= 0 ? static_cast<double>(Days) + Fraction : static_cast<double>(Days) - Fraction;
}

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::int64_t txDaysFromCivil(std::int64_t AYear, int AMonth, int ADay) noexcept {
  // Counted in eras of 400 years from a year that starts in March, so that the leap day
  // ends the year.
  const std::int64_t Y = AYear - (AMonth <= 2);
  const std::int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = static_cast<unsigned>((153 * (AMonth + (AMonth > 2 ? -3 : 9)) + 2) / 5 + ADay - 1);
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<std::int64_t>(Doe) - 719468;
}

void txCivilFromDays(std::int64_t ADays, int& AYear, int& AMonth, int& ADay) noexcept {
  const std::int64_t Z = ADays + 719468;
  const std::int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const std::int64_t Y = static_cast<std::int64_t>(Yoe) + Era * 400;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  ADay = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  AMonth = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  AYear = static_cast<int>(Y + (AMonth <= 2));
}

std::int32_t txLocalOffsetSeconds(std::int64_t AMillisecondsSinceEpoch) {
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
    const std::int32_t Offset = txLocalOffsetSeconds(Ms - Guess * 1000LL);
    Ms -= Offset * 1000LL;
  }
  return Ms;
}

TDateTime txToDateTimeFromMillisecondsSinceEpoch(std::int64_t AValue, bool AReturnUTC) {
  if (AValue < MIN_MILLISECONDS_SINCE_EPOCH || AValue > MAX_MILLISECONDS_SINCE_EPOCH) RaiseOutOfRange();
  std::int64_t Ms = AValue;
  if (!AReturnUTC) Ms += txLocalOffsetSeconds(AValue) * 1000LL;
  return FromMsSinceDelphiEpoch(Ms + kEpochOffsetMs);
}

TDateTime txEncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond,
                           int AMillisecond) {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1) RaiseOutOfRange();
  const bool Leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
  const int MonthDays = kDaysInMonth[AMonth - 1] + (AMonth == 2 && Leap ? 1 : 0);
  if (ADay > MonthDays || AHour < 0 || AHour > 23 || AMinute < 0 || AMinute > 59 || ASecond < 0 ||
      ASecond > 59 || AMillisecond < 0 || AMillisecond > 999)
    RaiseOutOfRange();
  const std::int64_t Days = txDaysFromCivil(AYear, AMonth, ADay);
  const std::int64_t TimeMs = ((AHour * 60LL + AMinute) * 60 + ASecond) * 1000 + AMillisecond;
  return FromMsSinceDelphiEpoch(Days * MSecsPerDay + TimeMs + kEpochOffsetMs);
}

TtxDateTimeParts txDecodeDateTime(TDateTime AValue) {
  const std::int64_t Ms = ToMsSinceDelphiEpoch(AValue) - kEpochOffsetMs;
  const std::int64_t Days = FloorDiv(Ms, MSecsPerDay);
  std::int64_t TimeMs = Ms - Days * MSecsPerDay;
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

TDateTime txNow() {
  const std::int64_t Ms = NowMs();
  return FromMsSinceDelphiEpoch(Ms + txLocalOffsetSeconds(Ms) * 1000LL + kEpochOffsetMs);
}

TDateTime txNowUTC() {
  return FromMsSinceDelphiEpoch(NowMs() + kEpochOffsetMs);
}

}  // namespace tx
