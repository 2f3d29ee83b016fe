/*
 * Backs handles with blocks reused from per-size free lists before malloc, zeroed on each
 * allocation; a freed block returns to its list with destroy and count cleared. Retain and release
 * move the count only by compare-and-swap and refuse counts of 0 or less, so a dying object is
 * never revived. The last release empties the weak list under the process-wide weak lock before
 * destroy runs, and weak gets retain under that lock, failing once the count reached 0.
 */
#include "core/vobj.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

std::mutex& weak_lock() { return vobj_weak_lock(); }

// Free blocks by size. Object memory is never handed back to the system heap,
// so a stale handle always points at a readable header.
struct block_heap {
  std::mutex lock;
  std::unordered_map<size_t, std::vector<void*>> free_lists;
};
block_heap& heap() {
  // Never destroyed, so frees during static destruction still find the lists.
  static block_heap* h = new block_heap;
  return *h;
}

bool plausible(vhandle h) { return h != nullptr && h != reinterpret_cast<vhandle>(~uintptr_t{0}); }

}  // namespace

// Guards every weak list and every vobj_weakref link.
std::mutex& vobj_weak_lock() {
  static std::mutex* m = new std::mutex;  // outlives every thread
  return *m;
}

void* vobj_block_alloc(size_t size) {
  void* block = nullptr;
  {
    block_heap& bh = heap();
    std::lock_guard g(bh.lock);
    auto it = bh.free_lists.find(size);
    if (it != bh.free_lists.end() && !it->second.empty()) {
      block = it->second.back();
      it->second.pop_back();
    }
  }
  if (block) {
    UNPOISON(block, size);
  } else {
    block = std::malloc(size);
    if (!block) return nullptr;
  }
  std::memset(block, 0, size);
  return block;
}

void vobj_block_free(void* block, size_t size) {
  auto* hdr = reinterpret_cast<vobj*>(static_cast<char*>(block) + size - sizeof(vobj));
  hdr->destroy.store(nullptr, std::memory_order_release);
  hdr->count.store(0, std::memory_order_release);
  // Only the body is poisoned; the header stays readable for checks through stale handles.
  POISON(block, size - sizeof(vobj));
  block_heap& bh = heap();
  std::lock_guard g(bh.lock);
  bh.free_lists[size].push_back(block);
}

bool vobj_retain(vhandle h) {
  if (!plausible(h)) return false;
  auto& count = vobj_header(h)->count;
  int64_t c = count.load(std::memory_order_relaxed);
  do {
    if (c <= 0) return false;
  } while (!count.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

int64_t vobj_release(vhandle h) {
  if (!plausible(h)) return INT64_MIN;
  vobj* o = vobj_header(h);
  int64_t c = o->count.load(std::memory_order_relaxed);
  do {
    if (c <= 0) return INT64_MIN;
  } while (!o->count.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  // Only the call that moved the count from 1 to 0 tears the object down.
  if (c != 1) return c - 1;

  // On an object in no list this only relinks the detached link to itself.
  vlist_unlink(&o->member);
  {
    std::lock_guard g(weak_lock());
    while (!vlist_empty(&o->weak)) {
      vlist* first = o->weak.next;
      vlist_unlink(first);
      vlist_entry(first, &vobj_weakref::link)->target = nullptr;
    }
  }
  o->destroy.load(std::memory_order_acquire)(h);
  return 0;
}

void vobj_weakref_init(vobj_weakref* ref) {
  if (!ref) return;
  vlist_init(&ref->link);
  ref->target = nullptr;
}

namespace {
// Zeroed records (inside zeroed object bodies) count as detached.
void ensure_linked(vobj_weakref* ref) {
  if (!ref->link.next) vlist_init(&ref->link);
}
}  // namespace

void vobj_weakref_set(vobj_weakref* ref, vhandle h) {
  if (!ref) return;
  // The temporary reference keeps h alive while linking; if its release destroys h, that release
  // clears ref again.
  if (h && vobj_retain(h)) {
    {
      std::lock_guard g(weak_lock());
      ensure_linked(ref);
      vlist_unlink(&ref->link);
      vlist_push_back(&vobj_header(h)->weak, &ref->link);
      ref->target = h;
    }
    vobj_release(h);
    return;
  }
  std::lock_guard g(weak_lock());
  ensure_linked(ref);
  // A record with target 0 is already unlinked, by its target's last release or because it was
  // never linked.
  if (ref->target) {
    vlist_unlink(&ref->link);
    ref->target = nullptr;
  }
}

vhandle vobj_weakref_get(vobj_weakref* ref) {
  if (!ref) return nullptr;
  std::lock_guard g(weak_lock());
  vhandle h = ref->target;
  return (h && vobj_retain(h)) ? h : nullptr;
}
