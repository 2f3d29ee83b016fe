// A ready-made websocket consumer: collects the messages a websocket
// connection receives in a RAM file, and answers with queued text or, in
// echo mode, with every message it got.
//
// The consumer is a device node under "/stub/" whose call slot takes the
// frame descriptor of net/vws.h:
//   piece of a message: the piece is appended to the current message in the
//     store; in echo mode the piece itself is the reply (binary for a binary
//     message), else, at the message's last piece, the oldest queued text
//     that fits the reply area. Answers -1 until the message's last piece,
//     then 0 (the reply message ends with it). An echo that does not fit the
//     reply area answers -22 (the connection passes pieces no longer than the
//     area, so this only happens to foreign callers).
//   last call (capacity VWS_CALL_LAST): nothing to do; answers 0.
//
// The store is a RAM file of records, one per complete message, in arrival
// order: a 4-byte little-endian payload length, the message's opcode byte
// (1 text, 2 binary), three zero bytes, then the payload. A message still
// arriving is not counted and cannot be read.
//
// Ownership: vws_collect_create hands out two handles with one reference
// each: the consumer file (pass it to vhttp_ws_create, close it with
// vufs_close once the connection is gone) and the collector (release it with
// vobj_release). The collector's record lives until both are gone. Every
// function may be called from any thread; a lock in the collector orders
// the connection's calls against the readers.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

constexpr uint32_t VWS_COLLECT_ECHO = 0x1;  // reply to each message with itself
constexpr uint32_t VWS_COLLECT_RECORD_HEADER = 8;

struct vws_collect_options {
  uint32_t flags = 0;        // VWS_COLLECT_*
  uint32_t echo_limit = 0;   // echo mode: stop echoing after this many messages, 0 = never
};

// Creates the device node path (under "/stub/", for example
// "/stub/dev/ws/echo0") with a fresh store. 0; -57 (no path or outputs),
// -18 when the node exists, -19, or the open's code.
verr_t vws_collect_create(const char* path, const vws_collect_options& options, vhandle* consumer,
                          vhandle* collector);

// Queues len bytes of text to be sent as a reply (see above). 0, -57, -19.
verr_t vws_collect_send(vhandle collector, const void* text, uint32_t len);

// Complete messages stored so far (0 for an invalid handle).
uint32_t vws_collect_count(vhandle collector);

// Copies message index (from 0) to buf[0..cap). *len receives the payload's
// full length, *opcode (when given) its opcode. 0; -27 no such message;
// -20 cap is smaller than the payload (nothing copied); -57; a read's code.
verr_t vws_collect_message(vhandle collector, uint32_t index, void* buf, uint32_t cap, uint32_t* len,
                           uint8_t* opcode);
