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
// The store keeps each complete message, in arrival order, until its owner
// takes it (vws_collect_take), which frees it; reading one by index leaves it
// there. A message still arriving is not counted and cannot be read.
//
// Limits are per message, never over all traffic: a message longer than the
// collector's message limit (options.message_limit, default
// VWS_COLLECT_MESSAGE_LIMIT) is refused with VWS_ERR_MESSAGE_SIZE as soon as
// it grows past it, which fails the connection with close code 1009; what
// it had stored is freed. Messages not taken stay in memory, so an owner
// that expects a stream takes them as they come.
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
constexpr uint32_t VWS_COLLECT_MESSAGE_LIMIT = 64u << 20;  // default longest message (64 MiB)

struct vws_collect_options {
  uint32_t flags = 0;        // VWS_COLLECT_*
  uint32_t echo_limit = 0;   // echo mode: stop echoing after this many messages, 0 = never
  uint32_t message_limit = 0;  // longest message stored, in bytes; 0 = VWS_COLLECT_MESSAGE_LIMIT
};

// Creates the device node path (under "/stub/", for example
// "/stub/dev/ws/echo0") with a fresh store. 0; -57 (no path or outputs),
// -18 when the node exists, -19, or the open's code.
verr_t vws_collect_create(const char* path, const vws_collect_options& options, vhandle* consumer,
                          vhandle* collector);

// Queues len bytes of text to be sent as a reply (see above). 0, -57, -19.
verr_t vws_collect_send(vhandle collector, const void* text, uint32_t len);

// Complete messages stored and not yet taken (0 for an invalid handle).
uint32_t vws_collect_count(vhandle collector);

// Copies stored message index (0: the oldest not yet taken) to buf[0..cap)
// and keeps it. *len receives the payload's full length, *opcode (when
// given) its opcode. 0; -27 no such message; -20 cap is smaller than the
// payload (nothing copied); -57.
verr_t vws_collect_message(vhandle collector, uint32_t index, void* buf, uint32_t cap, uint32_t* len,
                           uint8_t* opcode);

// Like vws_collect_message for the oldest message, which is then removed
// from the store and freed (not on -20: a larger buffer can take it).
verr_t vws_collect_take(vhandle collector, void* buf, uint32_t cap, uint32_t* len, uint8_t* opcode);
