#include "core/vqueue.h"

#include <cstring>
#include <memory>

#include "core/vsync.h"
#include "core/vthread.h"

namespace {

struct vqueue_body {
  vhandle lock = nullptr;
  vhandle space = nullptr;  // signalled after each take
  vhandle data = nullptr;   // signalled after each put; takers wait here
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t slots = 0;       // capacity + 1
  uint32_t read = 0;        // read == write: empty
  uint32_t write = 0;       // write + 1 == read (mod slots): full
  uint32_t element = 0;     // size, or its base-2 logarithm when pow2
  uint8_t pow2 = 0;
  uint8_t closed = 0;
  void* filter = nullptr;   // reserved: filter and notification callbacks
  void* notify = nullptr;

  uint8_t* slot(uint32_t i) const {
    return buffer.get() + (pow2 ? (size_t{i} << element) : size_t{i} * element);
  }
  size_t size() const { return pow2 ? (size_t{1} << element) : element; }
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
  const uint32_t next = (b->write + 1) % b->slots;
  if (b->closed) {
    rc = VERR_CLOSED;
  } else if (next == b->read) {
    rc = VERR_PENDING;
  } else {
    std::memcpy(b->slot(b->write), element, b->size());
    b->write = next;
  }
  vmutex_unlock(b->lock);
  if (rc == 0) vcond_signal(b->data, 1);
  return rc;
}

verr_t vqueue_get(vhandle r, void* out, uint32_t timeout) {
  if (!vobj_valid(r, queue_destroy) || !out) return VERR_INVAL;
  vqueue_body* b = vobj_body<vqueue_body>(r);
  if (verr_t rc = vmutex_lock(b->lock, VTIMEOUT_INFINITE); rc != 0) return rc;
  vwait_clock clock(timeout);
  verr_t rc = 0;
  while (b->read == b->write) {
    uint32_t ticks;
    if (timeout == 0) {
      rc = VERR_PENDING;
    } else if (!clock.next_ticks(&ticks)) {
      rc = VERR_TIMEOUT;
    } else {
      vcond_wait(b->data, ticks, nullptr);
      if (vthread_stop_requested()) rc = VERR_INTERRUPTED;
    }
    if (rc != 0) break;
  }
  if (rc == 0) {
    std::memcpy(out, b->slot(b->read), b->size());
    b->read = (b->read + 1) % b->slots;
  }
  vmutex_unlock(b->lock);
  if (rc == 0) vcond_signal(b->space, 1);
  return rc;
}
