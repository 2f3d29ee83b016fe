// The device's two loops and the queue steps they share with offline
// devices (contract in netif/vnetif.h).
//
// I/O loop ("pcap netif data io"): moves captured service frames into the
// receive queue and frames of the transmit queue onto the wire, both in
// queue order. While frames flow it runs without pause; when a pass finds
// nothing it sleeps in poll() on the adapter's descriptor and on the
// transmit wake-up event (set after every put into the transmit queue),
// bounded by kIdleWaitMs as a safety net (vnetif_destroy sets the event, so a
// stop is seen at once). Idle, the thread costs twenty short wake-ups a
// second; busy, a frame in either direction is handled as soon as it comes,
// with no fixed polling delay. A recorder, when set, sees each service
// frame as it is taken from the adapter and each frame once it is sent.
//
// Processing loop ("pcap netif data proc"): takes received frames in arrival
// order, waiting without limit, and gives them to the engine. An element
// with no buffer ends it (put there by vnetif_destroy).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/vqueue.h"
#include "netif/vmac_frame.h"
#include "netif/vnetif_internal.h"

namespace {

constexpr uint32_t kIdleWaitMs = 50;
constexpr int kReceiveBatch = 64;  // frames taken per pass before sending

bool is_service_frame(const uint8_t* frame, size_t length) {
  return frame && length >= 14 && frame[12] == VMAC_ETHER_TYPE_BYTE0 && frame[13] == VMAC_ETHER_TYPE_BYTE1;
}

// A copy of a captured service frame in a buffer large enough for the
// largest answer; none for other frames or without memory.
uint8_t* copy_frame(std::span<const uint8_t> frame, verr_t* rc) {
  if (!is_service_frame(frame.data(), frame.size()) || frame.size() > UINT32_MAX) {
    *rc = VERR_INVAL;
    return nullptr;
  }
  auto* buf = static_cast<uint8_t*>(std::malloc(std::max(frame.size(), VMAC_MAX_FRAME)));
  if (!buf) {
    *rc = VERR_NOMEM;
    return nullptr;
  }
  std::memcpy(buf, frame.data(), frame.size());
  *rc = 0;
  return buf;
}

// Hands a frame that passed the adapter to the recorder, if one is set.
void record(const vnetif* d, std::span<const uint8_t> frame) {
  if (const vnetif_recorder* r = d->recorder.load(std::memory_order_acquire)) r->record(r->user, frame);
}

// Sends what waits in the transmit queue. True when something was taken.
bool send_queued(vnetif* d) {
  bool any = false;
  vnetif_frame e;
  while (vqueue_get(d->tx_queue, &e, 0) == 0) {
    any = true;
    if (e.length > 0 && e.buffer) {
      const std::span<const uint8_t> frame(e.buffer, e.length);
      if (pal_capture_send(d->pcap, frame) == 0) record(d, frame);
    }
    std::free(e.buffer);  // send errors are not reported to anybody
  }
  return any;
}

}  // namespace

verr_t vnetif_output(vnetif* d, uint8_t* frame, uint32_t length) {
  if (!d) return VERR_INVAL;
  const vnetif_frame e{frame, length};
  const verr_t rc = vqueue_put(d->tx_queue, &e);
  if (rc == 0) pal_event_signal(d->tx_wake);
  return rc;
}

void vnetif_process(vnetif* d, const vnetif_frame& e) {
  if (e.length == 0 || !is_service_frame(e.buffer, e.length) || e.length > UINT32_MAX ||
      !vmac_receive(d, e.buffer, static_cast<uint32_t>(e.length)))
    std::free(e.buffer);
}

verr_t vnetif_io_loop(void* arg) {
  auto* d = static_cast<vnetif*>(arg);
  int fd = pal_capture_fd(d->pcap);
  bool adapter_ok = true;
  while (!d->stopping.load(std::memory_order_acquire)) {
    bool busy = false;
    for (int i = 0; adapter_ok && i < kReceiveBatch; ++i) {
      std::span<const uint8_t> frame;
      const verr_t r = pal_capture_next(d->pcap, &frame);
      if (r < 0) {
        adapter_ok = false;  // the adapter is gone: stop reading it, keep serving the queue
        fd = -1;
      }
      if (r != 1) break;
      busy = true;
      if (is_service_frame(frame.data(), frame.size())) record(d, frame);
      verr_t rc;
      if (uint8_t* buf = copy_frame(frame, &rc)) {
        const vnetif_frame e{buf, frame.size()};
        if (vqueue_put(d->rx_queue, &e) != 0) std::free(buf);
      }
    }
    if (send_queued(d)) busy = true;
    if (busy) continue;
    // Nothing came: clear the wake-up, look once more (a put may have come
    // just before the clear), then sleep until a frame or a put arrives.
    pal_event_clear(d->tx_wake);
    if (send_queued(d)) continue;
    if (pal_event_wait(d->tx_wake, fd, kIdleWaitMs) < 0) pal_event_wait(nullptr, -1, kIdleWaitMs);
  }
  return -1;
}

verr_t vnetif_proc_loop(void* arg) {
  auto* d = static_cast<vnetif*>(arg);
  while (!d->stopping.load(std::memory_order_acquire)) {
    vnetif_frame e;
    if (vqueue_get(d->rx_queue, &e, VTIMEOUT_INFINITE) != 0 || !e.buffer) break;
    vnetif_process(d, e);
  }
  return -1;
}

verr_t vnetif_inject(vnetif* d, const uint8_t* frame, size_t length) {
  if (!d || !frame) return VERR_INVAL;
  verr_t rc;
  uint8_t* buf = copy_frame(std::span<const uint8_t>(frame, length), &rc);
  if (!buf) return rc;
  vnetif_process(d, vnetif_frame{buf, length});
  return 0;
}

verr_t vnetif_take_output(vnetif* d, uint8_t** frame, uint32_t* length, uint32_t timeout) {
  if (!d || !frame || !length) return VERR_INVAL;
  vnetif_frame e;
  if (verr_t rc = vqueue_get(d->tx_queue, &e, timeout); rc != 0) return rc;
  *frame = e.buffer;
  *length = static_cast<uint32_t>(e.length);
  return 0;
}
