// FAT engine: the open-file table (contract in fat_lock.h). A fixed array of
// entries under one mutex; an entry is free when its volume is none.
#include "storage/fat/fat_lock.h"

#include <mutex>

namespace fatint {

namespace {

struct Entry {
  const fat_fs* fs;  // none: free
  uint64_t sect;
  uint32_t off;
  uint32_t readers;  // opens that only read
  bool writer;       // one exclusive open
};

std::mutex table_lock;
Entry table[kLockEntries];

Entry* find(const fat_fs* fs, uint64_t sect, uint32_t off) {
  for (Entry& e : table)
    if (e.fs == fs && e.sect == sect && e.off == off) return &e;
  return nullptr;
}

}  // namespace

fat_result lock_open(const fat_fs* fs, uint64_t sect, uint32_t off, bool exclusive) {
  std::lock_guard<std::mutex> g(table_lock);
  Entry* e = find(fs, sect, off);
  if (e) {
    if (e->writer || exclusive) return FR_LOCKED;
    ++e->readers;
    return FR_OK;
  }
  if (!(e = find(nullptr, 0, 0))) return FR_TOO_MANY_OPEN_FILES;
  *e = Entry{fs, sect, off, exclusive ? 0u : 1u, exclusive};
  return FR_OK;
}

void lock_close(const fat_fs* fs, uint64_t sect, uint32_t off) {
  std::lock_guard<std::mutex> g(table_lock);
  Entry* e = find(fs, sect, off);
  if (!e) return;
  if (e->writer || e->readers <= 1) {
    *e = Entry{};
    return;
  }
  --e->readers;
}

bool lock_busy(const fat_fs* fs, uint64_t sect, uint32_t off) {
  std::lock_guard<std::mutex> g(table_lock);
  return find(fs, sect, off) != nullptr;
}

bool lock_room() {
  std::lock_guard<std::mutex> g(table_lock);
  return find(nullptr, 0, 0) != nullptr;
}

void lock_forget(const fat_fs* fs) {
  std::lock_guard<std::mutex> g(table_lock);
  for (Entry& e : table)
    if (e.fs == fs) e = Entry{};
}

}  // namespace fatint
