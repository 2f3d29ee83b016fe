#include "core/vqueue.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/vsync.h"
#include "core/vthread.h"

// The ring is a bounded multi-producer multi-consumer queue of cells, each
// with a turn number that says whose turn it is: the cell of position p is
// free for the put of position p when its number is 2p, and holds the
// element of position p for the take of position p when its number is
// 2p + 1; the take hands it on to position p + cells (2(p + cells)). The
// doubling keeps "filled for p" and "free for p + 1" apart in a ring of one. Putters and takers claim positions
// with compare-and-swap, so they work without the lock and one side never
// waits for the other. A taker that finds the ring empty polls it for a
// while, then sleeps on the data condition with a two-phase wait (armed
// before its last look, see vcond_arm), so the putter's signal after the
// publish cannot be lost; the sleeping taker also pays the heavy half of the
// ordering between publish and signal, so a publish is a plain store. The
// close bit lives in the put position word, so no put succeeds once the
// close has returned. The vmutex is the one the conditions are bound to.

namespace {

constexpr uint64_t kClosedBit = uint64_t{1} << 63;

// Keeps the fields written by putters, by takers and by both apart.
struct alignas(64) padded_pos {
  std::atomic<uint64_t> pos{0};
  char pad[64 - sizeof(std::atomic<uint64_t>)];
};

struct vqueue_body {
  vhandle lock = nullptr;
  vhandle space = nullptr;  // signalled after each take
  vhandle data = nullptr;   // signalled (one waiter) after each put; takers sleep here
  std::unique_ptr<uint8_t[]> buffer;                 // cells * element size bytes
  std::unique_ptr<std::atomic<uint64_t>[]> seq;      // one turn number per cell
  uint32_t cells = 0;       // the capacity
  uint32_t element = 0;     // size, or its base-2 logarithm when pow2
  uint8_t pow2 = 0;
  bool light = false;       // putters may order with pal_light_barrier()
  void* filter = nullptr;   // reserved: filter and notification callbacks
  void* notify = nullptr;
  std::unique_ptr<padded_pos[]> pos;  // [0] next put | kClosedBit, [1] next take
  // Polls of an empty ring before a taker sleeps: a partner thread's next put
  // often follows within a microsecond, and a taker that catches it this way
  // costs the putter no wake-up.
  vspin_budget spin;

  uint8_t* slot(uint64_t p) const {
    const size_t i = static_cast<size_t>(p % cells);
    return buffer.get() + (pow2 ? (i << element) : i * element);
  }
  std::atomic<uint64_t>& turn(uint64_t p) const { return seq[p % cells]; }
  size_t size() const { return pow2 ? (size_t{1} << element) : element; }
  std::atomic<uint64_t>& put_pos() const { return pos[0].pos; }
  std::atomic<uint64_t>& take_pos() const { return pos[1].pos; }

  // Claims the next free cell and fills it. 0, -6 closed, -1 full.
  verr_t try_put(const void* element) {
    uint64_t p = put_pos().load(std::memory_order_relaxed);
    for (;;) {
      if (p & kClosedBit) return VERR_CLOSED;
      if (cells == 0) return VERR_PENDING;
      const int64_t d = static_cast<int64_t>(turn(p).load(std::memory_order_acquire) - 2 * p);
      if (d == 0) {
        if (put_pos().compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) break;
      } else if (d < 0) {
        // Full, unless the position moved on meanwhile.
        const uint64_t now = put_pos().load(std::memory_order_relaxed);
        if (now == p) return VERR_PENDING;
        p = now;
      } else {
        p = put_pos().load(std::memory_order_relaxed);
      }
    }
    std::memcpy(slot(p), element, size());
    // Ordered before the putter's look at the data condition's waiters:
    // by a compiler barrier when a sleeping taker pays for the other half
    // (vcond_wait_until with light putters), else by the store itself.
    if (light) {
      turn(p).store(2 * p + 1, std::memory_order_release);
      pal_light_barrier();
    } else {
      turn(p).store(2 * p + 1, std::memory_order_seq_cst);
    }
    return 0;
  }

  // Takes the oldest element. False when the ring is empty. A taker's last
  // look before it sleeps is sequentially consistent.
  bool try_take(void* out, std::memory_order order = std::memory_order_acquire) {
    if (cells == 0) return false;
    uint64_t p = take_pos().load(std::memory_order_relaxed);
    for (;;) {
      const int64_t d = static_cast<int64_t>(turn(p).load(order) - (2 * p + 1));
      if (d == 0) {
        if (take_pos().compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) break;
      } else if (d < 0) {
        return false;
      } else {
        p = take_pos().load(std::memory_order_relaxed);
      }
    }
    std::memcpy(out, slot(p), size());
    turn(p).store(2 * (p + cells), std::memory_order_release);
    return true;
  }

  // True when the oldest position looks filled (a hint: no claim is made).
  bool looks_filled() const {
    if (cells == 0) return false;
    const uint64_t p = take_pos().load(std::memory_order_relaxed);
    return turn(p).load(std::memory_order_relaxed) == 2 * p + 1;
  }
};

void queue_destroy(vhandle h) {
  vqueue_body* b = vobj_body<vqueue_body>(h);
  vobj_release(b->space);
  vobj_release(b->data);
  vobj_release(b->lock);
  vobj_free<vqueue_body>(h);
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
  b->light = pal_heavy_barrier_available();
  if ((element_size & (element_size - 1)) == 0) {
    b->pow2 = 1;
    b->element = static_cast<uint32_t>(__builtin_ctz(element_size));
  } else {
    b->element = element_size;
  }
  b->buffer.reset(new (std::nothrow) uint8_t[size_t{capacity} * element_size + 1]);
  b->seq.reset(new (std::nothrow) std::atomic<uint64_t>[size_t{capacity} + 1]);
  b->pos.reset(new (std::nothrow) padded_pos[2]);
  if (!b->buffer || !b->seq || !b->pos) return VERR_NOMEM;
  for (uint32_t i = 0; i < capacity; ++i) b->seq[i].store(2 * uint64_t{i}, std::memory_order_relaxed);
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
  b->put_pos().fetch_or(kClosedBit, std::memory_order_acq_rel);
  vmutex_unlock(b->lock);
  return 0;
}

verr_t vqueue_put(vhandle r, const void* element) {
  if (!vobj_valid(r, queue_destroy) || !element) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  if (verr_t rc = b->try_put(element); rc != 0) return rc;
  vcond_signal(b->data, 1);
  return 0;
}

verr_t vqueue_get(vhandle r, void* out, uint32_t timeout) {
  if (!vobj_valid(r, queue_destroy) || !out) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  bool got = b->try_take(out);
  if (!got && timeout != 0 && b->spin.poll([b] { return b->looks_filled(); })) got = b->try_take(out);
  if (!got) {
    if (verr_t rc = vcond_wait_until(
            b->data, timeout, [b, out] { return b->try_take(out, std::memory_order_seq_cst); }, false, b->light);
        rc != 0)
      return rc;
  }
  vcond_signal(b->space, 1);
  return 0;
}
