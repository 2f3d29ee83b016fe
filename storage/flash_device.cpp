// Device access of the store: reads, the program-unit write with erase on
// entering an erase block (on a block device one program of the whole
// range), erases, and the random device.
#include <algorithm>
#include <cstring>

#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "platform/pal_host.h"
#include "storage/flash_store.h"

namespace {

constexpr uint32_t kRandomMode = VUFS_READ | VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE;
constexpr uint32_t kSeedBytes = 32;

bool open_random(vflash_store* s) {
  if (!s->random) s->random = vufs_open(VSTUB_RANDOM_PATH, kRandomMode, 0, nullptr, nullptr);
  return s->random != nullptr;
}

}  // namespace

bool vflash_dev_read(vflash_store* s, uint64_t off, void* buf, uint32_t len) {
  if (len == 0) return true;
  if (s->drv->read(s->drv->user, s->drv->base + off, buf, len) == 0) return true;
  s->drv->error_flags |= VFLASH_ERR_READ;
  return false;
}

uint32_t vflash_dev_write(vflash_store* s, uint64_t off, const uint8_t* buf, uint32_t len, bool* erased) {
  const vflash_driver& d = *s->drv;
  const uint64_t end = d.base + d.device_size;
  const uint32_t unit = d.program_unit;
  if (erased) *erased = false;
  if (d.block && len > 0) {
    // Nothing to erase and no unit to keep to: the range in one call.
    if (d.program(d.user, d.base + off, buf, len) == 0) return len;
    s->drv->error_flags |= VFLASH_ERR_PROGRAM;
    return 0;
  }
  uint32_t done = 0;
  while (done < len) {
    const uint64_t addr = d.base + off + done;
    if (addr % d.erase_block_size == 0) {
      // An erase block reaching past the region may hold someone else's
      // bytes: the write stops before it.
      if (end - addr < d.erase_block_size) break;
      if (d.erase_block(d.user, addr) != 0) {
        s->drv->error_flags |= VFLASH_ERR_ERASE;
        break;
      }
      if (erased && done == 0) *erased = true;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(unit - addr % unit, len - done));
    if (d.program(d.user, addr, buf + done, n) != 0) {
      s->drv->error_flags |= VFLASH_ERR_PROGRAM;
      break;
    }
    done += n;
  }
  return done;
}

bool vflash_dev_erase(vflash_store* s, uint32_t b) {
  const vflash_driver& d = *s->drv;
  if (d.erase_block(d.user, d.base + uint64_t{b} * s->erase_size) == 0) return true;
  s->drv->error_flags |= VFLASH_ERR_ERASE;
  return false;
}

bool vflash_random(vflash_store* s, void* buf, uint32_t len) {
  if (!open_random(s)) return false;
  uint32_t got = len;
  return vufs_read(s->random, buf, &got, nullptr, nullptr) && got == len;
}

void vflash_random_seed(vflash_store* s) {
  uint8_t seed[kSeedBytes];
  if (!pal_random_bytes(seed, sizeof seed)) return;
  uint32_t len = sizeof seed;
  if (open_random(s)) vufs_write(s->random, seed, &len, nullptr, nullptr);
  std::memset(seed, 0, sizeof seed);
}

void vflash_random_close(vflash_store* s) {
  if (s->random) vufs_close(s->random);
  s->random = nullptr;
}
