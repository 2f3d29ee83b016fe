// Websocket wire format: handshake texts, incoming headers, outgoing frames.
//
// Incoming headers are read only once all their bytes are present, so a
// header split over reads is parsed again from its first byte; nothing of
// in changes until the whole header was accepted.
#include "net/ws_frame.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>

#include <cstdio>
#include <cstring>

namespace {

// The protocol's fixed GUID; sizeof kGuid - 1 keeps its terminator out of the hash input.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t kFin = 0x80;
// The three reserved bits of the first header byte; no extension is used, so an incoming frame
// with any of them set is a protocol violation.
constexpr uint8_t kReserved = 0x70;
// Incoming frames must have this bit clear in the second byte; every outgoing frame has it set.
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLen16 = 126;
constexpr uint8_t kLen64 = 127;

// Reads n bytes, most significant first: 0x01 0x00 gives 256. With n at most 8, no byte is shifted
// out.
uint64_t big_endian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_control(uint8_t opcode) { return opcode == VWS_OP_CLOSE || opcode == VWS_OP_PING || opcode == VWS_OP_PONG; }

}  // namespace

void vws_key_encode(const uint8_t (&raw)[VWS_RAW_KEY_LEN], char (&key)[VWS_KEY_LEN + 1]) {
  size_t n = 0;
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(key), sizeof key, &n, raw, sizeof raw);
  // 16 raw bytes always encode to 24 characters, so this terminator at index 24 ends the text
  // whatever the encoder wrote.
  key[VWS_KEY_LEN] = '\0';
}

verr_t vws_accept_for(const char* key, char (&accept)[VWS_ACCEPT_LEN + 1]) {
  mbedtls_sha1_context sha;
  mbedtls_sha1_init(&sha);
  unsigned char digest[20];
  // The chain stops at the first failing step, and the context is freed before the result is
  // looked at.
  const bool ok = mbedtls_sha1_starts_ret(&sha) == 0 &&
                  mbedtls_sha1_update_ret(&sha, reinterpret_cast<const unsigned char*>(key), std::strlen(key)) == 0 &&
                  mbedtls_sha1_update_ret(&sha, reinterpret_cast<const unsigned char*>(kGuid), sizeof kGuid - 1) == 0 &&
                  mbedtls_sha1_finish_ret(&sha, digest) == 0;
  mbedtls_sha1_free(&sha);
  if (!ok) return VERR_UNSPECIFIED;
  size_t n = 0;
  // A 20-byte digest encodes to 28 characters, so the 29-byte accept buffer also holds the
  // encoder's terminator.
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(accept), sizeof accept, &n, digest, sizeof digest) != 0)
    return VERR_UNSPECIFIED;
  return 0;
}

int32_t vws_upgrade_lines(const char* key, char* out, size_t cap) {
  const int n = std::snprintf(out, cap,
                              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: %s\r\n"
                              "Sec-WebSocket-Version: 13\r\n",
                              key);
  // snprintf returns the length it needed, so n equal to cap means the terminator did not fit: cap
  // 100 with n 100 gives VERR_FULL.
  if (n < 0 || static_cast<size_t>(n) >= cap) return VERR_FULL;
  return n;
}

int32_t vws_parse_header(vws_in* in, const uint8_t* data, size_t len, std::atomic<uint64_t>* counter) {
  // Every early 0 comes before any write to in, so the caller can retry from the header's first
  // byte once more bytes have arrived.
  if (len < 2) return 0;
  const uint8_t b0 = data[0];
  const uint8_t b1 = data[1];
  if ((b0 & kReserved) != 0 || (b1 & kMaskBit) != 0) return VERR_PROTOCOL;
  size_t size = 2;
  uint64_t length = b1 & 0x7F;
  if (length == kLen16) {
    if (len < 4) return 0;
    length = big_endian(data + 2, 2);
    size = 4;
  } else if (length == kLen64) {
    if (len < 10) return 0;
    length = big_endian(data + 2, 8);
    // The 16-bit form needs no such check: at most 65535 is always below VWS_PAYLOAD_MAX.
    if (length > VWS_PAYLOAD_MAX) return VERR_PROTOCOL;
    size = 10;
  }
  const uint8_t opcode = b0 & 0x0F;
  const bool fin = (b0 & kFin) != 0;
  switch (opcode) {
    case VWS_OP_CONTINUATION:
      if (!in->in_message) return VERR_PROTOCOL;
      in->in_message = !fin;
      break;
    case VWS_OP_TEXT:
    case VWS_OP_BINARY:
      if (in->in_message) return VERR_PROTOCOL;
      in->in_message = !fin;
      in->message_type = opcode;
      // fetch_add returns the value before the addition, so with the counter at 0 the first
      // message gets number 1.
      in->message = counter->fetch_add(1, std::memory_order_relaxed) + 1;
      in->text = vws_utf8{};
      break;
    default:
      // Besides control frames, this case holds the undefined opcodes 3..7 and 11..15, which
      // is_control refuses.
      if (!is_control(opcode) || length > VWS_CONTROL_MAX || !fin) return VERR_PROTOCOL;
      break;
  }
  // in is written only here, after every check has passed, so a refused or incomplete header
  // leaves it unchanged.
  in->header = true;
  in->opcode = opcode;
  in->fin = fin;
  in->length = length;
  in->received = 0;
  return static_cast<int32_t>(size);
}

bool vws_utf8_feed(vws_utf8* s, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {  // bounded by n
    const uint8_t b = data[i];
    if (s->need > 0) {
      // A lead byte narrows only the range of its first continuation byte, and the range is then
      // reset: E0 A0 80 passes, while E0 80 80 fails at 80 < A0.
      if (b < s->low || b > s->high) return false;
      s->low = 0x80;
      s->high = 0xBF;
      --s->need;
      continue;
    }
    if (b < 0x80) continue;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      s->need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      s->need = 2;
      if (b == 0xE0) s->low = 0xA0;   // no overlong forms
      if (b == 0xED) s->high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      s->need = 3;
      if (b == 0xF0) s->low = 0x90;   // no overlong forms
      if (b == 0xF4) s->high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;  // a continuation byte out of place, C0, C1, F5..FF
    }
  }
  return true;
}

uint16_t vws_close_code(const uint8_t* payload, size_t n) {
  if (n == 0) return VWS_CLOSE_NO_STATUS;
  // One byte cannot hold the two-byte code, so that payload is refused.
  if (n == 1) return 0;
  const auto code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
  // Codes an endpoint may put on the wire: 1000..1003, 1007..1014 and the
  // registered and private ranges 3000..4999; 1004..1006 and 1015 never.
  const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                        (code >= 3000 && code <= 4999);
  if (!sendable) return 0;
  vws_utf8 reason;
  // The reason must be valid UTF-8 and end on a whole character, or the whole payload is refused.
  if (!vws_utf8_feed(&reason, payload + 2, n - 2) || !vws_utf8_whole(reason)) return 0;
  return code;
}

void vws_frame_done(vws_in* in) {
  // The message fields (in_message, message_type, message and text) stay as they are, so
  // continuation frames are still accepted.
  in->header = false;
  in->opcode = 0;
  in->fin = false;
  in->length = 0;
  in->received = 0;
}

void vws_out_begin(vws_out* out, const uint8_t (&key)[VWS_MASK_LEN]) {
  std::memcpy(out->key, key, VWS_MASK_LEN);
  out->keyed = true;
  // The running position restarts at 0 with each new key.
  out->position = 0;
}

int32_t vws_frame_reply(vws_out* out, uint8_t* frame, uint32_t n, bool binary, bool fin) {
  if (n > VWS_REPLY_MAX) return VWS_ERR_REPLY_SIZE;
  if (!out->keyed) return VERR_BADSTATE;
  // An open reply message, left by a previous reply without FIN, is continued whatever binary
  // says.
  const uint8_t opcode = out->open ? VWS_OP_CONTINUATION : (binary ? VWS_OP_BINARY : VWS_OP_TEXT);
  // Up to 125 bytes the length fits in the second byte, giving 2 + 4 mask bytes; longer replies up
  // to 0xFFFF add a 16-bit length, giving 8.
  const size_t header = n <= VWS_CONTROL_MAX ? 6 : 8;
  uint8_t* payload = frame + header;
  // With a 6-byte header, the payload moves from frame + 8 to frame + 6; the ranges overlap, so
  // memmove is needed.
  if (header != VWS_REPLY_RESERVE) std::memmove(payload, frame + VWS_REPLY_RESERVE, n);
  frame[0] = static_cast<uint8_t>(opcode | (fin ? kFin : 0));
  if (header == 6) {
    frame[1] = static_cast<uint8_t>(kMaskBit | n);
  } else {
    frame[1] = kMaskBit | kLen16;
    frame[2] = static_cast<uint8_t>(n >> 8);
    frame[3] = static_cast<uint8_t>(n);
  }
  // The mask key takes the last four header bytes, directly before the payload.
  std::memcpy(frame + header - VWS_MASK_LEN, out->key, VWS_MASK_LEN);
  // The mask position carries over between replies to the same incoming frame: after a 3-byte
  // reply, the next reply starts masking with key[3].
  for (uint32_t i = 0; i < n; ++i) payload[i] ^= out->key[(out->position + i) % VWS_MASK_LEN];
  out->position = (out->position + n) % VWS_MASK_LEN;
  out->open = !fin;
  return static_cast<int32_t>(header + n);
}

int32_t vws_frame_control(uint8_t opcode, const uint8_t* payload, uint32_t n, const uint8_t (&key)[VWS_MASK_LEN],
                          uint8_t* out, size_t cap) {
  if (n > VWS_CONTROL_MAX) return VERR_INVAL;
  // 6 is the 2 header bytes plus the 4-byte mask key.
  if (cap < 6 + static_cast<size_t>(n)) return VERR_FULL;
  out[0] = static_cast<uint8_t>(kFin | opcode);
  out[1] = static_cast<uint8_t>(kMaskBit | n);
  std::memcpy(out + 2, key, VWS_MASK_LEN);
  // Unlike replies, a control frame masks from key[0] on every call.
  for (uint32_t i = 0; i < n; ++i) out[6 + i] = payload[i] ^ key[i % VWS_MASK_LEN];
  return static_cast<int32_t>(6 + n);
}
