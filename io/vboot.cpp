// System start-up: the steps, their done flags and the system clock driver.
#include "io/vboot.h"

#include <atomic>
#include <ctime>
#include <string>

#include "core/vsync.h"
#include "core/vthread.h"
#include "core/vtime.h"
#include "fs/fshost.h"
#include "fs/fsrtc.h"
#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "platform/module_path.h"
#include "platform/pal_host.h"
#include "platform/pal_time.h"

namespace {

// ---- the system clock driver -------------------------------------------------

// The system's UTC time in the framework's calendar seconds.
bool system_get(void*, vrtc_time* out) {
  int64_t sec = 0;
  uint32_t nsec = 0;
  if (!pal_realtime(&sec, &nsec)) return false;
  const timespec ts{static_cast<time_t>(sec), 0};
  *out = {vtime_from_filetime(&ts), nsec};
  return true;
}

// Sets the system's UTC clock. Changes the machine's time: only the real
// clock device ever calls it, and tests never write to that device.
bool system_set(void*, const vrtc_time* t) {
  vtime_tm tm{};
  vtime_to_tm(&t->sec, &tm);
  return pal_set_utc_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(t->nsec / 1000000));
}

// ---- steps ------------------------------------------------------------------------

// A step's result when it did not succeed but start-up goes on (the option
// call failed without a code in the error slot).
constexpr verr_t kGoOn = 2;

// Sets control value code of file from value (len bytes). 0 when set with
// the length unchanged, -98 when the length changed, kGoOn when the call
// failed with an empty error slot, else the slot's code.
verr_t set_option(vhandle file, uint32_t code, const void* value, uint32_t len) {
  const uint32_t want = len;
  verr_set(0);
  if (!vufs_setopt(file, code, value, &len)) {
    const verr_t rc = verr_get();
    return rc != 0 ? rc : kGoOn;
  }
  return len == want ? 0 : VERR_UNSPECIFIED;
}

enum step : int { kStdin, kStdout, kHost, kClock, kZone, kSeed, kPriority, kStepCount };

std::atomic<bool> done[kStepCount] = {};
std::atomic<vboot_raise_fn> raiser{nullptr};
vhandle host_mount = nullptr;  // held for the life of the process

verr_t console_in() {
  const vufs_devops ops = vstub_console_stdin_ops();
  return set_option(vstub_stdin_handle(), VSTUB_OPT_DEVOPS, &ops, VSTUB_DEVOPS_SIZE);
}

verr_t console_out() {
  if (!done[kStdin].load(std::memory_order_acquire)) return kGoOn;
  const vufs_devops ops = vstub_console_stdout_ops();
  return set_option(vstub_stdout_handle(), VSTUB_OPT_DEVOPS, &ops, VSTUB_DEVOPS_SIZE);
}

// The executable's folder; module_dir refuses "/" itself, which would give
// "/host" the whole machine.
verr_t mount_host() {
  std::string dir;
  if (module_dir(dir) != 0) return VERR_SYSTEM;
  return fshost_mount("/host", dir.c_str(), &host_mount);
}

verr_t install_clock() {
  vhandle clock = vrtc_handle();
  if (!clock || !vufs_mount_arg(clock)) return VERR_UNSPECIFIED;
  const vrtc_driver system{system_get, system_set, nullptr, nullptr};
  return vrtc_set_driver(clock, system) == 0 ? 0 : VERR_UNSPECIFIED;
}

verr_t set_zone() {
  int64_t now = 0;
  int32_t offset = 0;
  // A system without a zone leaves the offset as it is.
  if (!pal_realtime(&now, nullptr) || !pal_local_offset(now, &offset)) return 0;
  return set_option(vrtc_handle(), VRTC_OPT_ZONE, &offset, sizeof offset);
}

// The writes' results are not used: a seed that does not arrive costs
// nothing but some unpredictability.
verr_t seed_random() {
  vhandle rnd = vstub_random_handle();
  uint8_t bytes[16];
  if (pal_random_bytes(bytes, sizeof bytes)) {
    uint32_t len = sizeof bytes;
    vufs_write(rnd, bytes, &len, nullptr, nullptr);
  }
  uint8_t now[8];
  uint32_t len = sizeof now;
  if (vufs_read(vrtc_handle(), now, &len, nullptr, nullptr) && len == sizeof now) {
    len = sizeof now;
    vufs_write(rnd, now, &len, nullptr, nullptr);
  }
  return 0;
}

verr_t raise_priority() {
  vboot_raise_fn fn = raiser.load(std::memory_order_acquire);
  const bool ok = fn ? fn() : pal_process_raise_priority();
  return ok ? 0 : VERR_SYSTEM;
}

constexpr verr_t (*kSteps[kStepCount])() = {console_in, console_out,  mount_host,    install_clock,
                                            set_zone,   seed_random, raise_priority};

vmutex_static boot_lock;  // one start-up at a time

}  // namespace

verr_t vruntime_boot() {
  vmutex_hold hold(boot_lock.get());
  // The built-in devices are normally made by the first path operation; a
  // framework thread may start before any, so make sure of them here (an
  // entry that cannot be made shows up as its step's failure).
  if (!vrtc_handle() || !vstub_stdin_handle() || !vstub_stdout_handle() || !vstub_random_handle()) {
    vufs_builtin_types();
    vufs_builtin_devices();
  }
  for (int i = 0; i < kStepCount; ++i) {
    if (done[i].load(std::memory_order_acquire)) continue;
    const verr_t rc = kSteps[i]();
    if (rc == kGoOn) continue;
    if (rc != 0) return rc;
    done[i].store(true, std::memory_order_release);
  }
  return 0;
}

void vboot_set_priority_raiser(vboot_raise_fn fn) { raiser.store(fn, std::memory_order_release); }

bool vboot_complete() {
  for (const auto& d : done)
    if (!d.load(std::memory_order_acquire)) return false;
  return true;
}
