// Calendar time: conversions between seconds since 1970-01-01 00:00:00 UTC
// (32-bit unsigned) and calendar fields, the day of the week, HTTP dates and
// host file times.
//
// The calendar is the framework's own: four-year cycles from 1970 in which the
// third year is a leap year, with no century rule (2100 is a leap year). The
// 32-bit range ends in February 2106. All functions are pure and thread-safe
// except that vtime_to_tm with no seconds reads the clock device.
#pragma once
#include <cstdint>
#include <ctime>

// Calendar fields, each a signed 32-bit integer, in this order.
struct vtime_tm {
  int32_t tm_sec;    // 0..59
  int32_t tm_min;    // 0..59
  int32_t tm_hour;   // 0..23
  int32_t tm_mday;   // 1..31
  int32_t tm_mon;    // 0 = January .. 11
  int32_t tm_year;   // year minus 1900
  int32_t tm_wday;   // 0 = Sunday .. 6
  int32_t tm_yday;   // 0..365
  int32_t tm_isdst;  // always 0
};

// Seconds of the fields tm, or 0 when tm is null or a field is out of range
// (before 1970, month outside 0..11, day outside the month, hour above 23,
// minute or second above 59, or any of them negative). Day of week, day of
// year and the daylight flag are ignored. The sum wraps in 32 bits for years
// past the range.
uint32_t vtime_from_tm(const vtime_tm* tm);

// Fills every field of tm (when tm is not null) from *seconds and returns the
// seconds. With seconds null it uses the current UTC time of the clock device
// (vtime_clock_now), or 0 when the clock cannot be read.
uint32_t vtime_to_tm(const uint32_t* seconds, vtime_tm* tm);

// Day of week (0 = Sunday) of year-month-day, month 1..12.
int32_t vtime_weekday(int32_t year, int32_t month, int32_t day);

// Seconds of an HTTP date in the fixed form "Sun, 06 Nov 1994 08:49:37 GMT"
// (month name without regard to case; weekday and zone are not examined), or
// 0 when text is null or its fields are out of range.
uint32_t vtime_parse_http(const char* text);

// Seconds of a host file time (seconds and nanoseconds since 1970 UTC, as the
// host file system reports them): the time is split into Gregorian calendar
// fields, which vtime_from_tm turns into the framework's seconds. Nanoseconds
// are dropped. 0 when t is null, before 1970 or beyond what the fields hold.
uint32_t vtime_from_filetime(const struct timespec* t);

// Current UTC seconds from the clock device. False (and *seconds untouched)
// when the clock cannot be read.
bool vtime_clock_now(uint32_t* seconds);
