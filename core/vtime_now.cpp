// The current calendar time for vtime_to_tm: control value 3 (UTC seconds)
// of the process's clock device. Unavailable before the device exists.
#include "core/vtime.h"

#include "fs/fsrtc.h"
#include "fs/vufs.h"

bool vtime_clock_now(uint32_t* seconds) {
  vhandle clock = vrtc_handle();
  if (!clock || !seconds) return false;
  uint32_t value = 0;
  uint32_t len = sizeof value;
  if (!vufs_getopt(clock, VRTC_OPT_GMT, &value, &len) || len != sizeof value) return false;
  *seconds = value;
  return true;
}
