// HTTP client: persistent HTTP/1.1 connections to remote hosts that carry
// file operations as requests of the file agent protocol.
//
// One client exists per process (vhttp_client_start). Connections are
// shared: vhttp_conn_get hands out the live connection to a host, port and
// scheme, or makes one. A connection is a vobj; every user holds a reference
// (vobj_retain / vobj_release) and the last release destroys it, failing
// whatever it still holds with -5. The client's list of connections holds no
// reference.
//
// A request is an iocb, armed by its starter (viocb_begin, or the viocb_arm
// of a file operation) and handed over with vhttp_submit. The connection
// sends requests in submission order, back to back (pipelined), and matches
// responses in order; each response completes its iocb (viocb_complete)
// with the code the agent reported, on whichever thread runs the connection.
//
// Iocb fields a request uses (io/viocb.h):
//   kind          operation code, VHTTP_OP_* (net/http_request.h). The file
//                 operation kinds viocb_arm gives call (7), truncate (9),
//                 read (10) and write (11) are already the right codes; a
//                 stat is 4 and must be set. Other codes fail with -57.
//   position      "Range:" start, -1 for none: the file position (read,
//                 write), the new size (truncate) or the option code (getopt,
//                 setopt). NOTE: vufs_call stores its command in position;
//                 a call request wants position -1 and the command in code.
//                 Truncate: on success receives the size the agent reports.
//   code          "Exec-Command:" value, -1 for none (the call code).
//   in_buf/in_len the body sent: call input, written data, option value.
//                 On success in_len receives the "Body-Accept:" value when
//                 the response carried one, else keeps the length.
//   out_buf/out_len  where the answer goes and its capacity (out_buf none:
//                 capacity 0): call output, read data, option value, the
//                 24-byte vufs_attr of a stat. On completion out_len holds
//                 the bytes copied (0 on failure).
//   timeout       ticks the request may take from its submit tick,
//                 UINT32_MAX for none: overdue pending requests fail with -3;
//                 when every request in flight is overdue the connection
//                 resets with -3.
//   submit_tick   set by vhttp_submit.
//   path          the remote path (request target): a text object made by
//                 vhttp_path_create. The iocb holds one reference, which the
//                 client drops once the request header is written, or when
//                 it completes the request without sending it (and the iocb
//                 drops it at its end if nobody did).
// handler, user_data, op_arg, port and on_complete stay the starter's; the
// client never writes them on a submitted iocb.
//
// Threads: vhttp_conn_get, vhttp_submit, vhttp_kick, vhttp_reset and the
// accessors may be called from any thread. A connection's own work runs on
// one thread at a time (whichever thread finds its event queue free).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "net/http_request.h"

// Connection states: the state byte, and the state word of the connection's
// event queue that vhttp_conn_wait waits on.
constexpr uint8_t VHTTP_IDLE = 0;        // no socket; the next run starts resolution
constexpr uint8_t VHTTP_RESOLVING = 1;   // waiting for the address
constexpr uint8_t VHTTP_CONNECTING = 2;  // socket open, waiting for it to connect
constexpr uint8_t VHTTP_UPGRADING = 3;   // websocket upgrade request under way
constexpr uint8_t VHTTP_READY = 4;       // requests and responses flow

// Operation codes of the connection's own iocbs (never submitted).
constexpr uint8_t VHTTP_OP_WAKE = 128;     // wake-up: run the state machine
constexpr uint8_t VHTTP_OP_RUN = 130;      // run the iocb's handler on the connection
constexpr uint8_t VHTTP_OP_UPGRADE = 131;  // websocket upgrade request

constexpr uint32_t VHTTP_BUFFER_MIN = 1024;  // smallest buffer size vhttp_client_start takes
constexpr uint32_t VHTTP_NO_TIMEOUT = UINT32_MAX;

// ---- the client ---------------------------------------------------------------

// Creates the client of the process: wake-ups are posted to worker
// (retained), socket completions are handled where they arrive, tls_config
// (a vsock_tls_config, net/vsock_drivers.h, or none: https is then refused
// with -40) is handed to TLS sockets as option 12, and each connection gets
// a receive and a send buffer of buffer_size bytes. The TLS configuration
// is not owned: it must outlive every connection. 0; -57 (no worker, buffer
// size below VHTTP_BUFFER_MIN); -18 a client exists; -19.
verr_t vhttp_client_start(vhandle worker, void* tls_config, uint32_t buffer_size);
// Ends the client: later vhttp_conn_get fails with -30. Live connections
// keep working until their last reference goes (they hold the client's
// worker until then). No-op without a client.
void vhttp_client_stop();

// ---- connections --------------------------------------------------------------

// The connection for url with a new reference, or none with the error in
// the thread slot. url: optional "http://" or "https://" (any case; https
// chooses TLS, no scheme takes tls_default), optional slashes, then the host
// part up to the next slash: an address vsock_addr_parse takes, or a name
// with an optional ":port" (trimmed, lower-cased). *remainder (when given)
// receives the slash that ended the host part, or the end of url. Errors:
// -57 (no url, host part empty or over 255 characters), -40 (TLS without a
// TLS configuration), -30 (no client), -19.
vhandle vhttp_conn_get(const char* url, bool tls_default, const char** remainder);
bool vhttp_conn_valid(vhandle conn);

// Queues iocb (armed, fields above) on conn, retained until completion, and
// kicks the connection. False with -57 (not a connection, not an armed
// iocb) or -6 (a websocket connection takes no requests).
bool vhttp_submit(vhandle conn, vhandle iocb);
// Makes the connection run its state machine soon on the client's worker,
// unless a wake-up is already on its way.
void vhttp_kick(vhandle conn);
// Closes the connection's socket and fails every request in flight (and the
// upgrade) with code; pending requests wait for the reconnect, at least 1 s
// later. From another thread the reset is queued to the connection's
// thread. Ignored for a handle that is not a connection.
void vhttp_reset(vhandle conn, verr_t code);

// The connection's host text (lower-case name or normalised address; lives
// as long as the connection), port and scheme.
const char* vhttp_conn_host(vhandle conn);
uint16_t vhttp_conn_port(vhandle conn);
bool vhttp_conn_tls(vhandle conn);
// True when the port is the scheme's default (443 with TLS, 80 without).
bool vhttp_conn_default_port(vhandle conn);
// The state byte (VHTTP_IDLE..VHTTP_READY); VHTTP_IDLE for a non-connection.
uint8_t vhttp_conn_state(vhandle conn);
// The code of the last reset, 0 when none.
verr_t vhttp_conn_last_error(vhandle conn);
// Kicks the connection and waits until it is VHTTP_READY. 0; the state
// wait's code (-1 not ready and timeout 0, -3, -16); -57.
verr_t vhttp_conn_wait(vhandle conn, uint32_t timeout);

// ---- remote paths -------------------------------------------------------------

// An immutable reference-counted text (len bytes of text, stored with a
// terminating NUL) for the iocb's path field. None with -19 or -57 (no text).
vhandle vhttp_path_create(const char* text, size_t len);
// The text and its length (may be none), or none for a non-path handle.
const char* vhttp_path_text(vhandle path, size_t* len);
