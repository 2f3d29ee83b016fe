// The machinery both socket drivers share: one thread waiting in a poller
// (epoll, with an eventfd for the notify hook), a connection record per
// socket, and the pump that moves the socket's queued requests through a
// transport (plain TCP, or TLS on top of it).
//
// A connection belongs to one socket (its driver context) from the first
// hook that needs it until the socket's final close. The pump runs under
// the connection's lock, on the engine thread when the poller reports the
// system socket ready, and on the caller's thread in the notify hook when
// the lock is free (else the engine is kicked); it completes iocbs after
// leaving the lock, so completion handlers may call back into the socket.
// Nothing waits on the system socket: a transfer that would block stops
// the pump until the poller reports readiness.
//
// Connection life: connect (option 4) makes the system socket and starts
// it; when it is up the transport's start runs (the TLS handshake) and the
// socket gets VSOCK_CONNECTED. A read completes as soon as some bytes
// arrive; a write when all its bytes are sent. A request is marked started
// (viocb) once bytes moved for it; a started write whose caller stopped
// waiting (cut) completes at the next step with the bytes sent so far, and
// a withdrawn one that never started with -10. The peer's end completes
// pending and later reads with 0 bytes (VSOCK_PEER_CLOSED). A failure
// completes every queued request with its code, sets VSOCK_FAILED and
// keeps the code in the socket's status word; later requests fail with it.
// A close (not final) closes the system socket, completes queued requests
// with -5, and later ones fail with -38.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"
#include "net/vsock.h"

struct stream_conn;
struct stream_engine;

// What differs between the drivers. Hooks run under the connection's lock.
struct stream_transport {
  // Before the system socket is made: 0, or a code that fails the connect.
  verr_t (*prepare)(stream_conn* c);
  // Once the system socket is connected: 0 ready, VERR_PENDING wants more
  // I/O, or a failure code.
  verr_t (*start)(stream_conn* c);
  // Bytes moved (> 0), 0 at the peer's end (recv), VERR_PENDING, or a code.
  int64_t (*recv)(stream_conn* c, void* buf, size_t len);
  int64_t (*send)(stream_conn* c, const void* buf, size_t len);
  // Before the system socket closes (best effort, must not wait).
  void (*shutdown)(stream_conn* c);
  // Frees the transport's state as the connection dies.
  void (*release)(stream_conn* c);
  // Optional, for transports that take in bytes of a write before they are
  // on the system socket (a TLS record being sent): the count of such bytes
  // of the current write; cut makes them the transport's own (they go out
  // before anything else, through flush) and returns their count; flush
  // sends what cut left: 0 when nothing is left, VERR_PENDING, or a code.
  size_t (*held)(stream_conn* c) = nullptr;
  size_t (*cut)(stream_conn* c) = nullptr;
  verr_t (*flush)(stream_conn* c) = nullptr;
};

// The transport's state of a connection, and the system socket it runs on.
void*& stream_conn_transport_state(stream_conn* c);
int stream_conn_fd(stream_conn* c);

// 0 with a running engine in *out; -19, -23.
verr_t stream_engine_create(const stream_transport* t, stream_engine** out);
// Stops the thread and frees the engine; every socket it served must be
// gone. Null is ignored.
void stream_engine_destroy(stream_engine* e);

// Fills the hooks the engine answers (notify, close, addresses, connect,
// lower socket) with d->user = e.
void stream_engine_fill(vsock_driver* d, stream_engine* e);
// The connection of s, made on first use. None (-19) when memory runs out.
stream_conn* stream_conn_of(vsock* s);
// Runs fn(c, arg) under the connection's lock. fn's code.
verr_t stream_conn_locked(stream_conn* c, verr_t (*fn)(stream_conn*, void*), void* arg);
