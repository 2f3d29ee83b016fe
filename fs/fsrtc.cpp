// The clock device type "fsrtc": the instance, the current time kept from
// the driver, the daylight windows and the conversions, and the slots.
#include "fs/fsrtc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vtime.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"

namespace {

constexpr uint32_t kNanosPerSecond = 1000000000u;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerCycle = 126230400;  // four years
constexpr std::array<uint32_t, 4> kCycleYearStart = {0, 31536000, 63072000, 94694400};
constexpr std::array<std::array<uint32_t, 12>, 2> kMonthLength = {{
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
}};
// Days before each month.
constexpr std::array<std::array<uint32_t, 12>, 2> kDaysBefore = {{
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
}};
constexpr uint32_t kDeviceFlags = VUFS_ATTR_FILE | VUFS_ATTR_MOUNT;  // 0x9000000
constexpr const char* kOptNames[] = {"rtc time zone", "rtc dst config", "rtc last write time", "rtc gmt time",
                                     "rtc ntp time"};
constexpr uint32_t kOptCount = 5;

// Presets of rule types 2..8: start month, week, minutes; end month, week,
// minutes. Weekdays are Sunday and the shift is one hour.
struct preset {
  uint8_t start_month, start_week;
  uint16_t start_minutes;
  uint8_t end_month, end_week;
  uint16_t end_minutes;
};
constexpr std::array<preset, 7> kPresets = {{
    {2, 5, 120, 9, 5, 180},
    {2, 5, 180, 9, 5, 240},
    {2, 5, 60, 9, 5, 120},
    {2, 2, 120, 10, 1, 120},
    {2, 5, 120, 10, 1, 180},
    {9, 1, 120, 3, 1, 180},
    {8, 5, 120, 3, 1, 180},
}};

bool has_rule(const vrtc_dst& d) { return d.type >= 1 && d.type <= 8; }

// A daylight window of one year: [start, end), or from start over the year's
// turn to end when start >= end.
struct window {
  uint32_t year = 0;  // the calendar year it was computed for; 0 = none
  uint32_t start = 0;
  uint32_t end = 0;
  bool contains(uint32_t x) const { return start < end ? (start <= x && x < end) : (x >= start || x < end); }
};

struct instance {
  vhandle lock = nullptr;  // vmutex
  int32_t zone = 0;
  vrtc_dst dst{};
  window utc;
  window local;
  bool changed = false;  // the zone or the rule changed since the windows were made
  uint64_t last_clock = 0;
  vrtc_time now{};
  vrtc_time written{};
};

// Holds an instance's lock for a scope.
class hold {
 public:
  // Waits without a timeout; rc_ keeps the lock's result so the destructor unlocks only a lock
  // that was actually taken, and callers can return that result instead of running their body.
  explicit hold(instance* in) : lock_(in->lock), rc_(vmutex_lock(lock_, VTIMEOUT_INFINITE)) {}
  ~hold() {
    if (rc_ == 0) vmutex_unlock(lock_);
  }
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;
  verr_t rc() const { return rc_; }

 private:
  vhandle lock_;
  verr_t rc_;
};

instance* instance_of(vufs_opctx* ctx) {
  // A null ctx gives a null instance, which locked turns into VERR_INVAL.
  return ctx ? static_cast<instance*>(vufs_mount_instance(ctx->mount)) : nullptr;
}
const vrtc_driver* driver_of(vufs_opctx* ctx) {
  return ctx ? static_cast<const vrtc_driver*>(vufs_mount_arg(ctx->mount)) : nullptr;
}

// ---- the current time -------------------------------------------------------

verr_t current_time(instance* in, const vrtc_driver* drv, vrtc_time* out) {
  vrtc_time t{};
  // A successful driver read replaces the kept time and re-reads the clock, so later clock-only
  // updates count from this point. Without get, or when get fails, the time is advanced by the
  // clock alone.
  if (drv->get && drv->get(drv->user, &t)) {
    in->now = t;
    if (drv->clock) in->last_clock = drv->clock(drv->user);
  } else {
    // With neither a working get nor a clock there is no source of time at all.
    if (!drv->clock) return VERR_NOHANDLER;
    const uint64_t reading = drv->clock(drv->user);
    // Unsigned subtraction, so a clock that wrapped still gives the forward distance. Example: now
    // {100, 900000000} plus 1200000000 ns gives sec 101 and nsec 1100000000, and the carry below
    // makes it {102, 100000000}.
    const uint64_t elapsed = reading - in->last_clock;
    in->now.sec += static_cast<uint32_t>(elapsed / kNanosPerSecond);
    in->now.nsec += static_cast<uint32_t>(elapsed % kNanosPerSecond);
    if (in->now.nsec >= kNanosPerSecond) {
      in->now.nsec -= kNanosPerSecond;
      ++in->now.sec;
    }
    in->last_clock = reading;
  }
  *out = in->now;
  return 0;
}

void set_time(instance* in, const vrtc_driver* drv, vrtc_time t) {
  // The written time is also kept for the last-write option. The clock reading is re-based so
  // clock-only advancement starts from the new time.
  in->now = in->written = t;
  if (drv->set) drv->set(drv->user, &t);
  if (drv->clock) in->last_clock = drv->clock(drv->user);
}

// ---- daylight windows ---------------------------------------------------------

uint32_t year_of(uint32_t x) {
  vtime_tm tm{};
  vtime_to_tm(&x, &tm);
  // tm_year counts from 1900, so this gives the calendar year, e.g. 2024.
  return static_cast<uint32_t>(tm.tm_year + 1900);
}

// Local time of one transition of year y (seconds since 1970, wrapping in 32
// bits), or false when the fields name no day of that year.
bool transition(uint32_t y, uint8_t month, uint8_t week, uint8_t weekday, uint16_t minutes, uint32_t* out) {
  // Months are 0..11 here (vtime_weekday gets month + 1), and minutes must stay under 1440.
  if (y < 1970 || month > 11 || minutes / 60 > 23) return false;
  const uint32_t o = y - 1970;
  // Cycles start in 1970, so offset 2 in each cycle (1972, 1976, ...) is the leap year. This is
  // why kCycleYearStart's fourth entry is 1096 days after the cycle start.
  const int leap = o % 4 == 2 ? 1 : 0;
  // Weeks 1..4 start at days 1, 8, 15 and 22. Week 5 starts at day 25, so it always gives the last
  // such weekday of the month.
  const int32_t first = week == 5 ? 25 : week * 7 - 6;
  const int32_t dow = vtime_weekday(static_cast<int32_t>(y), month + 1, first);
  // Moves forward to the wanted weekday; the double modulo keeps a negative difference in 0..6.
  // Example: the 25th has weekday number 3 and 0 is wanted, so (0 - 3) % 7 + 7 = 4 and the result
  // is day 29.
  const int32_t day = first + ((weekday - dow) % 7 + 7) % 7;
  // This catches week 0 (the first day is -6) and week-5 days past the month's end, such as day 29
  // of a 28-day February.
  if (day < 1 || static_cast<uint32_t>(day) > kMonthLength[leap][month]) return false;
  const uint32_t year_start = (o / 4) * kSecondsPerCycle + kCycleYearStart[o % 4];
  *out = year_start + kDaysBefore[leap][month] * kSecondsPerDay + static_cast<uint32_t>(day - 1) * kSecondsPerDay +
         (minutes / 60u) * 3600u + (minutes % 60u) * 60u;
  return true;
}

// Recomputes both windows for year y when they were made for another year or
// the zone or rule changed since.
void refresh_windows(instance* in, uint32_t y, const window& cached) {
  // Both windows are rebuilt together, whichever one the caller passed as cached.
  if (cached.year == y && !in->changed) return;
  const vrtc_dst& d = in->dst;
  const uint32_t shift = static_cast<uint32_t>(d.shift);
  uint32_t start, end;
  // The local window starts at the transition plus the shift, i.e. on the shifted clock. An
  // unusable start field leaves start at just the shift.
  if (transition(y, d.start_month, d.start_week, d.start_weekday, d.start_minutes, &start))
    start += shift;
  else
    start = shift;
  if (!transition(y, d.end_month, d.end_week, d.end_weekday, d.end_minutes, &end)) end = 0;
  // Local bounds minus shift and zone give the UTC bounds, wrapping in 32 bits. Example: zone
  // 3600, shift 3600 and a start transition at 02:00 give a local start of 03:00 and a UTC start
  // of 01:00.
  const uint32_t back = shift + static_cast<uint32_t>(in->zone);
  in->local = {y, start, end};
  in->utc = {y, start - back, end - back};
  in->changed = false;
}

uint32_t utc_to_local(instance* in, uint32_t x) {
  int64_t offset = in->zone;
  if (has_rule(in->dst)) {
    refresh_windows(in, year_of(x), in->utc);
    // The window is chosen by the year of the UTC value itself, and the shift is added only inside
    // the UTC window.
    if (in->utc.contains(x)) offset += in->dst.shift;
  }
  // A result that would go below 0 is clamped to 0.
  if (offset < 0 && -offset > int64_t{x}) return 0;
  return static_cast<uint32_t>(int64_t{x} + offset);
}

uint32_t local_to_utc(instance* in, uint32_t x) {
  int64_t offset = in->zone;
  if (has_rule(in->dst)) {
    refresh_windows(in, year_of(x), in->local);
    // The local value is tested against the local window of its own local year before zone and
    // shift are taken off.
    if (in->local.contains(x)) offset += in->dst.shift;
  }
  // A result that would go below 0 is clamped to 0.
  if (offset > 0 && offset > int64_t{x}) return 0;
  return static_cast<uint32_t>(int64_t{x} - offset);
}

// ---- time values in buffers -----------------------------------------------------

// Reads a time value of 4 bytes (seconds) or 8 (seconds, then nanoseconds or
// an NTP fraction) as the length says.
vrtc_time load_time(const void* buf, uint32_t len) {
  vrtc_time t{};
  std::memcpy(&t.sec, buf, 4);
  // Lengths 4..7 read seconds only, leaving nsec at 0; callers check that at least 4 bytes are
  // present.
  if (len >= 8) std::memcpy(&t.nsec, static_cast<const uint8_t*>(buf) + 4, 4);
  return t;
}

// Writes 4 or 8 bytes as the length says and sets the length.
void store_time(void* buf, uint32_t* len, vrtc_time t) {
  std::memcpy(buf, &t.sec, 4);
  // Any length of 8 or more is trimmed to 8 and anything smaller is set to 4, so *len reports the
  // bytes actually written.
  if (*len >= 8) {
    std::memcpy(static_cast<uint8_t*>(buf) + 4, &t.nsec, 4);
    *len = 8;
  } else {
    *len = 4;
  }
}

vrtc_time to_ntp(vrtc_time t) {
  // Nanoseconds are scaled to a 32-bit binary fraction: 500000000 ns becomes 2^31. The seconds
  // wrap in 32 bits.
  return {t.sec + VRTC_NTP_OFFSET, static_cast<uint32_t>((uint64_t{t.nsec} << 32) / kNanosPerSecond)};
}
vrtc_time from_ntp(vrtc_time n) {
  // This is the inverse scaling, 2^31 back to 500000000. The result is always below one second, so
  // the later nsec check cannot fail on it.
  return {n.sec - VRTC_NTP_OFFSET, static_cast<uint32_t>(uint64_t{n.nsec} * kNanosPerSecond >> 32)};
}

void apply_rule(vrtc_dst* d) {
  // Types 0 and above 8 clear the whole rule, so has_rule becomes false.
  if (d->type == 0 || d->type > 8) {
    *d = vrtc_dst{};
    return;
  }
  // Type 1 keeps the caller's own fields as a custom rule.
  if (d->type == 1) return;
  // Types 2..8 index kPresets from 0. Both weekdays are set to 0 and the shift to 3600 seconds;
  // for example, type 2 runs from the last week of month 2 (March) to the last week of month 9
  // (October).
  const preset& p = kPresets[d->type - 2];
  *d = vrtc_dst{d->type, p.start_month, p.start_week, 0, p.start_minutes, p.end_month, p.end_week, 0, 0,
                p.end_minutes, 3600};
}

// ---- slots ------------------------------------------------------------------------

// Looks up the instance and driver of ctx and takes the lock; the body runs
// with both.
template <class Fn>
verr_t locked(vufs_opctx* ctx, Fn&& body) {
  instance* in = instance_of(ctx);
  const vrtc_driver* drv = driver_of(ctx);
  // The driver is read under the lock, so vrtc_set_driver cannot change it halfway through a body.
  if (!in || !drv) return VERR_INVAL;
  hold g(in);
  if (g.rc() != 0) return g.rc();
  return body(in, drv);
}

verr_t rtc_stat(const char* path, vufs_attr* out, vufs_opctx*) {
  // Only the device itself has attributes; any sub-path is refused. A null out still succeeds.
  if (path && *path) return VERR_NOTSUP;
  if (out) *out = vufs_attr{kDeviceFlags, 0, 0, 0, 0};
  return 0;
}

verr_t rtc_read(vhandle, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  if (!buf || !len || *len < 4) return VERR_INVAL;
  return locked(ctx, [&](instance* in, const vrtc_driver* drv) {
    vrtc_time t;
    if (verr_t rc = current_time(in, drv, &t); rc != 0) return rc;
    // The device reads in local time; only the seconds are converted, and nsec passes through.
    t.sec = utc_to_local(in, t.sec);
    store_time(buf, len, t);
    return VERR_OK;
  });
}

verr_t rtc_write(vhandle, const void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  if (!buf || !len || *len < 4) return VERR_INVAL;
  vrtc_time t = load_time(buf, *len);
  // Nanoseconds are checked before the lock is taken. The written value is local time and is
  // stored in UTC.
  if (t.nsec >= kNanosPerSecond) return VERR_INVAL;
  return locked(ctx, [&](instance* in, const vrtc_driver* drv) {
    t.sec = local_to_utc(in, t.sec);
    set_time(in, drv, t);
    *len = *len >= 8 ? 8 : 4;
    return VERR_OK;
  });
}

verr_t rtc_call(vhandle, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx) {
  // *len must fit within cap. Code 0 converts UTC to local and code 1 converts local to UTC, in
  // place on the first 4 bytes; the reported length still follows the 4-or-8 rule.
  if (!buf || !len || *len < 4 || *len > cap || code > 1) return VERR_INVAL;
  return locked(ctx, [&](instance* in, const vrtc_driver*) {
    uint32_t sec;
    std::memcpy(&sec, buf, 4);
    sec = code == 0 ? utc_to_local(in, sec) : local_to_utc(in, sec);
    std::memcpy(buf, &sec, 4);
    *len = *len >= 8 ? 8 : 4;
    return VERR_OK;
  });
}

verr_t rtc_getopt(vhandle, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx) {
  if (!buf || !len) return VERR_INVAL;
  // Name queries return the option's name, cut to *len bytes with no terminator, and take no lock.
  if (code & VUFS_OPT_NAME) {
    const uint32_t k = code & ~VUFS_OPT_NAME;
    if (k >= kOptCount) return VERR_NOTFOUND;
    const uint32_t n = std::min<uint32_t>(*len, static_cast<uint32_t>(std::strlen(kOptNames[k])));
    std::memcpy(buf, kOptNames[k], n);
    *len = n;
    return 0;
  }
  if (code >= kOptCount) return VERR_NOTFOUND;
  // The rule is copied as 16 bytes; every other option needs at least 4.
  if (*len < (code == VRTC_OPT_DST ? 16u : 4u)) return VERR_TOOSMALL;
  return locked(ctx, [&](instance* in, const vrtc_driver* drv) {
    switch (code) {
      case VRTC_OPT_ZONE:
        std::memcpy(buf, &in->zone, 4);
        *len = 4;
        return VERR_OK;
      case VRTC_OPT_DST:
        std::memcpy(buf, &in->dst, 16);
        *len = 16;
        return VERR_OK;
      case VRTC_OPT_LAST_WRITE: {
        vrtc_time t = in->written;
        t.sec = utc_to_local(in, t.sec);
        store_time(buf, len, t);
        return VERR_OK;
      }
      // The remaining codes read the current UTC time; VRTC_OPT_NTP converts it to NTP form first.
      default: {
        vrtc_time t;
        if (verr_t rc = current_time(in, drv, &t); rc != 0) return rc;
        store_time(buf, len, code == VRTC_OPT_NTP ? to_ntp(t) : t);
        return VERR_OK;
      }
    }
  });
}

verr_t rtc_setopt(vhandle, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx) {
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (code >= kOptCount) return VERR_NOTFOUND;
  if (!buf || !len || *len < (code == VRTC_OPT_DST ? 16u : 4u)) return VERR_INVAL;
  return locked(ctx, [&](instance* in, const vrtc_driver* drv) {
    switch (code) {
      case VRTC_OPT_ZONE:
        std::memcpy(&in->zone, buf, 4);
        // Marking the instance changed makes the next conversion rebuild the windows even within
        // the same year.
        in->changed = true;
        *len = 4;
        return VERR_OK;
      case VRTC_OPT_DST:
        std::memcpy(&in->dst, buf, 16);
        // The raw 16 bytes are normalised at once, so a preset type never keeps caller-supplied
        // fields.
        apply_rule(&in->dst);
        in->changed = true;
        *len = 16;
        return VERR_OK;
      default:
        break;
    }
    vrtc_time t = load_time(buf, *len);
    if (code == VRTC_OPT_NTP) t = from_ntp(t);
    if (t.nsec >= kNanosPerSecond) return VERR_INVAL;
    *len = *len >= 8 ? 8 : 4;
    if (code == VRTC_OPT_LAST_WRITE) {
      // An all-zero time is stored as it is; any other value is taken as local time and stored in
      // UTC.
      if (t.sec != 0 || t.nsec != 0) t.sec = local_to_utc(in, t.sec);
      in->written = t;
    } else {
      // The other time options set the clock directly in UTC, which also updates the last-write
      // time.
      set_time(in, drv, t);
    }
    return VERR_OK;
  });
}

verr_t rtc_attach(vufs_mount_inst* mi) {
  const auto* drv = mi ? static_cast<const vrtc_driver*>(mi->arg) : nullptr;
  // At least one of get, set and clock is required. A driver with only set attaches, but its reads
  // fail with VERR_NOHANDLER.
  if (!drv || (!drv->get && !drv->set && !drv->clock)) return VERR_INVAL;
  return 0;
}

verr_t rtc_create(void** out, const char*) {
  auto* in = new (std::nothrow) instance;
  if (!in) return VERR_NOMEM;
  // If the mutex cannot be made, the instance is deleted here so nothing is left half built.
  if (verr_t rc = vmutex_create(&in->lock); rc != 0) {
    delete in;
    return rc;
  }
  *out = in;
  return 0;
}

verr_t rtc_free(void* p) {
  auto* in = static_cast<instance*>(p);
  if (!in) return 0;
  vobj_release(in->lock);
  delete in;
  return 0;
}

// ---- the process's clock device ------------------------------------------------------

uint64_t runtime_clock(void*) { return static_cast<uint64_t>(vtick()) * 100000u; }

// Only a clock is given, so the time starts at zero and advances with vtick until it is set.
// runtime_clock scales ticks by 100000 into the nanosecond units current_time expects.
vrtc_driver default_driver{nullptr, nullptr, runtime_clock, nullptr};
std::atomic<vhandle> clock_handle{nullptr};

}  // namespace

verr_t fsrtc_register() {
  vufs_ops ops{};
  ops.stat = rtc_stat;
  ops.call = rtc_call;
  ops.read = rtc_read;
  ops.write = rtc_write;
  ops.getopt = rtc_getopt;
  ops.setopt = rtc_setopt;
  ops.attach = rtc_attach;
  ops.create = rtc_create;
  ops.free = rtc_free;
  return vufs_builtin_register("fsrtc", ops, nullptr);
}

verr_t fsrtc_create_device() {
  // Once the handle exists, later calls succeed without mounting again.
  if (clock_handle.load(std::memory_order_acquire)) return 0;
  vhandle type = vufs_find("fsrtc");
  if (!type) return VERR_INVAL;
  vhandle mount;
  // The driver's address becomes the mount argument, so vrtc_set_driver on this device overwrites
  // default_driver itself.
  if (verr_t rc = vufs_mount_at(&mount, "/sys/dev/rtc0", type, &default_driver); rc != 0) {
    vobj_release(type);
    return rc;
  }
  vhandle handle;
  if (verr_t rc = vufs_mount_handle(mount, &handle); rc != 0) {
    vobj_release(mount);
    return rc;
  }
  clock_handle.store(handle, std::memory_order_release);  // the mount's reference stays held too
  return 0;
}

vhandle vrtc_handle() { return clock_handle.load(std::memory_order_acquire); }

verr_t vrtc_set_driver(vhandle file, const vrtc_driver& driver) {
  if (!vufs_is_type(file, "fsrtc")) return VERR_INVAL;
  bool is_mount = false;
  // The file must be opened on an fsrtc mount itself; its owner is held by owner for the rest of
  // the call.
  vobj_ref owner(vufs_file_owner(file, &is_mount));
  if (!owner || !is_mount) return VERR_INVAL;
  auto* in = static_cast<instance*>(vufs_mount_instance(owner.get()));
  auto* drv = static_cast<vrtc_driver*>(vufs_mount_arg(owner.get()));
  if (!in || !drv) return VERR_INVAL;
  hold g(in);
  if (g.rc() != 0) return g.rc();
  *drv = driver;
  return 0;
}
