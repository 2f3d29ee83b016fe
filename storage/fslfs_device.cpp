// The littlefs configuration of an fslfs mount and its block-device hooks:
// littlefs blocks map one to one onto the erase blocks of the flash file,
// reads and programs go through vufs_read / vufs_write with the 64-bit
// position as user argument (a program the device refuses is a bad block to
// littlefs), erase does nothing (the flash file erases a
// block when a write enters it), sync is a zero-length write, and the lock
// hooks take the instance's recursive lock. The device accesses go through
// the mount's run on the flash file (vufs_run_*, begun at attach, ended at
// detach), which takes the flash file, its owner and its mount once instead
// of once per access; every access still takes the flash file's own lock and
// fails with -5 once the flash file is unbound. The lock hooks also take the
// flash store's lock, after the instance's, so that inside one littlefs call
// the accesses take it only recursively. On a block device programs count
// as exact (nothing is read back), caches hold whole blocks, programs at
// consecutive positions are held back and written together, and reads in
// order fetch a window ahead.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/vsync.h"
#include "fs/vufs.h"
#include "storage/fslfs_internal.h"

namespace {

fslfs_instance* instance_of(const lfs_config* c) { return static_cast<fslfs_instance*>(c->context); }

uint64_t position(const lfs_config* c, lfs_block_t block, lfs_off_t off) {
  return uint64_t{block} * c->block_size + off;
}

// 0 when the transfer moved exactly size bytes, -98 when fewer, else the
// thread's error.
int transfer_result(bool ok, uint32_t done, uint32_t size) {
  if (!ok) return verr_code_or_unspecified(verr_get());
  return done == size ? 0 : VERR_UNSPECIFIED;
}

// The mount's run on the flash file; none when it could not begin (the
// single calls then report why).
vufs_run* flash_run(fslfs_instance* in) { return in->run.file ? &in->run : nullptr; }

bool flash_read(fslfs_instance* in, void* buf, uint32_t* len, uint64_t* pos) {
  vufs_run* run = flash_run(in);
  return run ? vufs_run_read(run, buf, len, pos) : vufs_read(in->flash, buf, len, pos, nullptr);
}

bool flash_write(fslfs_instance* in, const void* buf, uint32_t* len, uint64_t* pos) {
  vufs_run* run = flash_run(in);
  return run ? vufs_run_write(run, buf, len, pos) : vufs_write(in->flash, buf, len, pos, nullptr);
}

constexpr uint32_t kHeldMax = 256 * 1024;  // bytes of programs held back at most
constexpr uint32_t kAheadMax = 256 * 1024;  // bytes of a read-ahead window

// Serves a read from the read-ahead window, or fills the window when the
// read goes on from the last one. True when buf got the bytes.
bool read_ahead(fslfs_instance* in, const lfs_config* c, uint64_t pos, void* buf, uint32_t size) {
  const uint64_t end = pos + size;
  const bool sequential = pos == in->read_end;
  in->read_end = end;
  if (!in->ahead) return false;
  if (pos >= in->ahead_pos && end <= in->ahead_pos + in->ahead_len) {
    std::memcpy(buf, in->ahead.get() + (pos - in->ahead_pos), size);
    return true;
  }
  const uint64_t device = uint64_t{c->block_count} * c->block_size;
  if (!sequential || size > kAheadMax || end > device) return false;
  uint64_t at = pos;
  uint32_t len = uint32_t(std::min<uint64_t>(kAheadMax, device - pos));
  in->ahead_len = 0;
  if (!flash_read(in, in->ahead.get(), &len, &at) || len < size) return false;
  in->ahead_pos = pos;
  in->ahead_len = len;
  std::memcpy(buf, in->ahead.get(), size);
  return true;
}

int bd_read(const lfs_config* c, lfs_block_t block, lfs_off_t off, void* buf, lfs_size_t size) {
  fslfs_instance* in = instance_of(c);
  uint64_t pos = position(c, block, off);
  if (in->held_len > 0 && pos < in->held_pos + in->held_len && pos + size > in->held_pos) {
    if (pos >= in->held_pos && pos + size <= in->held_pos + in->held_len) {
      std::memcpy(buf, in->held.get() + (pos - in->held_pos), size);
      return 0;
    }
    if (int err = fslfs_device_flush(in); err != 0) return err;
  }
  if (read_ahead(in, c, pos, buf, size)) return 0;
  uint32_t len = size;
  const bool ok = flash_read(instance_of(c), buf, &len, &pos);
  return transfer_result(ok, len, size);
}

// A program the flash file cut short met a failed erase or program of the
// device (the flash file notes it in its error flags and stops there): to
// littlefs that is a bad block, and it writes the data elsewhere.
int bd_prog(const lfs_config* c, lfs_block_t block, lfs_off_t off, const void* buf, lfs_size_t size) {
  fslfs_instance* in = instance_of(c);
  uint64_t pos = position(c, block, off);
  in->ahead_len = 0;
  if (in->held) {
    if (in->held_len > 0 && pos == in->held_pos + in->held_len && size <= kHeldMax - in->held_len) {
      std::memcpy(in->held.get() + in->held_len, buf, size);
      in->held_len += size;
      return 0;
    }
    if (int err = fslfs_device_flush(in); err != 0) return err;
    if (size <= kHeldMax) {
      std::memcpy(in->held.get(), buf, size);
      in->held_pos = pos;
      in->held_len = size;
      return 0;
    }
  }
  uint32_t len = size;
  const bool ok = flash_write(instance_of(c), buf, &len, &pos);
  if (ok && len != size) return LFS_ERR_CORRUPT;
  return transfer_result(ok, len, size);
}

int bd_erase(const lfs_config*, lfs_block_t) { return 0; }

int bd_sync(const lfs_config* c) {
  if (int err = fslfs_device_flush(instance_of(c)); err != 0) return err;
  uint32_t len = 0;
  const bool ok = flash_write(instance_of(c), nullptr, &len, nullptr);
  return transfer_result(ok, len, 0);
}

int bd_lock(const lfs_config* c) {
  fslfs_instance* in = instance_of(c);
  if (verr_t rc = vmutex_lock(in->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  if (!in->flash_lock) return 0;
  const verr_t rc = vmutex_lock(in->flash_lock, VTIMEOUT_INFINITE);
  if (rc != 0) vmutex_unlock(in->lock);
  return rc;
}

int bd_unlock(const lfs_config* c) {
  fslfs_instance* in = instance_of(c);
  if (in->flash_lock) vmutex_unlock(in->flash_lock);
  return vmutex_unlock(in->lock);
}

}  // namespace

int fslfs_device_flush(fslfs_instance* in) {
  if (in->held_len == 0) return 0;
  in->ahead_len = 0;  // it may hold the old bytes of the held range
  const uint32_t want = in->held_len;
  uint64_t pos = in->held_pos;
  uint32_t len = want;
  in->held_len = 0;
  // A failure is no bad block to littlefs (it would write elsewhere and go
  // on): the held programs are lost, and the call that flushed them fails.
  if (!flash_write(in, in->held.get(), &len, &pos)) return verr_code_or_unspecified(verr_get());
  return len == want ? 0 : VERR_IO;
}

uint32_t fslfs_cache_size(uint32_t unit, uint32_t block) {
  uint32_t c = unit;
  // Bounded: block halves each round and the loop ends when it reaches c.
  for (uint32_t d = block; d > c;) {
    c *= 2;
    d /= 2;
  }
  return c;
}

uint32_t fslfs_lookahead_size(uint32_t unit) { return unit < 3 ? unit : unit / 2; }

void fslfs_build_config(fslfs_instance* in, const vflash_driver& drv) {
  lfs_config& c = in->cfg;
  c = lfs_config{};
  c.context = in;
  c.read = bd_read;
  c.prog = bd_prog;
  c.erase = bd_erase;
  c.sync = bd_sync;
  c.lock = bd_lock;
  c.unlock = bd_unlock;
  c.read_size = drv.program_unit;
  c.prog_size = drv.program_unit;
  c.block_size = drv.erase_block_size;
  c.block_count = static_cast<lfs_size_t>(drv.device_size / drv.erase_block_size);
  c.block_cycles = 500;
  c.cache_size = fslfs_cache_size(drv.program_unit, drv.erase_block_size);
  in->held_len = 0;
  in->ahead_len = 0;
  in->read_end = 0;
  if (!drv.block) {
    in->held.reset();
    in->ahead.reset();
  }
  if (drv.block) {
    // On a block device a program of any length is one call: whole blocks
    // go out (and are read back) at once. Files stay inline up to the same
    // size as on flash, so the volume's layout does not change with it.
    c.inline_max = c.cache_size;
    c.cache_size = drv.erase_block_size;
    c.prog_exact = true;
    if (!in->held) in->held.reset(new (std::nothrow) uint8_t[kHeldMax]);  // none: programs go one by one
    if (!in->ahead) in->ahead.reset(new (std::nothrow) uint8_t[kAheadMax]);  // none: no read-ahead
    // A window of the allocator covering the device (up to 64 Ki blocks):
    // fewer walks of the whole tree while a large file is written.
    c.lookahead_size = std::max(c.lookahead_size, std::min<lfs_size_t>((c.block_count + 63) / 64 * 8, 8192));
  }
  c.lookahead_size = fslfs_lookahead_size(drv.program_unit);
}
