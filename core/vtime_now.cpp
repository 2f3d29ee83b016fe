// The current calendar time for vtime_to_tm.
//
// This build has no clock device to read yet, so the current time is never
// available and callers fall back to 0.
#include "core/vtime.h"

bool vtime_clock_now(uint32_t* seconds) {
  (void)seconds;
  return false;
}
