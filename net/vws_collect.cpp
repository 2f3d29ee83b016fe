// The collecting (and echoing) websocket consumer.
//
// The collector is a vobj; the device node's table carries its handle as
// user data and holds one reference, dropped by the node's close slot. Each
// call retains the handle first (object memory is type-stable, so a stale
// handle fails cleanly) and works under the collector's lock: the message
// being stored, the stored messages and the send queue change only there.
#include "net/vws_collect.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "net/vws.h"

namespace {

constexpr uint32_t kNodeMode = 375 | VUFS_EXCL;  // read, write, call, shared, create

struct message {
  std::vector<uint8_t> data;
  uint8_t opcode = 0;
};

struct collector {
  std::mutex lock;
  vws_collect_options options;
  uint32_t limit = VWS_COLLECT_MESSAGE_LIMIT;  // longest message stored
  uint64_t current = 0;           // number of the message being stored, 0 none
  message arriving;               // its pieces so far
  std::deque<message> messages;   // complete ones, not yet taken
  uint32_t echoed = 0;
  std::deque<std::string> queue;  // text waiting to be sent
};

void collector_destroy(vhandle h) { vobj_free<collector>(h); }

collector* body_of(vhandle h) { return vobj_valid(h, collector_destroy) ? vobj_body<collector>(h) : nullptr; }

// Appends one piece to the message it belongs to; a new message number
// starts a message, its last piece stores it. A message that outgrows the
// limit is dropped with VWS_ERR_MESSAGE_SIZE.
verr_t store_piece(collector* c, const vws_frame& f) {
  if (f.message != c->current) {
    c->current = f.message;
    c->arriving = message{{}, f.opcode};
  }
  if (f.length > c->limit - std::min<size_t>(c->arriving.data.size(), c->limit)) {
    c->arriving = message{};
    c->current = 0;
    return VWS_ERR_MESSAGE_SIZE;
  }
  if (f.length > 0) {
    try {
      c->arriving.data.insert(c->arriving.data.end(), f.data, f.data + f.length);
    } catch (const std::bad_alloc&) {
      c->arriving = message{};
      c->current = 0;
      return VERR_NOMEM;
    }
  }
  if (f.complete && f.fin) {
    c->messages.push_back(std::move(c->arriving));
    c->arriving = message{};
    c->current = 0;
  }
  return 0;
}

// Copies m out (see vws_collect_message).
verr_t copy_out(const message& m, void* buf, uint32_t cap, uint32_t* len, uint8_t* opcode) {
  *len = static_cast<uint32_t>(m.data.size());
  if (opcode) *opcode = m.opcode;
  if (cap < m.data.size()) return VERR_TOOSMALL;
  if (!m.data.empty()) std::memcpy(buf, m.data.data(), m.data.size());
  return 0;
}

verr_t reply(collector* c, vws_frame& f, bool last) {
  const bool echo = (c->options.flags & VWS_COLLECT_ECHO) != 0 &&
                    (c->options.echo_limit == 0 || c->echoed < c->options.echo_limit);
  if (echo) {
    if (f.length > f.reply_capacity) return VERR_FULL;
    if (f.length > 0) std::memcpy(f.reply, f.data, f.length);
    f.reply_length = f.length;
    if (f.opcode == 2) f.type = VWS_TYPE_BINARY_REPLY;
    if (last) c->echoed++;
    return 0;
  }
  if (last && !c->queue.empty() && c->queue.front().size() <= f.reply_capacity) {
    const std::string& text = c->queue.front();
    std::memcpy(f.reply, text.data(), text.size());
    f.reply_length = static_cast<uint32_t>(text.size());
    c->queue.pop_front();
  }
  return 0;
}

verr_t collect_call(vhandle, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx*, void* user) {
  vhandle h = user;
  if (!vobj_retain(h)) return VERR_GONE;
  vobj_ref hold(h);
  collector* c = body_of(h);
  if (!c || code != VWS_CONSUMER_CODE || !buf || !len || *len < sizeof(vws_frame)) return VERR_INVAL;
  if (cap == VWS_CALL_LAST) return 0;
  auto& f = *static_cast<vws_frame*>(buf);
  if (f.length > 0 && !f.data) return VERR_INVAL;
  const bool last = f.complete && f.fin;
  std::lock_guard g(c->lock);
  if (verr_t rc = store_piece(c, f); rc != 0) return rc;
  if (verr_t rc = reply(c, f, last); rc != 0) return rc;
  return last ? 0 : VERR_PENDING;
}

verr_t collect_close(vhandle, vufs_opctx*, void* user) {
  vobj_release(user);  // the node's reference
  return 0;
}

}  // namespace

verr_t vws_collect_create(const char* path, const vws_collect_options& options, vhandle* consumer,
                          vhandle* collector_out) {
  if (!path || !consumer || !collector_out) return VERR_INVAL;
  vobj_ref h(vobj_make<collector>(collector_destroy));
  if (!h) return VERR_NOMEM;
  collector* c = vobj_body<collector>(h.get());
  c->options = options;
  if (options.message_limit != 0) c->limit = options.message_limit;
  vhandle file = vufs_open(path, kNodeMode, 0, nullptr, nullptr);
  if (!file) return verr_code_or_unspecified(verr_last_failure());
  vufs_devops ops{};
  ops.call = collect_call;
  ops.close = collect_close;
  ops.user = h.get();
  vobj_retain(h.get());  // the node's, dropped by its close
  if (verr_t rc = vstub_set_devops(file, ops); rc != 0) {
    vobj_release(h.get());
    vufs_close(file);
    return rc;
  }
  *consumer = file;
  *collector_out = h.release();
  return 0;
}

verr_t vws_collect_send(vhandle h, const void* text, uint32_t len) {
  collector* c = body_of(h);
  if (!c || (len > 0 && !text)) return VERR_INVAL;
  std::lock_guard g(c->lock);
  c->queue.emplace_back(static_cast<const char*>(text), len);
  return 0;
}

uint32_t vws_collect_count(vhandle h) {
  collector* c = body_of(h);
  if (!c) return 0;
  std::lock_guard g(c->lock);
  return static_cast<uint32_t>(c->messages.size());
}

verr_t vws_collect_message(vhandle h, uint32_t index, void* buf, uint32_t cap, uint32_t* len, uint8_t* opcode) {
  collector* c = body_of(h);
  if (!c || !len || (cap > 0 && !buf)) return VERR_INVAL;
  std::lock_guard g(c->lock);
  if (index >= c->messages.size()) return VERR_NOTFOUND;
  return copy_out(c->messages[index], buf, cap, len, opcode);
}

verr_t vws_collect_take(vhandle h, void* buf, uint32_t cap, uint32_t* len, uint8_t* opcode) {
  collector* c = body_of(h);
  if (!c || !len || (cap > 0 && !buf)) return VERR_INVAL;
  std::lock_guard g(c->lock);
  if (c->messages.empty()) return VERR_NOTFOUND;
  if (verr_t rc = copy_out(c->messages.front(), buf, cap, len, opcode); rc != 0) return rc;
  c->messages.pop_front();
  return 0;
}
