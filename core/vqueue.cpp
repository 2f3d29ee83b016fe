#include "core/vqueue.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/vsync.h"
#include "core/vthread.h"

// The ring is a bounded multi-producer multi-consumer queue of cells, each
// with a sequence number that says whose turn it is: a cell at position p is
// free for the put of position p when its number is p, and holds the element
// of position p for the take of position p when its number is p + 1; the
// take hands it on to position p + cells. Putters and takers claim positions
// with compare-and-swap, so they work without the lock and one side never
// waits for the other. The vmutex and the data condition serve only the
// takers that must sleep: a taker announces itself in `sleepers` before its
// last look at the ring, and a putter that sees the announcement after
// publishing takes the lock once (so the taker is inside its wait) and
// signals. Close takes the lock too.

namespace {

// Polls of an empty ring before a taker sleeps: the partner thread's next
// put usually follows within a microsecond, and a taker that catches it this
// way costs the putter no wake-up.
constexpr int kTakerSpins = 256;

// Keeps the fields written by putters, by takers and by both apart.
struct alignas(64) padded_pos {
  std::atomic<uint64_t> pos{0};
  char pad[64 - sizeof(std::atomic<uint64_t>)];
};

struct vqueue_body {
  vhandle lock = nullptr;
  vhandle space = nullptr;  // signalled after each take
  vhandle data = nullptr;   // signalled after each put that finds a sleeping taker
  std::unique_ptr<uint8_t[]> buffer;                 // cells * element size bytes
  std::unique_ptr<std::atomic<uint64_t>[]> seq;      // one turn number per cell
  uint32_t cells = 0;       // the capacity
  uint32_t element = 0;     // size, or its base-2 logarithm when pow2
  uint8_t pow2 = 0;
  std::atomic<uint8_t> closed{0};
  void* filter = nullptr;   // reserved: filter and notification callbacks
  void* notify = nullptr;
  std::unique_ptr<padded_pos[]> pos;  // [0] next put, [1] next take, [2] sleeping takers

  uint8_t* slot(uint64_t p) const {
    const size_t i = static_cast<size_t>(p % cells);
    return buffer.get() + (pow2 ? (i << element) : i * element);
  }
  std::atomic<uint64_t>& turn(uint64_t p) const { return seq[p % cells]; }
  size_t size() const { return pow2 ? (size_t{1} << element) : element; }
  std::atomic<uint64_t>& put_pos() const { return pos[0].pos; }
  std::atomic<uint64_t>& take_pos() const { return pos[1].pos; }
  std::atomic<uint64_t>& sleepers() const { return pos[2].pos; }

  // Claims the next free cell and fills it. False when the ring is full.
  bool try_put(const void* element) {
    if (cells == 0) return false;
    uint64_t p = put_pos().load(std::memory_order_relaxed);
    for (;;) {
      const int64_t d = static_cast<int64_t>(turn(p).load(std::memory_order_acquire) - p);
      if (d == 0) {
        if (put_pos().compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) break;
      } else if (d < 0) {
        return false;
      } else {
        p = put_pos().load(std::memory_order_relaxed);
      }
    }
    std::memcpy(slot(p), element, size());
    // Sequentially consistent: ordered before the putter's look at sleepers.
    turn(p).store(p + 1, std::memory_order_seq_cst);
    return true;
  }

  // Takes the oldest element. False when the ring is empty. A taker that has
  // announced itself looks with sequentially consistent order.
  bool try_take(void* out, std::memory_order order = std::memory_order_acquire) {
    if (cells == 0) return false;
    uint64_t p = take_pos().load(std::memory_order_relaxed);
    for (;;) {
      const int64_t d = static_cast<int64_t>(turn(p).load(order) - (p + 1));
      if (d == 0) {
        if (take_pos().compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) break;
      } else if (d < 0) {
        return false;
      } else {
        p = take_pos().load(std::memory_order_relaxed);
      }
    }
    std::memcpy(out, slot(p), size());
    turn(p).store(p + cells, std::memory_order_release);
    return true;
  }

  // True when the oldest position looks filled (a hint: no claim is made).
  bool looks_filled() const {
    if (cells == 0) return false;
    const uint64_t p = take_pos().load(std::memory_order_relaxed);
    return turn(p).load(std::memory_order_relaxed) == p + 1;
  }
};

void queue_destroy(vhandle h) {
  vqueue_body* b = vobj_body<vqueue_body>(h);
  vobj_release(b->space);
  vobj_release(b->data);
  vobj_release(b->lock);
  vobj_free<vqueue_body>(h);
}

// Wakes one taker that announced it would sleep. Taking the lock once makes
// sure that taker has entered its wait (it holds the lock until then).
void wake_taker(vqueue_body* b) {
  if (vmutex_lock(b->lock, VTIMEOUT_INFINITE) == 0) vmutex_unlock(b->lock);
  vcond_signal(b->data, 1);
}

}  // namespace

verr_t vqueue_create(uint32_t capacity, uint32_t element_size, vhandle* out) {
  if (!out || element_size == 0 || capacity >= UINT32_MAX) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  vhandle h = vobj_make<vqueue_body>(queue_destroy);
  if (!h) return VERR_NOMEM;
  vobj_ref guard(h);
  vqueue_body* b = vobj_body<vqueue_body>(h);
  b->cells = capacity;
  if ((element_size & (element_size - 1)) == 0) {
    b->pow2 = 1;
    b->element = static_cast<uint32_t>(__builtin_ctz(element_size));
  } else {
    b->element = element_size;
  }
  b->buffer.reset(new (std::nothrow) uint8_t[size_t{capacity} * element_size + 1]);
  b->seq.reset(new (std::nothrow) std::atomic<uint64_t>[size_t{capacity} + 1]);
  b->pos.reset(new (std::nothrow) padded_pos[3]);
  if (!b->buffer || !b->seq || !b->pos) return VERR_NOMEM;
  for (uint32_t i = 0; i < capacity; ++i) b->seq[i].store(i, std::memory_order_relaxed);
  if (verr_t rc = vmutex_create(&b->lock); rc != 0) return rc;
  if (verr_t rc = vcond_create(b->lock, &b->space); rc != 0) return rc;
  if (verr_t rc = vcond_create(b->lock, &b->data); rc != 0) return rc;
  *out = guard.release();
  return 0;
}

verr_t vqueue_close(vhandle r) {
  if (!vobj_valid(r, queue_destroy)) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  if (verr_t rc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  b->closed.store(1, std::memory_order_release);
  vmutex_unlock(b->lock);
  return 0;
}

verr_t vqueue_put(vhandle r, const void* element) {
  if (!vobj_valid(r, queue_destroy) || !element) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  if (b->closed.load(std::memory_order_acquire)) return VERR_CLOSED;
  if (!b->try_put(element)) return VERR_PENDING;
  // Pairs with the taker's announcement: either it sees the element on its
  // last look, or this sees the announcement.
  if (b->sleepers().load(std::memory_order_seq_cst) != 0) wake_taker(b);
  return 0;
}

verr_t vqueue_get(vhandle r, void* out, uint32_t timeout) {
  if (!vobj_valid(r, queue_destroy) || !out) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  bool got = b->try_take(out);
  if (!got && timeout != 0) {
    for (int i = 0; i < kTakerSpins && !b->looks_filled(); ++i) pal_cpu_relax();
    got = b->try_take(out);
  }
  verr_t rc = 0;
  if (!got) {
    if (timeout == 0) return VERR_PENDING;
    if (verr_t lrc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); lrc != 0) return lrc;
    bool announced = false;
    rc = vcond_wait_until(b->data, timeout, [b, out, &announced] {
      if (b->try_take(out)) return true;
      if (announced) return false;
      b->sleepers().fetch_add(1, std::memory_order_seq_cst);
      announced = true;
      return b->try_take(out, std::memory_order_seq_cst);
    });
    if (announced) b->sleepers().fetch_sub(1, std::memory_order_seq_cst);
    vmutex_unlock(b->lock);
  }
  if (rc == 0) vcond_signal(b->space, 1);
  return rc;
}
