// The device's two loops and the queue steps they share with offline
// devices (contract in netif/vnetif.h).
//
// Sending: a frame goes into the transmit queue, and whoever holds the
// transmit lock takes frames out of the queue and puts them on the wire,
// oldest first, so frames leave in queue order. The thread that queued a
// frame sends it itself when the lock is free (the caller of a request, the
// thread that answers one), without waking anybody; when another thread is
// sending it sets the transmit wake-up instead and the I/O loop sends.
// A recorder, when set, sees each service frame as the I/O loop takes it from
// the adapter and each frame once it is sent, on the thread that does it.
//
// Receiving: the I/O loop reads captured service frames. The first frame
// of a pass goes straight to the engine on the I/O thread when no earlier
// frame is waiting for it (none queued or in work, counted by rx_pending)
// and the engine is free (engine_lock): a lone answer or request costs no
// further wake-up. Every other frame joins the receive queue, which the
// processing loop works off under the same lock, so a burst is read off the
// adapter while the engine works. Either way frames reach the engine one at
// a time and in arrival order.
//
// Back-pressure: no received frame is ever dropped for want of room. The
// I/O loop takes a frame from the adapter only while the receive queue has
// room for it (rx_pending below the queue's length; the I/O loop is the only
// thread that puts there). When it is full the loop leaves further frames
// in the adapter's kernel buffer and sleeps on the transmit wake-up alone,
// not on the adapter's descriptor (which stays readable), so it neither
// spins nor stops sending; the processing loop wakes it once the queue has
// drained to half (kResumeBelow), so a burst costs one wake-up per half
// queue, not one per frame.
//
// I/O loop ("pcap netif data io"): while frames flow it runs without pause;
// when a pass finds nothing it sleeps in poll() on the adapter's descriptor
// and on the transmit wake-up, bounded by kIdleWaitMs as a safety net
// (vnetif_destroy sets the wake-up, so a stop is seen at once). Idle, the
// thread costs twenty short wake-ups a second.
//
// Processing loop ("pcap netif data proc"): takes queued frames in arrival
// order, waiting without limit, and gives them to the engine. An element
// with no buffer ends it (put there by vnetif_destroy).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "core/vqueue.h"
#include "netif/vmac_frame.h"
#include "netif/vnetif_internal.h"

namespace {

constexpr uint32_t kIdleWaitMs = 50;
constexpr int kReceiveBatch = 64;  // frames taken per pass before sending
// A held-back I/O loop reads the adapter again once this few frames are
// queued or in work.
constexpr uint32_t kResumeBelow = VNETIF_QUEUE_LENGTH / 2;

// True while the receive queue can take one more frame. rx_pending counts
// every queued frame (and the one in the engine), and only the I/O loop
// puts, so a put made after this said yes finds room.
bool rx_room(const vnetif* d) { return d->rx_pending.load() < VNETIF_QUEUE_LENGTH; }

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
// The caller holds the transmit lock.
bool send_queued(vnetif* d) {
  bool any = false;
  vnetif_frame e;
  while (vqueue_get(d->tx_queue, &e, 0) == 0) {
    any = true;
    d->tx_count.fetch_add(1, std::memory_order_release);
    if (e.length > 0 && e.buffer) {
      const std::span<const uint8_t> frame(e.buffer, e.length);
      if (pal_capture_send(d->pcap, frame) == 0) record(d, frame);
    }
    std::free(e.buffer);  // send errors are not reported to anybody
  }
  return any;
}

bool send_queued_locked(vnetif* d) {
  std::lock_guard g(d->tx_lock);
  return send_queued(d);
}

// Gives a received frame to the engine on this thread when that is allowed
// (direct), nothing older waits for it and the engine is free; else queues
// it for the processing loop. The caller made sure of room (rx_room); a put
// that fails all the same (a closed queue) frees the frame.
void deliver(vnetif* d, const vnetif_frame& e, bool direct) {
  if (direct && d->rx_pending.load(std::memory_order_acquire) == 0) {
    std::unique_lock engine(d->engine_lock, std::try_to_lock);
    if (engine.owns_lock() && d->rx_pending.load(std::memory_order_acquire) == 0) {
      vnetif_process(d, e);
      return;
    }
  }
  d->rx_pending.fetch_add(1, std::memory_order_acq_rel);
  if (vqueue_put(d->rx_queue, &e) != 0) {
    d->rx_pending.fetch_sub(1, std::memory_order_acq_rel);
    std::free(e.buffer);
  }
}

}  // namespace

verr_t vnetif_output(vnetif* d, uint8_t* frame, uint32_t length) {
  if (!d) return VERR_INVAL;
  const vnetif_frame e{frame, length};
  if (verr_t rc = vqueue_put(d->tx_queue, &e); rc != 0) return rc;
  if (!d->pcap) return 0;  // an offline device keeps its output for vnetif_take_output
  std::unique_lock g(d->tx_lock, std::try_to_lock);
  if (g.owns_lock())
    send_queued(d);
  else
    pal_event_signal(d->tx_wake);  // the sender now may have looked before this put
  return 0;
}

void vnetif_process(vnetif* d, const vnetif_frame& e) {
  d->tx_count.load(std::memory_order_acquire);  // see vnetif::tx_count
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
    bool full = false;
    for (int i = 0; adapter_ok && i < kReceiveBatch; ++i) {
      if (!rx_room(d)) {
        full = true;  // the frame stays in the adapter's buffer
        break;
      }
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
      if (uint8_t* buf = copy_frame(frame, &rc)) deliver(d, vnetif_frame{buf, frame.size()}, i == 0);
    }
    if (send_queued_locked(d)) busy = true;
    if (busy) continue;
    // Nothing came (or nothing could be taken): clear the wake-up, look once
    // more (a put may have come just before the clear), then sleep until a
    // frame, a wake-up or room arrives.
    pal_event_clear(d->tx_wake);
    if (full) {
      // Announce the wait before looking at the queue again: either the
      // processing loop sees the flag after it made room, or this look sees
      // the room (both sides use sequentially consistent operations).
      d->rx_held_back.store(true);
      if (d->rx_pending.load() < kResumeBelow) continue;
    }
    if (send_queued_locked(d)) continue;
    const int wait_fd = full ? -1 : fd;
    if (pal_event_wait(d->tx_wake, wait_fd, kIdleWaitMs) < 0) pal_event_wait(nullptr, -1, kIdleWaitMs);
  }
  return -1;
}

verr_t vnetif_proc_loop(void* arg) {
  auto* d = static_cast<vnetif*>(arg);
  while (!d->stopping.load(std::memory_order_acquire)) {
    vnetif_frame e;
    if (vqueue_get(d->rx_queue, &e, VTIMEOUT_INFINITE) != 0 || !e.buffer) break;
    {
      std::lock_guard engine(d->engine_lock);
      vnetif_process(d, e);
    }
    // Wakes a held-back I/O loop once the queue has drained to half.
    if (d->rx_pending.fetch_sub(1) - 1 < kResumeBelow && d->rx_held_back.load() && d->rx_held_back.exchange(false))
      pal_event_signal(d->tx_wake);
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
