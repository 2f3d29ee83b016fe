// The lock table behind the VFS's lock methods (see sqlite_lock.h).
//
// Invariants, under g_lock: shared counts the bound holders at SHARED or
// above; reserved, pending and exclusive each name at most one holder, and
// that holder's level is at least RESERVED, PENDING and EXCLUSIVE
// respectively; exclusive is set only while shared is 1 (its own).
#include "storage/sqlite_lock.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <new>

namespace {

struct database {
  int shared = 0;
  const void* reserved = nullptr;
  const void* pending = nullptr;
  const void* exclusive = nullptr;
  int holders = 0;  // bound holders; the entry goes with the last one
};

struct binding {
  std::string key;
  int level = SQLITE_LOCK_NONE;
};

std::mutex g_lock;
std::map<std::string, database> g_databases;
std::map<const void*, binding> g_holders;

void drop_above_shared(database& d, const void* holder) {
  if (d.reserved == holder) d.reserved = nullptr;
  if (d.pending == holder) d.pending = nullptr;
  if (d.exclusive == holder) d.exclusive = nullptr;
}

bool other(const void* who, const void* holder) { return who && who != holder; }

// Holder's binding and its database, or none for an unbound holder. g_lock held.
binding* bound(const void* holder, database** d) {
  auto h = g_holders.find(holder);
  if (h == g_holders.end()) return nullptr;
  *d = &g_databases[h->second.key];
  return &h->second;
}

// Runs step(database, level of holder) under g_lock for a bound holder;
// SQLITE_OK at once for an unbound one.
template <typename Step>
int with_holder(const void* holder, Step step) {
  std::lock_guard g(g_lock);
  database* d = nullptr;
  binding* b = bound(holder, &d);
  return b ? step(*d, b->level) : SQLITE_OK;
}

}  // namespace

bool vsqlite_lock_bind(const void* holder, const std::string& key) {
  std::lock_guard g(g_lock);
  try {
    g_holders[holder] = binding{key, SQLITE_LOCK_NONE};
    ++g_databases[key].holders;
  } catch (const std::bad_alloc&) {
    g_holders.erase(holder);
    return false;
  }
  return true;
}

void vsqlite_lock_unbind(const void* holder) {
  std::lock_guard g(g_lock);
  auto h = g_holders.find(holder);
  if (h == g_holders.end()) return;
  auto d = g_databases.find(h->second.key);
  if (d != g_databases.end()) {
    drop_above_shared(d->second, holder);
    if (h->second.level >= SQLITE_LOCK_SHARED) --d->second.shared;
    if (--d->second.holders == 0) g_databases.erase(d);
  }
  g_holders.erase(h);
}

int vsqlite_lock_raise(const void* holder, int level) {
  return with_holder(holder, [&](database& d, int& cur) {
    if (cur >= level) return SQLITE_OK;
    if (cur == SQLITE_LOCK_NONE) {
      // A writer waiting or writing keeps new readers out.
      if (other(d.pending, holder) || other(d.exclusive, holder)) return SQLITE_BUSY;
      ++d.shared;
      cur = SQLITE_LOCK_SHARED;
    }
    if (level == SQLITE_LOCK_SHARED) return SQLITE_OK;
    if (level == SQLITE_LOCK_RESERVED) {
      if (other(d.reserved, holder) || other(d.pending, holder) || other(d.exclusive, holder)) return SQLITE_BUSY;
      d.reserved = holder;
      cur = SQLITE_LOCK_RESERVED;
      return SQLITE_OK;
    }
    // EXCLUSIVE: first PENDING, then wait for the other readers to leave.
    if (other(d.pending, holder) || other(d.exclusive, holder)) return SQLITE_BUSY;
    if (cur < SQLITE_LOCK_RESERVED && other(d.reserved, holder)) return SQLITE_BUSY;
    d.pending = holder;
    cur = SQLITE_LOCK_PENDING;
    if (d.shared > 1) return SQLITE_BUSY;
    d.exclusive = holder;
    cur = SQLITE_LOCK_EXCLUSIVE;
    return SQLITE_OK;
  });
}

int vsqlite_lock_lower(const void* holder, int level) {
  return with_holder(holder, [&](database& d, int& cur) {
    if (cur > SQLITE_LOCK_SHARED && level <= SQLITE_LOCK_SHARED) {
      drop_above_shared(d, holder);
      cur = SQLITE_LOCK_SHARED;
    }
    if (cur == SQLITE_LOCK_SHARED && level == SQLITE_LOCK_NONE) {
      --d.shared;
      cur = SQLITE_LOCK_NONE;
    }
    return SQLITE_OK;
  });
}

bool vsqlite_lock_reserved(const void* holder) {
  std::lock_guard g(g_lock);
  database* d = nullptr;
  return bound(holder, &d) && (d->reserved || d->pending || d->exclusive);
}
