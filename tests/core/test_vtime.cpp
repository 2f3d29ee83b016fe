#include "core/vtime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

struct Date {
  int32_t year, mon, mday, hour, min, sec;  // calendar year, month 1..12
};

vtime_tm fields(const Date& d) {
  vtime_tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.mon - 1;
  tm.tm_mday = d.mday;
  tm.tm_hour = d.hour;
  tm.tm_min = d.min;
  tm.tm_sec = d.sec;
  return tm;
}

// Seconds and their calendar fields, both directions.
TEST(Vtime, KnownDatesConvertBothWays) {
  struct Case {
    uint32_t seconds;
    Date date;
    int32_t wday, yday;
  } const cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}, 4, 0},
      {68212800, {1972, 2, 29, 12, 0, 0}, 2, 59},
      {94694399, {1972, 12, 31, 23, 59, 59}, 0, 365},
      {94694400, {1973, 1, 1, 0, 0, 0}, 1, 0},
      {951782400, {2000, 2, 29, 0, 0, 0}, 2, 59},
      {1704067200, {2024, 1, 1, 0, 0, 0}, 1, 0},
      {4102444800u, {2100, 1, 1, 0, 0, 0}, 5, 0},
      // No century rule: 2100 has a February 29, so later dates run one day
      // behind the Gregorian calendar while weekdays stay right.
      {4107542400u, {2100, 2, 29, 0, 0, 0}, 1, 59},
      {4294967295u, {2106, 2, 6, 6, 28, 15}, 0, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    vtime_tm tm{};
    tm.tm_isdst = 7;
    EXPECT_EQ(vtime_to_tm(&c.seconds, &tm), c.seconds);
    EXPECT_EQ(tm.tm_year, c.date.year - 1900);
    EXPECT_EQ(tm.tm_mon, c.date.mon - 1);
    EXPECT_EQ(tm.tm_mday, c.date.mday);
    EXPECT_EQ(tm.tm_hour, c.date.hour);
    EXPECT_EQ(tm.tm_min, c.date.min);
    EXPECT_EQ(tm.tm_sec, c.date.sec);
    EXPECT_EQ(tm.tm_wday, c.wday);
    EXPECT_EQ(tm.tm_yday, c.yday);
    EXPECT_EQ(tm.tm_isdst, 0);

    vtime_tm in = fields(c.date);
    in.tm_wday = 99;  // ignored
    in.tm_yday = -5;  // ignored
    EXPECT_EQ(vtime_from_tm(&in), c.seconds);
  }
}

TEST(Vtime, OutOfRangeFieldsGiveZero) {
  const Date bad[] = {
      {1969, 12, 31, 23, 59, 59},  // before 1970
      {2001, 2, 30, 0, 0, 0},      // February 30
      {2001, 2, 29, 0, 0, 0},      // February 29 of a common year
      {2001, 4, 31, 0, 0, 0},      // April 31
      {2001, 1, 0, 0, 0, 0},       // day 0
      {2001, 13, 1, 0, 0, 0},      // month 12 (0-based)
      {2001, 0, 1, 0, 0, 0},       // month -1
      {2001, 1, 1, 24, 0, 0},      // hour 24
      {2001, 1, 1, 23, 60, 0},     // minute 60
      {2001, 1, 1, 23, 59, 60},    // second 60
      {2001, 1, 1, -1, 0, 0},      // negative hour
      {2001, 1, 1, 0, 0, -1},      // negative second
  };
  for (const Date& d : bad) {
    const vtime_tm tm = fields(d);
    EXPECT_EQ(vtime_from_tm(&tm), 0u) << d.year << "-" << d.mon << "-" << d.mday << " " << d.hour << ":"
                                      << d.min << ":" << d.sec;
  }
  EXPECT_EQ(vtime_from_tm(nullptr), 0u);
}

// Every day of the 32-bit range, at a time of day that moves through the day:
// the fields convert back to the same seconds; up to 2100-02-28 they agree
// with the system's Gregorian calendar and with vtime_weekday, and a host file
// time gives the same seconds.
TEST(Vtime, EveryDayRoundTripsAndMatchesGregorianUntil2100) {
  constexpr uint32_t kFirstMarch2100 = 4107542400u;  // Gregorian; here Feb 29
  uint32_t offset = 0;
  for (uint64_t day_start = 0; day_start <= UINT32_MAX; day_start += 86400) {
    offset = (offset + 3607) % 86400;
    const uint64_t wide = day_start + offset;
    const uint32_t s = static_cast<uint32_t>(wide > UINT32_MAX ? day_start : wide);
    vtime_tm tm{};
    vtime_to_tm(&s, &tm);
    ASSERT_EQ(vtime_from_tm(&tm), s);

    if (s >= kFirstMarch2100) continue;
    const time_t t = s;
    struct tm g {};
    gmtime_r(&t, &g);
    ASSERT_EQ(tm.tm_year, g.tm_year) << s;
    ASSERT_EQ(tm.tm_mon, g.tm_mon) << s;
    ASSERT_EQ(tm.tm_mday, g.tm_mday) << s;
    ASSERT_EQ(tm.tm_hour, g.tm_hour) << s;
    ASSERT_EQ(tm.tm_yday, g.tm_yday) << s;
    ASSERT_EQ(tm.tm_wday, g.tm_wday) << s;
    ASSERT_EQ(vtime_weekday(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), tm.tm_wday) << s;
    const struct timespec ts = {t, 999999999};
    ASSERT_EQ(vtime_from_filetime(&ts), s);
  }
}

// Years at the ends of the 32-bit range (and days and months far outside
// theirs) give a weekday without overflowing; the calendar's 400-year cycle
// holds across year 0 and at the extremes.
TEST(Vtime, WeekdayOfExtremeDates) {
  EXPECT_EQ(vtime_weekday(2024, 1, 1), 1);
  EXPECT_EQ(vtime_weekday(0, 1, 1), 6);    // proleptic Gregorian: a Saturday
  EXPECT_EQ(vtime_weekday(-1, 12, 31), 5);  // the day before
  const int32_t years[] = {INT32_MIN, INT32_MIN + 1, -401, -1, 1, 1999, INT32_MAX - 400, INT32_MAX};
  for (int32_t y : years)
    for (int32_t m : {1, 2, 3, 12}) {
      const int32_t w = vtime_weekday(y, m, 28);
      ASSERT_TRUE(w >= 0 && w < 7) << y << "-" << m;
      const int64_t cycle = y > 0 ? int64_t{y} - 400 : int64_t{y} + 400;
      EXPECT_EQ(vtime_weekday(static_cast<int32_t>(cycle), m, 28), w) << y << "-" << m;
    }
  for (int32_t d : {INT32_MIN, INT32_MAX}) {
    const int32_t w = vtime_weekday(INT32_MAX, INT32_MAX, d);
    EXPECT_TRUE(w >= 0 && w < 7);
  }
}

TEST(Vtime, FileTimeEdges) {
  struct Case {
    time_t seconds;
    uint32_t expected;
  } const cases[] = {
      {0, 0},
      {-1, 0},                                // before 1970
      {4107542400, 4107542400u + 86400},      // Gregorian 2100-03-01 is a day later here
      {4107542400 - 1, 4107542400u - 1},      // 2100-02-28 23:59:59 is the same second
      {INT64_MAX, 0},                         // beyond the fields
  };
  for (const Case& c : cases) {
    const struct timespec ts = {c.seconds, 0};
    EXPECT_EQ(vtime_from_filetime(&ts), c.expected) << c.seconds;
  }
  EXPECT_EQ(vtime_from_filetime(nullptr), 0u);
}

TEST(Vtime, ParsesHttpDates) {
  struct Case {
    const char* text;
    uint32_t expected;
  } const cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"xxx, 06 NOV 1994 08:49:37 UTC+2", 784111777},  // weekday and zone not examined
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49", 784111740},  // missing seconds read as zero
      {"Sun, 06 Nvm 1994 08:49:37 GMT", 0},
      {"Sun, 30 Feb 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1969 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vtime_parse_http(c.text), c.expected) << c.text;
  EXPECT_EQ(vtime_parse_http(nullptr), 0u);
}

TEST(Vtime, NoSecondsUsesTheClockOrZero) {
  uint32_t now = 0;
  const bool have_clock = vtime_clock_now(&now);
  vtime_tm tm{};
  const uint32_t s = vtime_to_tm(nullptr, &tm);
  if (have_clock) {
    EXPECT_GE(s, now);
    EXPECT_LE(s, now + 2);
  } else {
    EXPECT_EQ(s, 0u);
  }
  EXPECT_EQ(vtime_from_tm(&tm), s);

  const uint32_t given = 68212800;
  EXPECT_EQ(vtime_to_tm(&given, nullptr), given);
}

}  // namespace
