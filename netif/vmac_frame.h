// MAC service frame: the wire layout shared by requests and answers, how a
// request is built, how a received request becomes its answer in place, and
// the checks a receiver applies before a frame reaches the engine.
//
// A frame is an Ethernet II header, a 34-byte service header (48 bytes in
// all) and up to 1152 payload bytes. Every multi-byte integer is little-endian
// on the wire, the type value included (bytes AB 10). All functions work on
// caller-owned byte buffers of any alignment and on any host byte order; none
// of them allocates or keeps a reference to a buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t VMAC_MAC_SIZE = 6;
constexpr size_t VMAC_KEY_SIZE = 16;
constexpr size_t VMAC_HEADER_SIZE = 48;
constexpr size_t VMAC_MAX_PAYLOAD = 1152;
constexpr size_t VMAC_MIN_PAYLOAD = 12;
constexpr size_t VMAC_MAX_FRAME = VMAC_HEADER_SIZE + VMAC_MAX_PAYLOAD;  // 1200
constexpr size_t VMAC_MIN_REQUEST = VMAC_HEADER_SIZE + VMAC_MIN_PAYLOAD;  // 60
constexpr size_t VMAC_ANSWER_MIN_PAYLOAD = 16;
constexpr size_t VMAC_MIN_ANSWER = VMAC_HEADER_SIZE + VMAC_ANSWER_MIN_PAYLOAD;  // 64

constexpr uint16_t VMAC_ETHER_TYPE = 0x10AB;  // on the wire: AB 10
constexpr uint8_t VMAC_ETHER_TYPE_BYTE0 = 0xAB;
constexpr uint8_t VMAC_ETHER_TYPE_BYTE1 = 0x10;

constexpr uint8_t VMAC_KIND_REQUEST = 1;
constexpr uint8_t VMAC_KIND_ANSWER = 2;
constexpr uint16_t VMAC_SLOT_NONE = 0xFFFF;  // the requester awaits no answer

// Wire layout. Integer fields are byte arrays holding little-endian values;
// read and write them through vmac_header_read/vmac_header_write or the
// vmac_load_/vmac_store_ helpers, never by casting.
struct vmac_frame {
  uint8_t dst_mac[VMAC_MAC_SIZE];
  uint8_t src_mac[VMAC_MAC_SIZE];
  uint8_t ether_type[2];
  uint8_t service_index[2];
  uint8_t key[VMAC_KEY_SIZE];
  uint8_t kind;
  uint8_t no_reply;
  uint8_t slot[2];
  uint8_t command[4];
  uint8_t sequence[4];
  uint8_t result[4];  // signed
  uint8_t payload[VMAC_MAX_PAYLOAD];
};
static_assert(alignof(vmac_frame) == 1);
static_assert(sizeof(vmac_frame) == VMAC_MAX_FRAME);
static_assert(offsetof(vmac_frame, src_mac) == 6);
static_assert(offsetof(vmac_frame, ether_type) == 12);
static_assert(offsetof(vmac_frame, service_index) == 14);
static_assert(offsetof(vmac_frame, key) == 16);
static_assert(offsetof(vmac_frame, kind) == 32);
static_assert(offsetof(vmac_frame, no_reply) == 33);
static_assert(offsetof(vmac_frame, slot) == 34);
static_assert(offsetof(vmac_frame, command) == 36);
static_assert(offsetof(vmac_frame, sequence) == 40);
static_assert(offsetof(vmac_frame, result) == 44);
static_assert(offsetof(vmac_frame, payload) == VMAC_HEADER_SIZE);

// The service header in host order.
struct vmac_header {
  uint8_t dst_mac[VMAC_MAC_SIZE];
  uint8_t src_mac[VMAC_MAC_SIZE];
  uint16_t service_index;
  uint8_t key[VMAC_KEY_SIZE];
  uint8_t kind;
  uint8_t no_reply;
  uint16_t slot;
  uint32_t command;
  uint32_t sequence;
  int32_t result;
};

// Little-endian integers at p (any alignment).
constexpr uint16_t vmac_load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t vmac_load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
constexpr void vmac_store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void vmac_store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Decodes the first 48 bytes of frame. Requires frame.size() >= 48.
vmac_header vmac_header_read(std::span<const uint8_t> frame);

// Encodes h into the first 48 bytes of frame, type bytes included.
// Requires frame.size() >= 48.
void vmac_header_write(std::span<uint8_t> frame, const vmac_header& h);

// The payload bytes of a frame of frame.size() bytes: everything after the
// header (empty when the frame is shorter than the header).
std::span<uint8_t> vmac_frame_payload(std::span<uint8_t> frame);
std::span<const uint8_t> vmac_frame_payload(std::span<const uint8_t> frame);

// Builds a request into out: the header fields of h with kind 1 and result 0
// (h.kind and h.result are ignored), then the first min(input.size(), 1152)
// bytes of input, zero-filled up to 12 payload bytes. Returns the frame
// length, 48 + max(n, 12), or 0 (out untouched) when out is shorter than
// that; an out of VMAC_MAX_FRAME bytes always suffices. input must not
// overlap out.
size_t vmac_build_request(std::span<uint8_t> out, const vmac_header& h, std::span<const uint8_t> input);

// Turns the received request in frame into its answer in place: dst_mac =
// the request's src_mac, src_mac = own_mac, kind 2, result; every other
// header field stays. The service has already written out_len bytes of
// output into the payload (out_len counts as 0 when result is not 0). With
// fewer than 12 bytes of output the payload is zero-filled to 16 bytes.
// Returns the answer's length, 48 + out_len or 64; 0 (frame untouched) when
// out_len exceeds 1152 or frame (the buffer, not the received length) is too
// short for the answer.
size_t vmac_make_answer(std::span<uint8_t> frame, std::span<const uint8_t, VMAC_MAC_SIZE> own_mac, int32_t result,
                        size_t out_len);

// Receiver checks of a captured frame of frame.size() bytes, in order: the
// type bytes AB 10, at least 48 bytes, dst_mac is own_mac or a group address,
// src_mac is no group address, kind 1 or 2. Returns the kind
// (VMAC_KIND_REQUEST or VMAC_KIND_ANSWER), or 0 when the frame is to be
// dropped.
int vmac_frame_accept(std::span<const uint8_t> frame, std::span<const uint8_t, VMAC_MAC_SIZE> own_mac);

// True for a group (multicast or broadcast) address: bit 0 of the first byte.
constexpr bool vmac_is_group(std::span<const uint8_t, VMAC_MAC_SIZE> mac) { return (mac[0] & 1) != 0; }
