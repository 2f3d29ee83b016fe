// The MAC service engine: turns calls (iocbs carrying a vmac_request) into
// request frames and matches answers back to them in eight answer slots; runs
// the device's four service functions for incoming requests and sends their
// answers. It has no timers: callers bound their own waits.
//
// Frames are malloc'ed buffers. A received frame handed to the engine has
// room for at least VMAC_MAX_FRAME bytes, so an answer is built in the
// request's own buffer; the engine puts requests and answers into the
// device's transmit queue, whose taker frees them.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

struct vnetif;

// The descriptor of one call, in the iocb's user_data for the whole call.
// Several iocbs may share one descriptor; the engine rewrites command and
// sequence at every send.
struct vmac_request {
  uint8_t dst_mac[6];        // called station or group address
  uint8_t responder_mac[6];  // filled from the latest matching answer
  uint16_t service_index;    // 0..3
  uint8_t no_reply;          // send without awaiting an answer
  uint8_t many_answers;      // keep the call open for several answers
  uint8_t key[16];           // sent, and expected back in answers
  uint32_t command;          // filled at send time from the iocb's position
  uint32_t sequence;         // filled at send time
};

// A service: command, payload in/out (length bytes in; the answer's payload
// out, at most capacity = 1152), the request frame and the device. 0 success;
// any other result is answered with no payload.
using vmac_service_fn = int32_t (*)(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity,
                                    const uint8_t* request_frame, vnetif* device);

// The built-in service of slot 0: command 0 answers "xxx", others -104.
int32_t vmac_builtin_service(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity,
                             const uint8_t* request_frame, vnetif* device);

constexpr int32_t VMAC_ERR_NO_SERVICE = -101;
constexpr int32_t VMAC_ERR_KEY = -102;
constexpr int32_t VMAC_ERR_NO_FUNCTION = -103;
constexpr int32_t VMAC_ERR_BAD_COMMAND = -104;

// Sends the call carried by iocb (armed; position, in_buf/in_len and
// out_buf/out_len already filled; user_data the descriptor). The request
// carries the first min(in_len, 1152) input bytes, command = low 32 bits of
// position, and the next process-wide sequence number (the first is 0).
// -1 waiting in a slot (the answer completes the iocb, or for a group
// address or many_answers runs its handler as handler(iocb, nullptr,
// nullptr) with result and out_len set for that answer), 0 sent with no
// answer awaited (no_reply), -22 all eight slots taken by other calls or the
// transmit queue full, -57 no iocb or descriptor, or the queue's error.
verr_t vmac_send(vnetif* device, vhandle iocb);
// Gives a received frame (a malloc'ed buffer of at least max(length, 1200)
// bytes, length bytes used) to the engine. False, and the caller frees the
// buffer, for a frame shorter than 48 bytes, without the type bytes AB 10,
// or addressed to another station's unicast MAC. Otherwise true: the engine
// took the buffer and frees it (a group source address, another kind, an
// answer, a request with no_reply) or sends it back as the answer. Answers
// longer than the caller's capacity are cut to it; requests longer than the
// largest frame offer the service only the first 1152 payload bytes, and a
// service's output longer than 1152 bytes is cut to 1152.
bool vmac_receive(vnetif* device, uint8_t* frame, uint32_t length);
