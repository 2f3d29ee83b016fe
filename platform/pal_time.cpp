/*
 * Wraps the POSIX clocks as integer nanoseconds or seconds, with a monotonic sleep and the local
 * UTC offset taken from localtime_r.
 */
#include "platform/pal_time.h"

#include <cerrno>
#include <ctime>

int64_t pal_monotonic_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool pal_sleep_ns(int64_t ns) {
  if (ns <= 0) return true;
  timespec req{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  int rc;
  // After an interrupt, clock_nanosleep writes the time still left back into req, so the loop
  // resumes instead of restarting the sleep; it returns its error number directly rather than
  // through errno.
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &req)) == EINTR) {
  }
  return rc == 0;
}

bool pal_realtime(int64_t* seconds, uint32_t* nanoseconds) {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  if (seconds) *seconds = ts.tv_sec;
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
  return true;
}

bool pal_local_offset(int64_t utc_seconds, int32_t* offset_seconds) {
  time_t t = static_cast<time_t>(utc_seconds);
  tm local;
  if (!localtime_r(&t, &local)) return false;
  if (offset_seconds) *offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  return true;
}
