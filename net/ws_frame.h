// Websocket wire format (RFC 6455, version 13) for the HTTP client's
// websocket connections: the upgrade handshake texts, the incoming frame
// header parser and the framers of outgoing replies.
//
// Pure code: no I/O, no allocation, no locks. Random bytes (the handshake
// key, mask keys) and the message counter are supplied by the caller. The
// incoming and outgoing state records belong to the one thread that drives
// their connection. Every function reads and writes only inside the spans it
// is given.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/verr.h"

constexpr size_t VWS_RAW_KEY_LEN = 16;  // random bytes behind Sec-WebSocket-Key
constexpr size_t VWS_KEY_LEN = 24;      // their Base64 text
constexpr size_t VWS_ACCEPT_LEN = 28;   // Base64 of a SHA-1 digest
constexpr size_t VWS_MASK_LEN = 4;

constexpr uint8_t VWS_OP_CONTINUATION = 0;
constexpr uint8_t VWS_OP_TEXT = 1;
constexpr uint8_t VWS_OP_BINARY = 2;
constexpr uint8_t VWS_OP_CLOSE = 8;
constexpr uint8_t VWS_OP_PING = 9;
constexpr uint8_t VWS_OP_PONG = 10;

constexpr uint32_t VWS_CONTROL_MAX = 125;     // payload bytes of a control frame
constexpr uint32_t VWS_REPLY_MAX = 0xFFFF;    // payload bytes of one reply frame
constexpr uint64_t VWS_PAYLOAD_MAX = 0xFFFFFFFEull;  // longest incoming payload accepted
constexpr uint32_t VWS_REPLY_RESERVE = 8;     // room for the longest reply header before its payload

constexpr verr_t VWS_ERR_REPLY_SIZE = -107;   // a reply longer than VWS_REPLY_MAX

// Sec-WebSocket-Key: the Base64 text of 16 random bytes, NUL-terminated.
void vws_key_encode(const uint8_t (&raw)[VWS_RAW_KEY_LEN], char (&key)[VWS_KEY_LEN + 1]);

// The Sec-WebSocket-Accept value a server must answer to key: Base64 of
// SHA-1(key + the protocol's fixed GUID), NUL-terminated. 0, or -98 when the
// digest fails.
verr_t vws_accept_for(const char* key, char (&accept)[VWS_ACCEPT_LEN + 1]);

// The four upgrade header lines, each ending in CR LF, for key, written to
// out[0..cap). The bytes written, or -22 when they do not fit.
int32_t vws_upgrade_lines(const char* key, char* out, size_t cap);

// Close codes (RFC 6455 section 7.4) this client sends or reports.
constexpr uint16_t VWS_CLOSE_NORMAL = 1000;
constexpr uint16_t VWS_CLOSE_PROTOCOL = 1002;    // a frame or handshake broke the protocol
constexpr uint16_t VWS_CLOSE_NO_STATUS = 1005;   // a close frame without a code (never sent)
constexpr uint16_t VWS_CLOSE_BAD_DATA = 1007;    // a text message that is not UTF-8
constexpr uint16_t VWS_CLOSE_TOO_BIG = 1009;     // a message longer than the consumer takes
constexpr uint16_t VWS_CLOSE_INTERNAL = 1011;    // the client could not go on (its consumer failed)

// ---- text messages ----------------------------------------------------------

// Incremental UTF-8 check (RFC 3629: shortest forms only, no surrogates,
// nothing above U+10FFFF) of a text message that arrives in pieces.
struct vws_utf8 {
  uint8_t need = 0;   // continuation bytes the current character still needs
  uint8_t low = 0x80;  // range of the next continuation byte
  uint8_t high = 0xBF;
};
// Checks data[0..n) as the next bytes of the text. False at the first byte
// that no valid text can hold (the state is then meaningless).
bool vws_utf8_feed(vws_utf8* s, const uint8_t* data, size_t n);
// True when the text fed so far ends on a whole character.
inline bool vws_utf8_whole(const vws_utf8& s) { return s.need == 0; }

// The payload of a close frame (RFC 6455 section 5.5.1): empty, or a code
// that an endpoint may send followed by a UTF-8 reason. The code (1005 for an
// empty payload), or 0 when the payload breaks those rules.
uint16_t vws_close_code(const uint8_t* payload, size_t n);

// ---- incoming frames ------------------------------------------------------

// State of the frame being received and of the message it belongs to.
struct vws_in {
  bool header = false;      // a header was parsed; its payload is being received
  uint8_t opcode = 0;       // the frame's opcode (8..10: a control frame is pending)
  bool fin = false;         // the frame ends its message
  bool in_message = false;  // a fragmented message is in progress (continuations allowed)
  uint8_t message_type = 0;  // VWS_OP_TEXT or VWS_OP_BINARY of the message in progress
  uint64_t length = 0;      // the frame's payload length
  uint64_t received = 0;    // payload bytes delivered so far
  uint64_t message = 0;     // number of the message the frame belongs to
  vws_utf8 text;            // check of the text message in progress
};

// Parses the frame header at data[0..len) into in (which must have no header
// in progress). The header's size (2 to 10) when complete, 0 when more bytes
// are needed, -99 for a protocol violation: a reserved bit, the mask bit, a
// 64-bit length above VWS_PAYLOAD_MAX, a continuation without a message, a
// new text or binary frame inside one, a control frame over 125 bytes or
// without FIN (control frames are never fragmented), or an unknown opcode. A text or binary frame starts a message numbered with the
// next value of counter. On 0 and -99 in is left as it was.
int32_t vws_parse_header(vws_in* in, const uint8_t* data, size_t len, std::atomic<uint64_t>* counter);

// Clears the frame part of in once its payload was delivered; the message
// stays in progress until a frame with FIN ended it.
void vws_frame_done(vws_in* in);

// ---- outgoing frames ------------------------------------------------------

// State of the replies to the current incoming frame.
struct vws_out {
  bool keyed = false;       // a mask key was drawn for the current incoming frame
  uint8_t key[VWS_MASK_LEN] = {};
  uint32_t position = 0;    // running mask position across the frame's replies
  bool open = false;        // the last reply frame had no FIN: its message goes on
};

// Starts the replies to a new incoming frame with a fresh mask key.
void vws_out_begin(vws_out* out, const uint8_t (&key)[VWS_MASK_LEN]);

// Frames one reply in place. frame[0..8) is the reserve, the reply's n bytes
// sit at frame + 8. The header goes first: opcode continuation when a reply
// message is open, else binary or text; FIN when fin; the mask bit; n in the
// second byte up to 125 (6-byte header, the payload moved down by 2 to close
// the gap), else 126 and 16 bits (8-byte header). The payload is masked with
// out's key from out's running position. The frame's total size, or -107
// when n exceeds VWS_REPLY_MAX (nothing changed), -49 without a key.
int32_t vws_frame_reply(vws_out* out, uint8_t* frame, uint32_t n, bool binary, bool fin);

// A final masked control frame (opcode VWS_OP_PONG or VWS_OP_CLOSE) echoing
// payload[0..n), n at most 125, with key, written to out[0..cap). Its size
// (6 + n), -22 when cap is short, -57 for n over 125.
int32_t vws_frame_control(uint8_t opcode, const uint8_t* payload, uint32_t n, const uint8_t (&key)[VWS_MASK_LEN],
                          uint8_t* out, size_t cap);
