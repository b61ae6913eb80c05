#include "foundation/Tarnix.DateUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <tuple>

#include "platform/Exceptions.h"

namespace {

using namespace tx;

void UseZone(const char* ATz) {
  setenv("TZ", ATz, 1);
  tzset();
}

TEST(DateUtils, UtcConversionsBothWays) {
  struct {
    TDateTime Value;
    std::int64_t Ms;
  } Cases[] = {
      {25569.0, 0},
      {txEncodeDateTime(1969, 12, 31, 23, 59, 59), -1000},
      {txEncodeDateTime(2001, 9, 9, 1, 46, 40), 1000000000000LL},
      {txEncodeDateTime(2026, 12, 15, 10, 58, 40, 123), 1797332320123LL},
      {txEncodeDateTime(1, 1, 1), MIN_MILLISECONDS_SINCE_EPOCH},
      {txEncodeDateTime(9999, 12, 31, 23, 59, 59, 999), MAX_MILLISECONDS_SINCE_EPOCH},
      {0.0, -25569LL * 86400000},                  // 1899-12-30
      {-1.25, -25570LL * 86400000 + 6 * 3600000},  // 1899-12-29 06:00: days back, time forward
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(C.Value, true), C.Ms) << C.Value;
    EXPECT_EQ(txToDateTimeFromMillisecondsSinceEpoch(C.Ms, true), C.Value) << C.Ms;
  }
}

TEST(DateUtils, LimitsRaiseArgumentOutOfRange) {
  for (std::int64_t Ms : {MAX_MILLISECONDS_SINCE_EPOCH + 1, MIN_MILLISECONDS_SINCE_EPOCH - 1}) {
    try {
      txToDateTimeFromMillisecondsSinceEpoch(Ms, true);
      ADD_FAILURE() << Ms;
    } catch (const plat::EArgumentOutOfRangeException& E) {
      EXPECT_EQ(E.Message(), "Argument out of range");
    }
  }
  for (double Bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_THROW(txDateTimeToMillisecondsSinceEpoch(Bad, true), plat::EArgumentOutOfRangeException);
}

TEST(DateUtils, FractionsOfAMillisecondRoundToNearest) {
  const double Ms = 1.0 / 86400000.0;
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(25569.0 + 0.4 * Ms, true), 0);
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(25569.0 + 0.6 * Ms, true), 1);
}

TEST(DateUtils, LocalTimeUsesTheZoneOffsetAtThatMoment) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");  // UTC+1 in winter, UTC+2 in summer
  const TDateTime Winter = txEncodeDateTime(2024, 1, 15, 12, 0, 0);
  const TDateTime Summer = txEncodeDateTime(2024, 7, 15, 12, 0, 0);
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(Winter, false),
            txDateTimeToMillisecondsSinceEpoch(Winter, true) - 3600000);
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(Summer, false),
            txDateTimeToMillisecondsSinceEpoch(Summer, true) - 7200000);
  const std::int64_t SummerUtcMs = txDateTimeToMillisecondsSinceEpoch(Summer, true);
  EXPECT_EQ(txToDateTimeFromMillisecondsSinceEpoch(SummerUtcMs - 7200000, false), Summer);
  for (std::int64_t Ms : {0LL, 1720000000000LL, -5000000000000LL, 1700000000123LL})
    EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(txToDateTimeFromMillisecondsSinceEpoch(Ms, false), false),
              Ms);

  UseZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(txLocalOffsetSeconds(txDateTimeToMillisecondsSinceEpoch(Winter, true)), -5 * 3600);
  EXPECT_EQ(txLocalOffsetSeconds(txDateTimeToMillisecondsSinceEpoch(Summer, true)), -4 * 3600);
}

TEST(DateUtils, DayCountsOfCalendarDates) {
  // Known day counts around the era and century edges, leap days included, and far
  // outside the years 1..9999 where the broken-down form is still used (BSON dates).
  struct {
    std::int64_t Year;
    int Month, Day;
    std::int64_t Days;
  } Cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},
      {1600, 2, 29, -135081},
      {1, 1, 1, -719162},
      {0, 12, 31, -719163},
      {9999, 12, 31, 2932896},
      {-1, 3, 1, -719834},
      {292278994, 8, 17, 106751991167},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(txDaysFromCivil(C.Year, C.Month, C.Day), C.Days) << C.Year << "-" << C.Month << "-" << C.Day;
    int Y = 0, M = 0, D = 0;
    txCivilFromDays(C.Days, Y, M, D);
    EXPECT_EQ(std::tuple(Y, M, D), std::tuple(static_cast<int>(C.Year), C.Month, C.Day)) << C.Days;
  }
}

TEST(DateUtils, EncodeAndDecodeCalendarFields) {
  const TtxDateTimeParts P = txDecodeDateTime(txEncodeDateTime(2024, 2, 29, 23, 59, 58, 7));
  EXPECT_EQ(P.Year, 2024);
  EXPECT_EQ(P.Month, 2);
  EXPECT_EQ(P.Day, 29);
  EXPECT_EQ(P.Hour, 23);
  EXPECT_EQ(P.Minute, 59);
  EXPECT_EQ(P.Second, 58);
  EXPECT_EQ(P.Millisecond, 7);
  EXPECT_EQ(P.DayOfWeek, 4);  // a Thursday
  const TtxDateTimeParts Old = txDecodeDateTime(-1.25);
  EXPECT_EQ(Old.Year, 1899);
  EXPECT_EQ(Old.Day, 29);
  EXPECT_EQ(Old.Hour, 6);
  EXPECT_THROW(txEncodeDateTime(2023, 2, 29), plat::EArgumentOutOfRangeException);
  EXPECT_THROW(txEncodeDateTime(2023, 13, 1), plat::EArgumentOutOfRangeException);
  EXPECT_THROW(txEncodeDateTime(2023, 1, 1, 24), plat::EArgumentOutOfRangeException);
}

}  // namespace
