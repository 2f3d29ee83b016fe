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
