// Websocket connections: a vhttp_conn with its websocket flag set, opened
// by an HTTP upgrade and then switched to frame mode, passing incoming
// frames to a consumer file and framing the consumer's replies.
//
// The connection machinery calls the hooks below on the connection's thread;
// the websocket code owns vhttp_ws_state (net/vhttp_internal.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

struct vhttp_conn;

constexpr uint32_t VHTTP_WS_UPGRADE_TIMEOUT = 300000;  // ticks (30 s)

// Makes a websocket connection to url (scheme, host and port as for
// vhttp_conn_get, never shared) whose upgrade targets path and whose
// incoming frames go to consumer (retained). extra: up to four header lines
// without CR LF (none or fewer: n_extra), sent with the upgrade; cookie: a
// "Cookie:" text, or none. The connection starts connecting at once. A
// handle with one reference, or none with the error in the thread slot.
vhandle vhttp_ws_create(const char* url, bool tls_default, const char* path, vhandle consumer,
                        const char* const* extra, size_t n_extra, const char* cookie);

// Gives a connection made by vhttp_conn_create its websocket part: the
// consumer (retained), the upgrade path and the frame state. Used by
// vhttp_ws_create before the connection is handed out. 0, -57, -19.
verr_t vhttp_ws_attach(vhttp_conn* c, vhandle consumer, const char* path);

// At the end of VHTTP_CONNECTING on a websocket connection: completes a
// previous upgrade iocb with -98, queues a fresh one (op VHTTP_OP_UPGRADE,
// 30 s time-out, the websocket path) at the head of the pending list and
// records it as c->upgrade. 0 or the code that resets the connection.
verr_t vhttp_ws_start_upgrade(vhttp_conn* c);

// Writes the websocket lines that replace "Connection: keep-alive\r\n" in the
// upgrade request to out[0..cap) and stores the accept value the response
// must carry in c->resp.ws_expected. The bytes written; VERR_FULL when they
// do not fit; another code fails the request.
int32_t vhttp_ws_upgrade_lines(vhttp_conn* c, char* out, size_t cap);

// The pump step of a connection in frame mode (c->ws.frame_mode), in place
// of the request send and response receive steps: consumes frames from the
// receive buffer, calls the consumer, queues replies into the send buffer.
// 0, or the code that resets the connection.
verr_t vhttp_ws_pump(vhttp_conn* c);

// At the connection's destruction: the consumer's last call (code -1, the
// frame descriptor, capacity argument 2), then drops the consumer and the
// path and frees the websocket code's own record.
void vhttp_ws_finish(vhttp_conn* c);

// ---- closing ------------------------------------------------------------
//
// A websocket connection that was closed stays closed until its owner calls
// vhttp_ws_reconnect: after a close frame from the server (any code, 1000
// included; it is echoed first), and after this side failed the connection
// (RFC 6455 section 7.1.7). Failing sends a close frame with the code that
// names the fault, when the send buffer has room for it, and then resets
// the connection with the fault's error:
//   -99 with 1002  a frame against the protocol (masked, reserved bits,
//                  a fragmented or over-long control frame, a close frame
//                  with a code or reason no endpoint may send, ...)
//   -99 with 1007  a text message that is not UTF-8 (checked as it arrives,
//                  across fragments)
//   VWS_ERR_MESSAGE_SIZE with 1009  the consumer takes no message that long
//   another consumer or reply error with 1011
// A handshake that breaks the protocol (wrong accept value, an extension or
// a subprotocol the client did not offer) fails the upgrade with -99 and
// holds the connection closed as well (close code 1002, nothing is sent on a
// connection that never opened). Lost sockets, refused connects and
// time-outs are not closes: the connection keeps trying once a second.

// Lets a closed websocket connection connect again (clears its close code).
// 0; -57 for a handle that is no websocket connection. Any thread.
verr_t vhttp_ws_reconnect(vhandle conn);
// The close code of the connection's last close: the server's (1005 when
// its close frame had none), or the one this side sent or would have sent;
// 0 while it has not been closed. Any thread.
uint16_t vhttp_ws_close_code(vhandle conn);

// Hooks of the connection machinery (connection's thread):
// vhttp_ws_close_code on the record;
uint16_t vhttp_ws_last_close(const vhttp_conn* c);
// false while a closed connection waits for vhttp_ws_reconnect;
bool vhttp_ws_may_connect(vhttp_conn* c);
// the reset code once the close frame this side queued is written out
// (-5 after a close the server began);
verr_t vhttp_ws_close_result(vhttp_conn* c);
// a failed upgrade with result rc: holds the connection closed when rc is
// -99; returns rc;
verr_t vhttp_ws_upgrade_failed(vhttp_conn* c, verr_t rc);
// whether a 101 answer's "Sec-WebSocket-Extensions:" and
// "Sec-WebSocket-Protocol:" values ("" when absent) are ones the client
// offered: no extension, and no subprotocol or one of those in the extra
// "Sec-WebSocket-Protocol:" lines.
bool vhttp_ws_handshake_ok(vhttp_conn* c, const char* extensions, const char* protocol);
