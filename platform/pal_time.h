// Clocks and sleeping.
#pragma once
#include <cstdint>

// Nanoseconds of the monotonic clock (never jumps).
int64_t pal_monotonic_ns();
// Sleeps ns nanoseconds on the monotonic clock. False when the system refused.
bool pal_sleep_ns(int64_t ns);
// UTC wall-clock time: seconds since 1970 and nanoseconds.
bool pal_realtime(int64_t* seconds, uint32_t* nanoseconds);
// Offset of local time from UTC in seconds (east positive) at the given time.
bool pal_local_offset(int64_t utc_seconds, int32_t* offset_seconds);
