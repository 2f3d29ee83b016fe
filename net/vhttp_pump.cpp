// The pump of a connection: the send step lays requests into the send
// buffer back to back, the receive step matches responses to the requests
// sent, in order, and at most one socket read and one socket write are kept
// in flight. Runs on the connection's thread only; allocates nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/vlog.h"
#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "net/http_request.h"
#include "net/vhttp_internal.h"
#include "net/vhttp_ws.h"

namespace {

constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
constexpr uint8_t kLogFlag = 1;

// A fresh socket iocb whose completion feeds the connection's queue.
vhandle io_iocb(vhttp_conn* c) {
  vhandle io = viocb_acquire(vufs_iocb_pool());
  if (!io) return nullptr;
  viocb_fields(io)->on_complete = vhttp_funnel;
  viocb_attach(io, vhttp_conn_handle(c));
  return io;
}

void* gen_arg(const vhttp_conn* c) { return reinterpret_cast<void*>(static_cast<uintptr_t>(c->socket_gen)); }

// The pending request to write next, or none. Cancelled ones fail with -10.
vhandle take_pending(vhttp_conn* c) {
  for (;;) {
    vhandle io;
    {
      std::lock_guard g(c->lock);
      if (vlist_empty(&c->pending)) return nullptr;
      vlist* n = c->pending.next;
      vlist_unlink(n);
      io = vwaitq_node_handle(n);
    }
    if (viocb_start(io) == 0) return io;
    vhttp_finish_request(c, io, VERR_CANCELED);
  }
}

bool sends_body(uint8_t op) { return op == VHTTP_OP_CALL || op == VHTTP_OP_WRITE || op == VHTTP_OP_SETOPT; }

// The request an iocb describes. False when it names no request.
bool describe(const viocb* b, vhttp_request* req) {
  size_t len = 0;
  const char* path = vhttp_path_text(b->path, &len);
  if (!path) return false;
  req->op = b->kind == VHTTP_OP_UPGRADE ? VHTTP_OP_READ : b->kind;
  req->path = std::string_view(path, len);
  req->position = b->kind == VHTTP_OP_UPGRADE ? -1 : b->position;
  req->code = b->code;
  if (req->op == VHTTP_OP_READ)
    req->length = b->kind == VHTTP_OP_UPGRADE || !b->out_buf ? 0 : b->out_len;
  else if (sends_body(req->op))
    req->length = b->in_buf ? b->in_len : 0;
  else
    req->length = 0;
  return vhttp_request_method(req->op) != nullptr;
}

// Replaces the keep-alive line of the header at out[0..n) by the websocket
// lines. The new length, VERR_FULL, or the hook's failure.
int32_t put_upgrade_lines(vhttp_conn* c, char* out, int32_t n, size_t cap) {
  const std::string_view head(out, static_cast<size_t>(n));
  const size_t at = head.find(kKeepAlive);
  if (at == std::string_view::npos) return VERR_UNSPECIFIED;
  const int32_t extra = vhttp_ws_upgrade_lines(c, out + n, cap - static_cast<size_t>(n));
  if (extra < 0) return extra;
  std::rotate(out + at, out + n, out + n + extra);  // the lines now stand before the keep-alive line
  char* tail = out + at + extra;
  std::memmove(tail, tail + kKeepAlive.size(), static_cast<size_t>(n) - at - kKeepAlive.size());
  return n + extra - static_cast<int32_t>(kKeepAlive.size());
}

// Writes the current request's header. 1 written, 0 no room yet, or a code
// that fails the request alone.
verr_t write_header(vhttp_conn* c, viocb* b) {
  vhttp_request req;
  if (!describe(b, &req)) return VERR_INVAL;
  vhttp_peer peer;
  peer.host = c->host;
  peer.port = c->port;
  peer.tls = c->tls;
  peer.session_id = c->resp.session_id;
  peer.cookie = c->cookie;
  for (size_t i = 0; i < VHTTP_EXTRA_LINES; ++i) peer.extra[i] = c->extra[i];
  const uint32_t size = c->rec->buffer_size;
  const size_t space = size - c->sfill;
  char* out = c->sbuf + c->sfill;
  int32_t n = vhttp_request_format(peer, req, out, space);
  if (n > 0 && b->kind == VHTTP_OP_UPGRADE) n = put_upgrade_lines(c, out, n, space);
  if (n == VERR_FULL) return space > size - VHTTP_HEADER_RESERVE ? VERR_INVAL : 0;
  if (n < 0) return VERR_INVAL;
  c->sfill += static_cast<uint32_t>(n);
  c->header_written = true;
  c->body_len = sends_body(req.op) ? static_cast<int64_t>(req.length) : -1;
  c->body_copied = 0;
  if (vlog_level.load(std::memory_order_relaxed) >= VHTTP_LOG_LEVEL) {
    char text[VLOG_LINE_MAX];
    std::snprintf(text, sizeof text, "vhttp client request -> %s %.*s", vhttp_request_method(req.op),
                  static_cast<int>(req.path.size()), req.path.data());
    vhttp_log(c, text);
  }
  if (!vhttp_resendable(b->kind)) {  // a GET or HEAD keeps its path: it may be sent again
    vobj_release(b->path);
    b->path = nullptr;
  }
  return 1;
}

verr_t send_step(vhttp_conn* c) {
  for (;;) {
    // A server that closes after each answer would drop what is pipelined
    // behind the first request (and reset the connection over it).
    if (c->one_at_a_time && !c->current && (c->answering || !vlist_empty(&c->awaiting))) return 0;
    if (!c->current) {
      c->current = take_pending(c);
      if (!c->current) return 0;
      c->header_written = false;
      c->body_len = -1;
      c->body_copied = 0;
    }
    viocb* b = viocb_fields(c->current);
    if (!c->header_written) {
      const verr_t rc = write_header(c, b);
      if (rc == 0) return 0;
      if (rc < 0) {
        vhttp_finish_request(c, c->current, VERR_INVAL);
        c->current = nullptr;
        continue;
      }
    }
    if (c->body_len > 0) {
      const uint64_t left = static_cast<uint64_t>(c->body_len) - c->body_copied;
      const uint32_t room = c->rec->buffer_size - c->sfill;
      const auto k = static_cast<uint32_t>(std::min<uint64_t>(left, room));
      std::memcpy(c->sbuf + c->sfill, static_cast<const char*>(b->in_buf) + c->body_copied, k);
      c->sfill += k;
      c->body_copied += k;
      if (c->body_copied < static_cast<uint64_t>(c->body_len)) return 0;
    }
    vlist_push_back(&c->awaiting, &vobj_header(c->current)->member);
    c->current = nullptr;
  }
}

// Hands the finished response to its request.
void answer(vhttp_conn* c) {
  vhandle io = c->answering;
  c->answering = nullptr;
  viocb* b = viocb_fields(io);
  const vhttp_response& r = c->resp;
  if (r.result == 0) {
    // A truncate collects its answer inside the response and hands it over
    // as the position; nothing lands in the caller's buffer.
    b->out_len = b->kind == VHTTP_OP_TRUNCATE ? 0 : r.copied;
    if (r.body_accept >= 0) b->in_len = static_cast<uint32_t>(std::min<int64_t>(r.body_accept, UINT32_MAX));
    if (b->kind == VHTTP_OP_TRUNCATE) b->position = r.position;
  }
  // An extension or subprotocol the client did not offer fails the upgrade.
  const bool upgraded = r.upgraded && vhttp_ws_handshake_ok(c, r.ws_extensions, r.ws_protocol);
  if (upgraded) {
    c->ws.frame_mode = true;
    c->resp.ws_expected[0] = '\0';
  }
  // A 101 that did not switch (a wrong accept value, a missing token) leaves
  // no websocket to talk to: the upgrade fails.
  const bool refused = b->kind == VHTTP_OP_UPGRADE && r.result == 0 && !upgraded;
  ++c->answered;
  vhttp_finish_request(c, io, refused ? VERR_PROTOCOL : r.result);
}

verr_t receive_step(vhttp_conn* c) {
  while (!c->ws.frame_mode) {
    if (!c->answering) {
      if (vlist_empty(&c->awaiting)) {
        // An answer to a request whose header has not gone out cannot be
        // matched to anything.
        const bool early = c->rfill > c->rpos && !(c->current && c->header_written);
        return early ? VERR_PROTOCOL : 0;
      }
      vlist* n = c->awaiting.next;
      vlist_unlink(n);
      c->answering = vwaitq_node_handle(n);
      const viocb* b = viocb_fields(c->answering);
      const bool ranged = b->kind == VHTTP_OP_READ || b->kind == VHTTP_OP_WRITE;
      vhttp_response_begin(&c->resp, b->kind, b->out_buf, b->out_buf ? b->out_len : 0, ranged ? b->position : -1);
    }
    size_t used = 0;
    const verr_t rc = vhttp_response_feed(&c->resp, c->rbuf + c->rpos, c->rfill - c->rpos, &used);
    c->rpos += static_cast<uint32_t>(used);
    if (rc == VERR_PENDING) return 0;
    if (rc != 0) return rc;
    const bool closing = c->resp.close_after && !c->resp.upgraded;
    c->closes_each = closing;
    c->one_at_a_time = closing;
    answer(c);
    if (closing) {
      vhttp_peer_closed(c);  // nothing more comes on this socket
      return 0;
    }
  }
  return 0;
}

// The server closed the connection after the bytes received so far.
verr_t closed_by_server(vhttp_conn* c) {
  if (c->answering && vhttp_response_closed(&c->resp) == 0) answer(c);  // a body that ran to the close
  vhttp_peer_closed(c);
  return 0;
}

}  // namespace

verr_t vhttp_issue_read(vhttp_conn* c) {
  if (c->rread || !c->socket) return 0;
  if (c->rpos > 0) {
    std::memmove(c->rbuf, c->rbuf + c->rpos, c->rfill - c->rpos);
    c->rfill -= c->rpos;
    c->rpos = 0;
  }
  const uint32_t space = c->rec->buffer_size - c->rfill;
  if (space == 0) return 0;
  vobj_ref io(io_iocb(c));
  if (!io) return VERR_NOMEM;
  uint32_t len = space;
  c->rread = space;
  if (vufs_read(c->socket, c->rbuf + c->rfill, &len, gen_arg(c), io.get())) return 0;
  const verr_t e = verr_get();
  if (e == VERR_PENDING) return 0;
  c->rread = 0;
  return verr_code_or_unspecified(e);
}

verr_t vhttp_issue_write(vhttp_conn* c) {
  if (c->swrite || !c->sfill || !c->socket) return 0;
  vobj_ref io(io_iocb(c));
  if (!io) return VERR_NOMEM;
  uint32_t len = c->sfill;
  c->swrite = c->sfill;
  if (vufs_write(c->socket, c->sbuf, &len, gen_arg(c), io.get())) return 0;
  const verr_t e = verr_get();
  if (e == VERR_PENDING) return 0;
  c->swrite = 0;
  return verr_code_or_unspecified(e);
}

verr_t vhttp_server_closed(vhttp_conn* c) {
  if (c->ws.frame_mode) return VERR_GONE;
  return closed_by_server(c);
}

verr_t vhttp_pump(vhttp_conn* c) {
  verr_t rc = 0;
  if (c->ws.frame_mode) {
    rc = vhttp_ws_pump(c);
  } else {
    rc = send_step(c);
    if (rc == 0) rc = receive_step(c);
    if (rc == 0 && c->ws.frame_mode) rc = vhttp_ws_pump(c);  // frames right behind the upgrade
  }
  if (rc != 0) return rc;
  if (verr_t r = vhttp_issue_read(c); r != 0) return r;
  return vhttp_issue_write(c);
}

void vhttp_log(const vhttp_conn* c, const char* text) {
  if (vlog_level.load(std::memory_order_relaxed) >= VHTTP_LOG_LEVEL)
    vlog_print(0, kLogFlag, VHTTP_LOG_LEVEL, "%s %s.", c->addr_text, text);
}

void vhttp_log_count(const vhttp_conn* c, const char* text, uint32_t n) {
  if (vlog_level.load(std::memory_order_relaxed) >= VHTTP_LOG_LEVEL)
    vlog_print(0, kLogFlag, VHTTP_LOG_LEVEL, "%s %s -> %u.", c->addr_text, text, n);
}
