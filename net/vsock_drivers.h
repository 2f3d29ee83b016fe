// The socket drivers of this system and the platform port's mount function.
//
// TCP driver: non-blocking system sockets served by one thread waiting in
// epoll; connect through option 4 (the record's family must match the
// socket's VSOCK_IPV6 bit, else -57); options 3 and 4 get the local and
// remote address; option 5 set takes over a connected system socket made
// elsewhere. Codes of failed connections and transfers: refused -38, reset
// or broken -7, network or host unreachable -54, timed out -3, other system
// failures -23. A second connect on a socket fails with -49.
//
// TLS driver: the same over mbedTLS. Before connecting, option 12 takes a
// configuration (vsock_tls_config, 8 bytes: its pointer) and option 14 the
// server name (sent as SNI and checked against the certificate); a connect
// without either fails with -57. The handshake runs on connect and
// VSOCK_CONNECTED is set only after it succeeds. A certificate that fails
// verification (untrusted, expired, wrong name) fails the connection with
// -39; other handshake failures with -99.
//
// Ownership: the creator owns a driver and destroys it after every socket
// made on mounts that use it is gone. A configuration is shared by the
// sockets that use it and must outlive them.
#pragma once
#include "core/verr.h"
#include "net/vsock.h"

#define VSOCK_TCP_PREFIX "/sys/socket/"
#define VSOCK_TLS_PREFIX "/sys/tls/"

// 0 with a new driver (its thread running) in *out; -57, -19, -23.
verr_t vsock_tcp_driver_create(vsock_driver** out);
verr_t vsock_tls_driver_create(vsock_driver** out);
// Stops and frees a driver made by either create. Null is ignored.
void vsock_driver_destroy(vsock_driver* d);

struct vsock_tls_config;
// A client configuration that trusts the certificates of the PEM file
// ca_file and requires the peer's certificate to verify. 0, -57, -19, -27
// (file missing), -99 (no certificate in it), -23.
verr_t vsock_tls_config_create(const char* ca_file, vsock_tls_config** out);
// Frees a configuration. Null is ignored.
void vsock_tls_config_destroy(vsock_tls_config* cfg);

// The platform port: mounts fssocket with the TCP driver at "/sys/socket/"
// and with the TLS driver at "/sys/tls/", once per process (later calls
// return the first call's result when it succeeded, else try again). The
// drivers and mounts stay for the life of the process.
verr_t vsock_mount_platform();
