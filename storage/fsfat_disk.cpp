// The engine side of an fsfat mount: the process-wide drive table, the disk
// hooks the engine calls by drive number (sector I/O on the flash file,
// through the journal when the device has one; its sync, the geometry), the
// per-volume lock hooks, and the time stamp read from the clock device.
//
// Slots of the drive table are claimed and emptied under the runtime lock;
// the hooks read them without it (atomic loads): a drive's hooks run only
// inside engine calls on that drive's volume, which happen between the
// claim and the release.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vtime.h"
#include "fs/vufs.h"
#include "storage/fsfat_internal.h"

namespace {

std::atomic<fsfat_instance*> drives[FSFAT_DRIVES] = {};

int drive_of(void* context) { return static_cast<int>(reinterpret_cast<intptr_t>(context)); }

fsfat_instance* instance_of(void* context) {
  fsfat_instance* in = fsfat_drive_instance(drive_of(context));
  return in && in->flash ? in : nullptr;
}

int disk_status(void* context) {
  fsfat_instance* in = instance_of(context);
  if (!in) return STA_NOINIT;
  return (vufs_file_mode(in->flash) & VUFS_WRITE) ? 0 : STA_PROTECT;
}

// Sectors per piece of one flash call, so that its length fits 32 bits.
uint32_t piece_sectors(const fsfat_instance* in) { return (1u << 30) / in->sector_size; }

// ---- the sector cache (see fsfat_internal.h) ----------------------------------------

constexpr uint32_t kCacheBytes = 256 * 1024;
constexpr uint32_t kWays = 4;  // slots a sector may take: the FATs, directories and data of
                               // one volume often share a remainder by any power of two

// The first slot of the set that may hold sector.
uint32_t set_of(const fsfat_instance* in, uint64_t sector) {
  const uint64_t mixed = sector * 0x9E3779B97F4A7C15ull;
  return uint32_t((mixed >> 32) % (in->cache_slots / kWays)) * kWays;
}

// The slot holding sector, or cache_slots when none does.
uint32_t cache_find(const fsfat_instance* in, uint64_t sector) {
  const uint32_t set = set_of(in, sector);
  for (uint32_t w = 0; w < kWays; ++w)
    if (in->sector_tags[set + w] == sector + 1) return set + w;
  return in->cache_slots;
}

uint8_t* slot_data(fsfat_instance* in, uint32_t slot) {
  return in->sector_cache.get() + size_t(slot) * in->sector_size;
}

bool cache_get(fsfat_instance* in, uint64_t sector, uint8_t* buf) {
  if (in->cache_slots == 0) return false;
  const uint32_t slot = cache_find(in, sector);
  if (slot == in->cache_slots) return false;
  std::memcpy(buf, slot_data(in, slot), in->sector_size);
  return true;
}

void cache_put(fsfat_instance* in, uint64_t sector, const uint8_t* buf) {
  if (in->cache_slots == 0) return;
  uint32_t slot = cache_find(in, sector);
  if (slot == in->cache_slots) {
    const uint32_t set = set_of(in, sector);
    slot = set + in->cache_turn++ % kWays;
    for (uint32_t w = 0; w < kWays; ++w)
      if (in->sector_tags[set + w] == 0) slot = set + w;
  }
  std::memcpy(slot_data(in, slot), buf, in->sector_size);
  in->sector_tags[slot] = sector + 1;
}

// Forgets the sectors [sector, sector + count).
void cache_drop(fsfat_instance* in, uint64_t sector, uint32_t count) {
  const uint32_t slots = in->cache_slots;
  if (slots == 0) return;
  if (count >= slots / kWays) {
    for (uint32_t i = 0; i < slots; ++i)
      if (in->sector_tags[i] > sector && in->sector_tags[i] <= sector + count) in->sector_tags[i] = 0;
    return;
  }
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t slot = cache_find(in, sector + k);
    if (slot != slots) in->sector_tags[slot] = 0;
  }
}

int disk_read(void* context, uint8_t* buf, uint64_t sector, uint32_t count) {
  fsfat_instance* in = instance_of(context);
  if (!in) return RES_NOTRDY;
  const uint32_t ss = in->sector_size;
  if (count == 1) {
    if (cache_get(in, sector, buf)) return RES_OK;
    if (!fsfat_flash_read(in->flash, buf, ss, sector * ss)) return RES_ERROR;
    cache_put(in, sector, buf);
    return RES_OK;
  }
  // Bounded: count shrinks by at least one sector each round.
  while (count > 0) {
    const uint32_t n = std::min(count, piece_sectors(in));
    if (!fsfat_flash_read(in->flash, buf, n * ss, sector * ss)) return RES_ERROR;
    buf += size_t{n} * ss;
    sector += n;
    count -= n;
  }
  return RES_OK;
}

// A raw flash file erases an erase block when a write enters it at its
// start and only programs (clears bits) elsewhere, so every write here
// covers whole erase blocks: where sectors are smaller than the erase block,
// the rest of the block is read first and written back with the sectors.
// With the journal on, each block goes through it, except those that hold
// nothing but the data sectors given (data: file data of the file being
// written, which nothing else depends on), and except on a block device
// that writes a block whole by itself.
int write_blocks(fsfat_instance* in, const uint8_t* buf, uint64_t sector, uint32_t count, bool data) {
  const uint32_t ss = in->sector_size;
  const uint64_t block = in->erase_size;
  const bool journal = in->journal.active && !in->whole_blocks;
  if (block == ss && (data || !journal)) {
    // Bounded: count shrinks by at least one sector each round.
    while (count > 0) {
      const uint32_t n = std::min(count, piece_sectors(in));
      if (!fsfat_flash_write(in->flash, buf, n * ss, sector * ss)) return RES_ERROR;
      buf += size_t{n} * ss;
      sector += n;
      count -= n;
    }
    return RES_OK;
  }
  uint8_t* merged = in->block_buffer.get();
  const uint64_t end = (sector + count) * ss;
  // Bounded: pos moves to the next erase block (or the end) each round.
  for (uint64_t pos = sector * ss; pos < end;) {
    const uint64_t start = pos - pos % block;
    const auto n = static_cast<uint32_t>(std::min(end, start + block) - pos);
    const uint8_t* content = buf;
    if (n != block) {
      if (!fsfat_flash_read(in->flash, merged, uint32_t(block), start)) return RES_ERROR;
      std::memcpy(merged + (pos - start), buf, n);
      content = merged;
    }
    const bool ok = journal && !(data && n == block)
                        ? fsfat_journal_write(&in->journal, start / block, content)
                        : fsfat_flash_write(in->flash, content, uint32_t(block), start);
    if (!ok) return RES_ERROR;
    buf += n;
    pos += n;
  }
  return RES_OK;
}

// Writes through the cache.
int write_sectors(fsfat_instance* in, const uint8_t* buf, uint64_t sector, uint32_t count, bool data) {
  // Whatever happens to the write, the cache holds none of its sectors
  // but a single one that reached the device.
  cache_drop(in, sector, count);
  if (count == 1) {
    const int rc = write_blocks(in, buf, sector, count, data);
    if (rc == RES_OK) cache_put(in, sector, buf);
    return rc;
  }
  return write_blocks(in, buf, sector, count, data);
}

int disk_write(void* context, const uint8_t* buf, uint64_t sector, uint32_t count) {
  fsfat_instance* in = instance_of(context);
  return in ? write_sectors(in, buf, sector, count, false) : RES_NOTRDY;
}

int disk_write_data(void* context, const uint8_t* buf, uint64_t sector, uint32_t count) {
  fsfat_instance* in = instance_of(context);
  return in ? write_sectors(in, buf, sector, count, true) : RES_NOTRDY;
}

int disk_ioctl(void* context, int command, void* argument) {
  fsfat_instance* in = instance_of(context);
  if (!in) return RES_NOTRDY;
  switch (command) {
    case CTRL_SYNC: {
      uint32_t len = 0;
      return vufs_write(in->flash, nullptr, &len, nullptr, nullptr) ? RES_OK : RES_ERROR;
    }
    case GET_SECTOR_COUNT:
      *static_cast<uint64_t*>(argument) = in->sector_count;
      return RES_OK;
    case GET_SECTOR_SIZE:
      *static_cast<uint16_t*>(argument) = static_cast<uint16_t>(in->sector_size);
      return RES_OK;
    case GET_BLOCK_SIZE:
      *static_cast<uint32_t*>(argument) = 1;
      return RES_OK;
    default:
      return RES_PARERR;
  }
}

uint32_t disk_time(void*) { return fsfat_stamp(FSFAT_CLOCK); }

int volume_lock(void* context) {
  fsfat_instance* in = instance_of(context);
  return in && vmutex_lock(in->volume_lock, FSFAT_LOCK_TICKS) == 0;
}

void volume_unlock(void* context) {
  if (fsfat_instance* in = instance_of(context)) vmutex_unlock(in->volume_lock);
}

}  // namespace

void fsfat_cache_make(fsfat_instance* in) {
  const uint32_t slots = kCacheBytes / in->sector_size;  // a multiple of kWays
  in->sector_cache.reset(new (std::nothrow) uint8_t[kCacheBytes]);
  in->sector_tags.reset(new (std::nothrow) uint64_t[slots]());
  in->cache_slots = in->sector_cache && in->sector_tags ? slots : 0;
}

bool fsfat_flash_read(vhandle flash, uint8_t* buf, uint32_t len, uint64_t pos) {
  uint32_t n = len;
  return vufs_read(flash, buf, &n, &pos, nullptr) && n == len;
}

bool fsfat_flash_write(vhandle flash, const uint8_t* buf, uint32_t len, uint64_t pos) {
  uint32_t n = len;
  return vufs_write(flash, buf, &n, &pos, nullptr) && n == len;
}

int fsfat_drive_claim(fsfat_instance* in) {
  std::lock_guard<std::recursive_mutex> g(vruntime_lock());
  for (int d = 0; d < FSFAT_DRIVES; ++d) {
    if (drives[d].load(std::memory_order_relaxed)) continue;
    drives[d].store(in, std::memory_order_release);
    return d;
  }
  return VERR_FULL;
}

void fsfat_drive_release(int d) {
  if (d < 0 || d >= FSFAT_DRIVES) return;
  std::lock_guard<std::recursive_mutex> g(vruntime_lock());
  drives[d].store(nullptr, std::memory_order_release);
}

fsfat_instance* fsfat_drive_instance(int d) {
  if (d < 0 || d >= FSFAT_DRIVES) return nullptr;
  return drives[d].load(std::memory_order_acquire);
}

void fsfat_build_disk(fsfat_instance* in) {
  fat_disk& d = in->disk;
  d = fat_disk{};
  d.context = reinterpret_cast<void*>(static_cast<intptr_t>(in->drive));
  d.status = disk_status;
  d.read = disk_read;
  d.write = disk_write;
  d.write_data = disk_write_data;
  d.ioctl = disk_ioctl;
  d.time = disk_time;
  d.lock = volume_lock;
  d.unlock = volume_unlock;
}

uint32_t fsfat_stamp(const char* clock_path) {
  vhandle clock = vufs_open(clock_path, VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE, 0, nullptr, nullptr);
  if (!clock) return FSFAT_DEFAULT_STAMP;
  uint32_t now[2] = {};  // local seconds, nanoseconds
  uint32_t len = sizeof now;
  const bool ok = vufs_read(clock, now, &len, nullptr, nullptr) && len >= 4;
  vufs_close(clock);
  if (!ok) return FSFAT_DEFAULT_STAMP;
  vtime_tm tm{};
  vtime_to_tm(&now[0], &tm);
  const int32_t year = tm.tm_year + 1900 - 1980;
  // FAT dates hold 1980..2107; a clock outside (one not yet set counts from
  // 1970) stamps like an unreadable one.
  if (year < 0 || year > 127) return FSFAT_DEFAULT_STAMP;
  return uint32_t(year) << 25 | uint32_t(tm.tm_mon + 1) << 21 | uint32_t(tm.tm_mday) << 16 |
         uint32_t(tm.tm_hour) << 11 | uint32_t(tm.tm_min) << 5 | uint32_t(tm.tm_sec) / 2;
}

uint32_t fsfat_seconds(uint16_t date, uint16_t time) {
  vtime_tm tm{};
  tm.tm_year = date / 512 + 1980 - 1900;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  return vtime_from_tm(&tm);
}
