#include "core/vqueue.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/vsync.h"
#include "core/vthread.h"

namespace {

// Polls of an empty ring before a taker sleeps: the partner thread's next
// put usually follows within a microsecond, and a taker that catches it this
// way costs the putter no wake-up.
constexpr int kTakerSpins = 256;

struct vqueue_body {
  vhandle lock = nullptr;
  vhandle space = nullptr;  // signalled after each take
  vhandle data = nullptr;   // signalled after each put; takers wait here
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t slots = 0;       // capacity + 1
  // Changed only under the lock; read without it only as a hint.
  std::atomic<uint32_t> read{0};   // read == write: empty
  std::atomic<uint32_t> write{0};  // write + 1 == read (mod slots): full
  uint32_t element = 0;     // size, or its base-2 logarithm when pow2
  uint8_t pow2 = 0;
  uint8_t closed = 0;
  void* filter = nullptr;   // reserved: filter and notification callbacks
  void* notify = nullptr;

  uint8_t* slot(uint32_t i) const {
    return buffer.get() + (pow2 ? (size_t{i} << element) : size_t{i} * element);
  }
  size_t size() const { return pow2 ? (size_t{1} << element) : element; }
  uint32_t after(uint32_t i) const { return i + 1 == slots ? 0 : i + 1; }
  bool empty() const {
    return read.load(std::memory_order_relaxed) == write.load(std::memory_order_relaxed);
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
  b->slots = capacity + 1;
  if ((element_size & (element_size - 1)) == 0) {
    b->pow2 = 1;
    b->element = static_cast<uint32_t>(__builtin_ctz(element_size));
  } else {
    b->element = element_size;
  }
  b->buffer.reset(new (std::nothrow) uint8_t[size_t{b->slots} * element_size]);
  if (!b->buffer) return VERR_NOMEM;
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
  b->closed = 1;
  vmutex_unlock(b->lock);
  return 0;
}

verr_t vqueue_put(vhandle r, const void* element) {
  if (!vobj_valid(r, queue_destroy) || !element) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  if (verr_t rc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  verr_t rc = 0;
  const uint32_t w = b->write.load(std::memory_order_relaxed);
  const uint32_t next = b->after(w);
  if (b->closed) {
    rc = VERR_CLOSED;
  } else if (next == b->read.load(std::memory_order_relaxed)) {
    rc = VERR_PENDING;
  } else {
    std::memcpy(b->slot(w), element, b->size());
    b->write.store(next, std::memory_order_relaxed);
  }
  vmutex_unlock(b->lock);
  if (rc == 0) vcond_signal(b->data, 1);
  return rc;
}

verr_t vqueue_get(vhandle r, void* out, uint32_t timeout) {
  if (!vobj_valid(r, queue_destroy) || !out) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  if (timeout != 0)
    for (int i = 0; i < kTakerSpins && b->empty(); ++i) pal_cpu_relax();
  if (verr_t rc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  const verr_t rc = vcond_wait_until(b->data, timeout, [b] { return !b->empty(); });
  if (rc == 0) {
    const uint32_t rd = b->read.load(std::memory_order_relaxed);
    std::memcpy(out, b->slot(rd), b->size());
    b->read.store(b->after(rd), std::memory_order_relaxed);
  }
  vmutex_unlock(b->lock);
  if (rc == 0) vcond_signal(b->space, 1);
  return rc;
}
