// Websocket consumers: what a websocket connection (vhttp_ws_create,
// net/vhttp_ws.h) hands the file that consumes its incoming messages.
//
// A consumer is any file whose call slot takes the frame descriptor below.
// The connection calls
//     vufs_call(consumer, VWS_CONSUMER_CODE, &frame, &len, cap, nullptr, nullptr)
// with len = sizeof(vws_frame) and cap = VWS_CALL_PIECE for every piece of an
// incoming data frame, on the connection's thread (one call at a time per
// connection; calls of different connections may run at once). The consumer
// answers:
//   0   done with the message: later pieces of the same message are not
//       passed on, and a reply written now is the reply message's last frame;
//   -1  more of the message is welcome (the next piece sets pending);
//   any other code: done as well, and the connection fails with that code
//     (close code 1009 for VWS_ERR_MESSAGE_SIZE, a message longer than the
//     consumer takes; 1011 for any other; net/vhttp_ws.h).
// Before each piece reply points at free space of the send buffer with room
// for reply_capacity bytes (never more than VWS_REPLY_MAX); the consumer may
// write up to that many bytes there and set reply_length. The connection
// frames them as a masked text frame (binary when the consumer sets type to
// VWS_TYPE_BINARY_REPLY), the first reply frame to a message opening the reply
// message and later ones continuing it.
//
// The last call, with cap = VWS_CALL_LAST, comes when the connection is
// destroyed: data is none, reply_capacity 0; the consumer releases what it
// keeps for the connection. The descriptor lives in the connection; it is
// valid only during a call.
#pragma once
#include <cstdint>

constexpr uint32_t VWS_CONSUMER_CODE = 0xFFFFFFFFu;  // the call code: -1
constexpr uint32_t VWS_CALL_PIECE = 0;               // capacity argument of a piece
constexpr uint32_t VWS_CALL_LAST = 2;                // capacity argument of the last call
constexpr uint8_t VWS_TYPE_BINARY_REPLY = 16;        // type asking for a binary reply
constexpr int32_t VWS_ERR_MESSAGE_SIZE = -25;        // a consumer's answer: the message is too long for it

struct vws_frame {
  const uint8_t* data;      // the current piece of the frame's payload
  uint32_t length;          // its bytes (0 for an empty frame)
  uint64_t payload_length;  // the whole frame's payload length
  uint64_t delivered;       // payload bytes of the frame delivered, this piece included
  uint8_t complete;         // 1: this piece ends the frame's payload
  uint8_t pending;          // 1: the consumer answered -1 to the previous piece
  uint8_t fin;              // 1: the frame is the last of its message
  uint8_t opcode;           // the message's kind: 1 text, 2 binary
  uint8_t type;             // 0 on entry; the consumer sets VWS_TYPE_BINARY_REPLY for a binary reply
  uint64_t message;         // number of the message (process-wide, from 1)
  uint8_t* reply;           // where a reply goes (in the send buffer)
  uint32_t reply_capacity;  // bytes reply takes
  uint32_t reply_length;    // 0 on entry; bytes the consumer wrote
};
