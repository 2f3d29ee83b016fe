// Websocket hooks of the connection machinery: creation, the upgrade
// request, frame mode and the consumer's last call.
//
// Everything here except vhttp_ws_create runs on the connection's thread
// (the owner of its event queue) and touches the connection without locks,
// apart from the pending list, which the connection lock guards. The
// websocket code keeps its own record (ws_ext: incoming frame, outgoing
// replies, the frame descriptor) in c->ws.ext; it is made with the
// connection and freed by vhttp_ws_finish.
//
// Frame mode reads frames at c->rpos and writes replies at c->sbuf + sfill.
// A piece handed to the consumer is never longer than the reply area in
// front of it, so a consumer can always answer a piece with a reply of the
// same size (an echo); when the send buffer has no room for that, frame
// handling waits for the write in flight to make some.
#include "net/vhttp_ws.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "core/vruntime.h"
#include "io/viocb.h"
#include "net/http_response.h"
#include "net/vhttp_internal.h"
#include "net/vws.h"
#include "net/ws_frame.h"

namespace {

// What one socket's frames need; made anew with each upgrade.
struct ws_frames {
  vws_in in;
  vws_out out;
  vws_frame desc{};
  uint16_t fail_close = 0;  // close code for the failure a step is about to return, 0: by its code
};

struct ws_ext {
  ws_frames f;
  // Read by callers on other threads.
  std::atomic<uint16_t> close_code{0};  // of the last close: the server's, or the one this side sent
  std::atomic<bool> held{false};        // closed: no new connection until vhttp_ws_reconnect
  verr_t close_result = VERR_GONE;      // the reset code once a close frame of ours is written out
};

ws_ext* ext_of(vhttp_conn* c) { return static_cast<ws_ext*>(c->ws.ext); }

// Bytes from the random device; anything short is a failure.
verr_t draw_random(uint8_t* out, uint32_t n) {
  vhandle rnd = vstub_random_handle();
  uint32_t got = n;
  if (!rnd || !vufs_read(rnd, out, &got, nullptr, nullptr)) return verr_code_or_unspecified(verr_last_failure());
  return got == n ? 0 : VERR_IO;
}

// Owned texts of the connection record are freed with std::free.
char* copy_text(const char* s) { return s ? strdup(s) : nullptr; }

uint32_t send_free(const vhttp_conn* c) { return c->rec->buffer_size - c->sfill; }

// A control frame whose payload is buffered: close is echoed (the connection
// ends once it is written out), ping is answered by a pong, pong is dropped.
// 0 done, -1 wait for room, or a code.
verr_t control_frame(vhttp_conn* c, ws_ext* x) {
  ws_frames& f = x->f;
  const auto n = static_cast<uint32_t>(f.in.length);
  const auto* payload = reinterpret_cast<const uint8_t*>(c->rbuf + c->rpos);
  if (f.in.opcode == VWS_OP_CLOSE) {
    const uint16_t code = vws_close_code(payload, n);
    if (code == 0) return VERR_PROTOCOL;  // a close frame with a code or reason no endpoint may send
    if (send_free(c) < 2 + VWS_MASK_LEN + n) return VERR_PENDING;
    x->close_code.store(code, std::memory_order_release);
    x->held.store(true, std::memory_order_release);
  }
  if (f.in.opcode != VWS_OP_PONG) {
    if (send_free(c) < 2 + VWS_MASK_LEN + n) return VERR_PENDING;
    uint8_t key[VWS_MASK_LEN];
    if (verr_t rc = draw_random(key, sizeof key); rc != 0) return rc;
    const uint8_t opcode = f.in.opcode == VWS_OP_CLOSE ? VWS_OP_CLOSE : VWS_OP_PONG;
    const int32_t size = vws_frame_control(opcode, payload, n, key, reinterpret_cast<uint8_t*>(c->sbuf + c->sfill),
                                           send_free(c));
    if (size < 0) return size;
    c->sfill += static_cast<uint32_t>(size);
    vhttp_log_count(c, "vhttp client websocket response", n);
    if (opcode == VWS_OP_CLOSE) c->ws.closing = true;
  }
  c->rpos += n;
  vws_frame_done(&f.in);
  return 0;
}

// Frames the consumer's reply (or the empty final frame that ends an open
// reply message once the consumer is done). 0 or a code.
verr_t frame_reply(vhttp_conn* c, ws_frames* x, uint32_t capacity) {
  const vws_frame& d = x->desc;
  const bool end_open = c->ws.consumer_done && x->out.open;
  if (d.reply_length == 0 && !end_open) return 0;
  if (d.reply_length > VWS_REPLY_MAX) return VWS_ERR_REPLY_SIZE;
  if (d.reply_length > capacity) return VERR_RANGE;
  if (!x->out.keyed) {
    uint8_t key[VWS_MASK_LEN];
    if (verr_t rc = draw_random(key, sizeof key); rc != 0) return rc;
    vws_out_begin(&x->out, key);
  }
  const int32_t size = vws_frame_reply(&x->out, reinterpret_cast<uint8_t*>(c->sbuf + c->sfill), d.reply_length,
                                       d.type == VWS_TYPE_BINARY_REPLY, c->ws.consumer_done);
  if (size < 0) return size;
  c->sfill += static_cast<uint32_t>(size);
  vhttp_log_count(c, "vhttp client websocket response", d.reply_length);
  return 0;
}

// Checks the next n payload bytes of a text message, and at the message's
// end that it ended on a whole character. 0, or -99 with close code 1007.
verr_t check_text(ws_frames* x, uint32_t n, const char* data) {
  if (x->in.message_type != VWS_OP_TEXT) return 0;
  const bool last = x->in.fin && x->in.received + n == x->in.length;
  if (vws_utf8_feed(&x->in.text, reinterpret_cast<const uint8_t*>(data), n) &&
      (!last || vws_utf8_whole(x->in.text)))
    return 0;
  x->fail_close = VWS_CLOSE_BAD_DATA;
  return VERR_PROTOCOL;
}

// Hands the next piece of a data frame to the consumer. 0 progress, -1 wait,
// or a code.
verr_t data_piece(vhttp_conn* c, ws_frames* x) {
  const uint64_t remaining = x->in.length - x->in.received;
  const uint32_t buffered = c->rfill - c->rpos;
  // Frames that fit the buffer are gathered whole; longer ones go as they come.
  if (buffered < remaining && x->in.length <= c->rec->buffer_size - VHTTP_HEADER_RESERVE) return VERR_PENDING;
  if (remaining > 0 && buffered == 0) return VERR_PENDING;
  auto take = static_cast<uint32_t>(std::min<uint64_t>(remaining, buffered));
  if (!c->ws.consumer_done) {
    const uint32_t free = send_free(c);
    if (free < VWS_REPLY_RESERVE + (take > 0 ? 1 : 0)) return VERR_PENDING;
    const uint32_t capacity = std::min<uint32_t>(free - VWS_REPLY_RESERVE, VWS_REPLY_MAX);
    take = std::min(take, capacity);
    if (verr_t t = check_text(x, take, c->rbuf + c->rpos); t != 0) return t;
    vws_frame& d = x->desc;
    d.data = reinterpret_cast<const uint8_t*>(c->rbuf + c->rpos);
    d.length = take;
    d.payload_length = x->in.length;
    d.delivered = x->in.received + take;
    d.complete = d.delivered == x->in.length;
    d.fin = x->in.fin;
    d.opcode = x->in.message_type;
    d.type = 0;
    d.message = x->in.message;
    d.reply = reinterpret_cast<uint8_t*>(c->sbuf + c->sfill + VWS_REPLY_RESERVE);
    d.reply_capacity = capacity;
    d.reply_length = 0;
    uint32_t len = sizeof d;
    const verr_t rc = vufs_call(c->ws.consumer, VWS_CONSUMER_CODE, &d, &len, VWS_CALL_PIECE, nullptr, nullptr)
                          ? 0
                          : verr_code_or_unspecified(verr_last_failure());
    d.pending = rc == VERR_PENDING;
    if (rc != VERR_PENDING) c->ws.consumer_done = true;
    if (rc != 0 && rc != VERR_PENDING) {
      x->fail_close = rc == VWS_ERR_MESSAGE_SIZE ? VWS_CLOSE_TOO_BIG : VWS_CLOSE_INTERNAL;
      return rc;
    }
    if (verr_t f = frame_reply(c, x, capacity); f != 0) {
      x->fail_close = VWS_CLOSE_INTERNAL;
      return f;
    }
  } else if (verr_t t = check_text(x, take, c->rbuf + c->rpos); t != 0) {
    return t;
  }
  c->rpos += take;
  x->in.received += take;
  if (x->in.received == x->in.length) vws_frame_done(&x->in);
  return 0;
}

// Parses the next frame header. 0 parsed, -1 wait, or -99.
verr_t next_header(vhttp_conn* c, ws_frames* x) {
  const auto* data = reinterpret_cast<const uint8_t*>(c->rbuf + c->rpos);
  const int32_t n = vws_parse_header(&x->in, data, c->rfill - c->rpos, &c->rec->message_counter);
  if (n < 0) return n;
  if (n == 0) return VERR_PENDING;
  c->rpos += static_cast<uint32_t>(n);
  vhttp_log_count(c, "vhttp client websocket request", static_cast<uint32_t>(std::min<uint64_t>(x->in.length, UINT32_MAX)));
  if (x->in.opcode == VWS_OP_TEXT || x->in.opcode == VWS_OP_BINARY) {
    c->ws.consumer_done = false;
    x->desc.pending = 0;
  }
  if (x->in.opcode < VWS_OP_CLOSE) x->out.keyed = false;  // a fresh key for this frame's replies
  return 0;
}

void hold(ws_ext* x, uint16_t code) {
  x->close_code.store(code, std::memory_order_release);
  x->held.store(true, std::memory_order_release);
}

// Fails the connection after a step returned rc: a close frame with the
// matching code goes out first when the send buffer has room (the reset with
// rc follows once it is written), else the connection resets at once.
// Either way it stays closed until the caller asks for a new one.
verr_t fail_connection(vhttp_conn* c, ws_ext* x, verr_t rc) {
  const uint16_t code = x->f.fail_close != 0 ? x->f.fail_close
                        : rc == VERR_PROTOCOL  ? VWS_CLOSE_PROTOCOL
                                               : VWS_CLOSE_INTERNAL;
  hold(x, code);
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  uint8_t key[VWS_MASK_LEN];
  if (send_free(c) < 2 + VWS_MASK_LEN + sizeof payload || draw_random(key, sizeof key) != 0) return rc;
  const int32_t size = vws_frame_control(VWS_OP_CLOSE, payload, sizeof payload, key,
                                         reinterpret_cast<uint8_t*>(c->sbuf + c->sfill), send_free(c));
  if (size < 0) return rc;
  c->sfill += static_cast<uint32_t>(size);
  vhttp_log_count(c, "vhttp client websocket response", sizeof payload);
  c->ws.closing = true;
  x->close_result = rc;
  return 0;
}

// True when the header line offers protocol among its comma-separated
// "Sec-WebSocket-Protocol:" tokens (names compared without regard to case,
// tokens exactly).
bool offers_protocol(const char* line, const char* protocol) {
  constexpr char kName[] = "sec-websocket-protocol:";
  if (strncasecmp(line, kName, sizeof kName - 1) != 0) return false;
  const size_t want = std::strlen(protocol);
  for (const char* p = line + sizeof kName - 1; *p;) {  // bounded by the line
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
    if (static_cast<size_t>(p - start) == want && std::strncmp(start, protocol, want) == 0) return true;
  }
  return false;
}

}  // namespace

verr_t vhttp_ws_attach(vhttp_conn* c, vhandle consumer, const char* path) {
  if (!c || !path || !vufs_file_valid(consumer) || c->ws.ext) return VERR_INVAL;
  vobj_ref target(vhttp_path_create(path, std::strlen(path)));
  if (!target) return VERR_NOMEM;
  auto* x = new (std::nothrow) ws_ext;
  if (!x) return VERR_NOMEM;
  c->ws.ext = x;
  c->ws.path = target.release();
  vobj_retain(consumer);
  c->ws.consumer = consumer;
  return 0;
}

vhandle vhttp_ws_create(const char* url, bool tls_default, const char* path, vhandle consumer,
                        const char* const* extra, size_t n_extra, const char* cookie) {
  if (!url || !vufs_file_valid(consumer) || n_extra > VHTTP_EXTRA_LINES || (n_extra > 0 && !extra)) {
    verr_set(VERR_INVAL);
    return nullptr;
  }
  vhttp_target t;
  if (verr_t rc = vhttp_url_parse(url, tls_default, &t); rc != 0) {
    verr_set(rc);
    return nullptr;
  }
  if (!path) path = *t.remainder ? t.remainder : "/";
  vhandle h = vhttp_conn_create(t, true);
  if (!h) return nullptr;
  vhttp_conn* c = vhttp_conn_of(h);
  verr_t rc = vhttp_ws_attach(c, consumer, path);
  for (size_t i = 0; rc == 0 && i < n_extra; ++i) {
    c->extra[i] = copy_text(extra[i]);
    if (extra[i] && !c->extra[i]) rc = VERR_NOMEM;
  }
  if (rc == 0 && cookie && !(c->cookie = copy_text(cookie))) rc = VERR_NOMEM;
  if (rc != 0) {
    vobj_release(h);
    verr_set(rc);
    return nullptr;
  }
  vhttp_kick(h);
  return h;
}

verr_t vhttp_ws_start_upgrade(vhttp_conn* c) {
  ws_ext* x = ext_of(c);
  if (!x || !c->ws.path) return VERR_BADSTATE;
  vhttp_drop_upgrade(c, VERR_UNSPECIFIED);
  // A new socket: nothing of the previous one's frames carries over.
  x->f = ws_frames{};
  x->close_result = VERR_GONE;
  c->ws.frame_mode = false;
  c->ws.closing = false;
  c->ws.consumer_done = false;
  vhandle iocb = viocb_acquire(vufs_iocb_pool());
  if (!iocb) return verr_code_or_unspecified(verr_last_failure());
  if (!viocb_begin(iocb, vhttp_conn_handle(c))) {
    const verr_t rc = verr_code_or_unspecified(verr_last_failure());
    vobj_release(iocb);
    return rc;
  }
  viocb* b = viocb_fields(iocb);
  b->kind = VHTTP_OP_UPGRADE;
  b->timeout = VHTTP_WS_UPGRADE_TIMEOUT;
  b->submit_tick = vtick();
  b->position = -1;
  b->code = -1;
  vobj_retain(c->ws.path);
  b->path = c->ws.path;
  b->out_buf = nullptr;
  b->out_len = 0;
  c->upgrade = iocb;
  vobj_retain(iocb);  // the list's; c->upgrade keeps the acquired one
  vhttp_queue_request(c, iocb, true);
  vhttp_set_state(c, VHTTP_UPGRADING);
  return 0;
}

int32_t vhttp_ws_upgrade_lines(vhttp_conn* c, char* out, size_t cap) {
  uint8_t raw[VWS_RAW_KEY_LEN];
  if (verr_t rc = draw_random(raw, sizeof raw); rc != 0) return rc;
  char key[VWS_KEY_LEN + 1];
  vws_key_encode(raw, key);
  const int32_t n = vws_upgrade_lines(key, out, cap);
  if (n < 0) return n;
  char accept[VWS_ACCEPT_LEN + 1];
  if (verr_t rc = vws_accept_for(key, accept); rc != 0) return rc;
  std::memcpy(c->resp.ws_expected, accept, sizeof accept);
  return n;
}

verr_t vhttp_ws_pump(vhttp_conn* c) {
  ws_ext* x = ext_of(c);
  if (!x) return VERR_BADSTATE;
  // Each round consumes a header or payload bytes, or stops: the bound is
  // never reached by a well-formed stream, only a guard.
  ws_frames& f = x->f;
  for (uint32_t round = 0; round <= c->rec->buffer_size + 1; ++round) {
    if (c->ws.closing) return 0;  // nothing after the close echo
    verr_t rc;
    if (!f.in.header)
      rc = next_header(c, &f);
    else if (f.in.opcode >= VWS_OP_CLOSE)
      rc = c->rfill - c->rpos < f.in.length ? VERR_PENDING : control_frame(c, x);
    else
      rc = data_piece(c, &f);
    if (rc == VERR_PENDING) return 0;
    if (rc != 0) return fail_connection(c, x, rc);
  }
  return 0;
}

bool vhttp_ws_may_connect(vhttp_conn* c) {
  const ws_ext* x = ext_of(c);
  return !x || !x->held.load(std::memory_order_acquire);
}

verr_t vhttp_ws_close_result(vhttp_conn* c) {
  const ws_ext* x = ext_of(c);
  return x ? x->close_result : VERR_GONE;
}

verr_t vhttp_ws_upgrade_failed(vhttp_conn* c, verr_t rc) {
  ws_ext* x = ext_of(c);
  // A server that answers the upgrade against the protocol answers the next
  // one the same way: no retries until the caller asks.
  if (x && rc == VERR_PROTOCOL) hold(x, VWS_CLOSE_PROTOCOL);
  return rc;
}

bool vhttp_ws_handshake_ok(vhttp_conn* c, const char* extensions, const char* protocol) {
  if (extensions[0] != '\0') return false;  // this client offers no extension
  if (protocol[0] == '\0') return true;
  // The server's subprotocol must be one the caller offered in its extra
  // "Sec-WebSocket-Protocol:" lines.
  for (const char* line : c->extra) {
    if (line && offers_protocol(line, protocol)) return true;
  }
  return false;
}

verr_t vhttp_ws_reconnect(vhandle conn) {
  vhttp_conn* c = vhttp_conn_of(conn);
  if (!c || !c->websocket || !c->ws.ext) return VERR_INVAL;
  ws_ext* x = ext_of(c);
  x->close_code.store(0, std::memory_order_release);
  x->held.store(false, std::memory_order_release);
  vhttp_kick(conn);
  return 0;
}

uint16_t vhttp_ws_close_code(vhandle conn) {
  const vhttp_conn* c = vhttp_conn_of(conn);
  return c && c->websocket ? vhttp_ws_last_close(c) : 0;
}

uint16_t vhttp_ws_last_close(const vhttp_conn* c) {
  const auto* x = static_cast<const ws_ext*>(c->ws.ext);
  return x ? x->close_code.load(std::memory_order_acquire) : 0;
}

void vhttp_ws_finish(vhttp_conn* c) {
  ws_ext* x = ext_of(c);
  if (c->ws.consumer && x) {
    vws_frame& d = x->f.desc;
    d.data = nullptr;
    d.length = 0;
    d.reply = nullptr;
    d.reply_capacity = 0;
    d.reply_length = 0;
    uint32_t len = sizeof d;
    vufs_call(c->ws.consumer, VWS_CONSUMER_CODE, &d, &len, VWS_CALL_LAST, nullptr, nullptr);
  }
  vobj_release(c->ws.consumer);
  c->ws.consumer = nullptr;
  vobj_release(c->ws.path);
  c->ws.path = nullptr;
  delete x;
  c->ws.ext = nullptr;
}
