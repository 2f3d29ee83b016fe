// The option slots of fssocket: codes 0 to 14, their names and sizes, and
// which are answered by the socket and which by the driver's hooks.
//
// Rules: codes above 14 fail with -27; a get whose buffer is shorter than
// the option's size fails with -20, a set with -57; an absent hook answers
// -40; negative set codes fail with -40. A get of VUFS_OPT_NAME | n copies
// the name of option n (no terminator, cut to the buffer) and sets the
// length. On success fixed-size options set the length to their size.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "net/fssocket_internal.h"

namespace {

// The names, as the system has always spelt them.
constexpr const char* kNames[] = {
    "ctrl block",   "read timeout",        "write timeout",   "local ip addr port",
    "remote ip addr port", "direct lower socket", "direct send context", "direct recv context",
    "queue length", "current connection number", "max connection number", "option",
    "config",       "sesion",              "host name",
};
static_assert(std::size(kNames) == VSOCK_OPT_LAST + 1);

uint32_t addr_size(vsock* s) { return (vsock_state(s) & VSOCK_IPV6) ? VSOCK_ADDR6_SIZE : VSOCK_ADDR4_SIZE; }

// The fixed size of option code for s; 0 for the variable ones.
uint32_t option_size(vsock* s, uint32_t code) {
  switch (code) {
    case VSOCK_OPT_CTRL_BLOCK:
    case VSOCK_OPT_LOWER:
    case VSOCK_OPT_CONFIG: return 8;
    case VSOCK_OPT_READ_TIMEOUT:
    case VSOCK_OPT_WRITE_TIMEOUT:
    case VSOCK_OPT_CONN_COUNT:
    case VSOCK_OPT_CONN_MAX: return 4;
    case VSOCK_OPT_LOCAL_ADDR:
    case VSOCK_OPT_REMOTE_ADDR: return addr_size(s);
    case VSOCK_OPT_SEND_CONTEXT: return 48;
    case VSOCK_OPT_RECV_CONTEXT: return 56;
    case VSOCK_OPT_QUEUE_LENGTH:
    case VSOCK_OPT_OPTION: return 16;
    default: return 0;
  }
}

// Calls hook(s, args...) when present, else -40.
template <class Hook, class... Args>
verr_t call(Hook hook, vsock* s, Args... args) {
  return hook ? hook(s, args...) : VERR_NOTSUP;
}

verr_t get_name(uint32_t index, void* buf, uint32_t* len) {
  if (index > VSOCK_OPT_LAST) return VERR_NOTFOUND;
  const uint32_t n = std::min<uint32_t>(*len, static_cast<uint32_t>(std::strlen(kNames[index])));
  std::memcpy(buf, kNames[index], n);
  *len = n;
  return 0;
}

// An address from the driver into buf (size bytes of the record).
verr_t get_addr(verr_t (*hook)(vsock*, vsock_addr*), vsock* s, void* buf, uint32_t size) {
  vsock_addr a{};
  if (verr_t rc = call(hook, s, &a); rc != 0) return rc;
  std::memcpy(buf, &a, size);
  return 0;
}

verr_t set_addr(verr_t (*hook)(vsock*, const vsock_addr*), vsock* s, const void* buf, uint32_t size) {
  vsock_addr a{};
  std::memcpy(&a, buf, size);
  return call(hook, s, static_cast<const vsock_addr*>(&a));
}

}  // namespace

verr_t vsock_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx*) {
  vsock* s = vsock_body(obj);
  if (!s || !buf || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return get_name(code & ~VUFS_OPT_NAME, buf, len);
  if (code > VSOCK_OPT_LAST) return VERR_NOTFOUND;
  const vsock_driver* d = s->driver;
  const uint32_t size = option_size(s, code);
  if (*len < size) return VERR_TOOSMALL;
  verr_t rc = 0;
  switch (code) {
    case VSOCK_OPT_CTRL_BLOCK: std::memcpy(buf, &s, 8); break;
    case VSOCK_OPT_READ_TIMEOUT: {
      const uint32_t v = s->read_timeout.load();
      std::memcpy(buf, &v, 4);
      break;
    }
    case VSOCK_OPT_WRITE_TIMEOUT: {
      const uint32_t v = s->write_timeout.load();
      std::memcpy(buf, &v, 4);
      break;
    }
    case VSOCK_OPT_LOCAL_ADDR: rc = get_addr(d->get_local, s, buf, size); break;
    case VSOCK_OPT_REMOTE_ADDR: rc = get_addr(d->get_remote, s, buf, size); break;
    case VSOCK_OPT_LOWER: {
      const int64_t v = s->lower.load();
      if (v == -1) return VERR_NOTOPEN;
      std::memcpy(buf, &v, 8);
      break;
    }
    case VSOCK_OPT_SEND_CONTEXT: rc = call(d->get_send_context, s, buf); break;
    case VSOCK_OPT_RECV_CONTEXT: rc = call(d->get_recv_context, s, buf); break;
    case VSOCK_OPT_QUEUE_LENGTH: rc = call(d->get_queue_length, s, buf); break;
    case VSOCK_OPT_CONN_COUNT: rc = call(d->get_conn_count, s, static_cast<uint32_t*>(buf)); break;
    case VSOCK_OPT_CONN_MAX: rc = call(d->get_conn_max, s, static_cast<uint32_t*>(buf)); break;
    case VSOCK_OPT_OPTION: rc = call(d->get_option, s, buf); break;
    case VSOCK_OPT_CONFIG: rc = call(d->get_config, s, buf); break;
    case VSOCK_OPT_SESSION: return call(d->get_session, s, buf, len);
    case VSOCK_OPT_HOST_NAME: return call(d->get_host_name, s, buf, len);
  }
  if (rc == 0) *len = size;
  return rc;
}

verr_t vsock_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx*) {
  vsock* s = vsock_body(obj);
  if (!s || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (code > VSOCK_OPT_LAST) return VERR_NOTFOUND;
  const vsock_driver* d = s->driver;
  const uint32_t size = option_size(s, code);
  if (*len < size || (size && !buf)) return VERR_INVAL;
  verr_t rc = 0;
  switch (code) {
    case VSOCK_OPT_CTRL_BLOCK:
    case VSOCK_OPT_SEND_CONTEXT:
    case VSOCK_OPT_QUEUE_LENGTH:
    case VSOCK_OPT_CONN_COUNT: return VERR_NOTSUP;
    case VSOCK_OPT_READ_TIMEOUT:
    case VSOCK_OPT_WRITE_TIMEOUT: {
      uint32_t v;
      std::memcpy(&v, buf, 4);
      (code == VSOCK_OPT_READ_TIMEOUT ? s->read_timeout : s->write_timeout).store(v);
      break;
    }
    case VSOCK_OPT_LOCAL_ADDR: rc = set_addr(d->set_local, s, buf, size); break;
    case VSOCK_OPT_REMOTE_ADDR: rc = set_addr(d->set_remote, s, buf, size); break;
    case VSOCK_OPT_LOWER: {
      int64_t v;
      std::memcpy(&v, buf, 8);
      if (v == -1) return VERR_INVAL;
      rc = call(d->set_lower, s, v);
      break;
    }
    case VSOCK_OPT_RECV_CONTEXT: rc = call(d->set_recv_context, s, buf); break;
    case VSOCK_OPT_CONN_MAX: {
      uint32_t v;
      std::memcpy(&v, buf, 4);
      rc = call(d->set_conn_max, s, v);
      break;
    }
    case VSOCK_OPT_OPTION: rc = call(d->set_option, s, buf); break;
    case VSOCK_OPT_CONFIG: rc = call(d->set_config, s, buf); break;
    case VSOCK_OPT_SESSION: return call(d->set_session, s, buf, len);
    case VSOCK_OPT_HOST_NAME: return call(d->set_host_name, s, buf, len);
  }
  if (rc == 0) *len = size;
  return rc;
}
