// The shared driver machinery (contract in net/stream_engine.h).
//
// References of a connection: one for its socket (dropped at the final
// close), one for the poller while its system socket is watched, one per
// entry in the engine's command list. Only the engine thread drops the
// poller's reference, after the batch of events it may still name.
//
// Locks: a connection's lock is taken before the locks of its socket's
// queues and before an iocb's lock; the engine's command lock is taken
// alone. Nothing is completed while a connection's lock is held.
#include "net/stream_engine.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "core/vsync.h"
#include "core/vthread.h"
#include "core/vwaitq.h"
#include "io/viocb.h"
#include "platform/pal_poller.h"
#include "platform/pal_socket.h"

enum class phase : uint8_t { idle, connecting, starting, open };

struct stream_conn {
  std::atomic<int> refs{1};
  stream_engine* engine = nullptr;
  std::mutex lock;                   // guards everything below
  vsock* sock = nullptr;             // none after the final close
  int fd = -1;                       // the system socket, -1 when none
  phase ph = phase::idle;
  verr_t failure = 0;                // ends every request when set
  bool eof = false;                  // the peer ended its stream
  uint32_t sent = 0;                 // bytes of the head write already sent
  void* transport = nullptr;         // the transport's state
};

struct stream_engine {
  const stream_transport* t = nullptr;
  pal_poller* poller = nullptr;
  vhandle thread = nullptr;
  std::mutex cmd_lock;
  std::vector<std::pair<stream_conn*, bool>> cmds;  // (connection, retire); each holds a reference
  bool stop = false;                                 // cmd_lock
};

namespace {

struct completion {
  vhandle iocb;  // with the queue's reference
  verr_t result;
};
using completions = std::vector<completion>;

void conn_release(stream_conn* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (c->engine->t->release) c->engine->t->release(c);
  delete c;
}

// Queues a command for the engine thread (taking over one reference).
void post(stream_conn* c, bool retire) {
  stream_engine* e = c->engine;
  {
    std::lock_guard g(e->cmd_lock);
    e->cmds.emplace_back(c, retire);
  }
  pal_poller_notify(e->poller);
}

void kick(stream_conn* c) {
  c->refs.fetch_add(1, std::memory_order_relaxed);
  post(c, false);
}

// Takes every request of q into out with code. Connection lock held.
void take_all(vhandle q, verr_t code, completions* out) {
  if (!q) return;
  vlist all;
  vlist_init(&all);
  if (vwaitq_drain(q, &all, 0, false) != 0) return;
  while (!vlist_empty(&all)) {
    vlist* n = all.next;
    vlist_unlink(n);
    out->push_back({vwaitq_node_handle(n), code});
  }
}

void fail(stream_conn* c, verr_t code, completions* out) {
  if (!c->failure) {
    c->failure = code;
    c->sock->status.store(static_cast<uint32_t>(code));
    vsock_state_change(c->sock, VSOCK_FAILED, VSOCK_CONNECTED);
  }
  take_all(c->sock->read_q, c->failure, out);
  take_all(c->sock->write_q, c->failure, out);
  c->sent = 0;
}

// One step on the head request of q: true when it was consumed (and the
// pump may go on), false when the queue is empty or the transport would
// block. io() does the transfer under the iocb's lock: bytes, 0, pending or
// a code.
//
// The iocb's lock orders the transfer against the caller's withdraw: a
// request is marked started in the same hold in which bytes first move for
// it, so a caller that withdraws it either finds it untouched (and nothing
// will move) or started (and is given what moved).
template <class Io>
bool serve_head(stream_conn* c, vhandle q, completions* out, Io io) {
  vhandle h = nullptr;
  if (vwaitq_get(q, &h, 0, false, true) != 0) return false;
  viocb* b = viocb_fields(h);
  const bool is_write = q == c->sock->write_q;
  const stream_transport* t = c->engine->t;
  int64_t n = VERR_CANCELED;
  bool done = true;
  {
    vmutex_hold g(b->lock);
    if (b->cancelled) {
      // Withdrawn before it started: nothing of it moved.
    } else if (b->cut && is_write) {
      // Its caller stopped waiting: it ends with what went, including what
      // the transport holds of it (sent before anything else).
      b->in_len = c->sent + static_cast<uint32_t>(t->cut ? t->cut(c) : 0);
      c->sent = 0;
      n = b->in_len;
    } else if (!b->cut) {
      std::tie(n, done) = io(b);
      if (n != VERR_PENDING || !done || (is_write && t->held && t->held(c) > 0)) b->started = 1;
    }
  }
  if (n == VERR_PENDING || !done) return n != VERR_PENDING;
  vhandle taken = nullptr;
  vwaitq_get(q, &taken, 0, false, false);
  out->push_back({taken, n < 0 ? static_cast<verr_t>(n) : 0});
  if (n < 0 && n != VERR_CANCELED) fail(c, static_cast<verr_t>(n), out);
  return n >= 0 || n == VERR_CANCELED;
}

void serve_reads(stream_conn* c, completions* out) {
  const stream_transport* t = c->engine->t;
  for (uint32_t i = 0; i <= VSOCK_QUEUE_CAPACITY && !c->failure; ++i) {
    const bool more = serve_head(c, c->sock->read_q, out, [&](viocb* b) -> std::pair<int64_t, bool> {
      const int64_t n = c->eof ? 0 : t->recv(c, b->out_buf, b->out_len);
      if (n >= 0) b->out_len = static_cast<uint32_t>(n);
      if (n == 0 && !c->eof) {
        c->eof = true;
        vsock_state_change(c->sock, VSOCK_PEER_CLOSED, 0);
      }
      return {n, true};
    });
    if (!more) break;
  }
}

void serve_writes(stream_conn* c, completions* out) {
  const stream_transport* t = c->engine->t;
  if (!c->sock->write_q) return;
  // A write may take several sends; each turn either sends or stops. A pump
  // that uses up its turns leaves the rest to the engine.
  constexpr uint32_t kTurns = 4 * VSOCK_QUEUE_CAPACITY;
  for (uint32_t i = 0;; ++i) {
    if (c->failure) return;
    if (i == kTurns) return kick(c);
    const bool more = serve_head(c, c->sock->write_q, out, [&](viocb* b) -> std::pair<int64_t, bool> {
      const int64_t n = t->send(c, static_cast<const char*>(b->in_buf) + c->sent, b->in_len - c->sent);
      if (n <= 0) return {n == 0 ? VERR_PENDING : n, true};
      c->sent += static_cast<uint32_t>(n);
      if (c->sent < b->in_len) return {n, false};
      b->in_len = c->sent;
      c->sent = 0;
      return {n, true};
    });
    if (!more) break;
  }
}

// Moves the connection as far as it goes now. Connection lock held.
void pump_locked(stream_conn* c, completions* out) {
  if (!c->sock) return;
  if (c->failure) {
    fail(c, c->failure, out);
    return;
  }
  if (c->ph == phase::idle) return;  // requests wait for the connect
  if (c->ph == phase::connecting) {
    if (verr_t err = pal_socket_error(c->fd); err != 0) return fail(c, err, out);
    pal_ipaddr peer;
    if (pal_socket_name(c->fd, true, &peer) != 0) return;  // still under way
    c->ph = phase::starting;
  }
  if (c->ph == phase::starting) {
    const verr_t rc = c->engine->t->start(c);
    if (rc == VERR_PENDING) return;
    if (rc != 0) return fail(c, rc, out);
    c->ph = phase::open;
    vsock_state_change(c->sock, VSOCK_CONNECTED, 0);
  }
  // What a cut write left with the transport goes first, also when no
  // write follows it.
  if (c->engine->t->flush) {
    const verr_t rc = c->engine->t->flush(c);
    if (rc != 0 && rc != VERR_PENDING) return fail(c, rc, out);
  }
  serve_reads(c, out);
  serve_writes(c, out);
  // A failed write fails the reads queued behind it as well.
  if (c->failure) fail(c, c->failure, out);
}

void finish(completions& done) {
  for (const completion& d : done) {
    viocb_complete_imp(d.iocb, d.result, false);
    vobj_release(d.iocb);
  }
  done.clear();
}

void pump(stream_conn* c) {
  completions done;
  {
    std::lock_guard g(c->lock);
    pump_locked(c, &done);
  }
  finish(done);
}

void* engine_main(void* arg) {
  auto* e = static_cast<stream_engine*>(arg);
  pal_poll_event evs[64];
  std::vector<std::pair<stream_conn*, bool>> cmds;
  for (;;) {
    const int n = pal_poller_wait(e->poller, evs, 64, -1);
    for (int i = 0; i < n; ++i)
      if (evs[i].token) pump(static_cast<stream_conn*>(evs[i].token));
    bool stop;
    {
      std::lock_guard g(e->cmd_lock);
      cmds.swap(e->cmds);
      stop = e->stop;
    }
    for (auto [c, retire] : cmds) {
      if (retire)
        conn_release(c);  // the poller's
      else
        pump(c);
      conn_release(c);
    }
    cmds.clear();
    if (stop) return nullptr;
  }
}

stream_engine* engine_of(vsock* s) { return static_cast<stream_engine*>(s->driver->user); }

// Watches fd for c and moves it to phase p. Connection lock held.
verr_t attach_fd(stream_conn* c, int fd, phase p) {
  c->refs.fetch_add(1, std::memory_order_relaxed);  // the poller's
  if (verr_t rc = pal_poller_add(c->engine->poller, fd, c); rc != 0) {
    c->refs.fetch_sub(1, std::memory_order_relaxed);
    return rc;
  }
  c->fd = fd;
  c->ph = p;
  c->sock->lower.store(fd);
  return 0;
}

// Closes the system socket. Connection lock held.
void detach_fd(stream_conn* c) {
  if (c->fd < 0) return;
  if (c->engine->t->shutdown) c->engine->t->shutdown(c);
  pal_poller_remove(c->engine->poller, c->fd);
  pal_socket_close(c->fd);
  c->fd = -1;
  if (c->sock) c->sock->lower.store(-1);
  c->refs.fetch_add(1, std::memory_order_relaxed);  // the command's
  post(c, true);  // the poller's reference goes after the batch that may name c
}

// ---- hooks ------------------------------------------------------------------

// The caller's thread moves what it can at once when nobody else is
// pumping the connection: a write goes out and a read whose bytes are there
// completes without a trip through the engine thread. A busy connection is
// left to the engine, which is kicked so that the request is never missed.
void hook_notify(vsock* s, int) {
  auto* c = static_cast<stream_conn*>(s->context.load());
  if (!c) return;  // without a connection requests wait for the connect
  std::unique_lock g(c->lock, std::try_to_lock);
  if (!g.owns_lock()) return kick(c);
  completions done;
  pump_locked(c, &done);
  g.unlock();
  finish(done);
}

verr_t hook_close(vsock* s, const vsock_driver*, uintptr_t final_close, uintptr_t) {
  auto* c = static_cast<stream_conn*>(s->context.load());
  if (!c) return 0;
  completions done;
  {
    std::lock_guard g(c->lock);
    detach_fd(c);
    if (c->sock) {
      take_all(s->read_q, VERR_GONE, &done);
      take_all(s->write_q, VERR_GONE, &done);
      if (!c->failure) c->failure = VERR_NOCONN;
      vsock_state_change(s, 0, VSOCK_CONNECTED);
    }
    if (final_close == VSOCK_CLOSE_FINAL) c->sock = nullptr;
  }
  finish(done);
  if (final_close == VSOCK_CLOSE_FINAL) {
    s->context.store(nullptr);
    conn_release(c);  // the socket's
  }
  return 0;
}

verr_t hook_address(vsock* s, vsock_addr* out, bool peer) {
  auto* c = static_cast<stream_conn*>(s->context.load());
  if (!c) return VERR_NOCONN;
  std::lock_guard g(c->lock);
  if (c->fd < 0) return VERR_NOCONN;
  pal_ipaddr a;
  if (verr_t rc = pal_socket_name(c->fd, peer, &a); rc != 0) return rc;
  std::memcpy(out, &a, sizeof a);
  return 0;
}

verr_t hook_get_local(vsock* s, vsock_addr* out) { return hook_address(s, out, false); }
verr_t hook_get_remote(vsock* s, vsock_addr* out) { return hook_address(s, out, true); }

// Starts the connection to the address; completion comes through the
// engine. A failure the system reports at once is returned here.
verr_t hook_connect(vsock* s, const vsock_addr* to) {
  const bool v6 = (vsock_state(s) & VSOCK_IPV6) != 0;
  if (to->ipv6 != (v6 ? 1 : 0)) return VERR_INVAL;
  stream_conn* c = stream_conn_of(s);
  if (!c) return VERR_NOMEM;
  {
    std::lock_guard g(c->lock);
    if (c->ph != phase::idle || c->failure) return VERR_BADSTATE;
    if (verr_t rc = c->engine->t->prepare ? c->engine->t->prepare(c) : 0; rc != 0) return rc;
    int fd;
    if (verr_t rc = pal_tcp_socket(v6, &fd); rc != 0) return rc;
    pal_ipaddr a;
    std::memcpy(&a, to, sizeof a);
    verr_t rc = pal_tcp_connect(fd, a);
    if (rc == 0 || rc == VERR_PENDING) rc = attach_fd(c, fd, phase::connecting);
    if (rc != 0) {
      pal_socket_close(fd);
      return rc;
    }
  }
  kick(c);
  return 0;
}

// Takes over a connected system socket made elsewhere (an accepted one).
verr_t hook_set_lower(vsock* s, int64_t lower) {
  stream_conn* c = stream_conn_of(s);
  if (!c) return VERR_NOMEM;
  {
    std::lock_guard g(c->lock);
    if (c->ph != phase::idle || c->failure) return VERR_BADSTATE;
    if (lower < 0 || lower > INT32_MAX) return VERR_INVAL;
    const int fd = static_cast<int>(lower);
    if (verr_t rc = c->engine->t->prepare ? c->engine->t->prepare(c) : 0; rc != 0) return rc;
    if (verr_t rc = pal_socket_nonblock(fd); rc != 0) return rc;
    if (verr_t rc = attach_fd(c, fd, phase::starting); rc != 0) return rc;
  }
  kick(c);
  return 0;
}

}  // namespace

void*& stream_conn_transport_state(stream_conn* c) { return c->transport; }
int stream_conn_fd(stream_conn* c) { return c->fd; }

stream_conn* stream_conn_of(vsock* s) {
  if (auto* c = static_cast<stream_conn*>(s->context.load())) return c;
  auto* c = new (std::nothrow) stream_conn;
  if (!c) {
    verr_set(VERR_NOMEM);
    return nullptr;
  }
  c->engine = engine_of(s);
  c->sock = s;
  void* expected = nullptr;
  if (!s->context.compare_exchange_strong(expected, c)) {
    delete c;  // another thread made it first
    return static_cast<stream_conn*>(expected);
  }
  return c;
}

verr_t stream_conn_locked(stream_conn* c, verr_t (*fn)(stream_conn*, void*), void* arg) {
  std::lock_guard g(c->lock);
  return fn(c, arg);
}

verr_t stream_engine_create(const stream_transport* t, stream_engine** out) {
  if (!t || !out) return VERR_INVAL;
  auto* e = new (std::nothrow) stream_engine;
  if (!e) return VERR_NOMEM;
  e->t = t;
  if (verr_t rc = pal_poller_create(&e->poller); rc != 0) {
    delete e;
    return rc;
  }
  if (verr_t rc = vthread_create(&e->thread, engine_main, e, 0, 0, 16, "vsock driver"); rc != 0) {
    pal_poller_destroy(e->poller);
    delete e;
    return rc;
  }
  *out = e;
  return 0;
}

void stream_engine_destroy(stream_engine* e) {
  if (!e) return;
  {
    std::lock_guard g(e->cmd_lock);
    e->stop = true;
  }
  pal_poller_notify(e->poller);
  vthread_join(e->thread);
  vobj_release(e->thread);
  for (auto [c, retire] : e->cmds) conn_release(c);
  pal_poller_destroy(e->poller);
  delete e;
}

void stream_engine_fill(vsock_driver* d, stream_engine* e) {
  d->notify = hook_notify;
  d->close = hook_close;
  d->get_local = hook_get_local;
  d->get_remote = hook_get_remote;
  d->set_remote = hook_connect;
  d->set_lower = hook_set_lower;
  d->user = e;
}
