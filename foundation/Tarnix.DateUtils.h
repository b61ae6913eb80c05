// Date-times and milliseconds since the Unix epoch.
//
// A TDateTime is a day count as a double: whole days since 1899-12-30 plus the fraction
// of the day (25569.0 is 1970-01-01 00:00). Before 1899-12-30 the whole part counts days
// backwards while the fraction still tells the time of day: -1.25 is 1899-12-29 06:00.
// The values of stored data (the log record's time stamp) use this form.
#pragma once

#include <cstdint>

namespace tx {

using TDateTime = double;

inline constexpr std::int64_t MIN_MILLISECONDS_SINCE_EPOCH = -62135596800000LL;  // 0001-01-01T00:00:00.000Z
inline constexpr std::int64_t MAX_MILLISECONDS_SINCE_EPOCH = 253402300799999LL;  // 9999-12-31T23:59:59.999Z
inline constexpr double UnixDateDelta = 25569.0;                                 // 1970-01-01 as a TDateTime
inline constexpr std::int64_t MSecsPerDay = 86400000;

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

// The current time as a date-time, local or UTC.
TDateTime txNow();
TDateTime txNowUTC();

}  // namespace tx
