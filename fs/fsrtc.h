// The real-time clock file system "fsrtc": a clock driver turned into a
// clock device (mounted at "/sys/dev/rtc0" by the built-in device table).
//
// The device keeps a software clock of seconds and nanoseconds since
// 1970-01-01 00:00 UTC, a time-zone offset and a daylight-saving rule, and
// converts between UTC and local time. The type has no open: opening the
// mount path gives a handle on the mount, and every operation reaches the
// instance through the mount.
//
// Operations on a handle of the device:
// - read: the current local time, 4 bytes (seconds) when the length is under
//   8, else 8 (seconds, nanoseconds); the length becomes 4 or 8; under 4: -57.
// - write: a local time (4 or 8 bytes, as read) is converted to UTC and set.
// - call: code 0 converts a UTC time in the buffer to local in place, code 1
//   local to UTC; 4 <= length <= capacity, else -57.
// - getopt/setopt: the control values below; codes with bit 31 set ask for a
//   value's name (getopt only).
//
// Ownership: the mount argument (vrtc_driver) belongs to whoever mounts and
// must outlive the mount; the instance belongs to the mount. Every operation
// runs under the instance's lock; the driver's functions are called with it
// held.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// A time: seconds since 1970-01-01 00:00:00 UTC and nanoseconds.
struct vrtc_time {
  uint32_t sec;
  uint32_t nsec;
};

// The clock driver record (the mount argument). Any function may be absent,
// but not all three. Each receives user first.
struct vrtc_driver {
  // Fills *out with the UTC time; false when it cannot.
  bool (*get)(void* user, vrtc_time* out);
  // Sets the UTC time; the result is not used by the device.
  bool (*set)(void* user, const vrtc_time* t);
  // Monotonic nanoseconds (any origin).
  uint64_t (*clock)(void* user);
  void* user;
};

// Control values (vufs_getopt / vufs_setopt).
constexpr uint32_t VRTC_OPT_ZONE = 0;        // "rtc time zone": int32 seconds east of UTC
constexpr uint32_t VRTC_OPT_DST = 1;         // "rtc dst config": 16-byte rule
constexpr uint32_t VRTC_OPT_LAST_WRITE = 2;  // "rtc last write time": local time
constexpr uint32_t VRTC_OPT_GMT = 3;         // "rtc gmt time": UTC time
constexpr uint32_t VRTC_OPT_NTP = 4;         // "rtc ntp time": seconds since 1900, binary fraction
// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t VRTC_NTP_OFFSET = 2208988800u;

// The daylight-saving rule of VRTC_OPT_DST, 16 bytes. Setting type 2..8 fills
// the rest from a preset; type 0 or 9 and above clears it all (no daylight
// time); type 1 keeps the fields as given.
struct vrtc_dst {
  uint8_t type;
  uint8_t start_month;    // 0 = January
  uint8_t start_week;     // 1..4, or 5 = the first such weekday on or after day 25
  uint8_t start_weekday;  // 0 = Sunday
  uint16_t start_minutes; // after midnight, local standard time
  uint8_t end_month;
  uint8_t end_week;
  uint8_t end_weekday;
  uint8_t reserved;
  uint16_t end_minutes;   // after midnight, local daylight time
  int32_t shift;          // seconds added during daylight time
};
static_assert(sizeof(vrtc_dst) == 16);

// Registers the type "fsrtc" (built-in type entry 14). 0 or the code of
// vufs_register.
verr_t fsrtc_register();
// Mounts "fsrtc" at "/sys/dev/rtc0" with the default driver (no get or set;
// clock = runtime ticks * 100000, so the clock counts from 0 at start) and
// keeps a handle on it for the life of the process (built-in device entry
// 1). 0, -57 when the type is not registered, or the mount's error.
verr_t fsrtc_create_device();
// The process's clock device handle, or none before fsrtc_create_device
// succeeded. Owned by the system; callers do not close it.
vhandle vrtc_handle();

// Overwrites the driver record (the mount argument) of the clock device that
// file is a handle on, under the instance lock, so that no operation sees it
// half written (start-up installs the system clock this way). 0, -57 (not a
// handle on an fsrtc mount), or the lock's code.
verr_t vrtc_set_driver(vhandle file, const vrtc_driver& driver);
