// The file flash driver on positioned host file calls.
#include "storage/flash_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/pal_blockfile.h"

// In block mode a program is one positioned write and an erase does
// nothing; clean is not kept.
//
// clean[b] is set while erase block b holds only the 0xFF of an erase made
// through this driver: a program there has nothing to AND with and goes
// straight to the file. Set by an erase, cleared by the first program (both
// touch the block's bytes, which callers never do at once); unknown blocks
// (before the first erase since open) count as not clean.
struct vflash_file {
  int fd = -1;
  uint64_t size = 0;
  uint32_t erase_block = 0;
  bool sync_each = false;
  bool read_only = false;
  bool block = false;
  uint32_t key = 0;
  std::unique_ptr<std::atomic<bool>[]> clean;
  // Set by every program and erase, taken by a sync: an image nothing was
  // written to since is not synced again.
  std::atomic<bool> unsynced{false};
  // Bytes written since the host last started writing the image back.
  std::atomic<uint64_t> since_writeback{0};
};

namespace {

constexpr uint32_t kChunk = 4096;  // bytes moved per call of the AND and fill loops
// A large copy starts the host writing the image back every this many
// bytes, so that the disk works while the copy goes on and the sync at the
// end waits for the last piece only.
constexpr uint64_t kWritebackEvery = 1u << 20;

vflash_file* file_of(void* user) { return static_cast<vflash_file*>(user); }

bool inside(const vflash_file* f, uint64_t addr, uint64_t len) { return addr <= f->size && len <= f->size - addr; }

// Writes len bytes of 0xFF at off.
verr_t fill_erased(int fd, uint64_t off, uint64_t len) {
  uint8_t ones[kChunk];
  std::memset(ones, 0xFF, sizeof ones);
  for (uint64_t done = 0; done < len;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kChunk, len - done));
    if (verr_t rc = pal_blockfile_write(fd, off + done, ones, n); rc != 0) return rc;
    done += n;
  }
  return 0;
}

verr_t sync_now(vflash_file* f) {
  if (!f->unsynced.exchange(false, std::memory_order_acq_rel)) return 0;
  const verr_t rc = pal_blockfile_sync(f->fd);
  if (rc != 0) f->unsynced.store(true, std::memory_order_release);
  return rc;
}

// Marks the image written; syncs at once with sync_each.
verr_t durable(vflash_file* f) {
  f->unsynced.store(true, std::memory_order_release);
  return f->sync_each ? sync_now(f) : 0;
}

verr_t file_read(void* user, uint64_t addr, void* buf, uint32_t len) {
  vflash_file* f = file_of(user);
  if (!buf || !inside(f, addr, len)) return VERR_INVAL;
  return pal_blockfile_read(f->fd, addr, buf, len);
}

// Whether every erase block of [addr, addr + len) is clean; clears them.
bool take_clean(vflash_file* f, uint64_t addr, uint32_t len) {
  if (len == 0) return false;
  const uint64_t first = addr / f->erase_block, last = (addr + len - 1) / f->erase_block;
  bool all = true;
  for (uint64_t b = first; b <= last; ++b) all = f->clean[b].exchange(false, std::memory_order_relaxed) && all;
  return all;
}

verr_t file_program(void* user, uint64_t addr, const void* buf, uint32_t len) {
  vflash_file* f = file_of(user);
  if (!buf || !inside(f, addr, len)) return VERR_INVAL;
  if (f->read_only) return VERR_ACCESS;
  const auto* src = static_cast<const uint8_t*>(buf);
  if (f->block || take_clean(f, addr, len)) {
    if (verr_t rc = pal_blockfile_write(f->fd, addr, src, len); rc != 0) return rc;
    if (!f->sync_each && f->since_writeback.fetch_add(len, std::memory_order_relaxed) + len >= kWritebackEvery) {
      f->since_writeback.store(0, std::memory_order_relaxed);
      pal_blockfile_start_writeback(f->fd, 0, 0);
    }
    return durable(f);
  }
  uint8_t cur[kChunk];
  for (uint32_t done = 0; done < len;) {
    const uint32_t n = std::min(kChunk, len - done);
    if (verr_t rc = pal_blockfile_read(f->fd, addr + done, cur, n); rc != 0) return rc;
    for (uint32_t i = 0; i < n; ++i) cur[i] &= src[done + i];
    if (verr_t rc = pal_blockfile_write(f->fd, addr + done, cur, n); rc != 0) return rc;
    done += n;
  }
  return durable(f);
}

verr_t file_erase(void* user, uint64_t addr) {
  vflash_file* f = file_of(user);
  if (addr % f->erase_block != 0 || !inside(f, addr, f->erase_block)) return VERR_INVAL;
  if (f->read_only) return VERR_ACCESS;
  if (f->block) return 0;
  f->clean[addr / f->erase_block].store(false, std::memory_order_relaxed);
  if (verr_t rc = fill_erased(f->fd, addr, f->erase_block); rc != 0) return rc;
  f->clean[addr / f->erase_block].store(true, std::memory_order_relaxed);
  return durable(f);
}

verr_t file_erase_chip(void* user, uint64_t) {
  vflash_file* f = file_of(user);
  if (f->read_only) return VERR_ACCESS;
  if (f->block) return 0;
  const uint64_t blocks = f->size / f->erase_block;
  for (uint64_t b = 0; b < blocks; ++b) f->clean[b].store(false, std::memory_order_relaxed);
  if (verr_t rc = fill_erased(f->fd, 0, f->size); rc != 0) return rc;
  for (uint64_t b = 0; b < blocks; ++b) f->clean[b].store(true, std::memory_order_relaxed);
  return durable(f);
}

uint32_t file_key(void* user) { return file_of(user)->key; }

// Opens the existing image, or makes it when opt allows; the handle in *fd.
verr_t open_image(const char* path, const vflash_file_options& opt, int* fd, bool* created, bool* read_only) {
  *read_only = opt.read_only;
  if (opt.read_only) return pal_blockfile_open_as(path, pal_blockfile_access::read_only, fd);
  verr_t rc = pal_blockfile_open(path, opt.create, fd, created);
  if (rc == VERR_ACCESS && opt.read_only_fallback &&
      pal_blockfile_open_as(path, pal_blockfile_access::read_only, fd) == 0) {
    *read_only = true;
    return 0;
  }
  return rc;
}

// Gives a new image its size: sparse, or 0xFF throughout once the host has
// room for it.
verr_t shape_new_image(const char* path, int fd, const vflash_file_options& opt) {
  if (opt.sparse) return pal_blockfile_extend(fd, opt.size);
  uint64_t room = 0;
  if (verr_t rc = pal_blockfile_free_space(path, &room); rc != 0) return rc;
  if (room < opt.size) return VERR_FULL;
  if (verr_t rc = fill_erased(fd, 0, opt.size); rc != 0) return rc;
  return pal_blockfile_sync(fd);
}

}  // namespace

verr_t vflash_file_open_with(const char* path, const vflash_file_options& opt, vflash_file** out) {
  if (!path || !out || opt.erase_block == 0 || opt.size == 0 || opt.size % opt.erase_block != 0) return VERR_INVAL;
  auto f = std::unique_ptr<vflash_file>(new (std::nothrow) vflash_file);
  if (!f) return VERR_NOMEM;
  bool created = false;
  if (verr_t rc = open_image(path, opt, &f->fd, &created, &f->read_only); rc != 0) return rc;
  verr_t rc = pal_blockfile_lock(f->fd, !f->read_only);
  uint64_t have = 0;
  if (rc == 0) rc = pal_blockfile_size(f->fd, &have);
  if (rc == 0 && created) rc = shape_new_image(path, f->fd, opt);
  if (rc == 0 && !created && have != opt.size) rc = VERR_INVAL;
  if (rc == 0 && !opt.block) {
    // After the image is known to fit: the size of a new one is not checked before.
    f->clean.reset(new (std::nothrow) std::atomic<bool>[opt.size / opt.erase_block]());
    if (!f->clean) rc = VERR_NOMEM;
  }
  if (rc != 0) {
    pal_blockfile_close(f->fd);
    if (created) pal_blockfile_remove(path);
    return rc;
  }
  f->size = opt.size;
  f->erase_block = opt.erase_block;
  f->sync_each = opt.sync_each;
  f->block = opt.block;
  // A new image is written through to the disk at the first sync.
  f->unsynced.store(created, std::memory_order_relaxed);
  *out = f.release();
  return 0;
}

verr_t vflash_file_open(const char* path, uint64_t size, uint32_t erase_block, bool sync_each, vflash_file** out) {
  vflash_file_options opt;
  opt.size = size;
  opt.erase_block = erase_block;
  opt.sync_each = sync_each;
  return vflash_file_open_with(path, opt, out);
}

bool vflash_file_read_only(const vflash_file* f) { return f && f->read_only; }

void vflash_file_close(vflash_file* f) {
  if (!f) return;
  if (!f->read_only) sync_now(f);
  pal_blockfile_close(f->fd);
  delete f;
}

verr_t vflash_file_sync(vflash_file* f) {
  if (!f) return VERR_INVAL;
  return f->read_only ? 0 : sync_now(f);
}

void vflash_file_describe(vflash_file* f, uint32_t program_unit, uint32_t key, vflash_driver* drv) {
  f->key = key;
  *drv = vflash_driver{};
  drv->device_size = f->size;
  drv->erase_block_size = f->erase_block;
  drv->program_unit = program_unit;
  drv->block = f->block ? 1 : 0;
  drv->read = file_read;
  drv->program = file_program;
  drv->erase_block = file_erase;
  drv->erase_chip = file_erase_chip;
  if (key != 0) drv->get_key = file_key;
  drv->user = f;
}
