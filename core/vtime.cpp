#include "core/vtime.h"

#include <array>
#include <cstddef>

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerCycle = 126230400;  // four years, 1461 days
constexpr uint32_t kDaysPerCycle = 1461;
// Seconds from the start of a cycle to the start of its years 0..3.
constexpr std::array<uint32_t, 4> kCycleYearStart = {0, 31536000, 63072000, 94694400};
// The third year of each cycle (1972, 1976, ...) is the leap year.
constexpr int32_t kLeapYearOfCycle = 2;

using MonthTable = std::array<int32_t, 12>;
constexpr std::array<MonthTable, 2> kMonthLength = {{
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
}};
// 0-based day of year of the last day of each month; December closes the year.
constexpr std::array<MonthTable, 2> kMonthLastDay = {{
    {30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333, 364},
    {30, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
}};

constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decimal value of the characters [from, from + count) of text, read the way
// the C library reads a decimal integer: leading spaces, an optional sign,
// then digits up to the first other character.
int32_t decimal_at(const char* text, size_t from, size_t count) {
  const char* p = text + from;
  const char* end = p + count;
  while (p < end && *p == ' ') ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
  int32_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  return negative ? -value : value;
}

// Month index 0..11 of a three-letter name compared without case, or -1.
int32_t month_from_name(const char* name) {
  for (size_t m = 0; m < kMonthNames.size(); ++m) {
    bool same = true;
    for (size_t i = 0; i < 3 && same; ++i) same = ascii_lower(name[i]) == ascii_lower(kMonthNames[m][i]);
    if (same) return static_cast<int32_t>(m);
  }
  return -1;
}

bool gregorian_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Gregorian year, month (0..11) and day of month of a day number counted from
// 1970-01-01 (days >= 0), by whole 400-, 100-, 4- and 1-year spans from
// 1601-01-01, the start of a 400-year cycle.
void gregorian_date(int64_t days, int64_t* year, int32_t* month, int32_t* mday) {
  constexpr int64_t kDays1601To1970 = 134774;
  int64_t r = days + kDays1601To1970;
  const int64_t n400 = r / 146097;
  r %= 146097;
  int64_t n100 = r / 36524;
  if (n100 == 4) n100 = 3;  // the last day of a 400-year span
  r -= n100 * 36524;
  const int64_t n4 = r / 1461;
  r %= 1461;
  int64_t n1 = r / 365;
  if (n1 == 4) n1 = 3;  // the last day of a leap year
  r -= n1 * 365;
  *year = 1601 + 400 * n400 + 100 * n100 + 4 * n4 + n1;
  const MonthTable& lengths = kMonthLength[gregorian_leap(*year) ? 1 : 0];
  int32_t m = 0;
  while (r >= lengths[m]) r -= lengths[m++];
  *month = m;
  *mday = static_cast<int32_t>(r) + 1;
}

}  // namespace

uint32_t vtime_from_tm(const vtime_tm* tm) {
  if (tm == nullptr) return 0;
  if (static_cast<int64_t>(tm->tm_year) + 1900 < 1970) return 0;
  const int32_t o = tm->tm_year - 70;
  uint32_t s = static_cast<uint32_t>(o / 4) * kSecondsPerCycle + kCycleYearStart[o % 4];
  const int leap = (o % 4 == kLeapYearOfCycle) ? 1 : 0;
  if (tm->tm_mon < 0 || tm->tm_mon > 11) return 0;
  if (tm->tm_mon > 0) s += static_cast<uint32_t>(kMonthLastDay[leap][tm->tm_mon - 1] + 1) * kSecondsPerDay;
  if (tm->tm_mday < 1 || tm->tm_mday > kMonthLength[leap][tm->tm_mon]) return 0;
  if (tm->tm_hour < 0 || tm->tm_hour > 23) return 0;
  if (tm->tm_min < 0 || tm->tm_min > 59) return 0;
  if (tm->tm_sec < 0 || tm->tm_sec > 59) return 0;
  const uint32_t hours = static_cast<uint32_t>(tm->tm_mday - 1) * 24 + static_cast<uint32_t>(tm->tm_hour);
  return s + hours * 3600 + static_cast<uint32_t>(tm->tm_min) * 60 + static_cast<uint32_t>(tm->tm_sec);
}

uint32_t vtime_to_tm(const uint32_t* seconds, vtime_tm* tm) {
  uint32_t s = 0;
  if (seconds != nullptr) {
    s = *seconds;
  } else if (!vtime_clock_now(&s)) {
    s = 0;
  }
  if (tm == nullptr) return s;

  tm->tm_sec = static_cast<int32_t>(s % 60);
  tm->tm_min = static_cast<int32_t>((s % 3600) / 60);
  tm->tm_hour = static_cast<int32_t>((s % kSecondsPerDay) / 3600);
  const uint32_t d = s / kSecondsPerDay;
  tm->tm_wday = static_cast<int32_t>((d + 4) % 7);  // 1970-01-01 was a Thursday

  int32_t a = static_cast<int32_t>(d % kDaysPerCycle);
  int32_t year = static_cast<int32_t>(s / kSecondsPerCycle) * 4 + 70;
  int leap = 0;
  if (a >= 1096) {
    a -= 1096;
    year += 3;
  } else if (a >= 730) {
    a -= 730;
    year += 2;
    leap = 1;
  } else if (a >= 365) {
    a -= 365;
    year += 1;
  }
  tm->tm_year = year;
  tm->tm_yday = a;

  const MonthTable& last = kMonthLastDay[leap];
  int32_t m = 0;
  while (last[m] < a) ++m;
  tm->tm_mon = m;
  tm->tm_mday = (m == 0) ? a + 1 : a - last[m - 1];
  tm->tm_isdst = 0;
  return s;
}

int32_t vtime_weekday(int32_t year, int32_t month, int32_t day) {
  // In 64 bits, so that no year, month or day overflows. The Gregorian
  // calendar repeats every 400 years (146097 days, a whole number of weeks),
  // so the year is first brought to 0..399: the same answer for every year,
  // and floored division for years before 0.
  int64_t y = year;
  int64_t m = month;
  if (m == 1 || m == 2) {
    m += 12;
    y -= 1;
  }
  y = (y % 400 + 400) % 400;
  const int64_t w = (y + y / 4 + (3 * m + 3) / 5 + y / 400 + 2 * m + day - y / 100 + 1) % 7;
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

uint32_t vtime_parse_http(const char* text) {
  if (text == nullptr) return 0;
  // The fixed form is 29 characters; a shorter text reads as zeros past its end.
  char buf[30] = {};
  for (size_t i = 0; i < 29 && text[i] != '\0'; ++i) buf[i] = text[i];

  vtime_tm tm{};
  tm.tm_year = decimal_at(buf, 12, 4) - 1900;
  tm.tm_mon = month_from_name(buf + 8);
  tm.tm_mday = decimal_at(buf, 5, 2);
  tm.tm_hour = decimal_at(buf, 17, 2);
  tm.tm_min = decimal_at(buf, 20, 2);
  tm.tm_sec = decimal_at(buf, 23, 2);
  return vtime_from_tm(&tm);
}

uint32_t vtime_from_filetime(const struct timespec* t) {
  if (t == nullptr || t->tv_sec < 0) return 0;
  const int64_t days = static_cast<int64_t>(t->tv_sec) / kSecondsPerDay;
  const int64_t rest = static_cast<int64_t>(t->tv_sec) % kSecondsPerDay;
  int64_t year = 0;
  vtime_tm tm{};
  gregorian_date(days, &year, &tm.tm_mon, &tm.tm_mday);
  if (year - 1900 > INT32_MAX) return 0;
  tm.tm_year = static_cast<int32_t>(year - 1900);
  tm.tm_hour = static_cast<int32_t>(rest / 3600);
  tm.tm_min = static_cast<int32_t>((rest % 3600) / 60);
  tm.tm_sec = static_cast<int32_t>(rest % 60);
  return vtime_from_tm(&tm);
}
