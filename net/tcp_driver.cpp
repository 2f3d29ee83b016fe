// The TCP socket driver: the shared engine with the system's stream sockets
// as they are (contract in net/vsock_drivers.h).
#include "net/stream_engine.h"
#include "net/vsock_drivers.h"
#include "platform/pal_socket.h"

namespace {

// Results pass through unchanged, so pal_socket_recv's 0 is taken as the peer's end and
// VERR_PENDING as would-block.
int64_t tcp_recv(stream_conn* c, void* buf, size_t len) { return pal_socket_recv(stream_conn_fd(c), buf, len); }
int64_t tcp_send(stream_conn* c, const void* buf, size_t len) { return pal_socket_send(stream_conn_fd(c), buf, len); }
// Plain TCP needs no handshake, so the socket becomes VSOCK_CONNECTED in the same pump that sees
// the connect finish.
verr_t tcp_start(stream_conn*) { return 0; }

// Without held, cut or flush, a cut write ends with only the bytes already sent.
constexpr stream_transport kTcp{nullptr, tcp_start, tcp_recv, tcp_send, nullptr, nullptr};

}  // namespace

verr_t vsock_tcp_driver_create(vsock_driver** out) {
  if (!out) return VERR_INVAL;
  auto* d = new (std::nothrow) vsock_driver{};
  if (!d) return VERR_NOMEM;
  stream_engine* e;
  // On failure *out is left untouched.
  if (verr_t rc = stream_engine_create(&kTcp, &e); rc != 0) {
    delete d;
    return rc;
  }
  stream_engine_fill(d, e);
  *out = d;
  return 0;
}

void vsock_driver_destroy(vsock_driver* d) {
  if (!d) return;
  // Every socket this driver served must already be gone.
  stream_engine_destroy(static_cast<stream_engine*>(d->user));
  delete d;
}
