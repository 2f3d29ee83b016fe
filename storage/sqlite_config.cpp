// The one-time configuration of SQLite for the framework: SQLite's memory
// comes from the framework allocator with an 8-byte size header, memory
// statistics are off, the page cache and lookaside are sized once, and
// SQLite's mutexes are framework recursive locks, one per mutex kind in
// sixteen slots (made on first use under the module lock, never freed while
// the process lives).
//
// SQLite accepts configuration only before its first use; a program that
// initialised SQLite before the framework keeps its own settings and the
// configuration fails with -98.
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/vsync.h"
#include "core/vthread.h"
#include "storage/fssqlite.h"
#include "storage/sqlite_vfs.h"

namespace {

constexpr int kPageSize = 4096;
constexpr int kPages = 1024;
constexpr int kLookasideSlot = 1200;
constexpr int kLookasideSlots = 400;
constexpr int kMutexSlots = 16;
constexpr size_t kHeader = 8;  // the size header before each block

vmutex_static module_lock;
std::atomic<bool> configured{false};

// ---- memory ------------------------------------------------------------------

// The block of n bytes with its size header in front, as SQLite sees it.
void* stamped(uint8_t* block, int n) {
  if (!block) return nullptr;
  const uint64_t size = static_cast<uint64_t>(n);
  std::memcpy(block, &size, kHeader);
  return block + kHeader;
}

uint8_t* mem_block(void* p) { return static_cast<uint8_t*>(p) - kHeader; }

void* mem_malloc(int n) {
  if (n < 0) return nullptr;
  return stamped(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + kHeader)), n);
}

void mem_free(void* p) {
  if (p) std::free(mem_block(p));
}

int mem_size(void* p) {
  if (!p) return 0;
  uint64_t size;
  std::memcpy(&size, mem_block(p), kHeader);
  return static_cast<int>(size);
}

void* mem_realloc(void* p, int n) {
  if (!p) return mem_malloc(n);
  if (n < 0) return nullptr;
  return stamped(static_cast<uint8_t*>(std::realloc(mem_block(p), static_cast<size_t>(n) + kHeader)), n);
}

int mem_roundup(int n) { return (n + 7) & ~7; }
int mem_init(void*) { return SQLITE_OK; }
void mem_shutdown(void*) {}

// ---- mutexes -------------------------------------------------------------------

// A slot: the framework lock of one mutex kind, and who holds it (for
// SQLite's held / not-held checks).
struct mutex_slot {
  std::atomic<vhandle> lock{nullptr};
  std::atomic<vthread*> owner{nullptr};
  uint32_t depth = 0;  // touched by the owner only
};
mutex_slot slots[kMutexSlots];

// sqlite3_mutex is opaque to SQLite: ours is the slot.
mutex_slot* slot_of(sqlite3_mutex* m) { return reinterpret_cast<mutex_slot*>(m); }

int mutex_init() { return SQLITE_OK; }
int mutex_end() { return SQLITE_OK; }

sqlite3_mutex* mutex_alloc(int kind) {
  if (kind < 0 || kind >= kMutexSlots) return nullptr;
  mutex_slot& s = slots[kind];
  vmutex_hold g(module_lock.get());
  if (!g.locked()) return nullptr;
  vhandle h = s.lock.load(std::memory_order_acquire);
  if (!h) {
    if (vmutex_create(&h) != 0) return nullptr;
    s.lock.store(h, std::memory_order_release);  // the slot's own reference
  }
  if (!vobj_retain(h)) return nullptr;
  return reinterpret_cast<sqlite3_mutex*>(&s);
}

void mutex_free(sqlite3_mutex* m) {
  if (m) vobj_release(slot_of(m)->lock.load(std::memory_order_acquire));
}

void note_entered(mutex_slot* s) {
  if (s->depth++ == 0) s->owner.store(vthread_self(), std::memory_order_relaxed);
}

void mutex_enter(sqlite3_mutex* m) {
  mutex_slot* s = slot_of(m);
  if (vmutex_lock(s->lock.load(std::memory_order_acquire), VTIMEOUT_INFINITE) == 0) note_entered(s);
}

int mutex_try(sqlite3_mutex* m) {
  mutex_slot* s = slot_of(m);
  if (vmutex_lock(s->lock.load(std::memory_order_acquire), 0) != 0) return SQLITE_BUSY;
  note_entered(s);
  return SQLITE_OK;
}

void mutex_leave(sqlite3_mutex* m) {
  mutex_slot* s = slot_of(m);
  if (s->depth > 0 && --s->depth == 0) s->owner.store(nullptr, std::memory_order_relaxed);
  vmutex_unlock(s->lock.load(std::memory_order_acquire));
}

int mutex_held(sqlite3_mutex* m) { return !m || slot_of(m)->owner.load(std::memory_order_relaxed) == vthread_self(); }
int mutex_notheld(sqlite3_mutex* m) {
  return !m || slot_of(m)->owner.load(std::memory_order_relaxed) != vthread_self();
}

// ---- configuration -----------------------------------------------------------------

// The steps in order. SQLite refuses the first one when it is already in use
// (and then changes nothing); a later refusal puts back SQLite's own
// allocator, mutexes, statistics, page cache and lookaside.
bool configure() {
  static const sqlite3_mem_methods mem = {mem_malloc,  mem_free, mem_realloc, mem_size,
                                          mem_roundup, mem_init, mem_shutdown, nullptr};
  static const sqlite3_mutex_methods mutexes = {mutex_init, mutex_end,  mutex_alloc, mutex_free, mutex_enter,
                                                mutex_try,  mutex_leave, mutex_held,  mutex_notheld};
  sqlite3_mem_methods old_mem{};
  sqlite3_mutex_methods old_mutexes{};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &old_mem) != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_GETMUTEX, &old_mutexes) != SQLITE_OK)
    return false;
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &mem) != SQLITE_OK) return false;
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, kPageSize, kPages) == SQLITE_OK &&
      sqlite3_config(SQLITE_CONFIG_LOOKASIDE, kLookasideSlot, kLookasideSlots) == SQLITE_OK &&
      sqlite3_config(SQLITE_CONFIG_MUTEX, &mutexes) == SQLITE_OK)
    return true;
  sqlite3_config(SQLITE_CONFIG_MALLOC, &old_mem);
  sqlite3_config(SQLITE_CONFIG_MUTEX, &old_mutexes);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, kLookasideSlot, 100);
  return false;
}

}  // namespace

vhandle vsqlite_module_lock() { return module_lock.get(); }

bool vsqlite_configured() { return configured.load(std::memory_order_acquire); }

verr_t vsqlite_init() {
  if (configured.load(std::memory_order_acquire)) return 0;
  vmutex_hold g(module_lock.get());
  if (configured.load(std::memory_order_acquire)) return 0;
  if (!g.locked() || !configure()) {
    verr_set(VERR_UNSPECIFIED);
    return VERR_UNSPECIFIED;
  }
  configured.store(true, std::memory_order_release);
  return 0;
}
