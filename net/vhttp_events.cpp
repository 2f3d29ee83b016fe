// A connection's event funnel and state machine: every socket completion,
// wake-up and queued run enters the connection's event queue, and the
// thread that finds the queue without an owner drains it, so one thread at
// a time drives the connection. Also the reset and the time-out checks,
// which run on that thread.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "net/vhttp_internal.h"
#include "net/vhttp_ws.h"
#include "net/vsock.h"
#include "net/vsock_drivers.h"

namespace {

thread_local vhttp_conn* t_running = nullptr;

constexpr int kMaxStepsPerWake = 5;  // state changes followed in one wake-up

bool overdue(const viocb* b, int64_t now) {
  return b->timeout != VHTTP_NO_TIMEOUT && now - b->submit_tick > static_cast<int64_t>(b->timeout);
}

// Addresses a connection may not go to: unspecified, broadcast, multicast
// and link-local.
bool forbidden(const vsock_addr& a) {
  const uint8_t* b = a.bytes;
  if (a.ipv6) {
    static const uint8_t zero[16] = {};
    return std::memcmp(b, zero, 16) == 0 || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
  }
  const uint32_t v = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  return v == 0 || v == 0xFFFFFFFFu || (b[0] >= 224 && b[0] <= 239) || (b[0] == 169 && b[1] == 254);
}

void format_endpoint(const vsock_addr& a, char* out, size_t cap) {
  const int port = ntohs(a.port_be);
  if (!a.ipv6) {
    std::snprintf(out, cap, "%d.%d.%d.%d:%d", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], port);
    return;
  }
  char text[64];
  if (vsock_addr_format(&a, text, sizeof text) < 0) text[0] = '\0';
  std::snprintf(out, cap, "[%s]:%d", text, port);
}

// "local-remote" of the connected socket, for the log lines.
void note_addresses(vhttp_conn* c) {
  vsock_addr local{}, remote{};
  uint32_t n = sizeof local;
  vufs_getopt(c->socket, VSOCK_OPT_LOCAL_ADDR, &local, &n);
  n = sizeof remote;
  vufs_getopt(c->socket, VSOCK_OPT_REMOTE_ADDR, &remote, &n);
  char l[64], r[64];
  format_endpoint(local, l, sizeof l);
  format_endpoint(remote, r, sizeof r);
  std::snprintf(c->addr_text, sizeof c->addr_text, "%s-%s", l, r);
}

void free_buffer(void* buf, void*) { std::free(buf); }

// VHTTP_IDLE: after the reconnect delay, resolve the host.
verr_t step_idle(vhttp_conn* c) {
  const bool wanted = c->outstanding.load(std::memory_order_acquire) > 0 || c->websocket ||
                      c->waiters.load(std::memory_order_acquire) > 0;
  if (!wanted) return 0;  // connect when there is something to send
  const int64_t closed = c->close_tick.load(std::memory_order_relaxed);
  if (closed != 0 && vtick() - closed < VHTTP_RECONNECT_TICKS) return 0;
  if (c->websocket && !vhttp_ws_may_connect(c)) return 0;  // closed until its owner reconnects
  vobj_ref io(viocb_acquire(vufs_iocb_pool()));
  if (!io) return VERR_NOMEM;
  viocb* b = viocb_fields(io.get());
  auto* addr = static_cast<vsock_addr*>(std::calloc(1, sizeof(vsock_addr)));
  char* host = strdup(c->host);
  b->buf_free = free_buffer;
  b->out_buf = addr;
  b->in_buf = host;
  if (!addr || !host) return VERR_NOMEM;
  // Numeric hosts are parsed by the resolve itself, names looked up.
  if (!vsock_resolve(host, addr, io.get())) return verr_code_or_unspecified(verr_get());
  c->resolve = io.release();
  vhttp_set_state(c, VHTTP_RESOLVING);
  return 0;
}

// Opens the socket file for addr and starts the connect. The file, or none
// with the code in *rc.
vhandle open_socket(vhttp_conn* c, const vsock_addr& addr, verr_t* rc) {
  const bool own_mount = !c->tls && c->rec->socket_mount[0] != '\0';
  if (verr_t m = own_mount ? 0 : vsock_mount_platform(); m != 0) {
    *rc = m;
    return nullptr;
  }
  char path[sizeof c->rec->socket_mount + 1];
  const char* mount = own_mount ? c->rec->socket_mount : c->tls ? VSOCK_TLS_PREFIX : VSOCK_TCP_PREFIX;
  std::snprintf(path, sizeof path, "%s.", mount);
  vobj_ref f(vufs_open(path, VHTTP_SOCKET_MODE, addr.ipv6 ? VSOCK_IPV6 : 0, nullptr, nullptr));
  if (!f) {
    *rc = verr_code_or_unspecified(verr_get());
    return nullptr;
  }
  auto set = [&](uint32_t code, const void* data, uint32_t offered, uint32_t expected) -> verr_t {
    uint32_t len = offered;
    if (!vufs_setopt(f.get(), code, data, &len)) return verr_code_or_unspecified(verr_get());
    return len == expected ? 0 : VERR_UNSPECIFIED;
  };
  verr_t r = 0;
  if (c->tls) {
    void* config = c->rec->tls_config;
    const auto host_len = static_cast<uint32_t>(std::strlen(c->host));
    r = set(VSOCK_OPT_CONFIG, &config, sizeof config, sizeof config);
    if (r == 0) r = set(VSOCK_OPT_HOST_NAME, c->host, host_len, host_len);
  }
  if (r == 0) r = set(VSOCK_OPT_REMOTE_ADDR, &addr, sizeof addr, addr.ipv6 ? VSOCK_ADDR6_SIZE : VSOCK_ADDR4_SIZE);
  if (r != 0) {
    vufs_close(f.release());
    *rc = r;
    return nullptr;
  }
  return f.release();
}

// VHTTP_RESOLVING: once the address is known, check it and connect.
verr_t step_resolving(vhttp_conn* c) {
  verr_t result = 0;
  const verr_t w = viocb_wait(c->resolve, 0, &result);
  if (w == VERR_PENDING) return 0;
  if (w != 0) return w;
  if (result != 0) return result;
  vsock_addr addr = *static_cast<const vsock_addr*>(viocb_fields(c->resolve)->out_buf);
  if (forbidden(addr)) return VERR_BADADDR;
  if (addr.port_be == 0) addr.port_be = htons(c->port);
  verr_t rc = 0;
  vhandle f = open_socket(c, addr, &rc);
  if (!f) return rc;
  c->socket = f;
  ++c->socket_gen;
  c->answered = 0;
  c->one_at_a_time = c->closes_each;
  vobj_release(c->resolve);
  c->resolve = nullptr;
  vhttp_set_state(c, VHTTP_CONNECTING);
  // Queued now, the read waits for the connect and reports its failure.
  return vhttp_issue_read(c);
}

// VHTTP_CONNECTING: on to VHTTP_READY (or the upgrade) once connected.
verr_t step_connecting(vhttp_conn* c) {
  uint32_t bits = VSOCK_CONNECTED;
  if (!vufs_wait(c->socket, nullptr, nullptr, &bits)) {
    const verr_t e = verr_get();
    return e == VERR_PENDING || e == VERR_TIMEOUT ? 0 : verr_code_or_unspecified(e);
  }
  note_addresses(c);
  if (verr_t rc = vhttp_issue_read(c); rc != 0) return rc;
  if (c->websocket) {
    if (verr_t rc = vhttp_ws_start_upgrade(c); rc != 0) return rc;
    vhttp_set_state(c, VHTTP_UPGRADING);
    return 0;
  }
  vhttp_set_state(c, VHTTP_READY);
  return 0;
}

// VHTTP_UPGRADING: requests flow until the upgrade's answer has come.
verr_t step_upgrading(vhttp_conn* c) {
  if (verr_t rc = vhttp_pump(c); rc != 0) return rc;
  if (!c->upgrade) return 0;
  verr_t result = 0;
  const verr_t w = viocb_wait(c->upgrade, 0, &result);
  if (w == VERR_PENDING) return 0;
  if (w != 0) return w;
  if (result != 0) return vhttp_ws_upgrade_failed(c, result);
  vobj_release(c->upgrade);
  c->upgrade = nullptr;
  vhttp_set_state(c, VHTTP_READY);
  return 0;
}

verr_t step_once(vhttp_conn* c) {
  switch (c->state.load(std::memory_order_relaxed)) {
    case VHTTP_IDLE:
      return step_idle(c);
    case VHTTP_RESOLVING:
      return step_resolving(c);
    case VHTTP_CONNECTING:
      return step_connecting(c);
    case VHTTP_UPGRADING:
      return step_upgrading(c);
    case VHTTP_READY:
      return vhttp_pump(c);
    default:
      return VERR_BADSTATE;
  }
}

verr_t run_steps(vhttp_conn* c) {
  for (int i = 0; i < kMaxStepsPerWake; ++i) {
    const uint8_t before = c->state.load(std::memory_order_relaxed);
    if (verr_t rc = step_once(c); rc != 0) return rc;
    if (c->state.load(std::memory_order_relaxed) == before) break;
  }
  return 0;
}

// A socket read or write failed with code. A server that answered on this
// socket and then reset it (as one does that closes with requests unread)
// ended it like a close; anything else resets the connection with the code.
verr_t on_socket_failure(vhttp_conn* c, verr_t code) {
  if (c->answered == 0 || c->ws.frame_mode) return code;
  vhttp_peer_closed(c);
  return run_steps(c);
}

// A socket read or write of the current socket finished.
verr_t on_read(vhttp_conn* c, viocb* b) {
  const uint32_t requested = c->rread;
  c->rread = 0;
  if (b->result != 0) return on_socket_failure(c, b->result);
  if (b->out_len == 0) {
    if (verr_t rc = vhttp_server_closed(c); rc != 0) return rc;
    return run_steps(c);  // a fresh connection for what is left
  }
  if (b->out_len > requested) return VERR_UNSPECIFIED;
  c->rfill += b->out_len;
  return run_steps(c);
}

verr_t on_write(vhttp_conn* c, viocb* b) {
  const uint32_t in_flight = c->swrite;
  c->swrite = 0;
  if (b->result != 0) return on_socket_failure(c, b->result);
  const uint32_t sent = b->in_len;
  if (sent > in_flight) return VERR_UNSPECIFIED;
  if (sent < c->sfill) std::memmove(c->sbuf, c->sbuf + sent, c->sfill - sent);
  c->sfill -= sent;
  if (c->sfill == 0 && c->ws.closing) return vhttp_ws_close_result(c);
  return run_steps(c);
}

bool current_socket(const vhttp_conn* c, const viocb* b) {
  return c->socket && b->op_arg == c->socket_gen;
}

void handle_event(vhttp_conn* c, vhandle ev) {
  viocb* b = viocb_fields(ev);
  verr_t rc = 0;
  switch (b->kind) {
    case VHTTP_OP_READ:
      if (current_socket(c, b)) rc = on_read(c, b);  // else a closed socket's: dropped
      break;
    case VHTTP_OP_WRITE:
      if (current_socket(c, b)) rc = on_write(c, b);
      break;
    case VHTTP_OP_WAKE:
      c->wake_pending.store(false, std::memory_order_release);
      rc = run_steps(c);
      break;
    case VHTTP_OP_RUN: {
      const verr_t r = b->handler ? b->handler(ev, vhttp_conn_handle(c), nullptr) : VERR_NOHANDLER;
      vmutex_hold g(b->lock);
      b->result = r;
      break;
    }
    default:
      rc = VERR_BADOP;
      break;
  }
  if (rc != 0) {
    vhttp_reset_now(c, rc);
    return;
  }
  vhttp_check_timeouts(c);
}

void run_loop(vhttp_conn* c) {
  vhttp_conn* outer = t_running;
  t_running = c;
  for (;;) {
    vhandle ev = nullptr;
    if (vwaitq_get(c->events, &ev, 0, true, false) != 0) break;  // empty: ownership given up
    handle_event(c, ev);
    vobj_release(ev);
  }
  t_running = outer;
}

// Takes every request in flight off its place, in order, into out.
void take_in_flight(vhttp_conn* c, vlist* out) {
  if (c->current) vlist_push_back(out, &vobj_header(c->current)->member);
  vlist_splice_back(out, &c->awaiting);
  if (c->answering) vlist_push_back(out, &vobj_header(c->answering)->member);
  c->current = c->answering = nullptr;
}

void finish_list(vhttp_conn* c, vlist* l, verr_t code) {
  while (!vlist_empty(l)) {
    vlist* n = l->next;
    vlist_unlink(n);
    vhttp_finish_request(c, vwaitq_node_handle(n), code);
  }
}

// Takes iocb off the pending list if it is there. Connection lock held.
bool unlink_pending(vhttp_conn* c, vhandle iocb) {
  vlist* node = &vobj_header(iocb)->member;
  for (vlist* p = c->pending.next; p != &c->pending; p = p->next) {
    if (p != node) continue;
    vlist_unlink(p);
    return true;
  }
  return false;
}

}  // namespace

vhttp_conn* vhttp_running() { return t_running; }

verr_t vhttp_funnel(vhandle iocb) {
  vobj_ref conn(viocb_attached(iocb));
  vhttp_conn* c = vhttp_conn_of(conn.get());
  if (!c || !vobj_retain(iocb)) return 0;  // the connection is gone: nothing to do
  uint8_t claim = 0;
  if (vwaitq_put(c->events, iocb, &claim, false) != 0) {
    vobj_release(iocb);
    return 0;
  }
  if (claim) run_loop(c);
  return 0;
}

bool vhttp_resendable(uint8_t kind) { return kind == VHTTP_OP_READ || kind == VHTTP_OP_STAT; }

void vhttp_peer_closed(vhttp_conn* c) {
  if (c->answered == 0 || c->websocket) {
    vhttp_reset_now(c, VERR_GONE);
    return;
  }
  // Oldest first: the response being read, those awaiting one, the request
  // being written.
  vlist flight, again;
  vlist_init(&flight);
  vlist_init(&again);
  if (c->answering) vlist_push_back(&flight, &vobj_header(c->answering)->member);
  vlist_splice_back(&flight, &c->awaiting);
  if (c->current) vlist_push_back(&flight, &vobj_header(c->current)->member);
  c->current = c->answering = nullptr;
  while (!vlist_empty(&flight)) {
    vlist* n = flight.next;
    vlist_unlink(n);
    vhandle io = vwaitq_node_handle(n);
    const viocb* b = viocb_fields(io);
    if (vhttp_resendable(b->kind) && b->path) {
      vlist_push_back(&again, n);
    } else {
      vhttp_finish_request(c, io, VERR_GONE);
    }
  }
  if (!vlist_empty(&again)) {
    std::lock_guard g(c->lock);
    vlist_splice_back(&again, &c->pending);  // ahead of what was never sent
    vlist_splice_back(&c->pending, &again);
  }
  vhttp_reset_now(c, VERR_GONE);
  c->close_tick.store(0, std::memory_order_release);  // the server ended it in order: no pause
}

void vhttp_reset_now(vhttp_conn* c, verr_t code) {
  const uint8_t was = c->state.load(std::memory_order_relaxed);
  // State and code first: whoever a completion wakes sees them.
  c->last_error.store(code, std::memory_order_release);
  vhttp_set_state(c, VHTTP_IDLE);
  if (c->socket) vufs_close(c->socket);
  c->socket = nullptr;
  // Every reset delays the next connect, so a host that keeps failing is
  // tried once a second rather than on every wake-up.
  int64_t now = vtick();
  c->close_tick.store(now != 0 ? now : 1, std::memory_order_release);
  c->rread = c->swrite = 0;
  c->rfill = c->rpos = c->sfill = 0;
  c->header_written = false;
  c->body_len = -1;
  c->body_copied = 0;
  c->ws.frame_mode = false;
  c->ws.closing = false;
  vlist flight;
  vlist_init(&flight);
  take_in_flight(c, &flight);
  finish_list(c, &flight, code);
  vobj_release(c->resolve);
  c->resolve = nullptr;
  vhttp_drop_upgrade(c, code);
  // The host could not be reached (refused, a certificate that fails, no
  // such name): what waits to be sent would only meet the same end at its
  // time-out.
  const bool connect_failed = (was == VHTTP_RESOLVING || was == VHTTP_CONNECTING) && code != VERR_TIMEOUT &&
                              code != VERR_BADADDR && code != VERR_GONE && !c->websocket;
  if (connect_failed) {
    vlist queued;
    vlist_init(&queued);
    {
      std::lock_guard g(c->lock);
      vlist_splice_back(&queued, &c->pending);
    }
    finish_list(c, &queued, code);
  }
}

void vhttp_drop_upgrade(vhttp_conn* c, verr_t code) {
  vhandle up = c->upgrade;
  if (!up) return;
  c->upgrade = nullptr;
  bool queued;
  {
    std::lock_guard g(c->lock);
    queued = unlink_pending(c, up);
  }
  if (queued) vhttp_finish_request(c, up, code);  // the list's reference
  viocb_complete(up, code);
  vobj_release(up);
}

void vhttp_check_timeouts(vhttp_conn* c) {
  const int64_t now = vtick();
  if (now - c->last_scan < VHTTP_TIMEOUT_SCAN_TICKS) return;
  c->last_scan = now;
  vlist expired;
  vlist_init(&expired);
  {
    std::lock_guard g(c->lock);
    for (vlist* p = c->pending.next, *next; p != &c->pending; p = next) {
      next = p->next;
      if (!overdue(viocb_fields(vwaitq_node_handle(p)), now)) continue;
      vlist_unlink(p);
      vlist_push_back(&expired, p);
    }
  }
  finish_list(c, &expired, VERR_TIMEOUT);
  uint32_t in_flight = 0, late = 0;
  auto count = [&](vhandle io) {
    ++in_flight;
    if (overdue(viocb_fields(io), now)) ++late;
  };
  if (c->current) count(c->current);
  for (vlist* p = c->awaiting.next; p != &c->awaiting; p = p->next) count(vwaitq_node_handle(p));
  if (c->answering) count(c->answering);
  if (in_flight > 0 && late == in_flight) vhttp_reset_now(c, VERR_TIMEOUT);
}
