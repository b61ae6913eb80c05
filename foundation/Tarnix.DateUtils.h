// Date-times and milliseconds since the Unix epoch, their calendar fields, and their ISO
// 8601 and JavaScript texts.
//
// A TDateTime is a day count as a double: whole days since 1899-12-30 plus the fraction
// of the day (25569.0 is 1970-01-01 00:00). Before 1899-12-30 the whole part counts days
// backwards while the fraction still tells the time of day: -1.25 is 1899-12-29 06:00.
// The values of stored data (the log record's time stamp) use this form.
//
// All routines are reentrant; the local ones use the process's time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tx {

using TDateTime = double;

inline constexpr std::int64_t MIN_MILLISECONDS_SINCE_EPOCH = -62135596800000LL;  // 0001-01-01T00:00:00.000Z
inline constexpr std::int64_t MAX_MILLISECONDS_SINCE_EPOCH = 253402300799999LL;  // 9999-12-31T23:59:59.999Z
inline constexpr double kUnixDateDelta = 25569.0;                                // 1970-01-01 as a TDateTime
inline constexpr std::int64_t kMSecsPerDay = 86400000;

// Whole milliseconds (rounded to nearest) between 1970-01-01 00:00 UTC and AValue,
// negative before. When AInputIsUTC is false AValue is local time and the local zone's
// offset at that moment is taken off first. Raises EArgumentOutOfRangeException
// "Argument out of range" for a value that is not finite or lies outside the years 1 to
// 9999 (give or take the zone offset).
std::int64_t txDateTimeToMillisecondsSinceEpoch(TDateTime AValue, bool AInputIsUTC);

// The date-time AValue milliseconds after 1970-01-01 00:00 UTC, in UTC or, when
// AReturnUTC is false, in local time. Raises EArgumentOutOfRangeException
// "Argument out of range" below MIN_MILLISECONDS_SINCE_EPOCH or above
// MAX_MILLISECONDS_SINCE_EPOCH.
TDateTime txToDateTimeFromMillisecondsSinceEpoch(std::int64_t AValue, bool AReturnUTC);

// The local zone's offset from UTC, in seconds, at the UTC instant AMillisecondsSinceEpoch.
std::int32_t txLocalOffsetSeconds(std::int64_t AMillisecondsSinceEpoch);

// Calendar fields of a date-time (proleptic Gregorian calendar).
struct TtxDateTimeParts {
  int Year = 1970, Month = 1, Day = 1;  // Month 1..12, Day 1..31
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int DayOfWeek = 4;  // 0 = Sunday
};

// Whether AYear is a leap year, and the number of days of a month (1..12) of AYear.
constexpr bool txIsLeapYear(std::int64_t AYear) noexcept {
  return (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
}
int txDaysInMonth(std::int64_t AYear, int AMonth) noexcept;

// Builds a date-time from calendar fields; out-of-range fields raise
// EArgumentOutOfRangeException "Argument out of range".
TDateTime txEncodeDateTime(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0,
                           int AMillisecond = 0);
// The calendar fields of a date-time, to the nearest millisecond.
TtxDateTimeParts txDecodeDateTime(TDateTime AValue);

// Days since 1970-01-01 of a calendar date, and the calendar date of a day count
// (proleptic Gregorian, any year that fits; no range checks).
std::int64_t txDaysFromCivil(std::int64_t AYear, int AMonth, int ADay) noexcept;
void txCivilFromDays(std::int64_t ADays, int& AYear, int& AMonth, int& ADay) noexcept;

// The calendar fields of the UTC instant AMillisecondsSinceEpoch; any value is valid,
// far outside the years 1..9999 too.
TtxDateTimeParts txSplitMilliseconds(std::int64_t AMillisecondsSinceEpoch) noexcept;

// The current time as a date-time, local or UTC, and as milliseconds since the epoch.
TDateTime txNow();
TDateTime txNowUTC();
std::int64_t txNowMillisecondsSinceEpoch();

// --- ISO 8601 and JavaScript date texts ----------------------------------------------

// Reads an ISO 8601 date-time: "yyyy-mm-dd", optionally followed by "T" (or "t", or a
// space) and "hh:mm", ":ss" and a fraction of the second after "." or "," (digits beyond
// the millisecond are dropped); then an optional zone "Z", "+hh:mm", "+hhmm" or "+hh"
// ("-" likewise). No zone means UTC. Answers false, leaving AMillisecondsSinceEpoch
// alone, for any other text or a field out of range.
bool txTryParseIso8601(std::string_view AText, std::int64_t& AMillisecondsSinceEpoch) noexcept;

// "yyyy-mm-ddThh:nn:ss.zzzZ" of a UTC instant, the ".zzz" left out when it is ".000".
std::string txFormatIsoUtc(std::int64_t AMillisecondsSinceEpoch);
// "yyyy-mm-ddThh:nn:ss.zzz+hh:nn": the local time of the instant and the local zone's
// offset from UTC then ("-" when local time is behind UTC).
std::string txFormatIsoLocal(std::int64_t AMillisecondsSinceEpoch);
// "ddd mmm dd yyyy hh:nn:ss GMT+hhmm (zone)", the JavaScript Date() text: the local time
// of the instant with English day and month names, the local zone's offset and name.
std::string txFormatJavaScriptDate(std::int64_t AMillisecondsSinceEpoch);

}  // namespace tx
