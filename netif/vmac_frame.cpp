/*
 * Reads, writes and checks the fixed header of MAC service frames, builds request frames, and
 * turns a received request into its answer in the same buffer. Every field sits at its byte offset
 * in the vmac_frame layout, and multi-byte fields go through the little-endian load and store
 * helpers, so no field needs aligned memory. vmac_frame_accept decides whether a buffer is a frame
 * to act on, and vmac_header_read then decodes it. vmac_build_request writes a new request, and
 * vmac_make_answer rewrites an accepted request into its answer.
 */
#include "netif/vmac_frame.h"

#include <algorithm>
#include <cstring>

namespace {

// Offsets come from the struct, so reading and writing follow its layout; the struct itself is
// never overlaid on a buffer.
constexpr size_t kDst = offsetof(vmac_frame, dst_mac);
constexpr size_t kSrc = offsetof(vmac_frame, src_mac);
constexpr size_t kType = offsetof(vmac_frame, ether_type);
constexpr size_t kService = offsetof(vmac_frame, service_index);
constexpr size_t kKey = offsetof(vmac_frame, key);
constexpr size_t kKind = offsetof(vmac_frame, kind);
constexpr size_t kNoReply = offsetof(vmac_frame, no_reply);
constexpr size_t kSlot = offsetof(vmac_frame, slot);
constexpr size_t kCommand = offsetof(vmac_frame, command);
constexpr size_t kSequence = offsetof(vmac_frame, sequence);
constexpr size_t kResult = offsetof(vmac_frame, result);

}  // namespace

// Nothing here checks the length: the span must hold at least VMAC_HEADER_SIZE bytes, which
// vmac_frame_accept ensures before the engine calls this. The result field is read unsigned and
// cast back, so negative codes such as -101 survive the trip.
vmac_header vmac_header_read(std::span<const uint8_t> frame) {
  const uint8_t* p = frame.data();
  vmac_header h{};
  std::memcpy(h.dst_mac, p + kDst, VMAC_MAC_SIZE);
  std::memcpy(h.src_mac, p + kSrc, VMAC_MAC_SIZE);
  h.service_index = vmac_load_le16(p + kService);
  std::memcpy(h.key, p + kKey, VMAC_KEY_SIZE);
  h.kind = p[kKind];
  h.no_reply = p[kNoReply];
  h.slot = vmac_load_le16(p + kSlot);
  h.command = vmac_load_le32(p + kCommand);
  h.sequence = vmac_load_le32(p + kSequence);
  h.result = static_cast<int32_t>(vmac_load_le32(p + kResult));
  return h;
}

void vmac_header_write(std::span<uint8_t> frame, const vmac_header& h) {
  uint8_t* p = frame.data();
  std::memcpy(p + kDst, h.dst_mac, VMAC_MAC_SIZE);
  std::memcpy(p + kSrc, h.src_mac, VMAC_MAC_SIZE);
  // The type is written from the constant, not from h, so every written header carries the type
  // that vmac_frame_accept looks for.
  vmac_store_le16(p + kType, VMAC_ETHER_TYPE);
  vmac_store_le16(p + kService, h.service_index);
  std::memcpy(p + kKey, h.key, VMAC_KEY_SIZE);
  p[kKind] = h.kind;
  p[kNoReply] = h.no_reply;
  vmac_store_le16(p + kSlot, h.slot);
  vmac_store_le32(p + kCommand, h.command);
  vmac_store_le32(p + kSequence, h.sequence);
  vmac_store_le32(p + kResult, static_cast<uint32_t>(h.result));
}

std::span<uint8_t> vmac_frame_payload(std::span<uint8_t> frame) {
  // A frame no longer than the header has an empty payload, so a short span never yields a subspan
  // past its end.
  return frame.size() > VMAC_HEADER_SIZE ? frame.subspan(VMAC_HEADER_SIZE) : std::span<uint8_t>{};
}

std::span<const uint8_t> vmac_frame_payload(std::span<const uint8_t> frame) {
  return frame.size() > VMAC_HEADER_SIZE ? frame.subspan(VMAC_HEADER_SIZE) : std::span<const uint8_t>{};
}

size_t vmac_build_request(std::span<uint8_t> out, const vmac_header& h, std::span<const uint8_t> input) {
  // Input over VMAC_MAX_PAYLOAD is cut to it, and a shorter payload is zero-padded up to
  // VMAC_MIN_PAYLOAD. The frame length is therefore the header plus max(n, VMAC_MIN_PAYLOAD), and
  // 0 means out cannot hold it.
  const size_t n = std::min(input.size(), VMAC_MAX_PAYLOAD);
  const size_t length = VMAC_HEADER_SIZE + std::max(n, VMAC_MIN_PAYLOAD);
  if (out.size() < length) return 0;

  vmac_header request = h;
  // Kind and result are forced whatever h holds, so a request always goes out with result 0.
  request.kind = VMAC_KIND_REQUEST;
  request.result = 0;
  vmac_header_write(out, request);

  uint8_t* payload = out.data() + VMAC_HEADER_SIZE;
  if (n != 0) std::memcpy(payload, input.data(), n);
  if (n < VMAC_MIN_PAYLOAD) std::memset(payload + n, 0, VMAC_MIN_PAYLOAD - n);
  return length;
}

size_t vmac_make_answer(std::span<uint8_t> frame, std::span<const uint8_t, VMAC_MAC_SIZE> own_mac, int32_t result,
                        size_t out_len) {
  // A failing service is answered without payload, whatever length it reported.
  if (result != 0) out_len = 0;
  if (out_len > VMAC_MAX_PAYLOAD) return 0;
  // A payload shorter than the minimum gives the fixed VMAC_MIN_ANSWER length, with zeros after
  // the payload bytes; 0 means the answer would not fit.
  const size_t length = out_len >= VMAC_MIN_PAYLOAD ? VMAC_HEADER_SIZE + out_len : VMAC_MIN_ANSWER;
  if (frame.size() < length) return 0;

  uint8_t* p = frame.data();
  // The new destination is copied from the request's source before that source is overwritten with
  // the own address, so the answer goes back to the requester.
  std::memcpy(p + kDst, p + kSrc, VMAC_MAC_SIZE);
  std::memcpy(p + kSrc, own_mac.data(), VMAC_MAC_SIZE);
  p[kKind] = VMAC_KIND_ANSWER;
  vmac_store_le32(p + kResult, static_cast<uint32_t>(result));
  if (out_len < VMAC_MIN_PAYLOAD)
    std::memset(p + VMAC_HEADER_SIZE + out_len, 0, VMAC_ANSWER_MIN_PAYLOAD - out_len);
  return length;
}

int vmac_frame_accept(std::span<const uint8_t> frame, std::span<const uint8_t, VMAC_MAC_SIZE> own_mac) {
  // Both checks return 0: a buffer too short to hold the type, or with another type, is refused
  // before the full header length is checked.
  if (frame.size() < kType + 2 || frame[kType] != VMAC_ETHER_TYPE_BYTE0 || frame[kType + 1] != VMAC_ETHER_TYPE_BYTE1)
    return 0;
  if (frame.size() < VMAC_HEADER_SIZE) return 0;

  std::span<const uint8_t, VMAC_MAC_SIZE> dst = frame.subspan<kDst, VMAC_MAC_SIZE>();
  std::span<const uint8_t, VMAC_MAC_SIZE> src = frame.subspan<kSrc, VMAC_MAC_SIZE>();
  // Only a group address or this station's own MAC is taken; a group source address is refused,
  // since an answer cannot go back to it.
  if (!vmac_is_group(dst) && !std::equal(dst.begin(), dst.end(), own_mac.begin())) return 0;
  if (vmac_is_group(src)) return 0;

  const uint8_t kind = frame[kKind];
  // The kind byte itself is returned so that the caller can branch on it; any kind other than
  // request or answer gives 0.
  return kind == VMAC_KIND_REQUEST || kind == VMAC_KIND_ANSWER ? kind : 0;
}
