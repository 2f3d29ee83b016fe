// Workers: a completion port plus a main thread serving it (contract in
// io/vworker.h).
//
// Ownership: the worker holds its port file and a counted reference to its
// main thread (cleared by stop). The port holds only a weak reference back,
// so the worker dies with its last handle. If that happens on the worker's
// own main thread (a handler or the main function dropping it), the record
// outlives the destroy call until the main-thread body has unwound, and the
// body frees it.
//
// Locking: the record's fields that change after creation are guarded by
// its vmutex; the flags the loop polls are atomics.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vthread.h"
#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "io/fsiocp.h"
#include "io/viocb.h"
#include "io/vlog_sites.h"
#include "io/vworker.h"

namespace {

constexpr uint32_t PORT_MODE = 0x133;  // read, write, share read and write, create
constexpr uint32_t PORT_CAPACITY = 0x20000;
constexpr uint32_t DEFAULT_STACK = 0x100000;
constexpr uint32_t DEFAULT_PERIOD = 100;  // ticks: the longest sleep of the loop
constexpr uint8_t DEFAULT_PRIORITY = 11;

struct vworker_rec {
  vhandle lock = nullptr;         // vmutex
  vhandle port = nullptr;         // the port file; set at creation, released at destroy
  vhandle main_thread = nullptr;  // counted; none before start and after stop
  std::atomic<uint64_t> handled{0};
  uint32_t thread_count = 1;
  bool started = false;           // the main function has returned
  std::atomic<bool> stopping{false};
  bool free_on_exit = false;      // destroyed on its own main thread
  uint8_t priority = DEFAULT_PRIORITY;
  vworker_main_fn main_fn = nullptr;
  void* arg = nullptr;
  verr_t main_result = 0;
  uint32_t stack_size = DEFAULT_STACK;
  uint32_t period = DEFAULT_PERIOD;
  std::string name;
};

// The worker whose main-thread body runs on this thread, if any.
thread_local vworker_rec* tls_worker = nullptr;

void worker_destroy(vhandle h);

// Frees the record once neither the destroy nor the main-thread body needs it.
void free_record(vworker_rec* w) {
  vobj_release(w->lock);
  vobj_free<vworker_rec>(vobj_handle_of(w));
}

vworker_rec* worker_of(vhandle h) { return vobj_valid(h, worker_destroy) ? vobj_body<vworker_rec>(h) : nullptr; }

bool set_port_option(vhandle port, uint32_t code, const void* value, uint32_t size) {
  uint32_t len = size;
  return vufs_setopt(port, code, value, &len);
}

// One pass over the port: takes every queued iocb without waiting and runs
// its handler. True when something was handled.
bool drain_once(vworker_rec* w) {
  if (!w->port) return false;
  vlist list;
  vlist_init(&list);
  uint32_t len = sizeof list;
  uint32_t no_wait = 0;
  if (!vufs_read(w->port, &list, &len, &no_wait, nullptr) || len != sizeof list || vlist_empty(&list)) return false;
  while (!vlist_empty(&list)) {
    vlist* n = list.next;
    vlist_unlink(n);
    vhandle iocb = vwaitq_node_handle(n);
    vworker_handle_iocb(iocb);
    vobj_release(iocb);  // the port's reference
    w->handled.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

// Serves the port until stopping is set: drain, and sleep when there was
// nothing to do until a post (or the stop) wakes the thread; nothing else
// gives it work, so an idle worker costs no processor time. Busy, it looks
// at its port again at once for up to one period, then yields once.
void serve(vworker_rec* w) {
  const uint32_t period = w->period ? w->period : DEFAULT_PERIOD;
  for (;;) {
    const int64_t begin = vtick();
    uint32_t wait;
    for (;;) {
      const bool handled = drain_once(w);
      if (w->stopping.load(std::memory_order_acquire)) return;
      const uint64_t elapsed = static_cast<uint64_t>(vtick() - begin);
      if (handled) {
        if (elapsed <= period) continue;
        wait = 0;
      } else {
        wait = VTIMEOUT_INFINITE;
      }
      break;
    }
    vthread_wait(wait);
  }
}

void* main_body(void* p) {
  auto* w = static_cast<vworker_rec*>(p);
  tls_worker = w;
  const verr_t r = w->main_fn ? w->main_fn(w->arg) : 0;
  bool free_it;
  {
    vmutex_hold g(w->lock);
    w->main_result = r;
    w->started = true;
    free_it = w->free_on_exit;
  }
  if (r == 0 && !free_it) {
    serve(w);
    vmutex_hold g(w->lock);
    free_it = w->free_on_exit;
  }
  tls_worker = nullptr;
  if (free_it) free_record(w);
  return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

verr_t stop(vworker_rec* w) {
  w->stopping.store(true, std::memory_order_release);
  vhandle t;
  {
    vmutex_hold g(w->lock);
    t = w->main_thread && vobj_retain(w->main_thread) ? w->main_thread : nullptr;
  }
  if (t) {
    if (t != vthread_current()) {
      vthread_wake(t);  // end its sleep now rather than after a period
      vthread_join(t);
    }
    vhandle drop = nullptr;
    {
      vmutex_hold g(w->lock);
      if (w->main_thread == t) drop = std::exchange(w->main_thread, nullptr);
    }
    vobj_release(drop);
    vobj_release(t);
  }
  if (w->port) {
    const uint8_t closed = 1;
    set_port_option(w->port, VIOCP_OPT_CLOSED, &closed, 1);
    while (drain_once(w)) {
    }
  }
  return 0;
}

verr_t start(vhandle h) {
  vworker_rec* w = worker_of(h);
  if (!w) return VERR_INVAL;
  verr_t rc = 0;
  {
    vmutex_hold g(w->lock);
    if (w->main_thread) return 0;
    w->stopping.store(false, std::memory_order_release);
    // The port opens before the thread exists, so that the main function
    // can already post to it.
    const uint8_t open = 0;
    if (!set_port_option(w->port, VIOCP_OPT_CLOSED, &open, 1)) {
      rc = verr_last_failure();
    } else {
      char tname[32];
      std::snprintf(tname, sizeof tname, "%s.mainthd", w->name.c_str());
      rc = vthread_create(&w->main_thread, main_body, w, w->stack_size < DEFAULT_STACK ? 0 : w->stack_size,
                          w->period ? w->period : DEFAULT_PERIOD, std::min<uint8_t>(w->priority, 31), tname);
    }
  }
  if (rc != 0) {
    stop(w);
    verr_set(rc);
  }
  return rc;
}

void worker_destroy(vhandle h) {
  vworker_rec* w = vobj_body<vworker_rec>(h);
  stop(w);
  if (w->port) vufs_close(w->port);
  w->port = nullptr;
  if (tls_worker == w) {
    vmutex_hold g(w->lock);
    w->free_on_exit = true;  // the main-thread body is still on the stack
    return;
  }
  free_record(w);
}

}  // namespace

vhandle vworker_create(vworker_main_fn main, void* arg, const char* name) {
  if (!name) name = "unknown";
  vhandle h = vobj_make<vworker_rec>(worker_destroy);
  if (!h) return nullptr;
  vobj_ref guard(h);
  vworker_rec* w = vobj_body<vworker_rec>(h);
  auto fail = [&](verr_t code) -> vhandle {
    guard.reset();
    verr_set(code);
    return nullptr;
  };

  if (verr_t rc = vmutex_create(&w->lock); rc != 0) return fail(rc);
  char path[31];
  std::snprintf(path, sizeof path, "%s.%s", VIOCP_PREFIX, name);
  w->port = vufs_open(path, PORT_MODE, 0, nullptr, nullptr);
  if (!w->port) return fail(verr_last_failure());
  if (!set_port_option(w->port, VIOCP_OPT_CAPACITY, &PORT_CAPACITY, 4)) return fail(verr_last_failure());

  w->thread_count = 1;
  w->name = name;
  w->main_fn = main;
  w->arg = arg;

  if (!set_port_option(w->port, VIOCP_OPT_WORKER, &h, sizeof h)) return fail(verr_last_failure());
  const uint8_t closed = 1;
  if (!set_port_option(w->port, VIOCP_OPT_CLOSED, &closed, 1)) return fail(verr_last_failure());
  if (verr_t rc = start(h); rc != 0) return fail(rc);
  return guard.release();
}

bool vworker_valid(vhandle h) { return worker_of(h) != nullptr; }

vhandle vworker_port(vhandle w) {
  vworker_rec* r = worker_of(w);
  if (!r) {
    verr_set(VERR_INVAL);
    return nullptr;
  }
  return r->port;
}

vhandle vworker_thread(vhandle w) {
  vworker_rec* r = worker_of(w);
  if (!r) return nullptr;
  vmutex_hold g(r->lock);
  return r->main_thread && vobj_retain(r->main_thread) ? r->main_thread : nullptr;
}

verr_t vworker_post(vhandle w, vhandle iocb, uint8_t option) {
  vhandle port = vworker_port(w);
  if (!port) return VERR_INVAL;
  uint32_t len = sizeof iocb;
  if (vufs_write(port, &iocb, &len, &option, nullptr) && len == sizeof iocb) return 0;
  return verr_last_failure();
}

verr_t vworker_handle_iocb(vhandle iocb) {
  viocb* f = viocb_fields(iocb);
  const verr_t r = f && f->handler ? f->handler(iocb, nullptr, nullptr) : VERR_NOHANDLER;
  if (r == VERR_IDENTIFY) return r;
  if (r > VERR_IDENTIFY) {
    vlog_worker_positive(iocb);
    return r;
  }
  viocb_complete(iocb, r);
  return r;
}

verr_t vworker_stop(vhandle w) {
  vworker_rec* r = worker_of(w);
  return r ? stop(r) : VERR_INVAL;
}
