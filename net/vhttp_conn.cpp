// Connection records: making and destroying them, the accessors, and the
// calls any thread makes on a connection (submit, kick, reset, wait).
//
// Destruction runs on whichever thread drops the last reference; nobody
// runs the connection's event loop then (the loop holds a reference while
// it runs), so it takes every field over without locking.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/vsync.h"
#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "io/vworker.h"
#include "net/vhttp_internal.h"
#include "net/vhttp_ws.h"

namespace {

void conn_destroy(vhandle h);

// Fails every request the connection still holds with -5.
void fail_all(vhttp_conn* c) {
  // Gathers every request into one local list in the order pending, being sent, awaiting a
  // response, being answered, and completes them in that order; current and answering are cleared
  // before any completion so neither points at a finished iocb.
  vlist left;
  vlist_init(&left);
  vlist_splice_back(&left, &c->pending);
  if (c->current) vlist_push_back(&left, &vobj_header(c->current)->member);
  vlist_splice_back(&left, &c->awaiting);
  if (c->answering) vlist_push_back(&left, &vobj_header(c->answering)->member);
  c->current = c->answering = nullptr;
  while (!vlist_empty(&left)) {
    vlist* n = left.next;
    vlist_unlink(n);
    vhttp_finish_request(c, vwaitq_node_handle(n), VERR_GONE);
  }
  // The upgrade is not counted in outstanding, so it is completed and released here rather than
  // through vhttp_finish_request.
  if (c->upgrade) {
    viocb_complete(c->upgrade, VERR_GONE);
    vobj_release(c->upgrade);
    c->upgrade = nullptr;
  }
}

void conn_destroy(vhandle h) {
  vhttp_conn* c = vobj_body<vhttp_conn>(h);
  // rec is null for a record that vhttp_conn_make gave up on, so no client lock is taken for it; a
  // listed record is unlinked first so the ticker and vhttp_conn_get stop finding it.
  if (c->rec) {
    std::lock_guard g(c->rec->lock);
    vlist_unlink(&c->link);
  }
  if (c->socket) vufs_close(c->socket);
  c->socket = nullptr;
  // Each event iocb still queued holds a reference that is released here without being run.
  if (c->events) {
    vlist left;
    vlist_init(&left);
    vwaitq_drain(c->events, &left, 0, false);
    while (!vlist_empty(&left)) {
      vlist* n = left.next;
      vlist_unlink(n);
      vobj_release(vwaitq_node_handle(n));
    }
  }
  // Runs after the socket is closed, so no request is sent or answered while the rest fail with
  // -5.
  fail_all(c);
  vobj_release(c->resolve);
  vhttp_ws_finish(c);
  for (const char*& line : c->extra) {
    std::free(const_cast<char*>(line));
    line = nullptr;
  }
  std::free(c->cookie);
  delete[] c->sbuf;
  delete[] c->rbuf;
  vobj_release(c->events);
  // The client goes last because rec points into its record, which this release may destroy.
  vobj_release(c->client);
  vobj_free<vhttp_conn>(h);
}

// Sets the thread's error slot so vhttp_submit can report its code while returning false.
bool refuse(verr_t code) {
  verr_set(code);
  return false;
}

// Hands an event iocb to the connection's queue as if it had completed.
verr_t wake_handler(vhandle, void*, void*) { return 0; }

verr_t reset_handler(vhandle iocb, void* conn, void*) {
  vhttp_conn* c = vhttp_conn_of(conn);
  // The reset code travels in the event iocb's position field, which vhttp_reset fills; this runs
  // on the connection's thread.
  if (c) vhttp_reset_now(c, static_cast<verr_t>(viocb_fields(iocb)->position));
  return 0;
}

// A fresh event iocb bound to conn, or none.
vhandle event_iocb(vhandle conn, uint8_t kind, viocb_handler handler) {
  vhandle io = viocb_acquire(vufs_iocb_pool());
  if (!io) return nullptr;
  viocb* b = viocb_fields(io);
  b->kind = kind;
  b->handler = handler;
  // vhttp_funnel as the completion routes the iocb to the connection's event queue instead of to a
  // caller.
  b->on_complete = vhttp_funnel;
  viocb_attach(io, conn);
  return io;
}

}  // namespace

// Only handles made with conn_destroy as their destroy function pass; every accessor below relies
// on this to return its default for other handles.
vhttp_conn* vhttp_conn_of(vhandle h) { return vobj_valid(h, conn_destroy) ? vobj_body<vhttp_conn>(h) : nullptr; }

bool vhttp_conn_valid(vhandle conn) { return vhttp_conn_of(conn) != nullptr; }

vhandle vhttp_conn_make(vhandle client, const vhttp_target& target, bool websocket) {
  vhandle h = vobj_make<vhttp_conn>(conn_destroy);
  if (!h) return nullptr;
  vhttp_conn* c = vobj_body<vhttp_conn>(h);
  vlist_init(&c->link);
  vlist_init(&c->pending);
  vlist_init(&c->awaiting);
  // If the client cannot be retained, rec stays null and the record fails below with -19.
  if (vobj_retain(client)) {
    c->client = client;
    c->rec = vobj_body<vhttp_client_rec>(client);
  }
  std::memcpy(c->host, target.host, sizeof c->host);
  c->port = target.port;
  c->tls = target.tls;
  c->websocket = websocket;
  const uint32_t size = c->rec ? c->rec->buffer_size : 0;
  // Each buffer gets VHTTP_BUFFER_PAD bytes beyond buffer_size, zero-filled.
  c->sbuf = new (std::nothrow) char[size + VHTTP_BUFFER_PAD]();
  c->rbuf = new (std::nothrow) char[size + VHTTP_BUFFER_PAD]();
  if (!c->rec || !c->sbuf || !c->rbuf || vwaitq_create(&c->events) != 0) {
    c->rec = nullptr;  // never listed; the caller may hold the client lock
    // The release runs conn_destroy, which frees whatever was made so far.
    vobj_release(h);
    verr_set(VERR_NOMEM);
    return nullptr;
  }
  vhttp_response_init(&c->resp, size);
  return h;
}

const char* vhttp_conn_host(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  return c ? c->host : nullptr;
}

uint16_t vhttp_conn_port(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  return c ? c->port : 0;
}

bool vhttp_conn_tls(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  return c && c->tls;
}

bool vhttp_conn_default_port(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  return c && c->port == (c->tls ? 443 : 80);
}

uint8_t vhttp_conn_state(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  return c ? c->state.load(std::memory_order_acquire) : VHTTP_IDLE;
}

verr_t vhttp_conn_last_error(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  return c ? c->last_error.load(std::memory_order_acquire) : VERR_INVAL;
}

void vhttp_set_state(vhttp_conn* c, uint8_t state) {
  c->state.store(state, std::memory_order_release);
  vwaitq_set_state(c->events, state);
  // The ticker sleeps until the earliest tick it knows of, so states it polls (connects under way,
  // idle reconnects) must wake it to be seen.
  if (state == VHTTP_IDLE || state == VHTTP_RESOLVING || state == VHTTP_CONNECTING) vhttp_ticker_wake(c->rec);
}

void vhttp_queue_request(vhttp_conn* c, vhandle iocb, bool at_head) {
  // Counted before the lock: the first request in flight wakes the ticker so it starts its
  // time-out scans.
  if (c->outstanding.fetch_add(1, std::memory_order_acq_rel) == 0) vhttp_ticker_wake(c->rec);
  std::lock_guard g(c->lock);
  vlist* node = &vobj_header(iocb)->member;
  if (at_head) {
    // Links the iocb before every pending one, so it is the next sent.
    node->next = c->pending.next;
    node->prev = &c->pending;
    c->pending.next->prev = node;
    c->pending.next = node;
  } else {
    vlist_push_back(&c->pending, node);
  }
}

void vhttp_finish_request(vhttp_conn* c, vhandle iocb, verr_t code) {
  viocb* b = viocb_fields(iocb);
  // A failed request reports no bytes copied, whatever partial output it had.
  if (code != 0) b->out_len = 0;
  vobj_release(b->path);
  b->path = nullptr;
  viocb_complete(iocb, code);
  // Decremented after completion, and the release drops the reference vhttp_submit took.
  c->outstanding.fetch_sub(1, std::memory_order_acq_rel);
  vobj_release(iocb);
}

bool vhttp_submit(vhandle conn, vhandle iocb) {
  vhttp_conn* c = vhttp_conn_of(conn);
  viocb* b = viocb_fields(iocb);
  if (!c || !b) return refuse(VERR_INVAL);
  if (c->websocket) return refuse(VERR_CLOSED);
  {
    vmutex_hold g(b->lock);
    // Only an armed iocb (pending set under its own lock) is taken.
    if (!g.locked() || !b->pending) return refuse(VERR_INVAL);
  }
  if (!vobj_retain(iocb)) return refuse(VERR_INVAL);
  // The time-out counts from this tick, set before the request becomes visible to the connection.
  b->submit_tick = vtick();
  vhttp_queue_request(c, iocb, false);
  vhttp_kick(conn);
  return true;
}

void vhttp_kick(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  // Only one wake-up is posted at a time; the flag is cleared again when posting fails, so a later
  // kick can try.
  if (!c || c->wake_pending.exchange(true, std::memory_order_acq_rel)) return;
  vobj_ref io(event_iocb(conn, VHTTP_OP_WAKE, wake_handler));
  if (!io || !viocb_begin(io.get(), nullptr) || vworker_post(c->rec->worker, io.get(), 0) != 0)
    c->wake_pending.store(false, std::memory_order_release);
}

void vhttp_reset(vhandle conn, verr_t code) {
  vhttp_conn* c = vhttp_conn_of(conn);
  if (!c) return;
  // On the connection's own thread the reset runs at once; from elsewhere it is queued as a run
  // event.
  if (vhttp_running() == c) {
    vhttp_reset_now(c, code);
    return;
  }
  vobj_ref io(event_iocb(conn, VHTTP_OP_RUN, reset_handler));
  if (!io) return;
  viocb_fields(io.get())->position = code;
  vhttp_funnel(io.get());
}

verr_t vhttp_conn_wait(vhandle conn, uint32_t timeout) {
  vhttp_conn* c = vhttp_conn_of(conn);
  if (!c) return VERR_INVAL;
  // While waiters is nonzero the ticker keeps reconnecting an idle connection; the first waiter
  // wakes it so this is seen.
  if (c->waiters.fetch_add(1, std::memory_order_acq_rel) == 0) vhttp_ticker_wake(c->rec);
  vhttp_kick(conn);
  uint32_t want = VHTTP_READY;
  const verr_t rc = vwaitq_wait_state(c->events, 0, timeout, &want);
  c->waiters.fetch_sub(1, std::memory_order_acq_rel);
  return rc;
}
