// Stream sockets of the system (TCP over IPv4 and IPv6), the name resolver
// and the numeric address forms, behind the few calls the socket drivers
// need. Every socket made here is non-blocking and close-on-exec; nothing
// here waits.
//
// Failures of the system arrive as codes of the table (pal_socket_code):
// refused -38, reset or broken pipe -7, network or host unreachable -54,
// timed out -3, out of memory -19, anything else -23. A call that would
// block returns VERR_PENDING.
//
// Ownership: the caller owns each descriptor it receives and ends it with
// pal_socket_close. Any thread may call; descriptors are not shared here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"

// An IP address with port, in the same layout as the socket address record
// of the socket file system (20 bytes).
struct pal_ipaddr {
  uint8_t ipv6;       // 1 = IPv6, 0 = IPv4
  uint8_t scope;      // IPv6 scope number, 0 = none
  uint16_t port_be;   // network byte order
  uint8_t bytes[16];  // IPv4 uses the first 4
};
static_assert(sizeof(pal_ipaddr) == 20);

// The table code for a system error number.
verr_t pal_socket_code(int err);

// 0 with a new non-blocking TCP socket (Nagle off) in *fd; -23, -19.
verr_t pal_tcp_socket(bool ipv6, int* fd);
// Starts a connection: 0 connected at once, VERR_PENDING under way (the
// socket polls writable when it ends; pal_socket_error then says how), or
// the code of the failure.
verr_t pal_tcp_connect(int fd, const pal_ipaddr& to);
// The pending error of the socket as a code, 0 when none.
verr_t pal_socket_error(int fd);
// Bytes sent (> 0), VERR_PENDING, or a failure code. Never raises SIGPIPE.
int64_t pal_socket_send(int fd, const void* buf, size_t len);
// Bytes received (> 0), 0 at the peer's end of stream, VERR_PENDING, or a
// failure code.
int64_t pal_socket_recv(int fd, void* buf, size_t len);
// The local (peer false) or remote address of the socket. 0, -38 not
// connected, -23.
verr_t pal_socket_name(int fd, bool peer, pal_ipaddr* out);
// Makes an existing descriptor non-blocking. 0 or -23.
verr_t pal_socket_nonblock(int fd);
// Closes fd; -1 is ignored.
void pal_socket_close(int fd);

// The 16 bytes of an IPv6 address text (no brackets, no scope). False when
// text is not one.
bool pal_ipv6_parse(const char* text, uint8_t out[16]);
// The first answer of the system resolver for host: flag, scope, address,
// and the answer's port when it is not 0 (else *out's port stays). 0, or
// -23 when the resolver fails.
verr_t pal_resolve(const char* host, pal_ipaddr* out);
