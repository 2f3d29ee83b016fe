/*
 * Runs two fixed tables of setup functions, the types and then the devices, calling each entry at
 * most once per process. One atomic flag shared by both tables lets only one run go at a time; a
 * caller that finds it taken gets -11. An entry is marked done only after it returns 0, so a
 * failing entry stops the run, and the next call starts again at that entry. vufs_builtin_register
 * registers a type, mounts it and opens a handle on it when asked, and releases what it made if a
 * step fails.
 */
#include "fs/vufs_builtin.h"

#include <atomic>

#include "fs/fsexe.h"
#include "fs/fslink.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "net/fshttp.h"
#include "net/vsock.h"
#include "storage/fsfat.h"
#include "storage/fsflash.h"
#include "storage/fslfs.h"
#include "storage/fssqlite.h"

namespace {

using entry_fn = verr_t (*)();

// Fills the last slot so that a full table still ends in success.
verr_t nothing() { return 0; }

// Types built elsewhere keep their places in this order: stub, link, iocp,
// socket, ram, rom, exe, host, http, littlefs, fat, sqlite, flash, rtc, none.
constexpr entry_fn kTypes[15] = {
    fsstub_register, fslink_register, fsiocp_register, fssocket_register, fsram_register,
    fsrom_register,  fsexe_register,  fshost_register, fshttp_register,   fslfs_register,
    fsfat_register,  fssqlite_register, fsflash_register, fsrtc_register, nothing,
};
constexpr entry_fn kDevices[4] = {fsrtc_create_device, fsstub_create_random, fsstub_create_console, nothing};

// One run at a time; a thread that finds the flag taken fails with -11.
std::atomic<int> spin{0};

template <size_t N>
struct table {
  const entry_fn* entries;
  // Example: entries 0 to 2 return 0 and entry 3 returns -19. The run returns -19 and done[0..2]
  // stay set, so the next call starts with entry 3.
  std::atomic<bool> done[N] = {};
  std::atomic<bool> complete{false};

  explicit table(const entry_fn* e) : entries(e) {}

  verr_t run(std::atomic<bool>* running) {
    // Once every entry is done, the call returns 0 without taking the flag.
    if (complete.load(std::memory_order_acquire)) return 0;
    int expected = 0;
    if (!spin.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return VERR_BUSY;
    if (running) running->store(true, std::memory_order_release);
    verr_t rc = 0;
    size_t i = 0;
    for (; i < N; ++i) {
      if (done[i].load(std::memory_order_acquire)) continue;
      if ((rc = entries[i]()) != 0) break;
      done[i].store(true, std::memory_order_release);
    }
    // i reaches N only when no entry failed.
    if (i == N) complete.store(true, std::memory_order_release);
    if (running) running->store(false, std::memory_order_release);
    spin.store(0, std::memory_order_release);
    return rc;
  }
};

table<15> types{kTypes};
table<4> devices{kDevices};
std::atomic<bool> devices_running{false};

}  // namespace

verr_t vufs_builtin_types() { return types.run(nullptr); }

verr_t vufs_builtin_devices() { return devices.run(&devices_running); }

bool vufs_builtin_devices_running() { return devices_running.load(std::memory_order_acquire); }

verr_t vufs_builtin_register(const char* name, const vufs_ops& ops, const char* mount_path) {
  vhandle type = vufs_register(name, &ops);
  if (!type) return verr_last_failure();
  if (!mount_path) return 0;  // the registration reference is held for ever
  // On success vufs_mount_at takes over this second reference, and the one from vufs_register
  // stays held.
  vhandle found = vufs_find(name);
  if (!found) {
    vobj_release(type);
    return VERR_INVAL;
  }
  vhandle mount;
  if (verr_t rc = vufs_mount_at(&mount, mount_path, found, nullptr); rc != 0) {
    vobj_release(found);
    vobj_release(type);
    return rc;
  }
  // A type without its own open gets a handle on the mount, which is kept for the life of the
  // process.
  if (!ops.open) {
    vhandle handle;
    if (verr_t rc = vufs_mount_handle(mount, &handle); rc != 0) {
      vobj_release(mount);
      vobj_release(type);
      return rc;
    }
  }
  return 0;
}
