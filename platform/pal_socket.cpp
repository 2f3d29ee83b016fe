/*
 * Converts between pal_ipaddr and the system address structs and maps errno values to table codes.
 * Send, receive and connect retry on EINTR and turn EAGAIN, EWOULDBLOCK, EINPROGRESS or EALREADY
 * into VERR_PENDING, so callers pair them with a readiness poller. Socket names and resolver
 * answers both pass through from_system.
 */
#include "platform/pal_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The system form of a. Returns its length.
socklen_t to_system(const pal_ipaddr& a, sockaddr_storage* ss) {
  // Zeroing first leaves sin6_flowinfo and padding at 0; the returned length (16 for IPv4, 28 for
  // IPv6) tells connect which struct it got.
  std::memset(ss, 0, sizeof *ss);
  if (a.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = a.port_be;
    s6->sin6_scope_id = a.scope;
    std::memcpy(&s6->sin6_addr, a.bytes, 16);
    return sizeof *s6;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  s4->sin_family = AF_INET;
  s4->sin_port = a.port_be;
  std::memcpy(&s4->sin_addr, a.bytes, 4);
  return sizeof *s4;
}

// The record for a system address; the port only when keep_port is false or
// the answer has one.
void from_system(const sockaddr* sa, pal_ipaddr* out, bool keep_port) {
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out->ipv6 = 1;
    out->scope = static_cast<uint8_t>(s6->sin6_scope_id);
    std::memcpy(out->bytes, &s6->sin6_addr, 16);
    port = s6->sin6_port;
  } else if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    out->ipv6 = 0;
    out->scope = 0;
    std::memset(out->bytes, 0, sizeof out->bytes);
    std::memcpy(out->bytes, &s4->sin_addr, 4);
    port = s4->sin_port;
  } else {
    // An unknown family clears the record but keeps its port, so the last step can still leave
    // that port in place.
    const uint16_t kept = out->port_be;
    std::memset(out, 0, sizeof *out);
    out->port_be = kept;
  }
  // Ports stay in network byte order. With keep_port true (pal_resolve) and an answer port of 0,
  // the caller's port survives; with keep_port false (pal_socket_name) the answer's port always
  // replaces it, even 0.
  if (!keep_port || port != 0) out->port_be = port;
}

}  // namespace

verr_t pal_socket_code(int err) {
  switch (err) {
    case ECONNREFUSED: return VERR_NOCONN;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return VERR_DOWN;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL: return VERR_BADADDR;
    case ETIMEDOUT: return VERR_TIMEOUT;
    case ENOMEM:
    case ENOBUFS: return VERR_NOMEM;
    default: return VERR_SYSTEM;
  }
}

verr_t pal_tcp_socket(bool ipv6, int* fd) {
  if (!fd) return VERR_INVAL;
  const int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return pal_socket_code(errno);
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd = s;
  return 0;
}

verr_t pal_tcp_connect(int fd, const pal_ipaddr& to) {
  sockaddr_storage ss;
  const socklen_t n = to_system(to, &ss);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), n);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno == EINPROGRESS || errno == EALREADY) return VERR_PENDING;
  return pal_socket_code(errno);
}

verr_t pal_socket_error(int fd) {
  int err = 0;
  socklen_t n = sizeof err;
  // SO_ERROR reads and clears the pending error, so a finished pending connect reports its outcome
  // here once.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return pal_socket_code(errno);
  return err == 0 ? 0 : pal_socket_code(err);
}

int64_t pal_socket_send(int fd, const void* buf, size_t len) {
  for (;;) {
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // A partial send returns its byte count; only a send that moved nothing reports VERR_PENDING.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return VERR_PENDING;
    return pal_socket_code(errno);
  }
}

int64_t pal_socket_recv(int fd, void* buf, size_t len) {
  for (;;) {
    const ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return VERR_PENDING;
    return pal_socket_code(errno);
  }
}

verr_t pal_socket_name(int fd, bool peer, pal_ipaddr* out) {
  if (!out) return VERR_INVAL;
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
  if (rc != 0) return errno == ENOTCONN ? VERR_NOCONN : VERR_SYSTEM;
  from_system(reinterpret_cast<sockaddr*>(&ss), out, false);
  return 0;
}

verr_t pal_socket_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return VERR_SYSTEM;
  return 0;
}

void pal_socket_close(int fd) {
  if (fd >= 0) close(fd);
}

bool pal_ipv6_parse(const char* text, uint8_t out[16]) {
  return text && inet_pton(AF_INET6, text, out) == 1;
}

verr_t pal_resolve(const char* host, pal_ipaddr* out) {
  if (!host || !out) return VERR_INVAL;
  addrinfo* list = nullptr;
  // Null hints allow any family, so only the first entry is used whatever its family;
  // getaddrinfo's nonzero results are EAI_* codes, not errno, hence the flat VERR_SYSTEM.
  if (getaddrinfo(host, nullptr, nullptr, &list) != 0 || !list) return VERR_SYSTEM;
  from_system(list->ai_addr, out, true);
  freeaddrinfo(list);
  return 0;
}
