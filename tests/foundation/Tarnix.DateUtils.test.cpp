/*
 * Checks conversions among a moment's forms: a TDateTime counting days as a double, milliseconds
 * since 1970, calendar fields, and ISO or JavaScript-style text. Tables pair known values, and
 * several are run in both directions so that an error in one cannot hide in the other. Rows
 * cluster at the edges where such arithmetic breaks: moments before 1970, leap days, the years 1
 * and 9999, and the ends of the 64-bit range. Local results depend on the process time zone, so
 * tests of them call UseZone before converting or formatting.
 */
#include "foundation/Tarnix.DateUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "platform/Exceptions.h"

namespace {

using namespace tx;

// The zone belongs to the whole process and lasts until the next call, so a test must choose its
// own instead of relying on an earlier one. tzset makes the C library read the changed variable.
// In these zone strings the sign is reversed: CET-1 is one hour ahead of UTC, and EST5 is five
// hours behind.
void UseZone(const char* ATz) {
  setenv("TZ", ATz, 1);
  tzset();
}

// The flag true means that the TDateTime is in UTC. Day 25569 is 1970-01-01. Below zero, the whole
// part counts days back but the fraction still runs forward, so -1.25 is one day before day 0 plus
// a quarter day, 06:00.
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
    // Compares doubles exactly, so the way back must rebuild the very same value, milliseconds
    // included.
    EXPECT_EQ(txToDateTimeFromMillisecondsSinceEpoch(C.Ms, true), C.Value) << C.Ms;
  }
}

TEST(DateUtils, LimitsRaiseArgumentOutOfRange) {
  // One millisecond past either limit must raise; the limits themselves convert in the test above.
  for (std::int64_t Ms : {MAX_MILLISECONDS_SINCE_EPOCH + 1, MIN_MILLISECONDS_SINCE_EPOCH - 1}) {
    try {
      txToDateTimeFromMillisecondsSinceEpoch(Ms, true);
      ADD_FAILURE() << Ms;
    } catch (const plat::EArgumentOutOfRangeException& E) {
      EXPECT_EQ(E.Message(), "Argument out of range");
    }
  }
  // NaN fails every comparison, so a check that merely looks for values below the minimum or above
  // the maximum would let it through. Infinity and 1e300 do not fit a 64-bit integer, and
  // converting them without a check would be undefined behaviour.
  for (double Bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_THROW(txDateTimeToMillisecondsSinceEpoch(Bad, true), plat::EArgumentOutOfRangeException);
}

TEST(DateUtils, FractionsOfAMillisecondRoundToNearest) {
  // One millisecond as a fraction of a day. Near 25569 neighbouring doubles are about 0.3
  // microseconds apart, so 0.4 and 0.6 of a millisecond remain distinct; truncation would turn
  // both into 0.
  const double Ms = 1.0 / 86400000.0;
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(25569.0 + 0.4 * Ms, true), 0);
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(25569.0 + 0.6 * Ms, true), 1);
}

TEST(DateUtils, LocalTimeUsesTheZoneOffsetAtThatMoment) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");  // UTC+1 in winter, UTC+2 in summer
  const TDateTime Winter = txEncodeDateTime(2024, 1, 15, 12, 0, 0);
  const TDateTime Summer = txEncodeDateTime(2024, 7, 15, 12, 0, 0);
  // Local noon in winter is 11:00 UTC, 3600000 ms earlier than noon read as UTC. In summer it is
  // 10:00 UTC, hence 7200000.
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(Winter, false),
            txDateTimeToMillisecondsSinceEpoch(Winter, true) - 3600000);
  EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(Summer, false),
            txDateTimeToMillisecondsSinceEpoch(Summer, true) - 7200000);
  const std::int64_t SummerUtcMs = txDateTimeToMillisecondsSinceEpoch(Summer, true);
  EXPECT_EQ(txToDateTimeFromMillisecondsSinceEpoch(SummerUtcMs - 7200000, false), Summer);
  // None of these moments falls in the autumn hour that local clocks show twice. There one local
  // value stands for two moments, and a round trip could not always return the original.
  for (std::int64_t Ms : {0LL, 1720000000000LL, -5000000000000LL, 1700000000123LL})
    EXPECT_EQ(txDateTimeToMillisecondsSinceEpoch(txToDateTimeFromMillisecondsSinceEpoch(Ms, false), false),
              Ms);

  UseZone("EST5EDT,M3.2.0,M11.1.0");
  // The offset is in seconds, positive east of UTC and negative west of it, and its argument is a
  // UTC moment.
  EXPECT_EQ(txLocalOffsetSeconds(txDateTimeToMillisecondsSinceEpoch(Winter, true)), -5 * 3600);
  EXPECT_EQ(txLocalOffsetSeconds(txDateTimeToMillisecondsSinceEpoch(Summer, true)), -4 * 3600);
}

TEST(DateUtils, DayCountsOfCalendarDates) {
  // Known day counts around the era and century edges, leap days included, and far
  // outside the years 1..9999 where the broken-down form is still used (BSON dates).
  struct {
    // Wider than the int that txCivilFromDays returns, hence the cast in the comparison below.
    // Year 0 exists here: 0-12-31 is day -719163, just before 1-01-01 at -719162.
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
    // Compared as one tuple, so a day carried wrongly into the next month or year shows all three
    // fields in the failure.
    int Y = 0, M = 0, D = 0;
    txCivilFromDays(C.Days, Y, M, D);
    EXPECT_EQ(std::tuple(Y, M, D), std::tuple(static_cast<int>(C.Year), C.Month, C.Day)) << C.Days;
  }
}

TEST(DateUtils, EncodeAndDecodeCalendarFields) {
  // A leap day late in the evening with 7 ms: the smallest field must survive being stored as a
  // fraction of a day.
  const TtxDateTimeParts P = txDecodeDateTime(txEncodeDateTime(2024, 2, 29, 23, 59, 58, 7));
  EXPECT_EQ(P.Year, 2024);
  EXPECT_EQ(P.Month, 2);
  EXPECT_EQ(P.Day, 29);
  EXPECT_EQ(P.Hour, 23);
  EXPECT_EQ(P.Minute, 59);
  EXPECT_EQ(P.Second, 58);
  EXPECT_EQ(P.Millisecond, 7);
  EXPECT_EQ(P.DayOfWeek, 4);  // a Thursday
  // Day -1 is 1899-12-29, and the fraction 0.25 reads as 06:00, not as six hours before midnight.
  const TtxDateTimeParts Old = txDecodeDateTime(-1.25);
  EXPECT_EQ(Old.Year, 1899);
  EXPECT_EQ(Old.Day, 29);
  EXPECT_EQ(Old.Hour, 6);
  // An impossible date must raise instead of rolling over, for instance to March 1.
  EXPECT_THROW(txEncodeDateTime(2023, 2, 29), plat::EArgumentOutOfRangeException);
  EXPECT_THROW(txEncodeDateTime(1900, 2, 29), plat::EArgumentOutOfRangeException) << "century rule";
  EXPECT_THROW(txEncodeDateTime(2023, 13, 1), plat::EArgumentOutOfRangeException);
  EXPECT_THROW(txEncodeDateTime(2023, 1, 1, 24), plat::EArgumentOutOfRangeException);
}

TEST(DateUtils, LeapYearsAndMonthLengths) {
  struct {
    // Years at or below zero follow the same rule: -4 is leap, -100 is not, and -400 is again.
    std::int64_t Year;
    bool Leap;
  } Years[] = {{2024, true}, {2023, false}, {2000, true}, {1900, false}, {1600, true},
               {0, true},    {-4, true},    {-1, false},  {-100, false}, {-400, true}};
  for (const auto& C : Years) {
    EXPECT_EQ(txIsLeapYear(C.Year), C.Leap) << C.Year;
    EXPECT_EQ(txDaysInMonth(C.Year, 2), C.Leap ? 29 : 28) << C.Year;
  }
  const int Lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int M = 1; M <= 12; ++M) EXPECT_EQ(txDaysInMonth(2023, M), Lengths[M - 1]) << M;
}

// Moments before 1970 must round down to the earlier day. For -1, plain division gives day 0 and
// remainder -1; the right split is day -1 with 86399999 ms, which is 23:59:59.999. DayOfWeek
// counts from Sunday as 0, so 1970-01-01, a Thursday, is 4.
TEST(DateUtils, SplitMillisecondsIntoCalendarFields) {
  struct {
    std::int64_t Ms;
    int Year, Month, Day, Hour, Minute, Second, Millisecond, DayOfWeek;
  } Cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 0, 4},
      {-1, 1969, 12, 31, 23, 59, 59, 999, 3},
      {1700000000123LL, 2023, 11, 14, 22, 13, 20, 123, 2},
      {MAX_MILLISECONDS_SINCE_EPOCH, 9999, 12, 31, 23, 59, 59, 999, 5},
      {MIN_MILLISECONDS_SINCE_EPOCH, 1, 1, 1, 0, 0, 0, 0, 1},
      // The ends of the 64-bit range, which dates of stored documents may hold.
      {std::numeric_limits<std::int64_t>::max(), 292278994, 8, 17, 7, 12, 55, 807, 0},
  };
  for (const auto& C : Cases) {
    const TtxDateTimeParts P = txSplitMilliseconds(C.Ms);
    EXPECT_EQ(std::tuple(P.Year, P.Month, P.Day, P.Hour, P.Minute, P.Second, P.Millisecond, P.DayOfWeek),
              std::tuple(C.Year, C.Month, C.Day, C.Hour, C.Minute, C.Second, C.Millisecond, C.DayOfWeek))
        << C.Ms;
  }
  // The lowest value is where an adjustment made before dividing could overflow. A wrapped result
  // would show as a year that is not far negative, or as a negative time field.
  const TtxDateTimeParts Min = txSplitMilliseconds(std::numeric_limits<std::int64_t>::min());
  EXPECT_LT(Min.Year, -292000000);
  EXPECT_GE(Min.Hour, 0);
  EXPECT_GE(Min.Millisecond, 0);
  // The date-time form splits the same way.
  const TtxDateTimeParts FromDateTime = txDecodeDateTime(txToDateTimeFromMillisecondsSinceEpoch(-1, true));
  EXPECT_EQ(std::tuple(FromDateTime.Year, FromDateTime.Second, FromDateTime.Millisecond),
            std::tuple(1969, 59, 999));
}

// Text without a zone counts as UTC, whatever zone the process has. An offset is subtracted to
// reach UTC: 01:00 at +01:00 is midnight, and 00:00 at -0130 is 01:30 UTC, 5400000 ms. A fraction
// is scaled by its digits, so .5 is 500 and ,25 is 250.
TEST(DateUtils, Iso8601TextsThatParse) {
  struct {
    const char* Text;
    std::int64_t Ms;
  } Cases[] = {
      {"1970-01-01", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00z", 0},
      {"1970-01-01 00:00:01", 1000},
      {"1970-01-01Z", 0},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00,25", 250},
      {"1970-01-01T00:00:00.123987Z", 123},  // digits beyond the millisecond are dropped
      {"1970-01-02T01:00:00+01:00", 86400000},
      {"1970-01-01T00:00:00-0130", 5400000},
      {"1970-01-01T00:00:00+05", -18000000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29", 1709164800000LL},
      {"2000-02-29T00:00:00Z", 951782400000LL},
      {"2023-11-14T22:13:20.123Z", 1700000000123LL},
      {"0000-01-01", -719528LL * 86400000},
      {"9999-12-31T23:59:59.999Z", MAX_MILLISECONDS_SINCE_EPOCH},
  };
  for (const auto& C : Cases) {
    // No row expects 42, so a parser that returns true without storing a result fails even on the
    // rows whose answer is 0.
    std::int64_t Ms = 42;
    EXPECT_TRUE(txTryParseIso8601(C.Text, Ms)) << C.Text;
    EXPECT_EQ(Ms, C.Ms) << C.Text;
  }
}

TEST(DateUtils, Iso8601TextsThatDoNotParseLeaveTheValueAlone) {
  // The texts are cut short, have too few digits in a field, hold values out of range, or carry
  // extra characters at either end. An hour needs its minutes in the time, though an offset may be
  // hours alone, as +05 is in the test above.
  for (const char* Text : {"",
                           "1970",
                           "1970-1-01",
                           "70-01-01",
                           "1970/01/01",
                           "1970-01-01T",
                           "1970-01-01T00",
                           "1970-01-01T00:00:",
                           "1970-01-01T0:00",
                           "1970-01-01T00:00:00.",
                           "1970-01-01T00:00:00.Z",
                           "1970-13-01",
                           "1970-00-10",
                           "1970-01-00",
                           "1970-01-32",
                           "1970-04-31",
                           "2023-02-29",
                           "1900-02-29",
                           "1970-01-01T24:00",
                           "1970-01-01T00:60",
                           "1970-01-01T00:00:60",
                           "1970-01-01T00:00+24",
                           "1970-01-01T00:00+01:60",
                           "1970-01-01T00:00+1",
                           "1970-01-01T00:00+01:0",
                           "1970-01-01T00:00+0100x",
                           "1970-01-01T00:00:00Zx",
                           "1970-01-01X",
                           " 1970-01-01",
                           "1970-01-01 "}) {
    std::int64_t Ms = 42;
    EXPECT_FALSE(txTryParseIso8601(Text, Ms)) << Text;
    // A failed parse must not leave a partial result, even when the date was already read before
    // the error, as in a bad offset.
    EXPECT_EQ(Ms, 42) << Text;
  }
}

// Milliseconds are left out when zero and otherwise written with three digits, so 120 gives .120.
// Years are padded to four digits, which the parser requires.
TEST(DateUtils, IsoUtcTextAndItsRoundTrip) {
  struct {
    std::int64_t Ms;
    const char* Text;
  } Cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1700000000120LL, "2023-11-14T22:13:20.120Z"},
      {MIN_MILLISECONDS_SINCE_EPOCH, "0001-01-01T00:00:00Z"},
      {MAX_MILLISECONDS_SINCE_EPOCH, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& C : Cases) EXPECT_EQ(txFormatIsoUtc(C.Ms), C.Text) << C.Ms;
  std::mt19937_64 Random(11);
  for (int I = 0; I < 1000; ++I) {
    // The remainder is taken over the size of the range plus one, so both limits can be drawn.
    const std::int64_t Ms =
        MIN_MILLISECONDS_SINCE_EPOCH +
        static_cast<std::int64_t>(Random() % static_cast<std::uint64_t>(MAX_MILLISECONDS_SINCE_EPOCH -
                                                                        MIN_MILLISECONDS_SINCE_EPOCH + 1));
    std::int64_t Back = 0;
    ASSERT_TRUE(txTryParseIso8601(txFormatIsoUtc(Ms), Back)) << Ms;
    EXPECT_EQ(Back, Ms);
  }
}

// The ISO form keeps three millisecond digits and a numeric offset even at zero, +00:00, while the
// JavaScript form drops milliseconds, so -1 shows 23:59:59. The January and July rows of one zone
// differ in offset and abbreviation, and IST checks an offset that is not a whole hour.
TEST(DateUtils, LocalTextsShowTheZoneOffsetAtThatMoment) {
  struct {
    const char* Zone;
    std::int64_t Ms;
    const char* Iso;
    const char* JavaScript;
  } Cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 0, "1970-01-01T01:00:00.000+01:00",
       "Thu Jan 01 1970 01:00:00 GMT+0100 (CET)"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000007LL, "2024-07-03T11:46:40.007+02:00",
       "Wed Jul 03 2024 11:46:40 GMT+0200 (CEST)"},
      {"EST5EDT,M3.2.0,M11.1.0", 0, "1969-12-31T19:00:00.000-05:00",
       "Wed Dec 31 1969 19:00:00 GMT-0500 (EST)"},
      {"EST5EDT,M3.2.0,M11.1.0", 1720000000000LL, "2024-07-03T05:46:40.000-04:00",
       "Wed Jul 03 2024 05:46:40 GMT-0400 (EDT)"},
      {"IST-5:30", 0, "1970-01-01T05:30:00.000+05:30", "Thu Jan 01 1970 05:30:00 GMT+0530 (IST)"},
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00", "Wed Dec 31 1969 23:59:59 GMT+0000 (UTC)"},
  };
  for (const auto& C : Cases) {
    // The zone changes between rows within one process, so an offset remembered from an earlier
    // row would give wrong text.
    UseZone(C.Zone);
    EXPECT_EQ(txFormatIsoLocal(C.Ms), C.Iso) << C.Zone << " " << C.Ms;
    EXPECT_EQ(txFormatJavaScriptDate(C.Ms), C.JavaScript) << C.Zone << " " << C.Ms;
  }
}

}  // namespace
