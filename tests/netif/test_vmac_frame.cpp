// MAC service frames: wire layout, request building, answers in place and the
// receiver checks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "netif/vmac_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the MAC service frame functions against exact bytes. vmac_build_request writes a request
// from a header and input into a caller's buffer, vmac_make_answer turns a received request into
// its answer inside the same buffer, and vmac_frame_accept decides whether a station takes a
// received frame. Every request here comes from sample_header sent by kPeer, so each test starts
// from one known header. The tests pin a 48-byte header, a payload padded so a request is at least
// 60 bytes, and a 1200-byte limit on the whole frame.
constexpr std::array<uint8_t, 6> kOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr std::array<uint8_t, 6> kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
// All-ones destination: the receiver takes it as addressed to every station, and the answer test
// sends its request here.
constexpr std::array<uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Gives each field a distinct multi-byte value, so the expected bytes show both where a field sits
// and its byte order; kind and result get values the builder must overwrite.
vmac_header sample_header(std::array<uint8_t, 6> dst, std::array<uint8_t, 6> src) {
  vmac_header h{};
  std::memcpy(h.dst_mac, dst.data(), 6);
  std::memcpy(h.src_mac, src.data(), 6);
  h.service_index = 0x0102;
  // Key bytes A0..AF make the 16-byte key's position visible in the frame dump.
  for (uint8_t i = 0; i < 16; ++i) h.key[i] = static_cast<uint8_t>(0xA0 + i);
  h.kind = 9;  // ignored by the builder
  h.no_reply = 0;
  h.slot = 0x0304;
  h.command = 0x05060708;
  h.sequence = 0x090A0B0C;
  h.result = -1;  // ignored by the builder
  return h;
}

// A request from the peer to dst with input bytes, in a full-size buffer.
Bytes request(std::array<uint8_t, 6> dst, const Bytes& input, size_t* length) {
  // Prefilled with 0xEE so any byte the builder does not write stays visible; the first test
  // checks that byte 60 keeps it.
  Bytes buf(VMAC_MAX_FRAME, 0xEE);
  *length = vmac_build_request(buf, sample_header(dst, kPeer), input);
  return buf;
}

TEST(VmacFrame, RequestHeaderBytesAreLittleEndianAtFixedOffsets) {
  size_t len = 0;
  Bytes f = request(kOwn, {}, &len);
  // 48 header bytes plus 12 zero bytes: an empty input is padded up to the 60-byte minimum.
  ASSERT_EQ(len, 60u);
  const Bytes expected = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x01,                                                  // dst_mac
      0x02, 0x00, 0x00, 0x00, 0x00, 0x02,                                                  // src_mac
      0xAB, 0x10,                                                                          // ether_type
      0x02, 0x01,                                                                          // service_index
      0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // key
      0x01, 0x00,                                                                          // kind, no_reply
      0x04, 0x03,                                                                          // slot
      0x08, 0x07, 0x06, 0x05,                                                              // command
      0x0C, 0x0B, 0x0A, 0x09,                                                              // sequence
      0x00, 0x00, 0x00, 0x00,                                                              // result
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                  // zero-filled payload
  };
  // Offsets follow from the sizes: 6+6+2+2+16 puts kind at byte 32, and the payload starts at 48.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 60), expected);
  EXPECT_EQ(f[60], 0xEE) << "wrote past the frame";

  // Reading only len bytes shows that the header parses from the frame alone; kind comes back as
  // request and result as 0, whatever sample_header set.
  vmac_header h = vmac_header_read(std::span<const uint8_t>(f).first(len));
  EXPECT_EQ(h.kind, VMAC_KIND_REQUEST);
  EXPECT_EQ(h.result, 0);
  EXPECT_EQ(h.slot, 0x0304);
  EXPECT_EQ(h.command, 0x05060708u);
  EXPECT_EQ(h.sequence, 0x090A0B0Cu);
  EXPECT_EQ(h.service_index, 0x0102);
}

TEST(VmacFrame, RequestPayloadLength) {
  struct Case {
    size_t input;
    size_t frame;
  };
  // Inputs of 0 to 12 bytes all give 60; 13 gives 48+13=61; 1152 fills 1200 exactly; 2000 is cut
  // to the same 1200 and the rest dropped.
  for (Case c : {Case{0, 60}, Case{1, 60}, Case{12, 60}, Case{13, 61}, Case{1152, 1200}, Case{2000, 1200}}) {
    SCOPED_TRACE(c.input);
    Bytes input(c.input);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 1);
    size_t len = 0;
    Bytes f = request(kOwn, input, &len);
    ASSERT_EQ(len, c.frame);
    // Only the first VMAC_MAX_PAYLOAD input bytes can reach the frame, starting at byte 48.
    size_t copied = std::min(c.input, VMAC_MAX_PAYLOAD);
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<long>(copied), f.begin() + 48));
    // The padding after the input must be zero even though the buffer started as 0xEE.
    for (size_t i = 48 + copied; i < len; ++i) EXPECT_EQ(f[i], 0) << i;
  }
}

TEST(VmacFrame, RequestDoesNotFitBuffer) {
  // One byte short of the 60-byte minimum: the builder returns 0 and must leave every byte as it
  // was.
  Bytes small(59, 0xEE);
  EXPECT_EQ(vmac_build_request(small, sample_header(kOwn, kPeer), {}), 0u);
  EXPECT_EQ(small, Bytes(59, 0xEE));
  Bytes exact(61);
  // A buffer exactly as long as the frame (48+13) is enough.
  EXPECT_EQ(vmac_build_request(exact, sample_header(kOwn, kPeer), Bytes(13, 1)), 61u);
}

TEST(VmacFrame, AnswerIsMadeInPlace) {
  struct Case {
    int32_t result;
    size_t out_len;
    size_t frame;
  };
  // Expected sizes: a successful output of 0 to 11 bytes gives 64, 12 gives 60, and larger ones 48
  // + out_len (100 gives 148). Each error result gives 64 whatever out_len is.
  for (Case c : {Case{0, 3, 64}, Case{0, 0, 64}, Case{0, 11, 64}, Case{0, 12, 60}, Case{0, 100, 148},
                 Case{0, 1152, 1200}, Case{-104, 0, 64}, Case{-101, 40, 64}}) {
    SCOPED_TRACE(testing::Message() << c.result << "/" << c.out_len);
    size_t len = 0;
    // A 60-byte input makes a 108-byte request to broadcast, which leaves room for the 64-byte
    // answers.
    Bytes f = request(kBroadcast, Bytes(60, 0x55), &len);
    const vmac_header before = vmac_header_read(f);
    // Stands in for a service that wrote its output over the payload in place.
    std::memset(f.data() + 48, 'x', c.out_len);  // what the service wrote

    size_t answer = vmac_make_answer(f, kOwn, c.result, c.out_len);
    ASSERT_EQ(answer, c.frame);
    vmac_header h = vmac_header_read(f);
    // The answer goes back to the request's source, and its source is the station's own MAC, not
    // the broadcast address the request was sent to.
    EXPECT_EQ(0, std::memcmp(h.dst_mac, kPeer.data(), 6));
    EXPECT_EQ(0, std::memcmp(h.src_mac, kOwn.data(), 6));
    EXPECT_EQ(h.kind, VMAC_KIND_ANSWER);
    EXPECT_EQ(h.result, c.result);
    EXPECT_EQ(h.service_index, before.service_index);
    EXPECT_EQ(0, std::memcmp(h.key, before.key, 16));
    EXPECT_EQ(h.no_reply, before.no_reply);
    EXPECT_EQ(h.slot, before.slot);
    EXPECT_EQ(h.command, before.command);
    EXPECT_EQ(h.sequence, before.sequence);
    // The type bytes AB 10 stay as they are.
    EXPECT_EQ(f[12], 0xAB);
    EXPECT_EQ(f[13], 0x10);
    // Output survives only on success; an error result leaves a zeroed payload.
    const size_t kept = c.result == 0 ? c.out_len : 0;
    for (size_t i = 48; i < answer; ++i) EXPECT_EQ(f[i], i < 48 + kept ? 'x' : 0) << i;
  }
}

TEST(VmacFrame, AnswerRefusesImpossibleLengths) {
  Bytes f(VMAC_MAX_FRAME + 10, 0);
  // An output longer than VMAC_MAX_PAYLOAD is refused even though the buffer could hold it.
  EXPECT_EQ(vmac_make_answer(f, kOwn, 0, VMAC_MAX_PAYLOAD + 1), 0u);
  Bytes received(60, 0);  // a 60-byte buffer cannot hold the 64-byte answer
  // A 60-byte received frame cannot hold the 64-byte answer, so the call returns 0 and the bytes
  // stay untouched.
  EXPECT_EQ(vmac_make_answer(received, kOwn, 0, 3), 0u);
  EXPECT_EQ(received, Bytes(60, 0));
}

TEST(VmacFrame, ReceiverChecks) {
  // Builds a request and then overwrites byte 32, the kind, so that any kind value can be fed to
  // the receiver.
  auto frame = [](std::array<uint8_t, 6> dst, std::array<uint8_t, 6> src, uint8_t kind) {
    Bytes f(VMAC_MAX_FRAME);
    size_t len = vmac_build_request(f, sample_header(dst, src), {});
    f.resize(len);
    f[32] = kind;
    return f;
  };
  // Group bit set in the first byte: accepted like broadcast.
  const std::array<uint8_t, 6> multicast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  // The same group bit in the source makes the frame rejected.
  const std::array<uint8_t, 6> group_src = {0x03, 0x00, 0x00, 0x00, 0x00, 0x02};

  Bytes swapped_type = frame(kOwn, kPeer, 1);
  // Swapped type bytes must not pass, so the type is compared in its wire order.
  std::swap(swapped_type[12], swapped_type[13]);
  Bytes header_only = frame(kOwn, kPeer, 2);
  // Only the 48 header bytes: below the 60-byte request size, but still accepted.
  header_only.resize(48);
  Bytes short47 = frame(kOwn, kPeer, 1);
  short47.resize(47);
  Bytes short13 = frame(kOwn, kPeer, 1);
  short13.resize(13);

  struct Case {
    const char* name;
    Bytes f;
    int kind;
  };
  const std::vector<Case> cases = {
      {"request to own MAC", frame(kOwn, kPeer, 1), VMAC_KIND_REQUEST},
      {"answer to own MAC", frame(kOwn, kPeer, 2), VMAC_KIND_ANSWER},
      {"broadcast", frame(kBroadcast, kPeer, 1), VMAC_KIND_REQUEST},
      {"multicast", frame(multicast, kPeer, 2), VMAC_KIND_ANSWER},
      {"exactly the header", header_only, VMAC_KIND_ANSWER},
      {"other station", frame(kOther, kPeer, 1), 0},
      {"group source", frame(kOwn, group_src, 1), 0},
      {"kind 0", frame(kOwn, kPeer, 0), 0},
      {"kind 3", frame(kOwn, kPeer, 3), 0},
      {"type bytes 10 AB", swapped_type, 0},
      {"47 bytes", short47, 0},
      {"13 bytes", short13, 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the frame's kind for an accepted frame and 0 for any rejected one.
    EXPECT_EQ(vmac_frame_accept(c.f, kOwn), c.kind);
  }
}

// Offsets 3 and 9 in an 8-aligned buffer make the accesses unaligned.
TEST(VmacFrame, LittleEndianHelpersOnUnalignedBytes) {
  alignas(8) uint8_t buf[16] = {};
  vmac_store_le32(buf + 3, 0x11223344);
  vmac_store_le16(buf + 9, 0xA1B2);
  // Lowest byte first: 0x44 at offset 3 and 0x11 three bytes later.
  EXPECT_EQ(buf[3], 0x44);
  EXPECT_EQ(buf[6], 0x11);
  EXPECT_EQ(buf[9], 0xB2);
  EXPECT_EQ(vmac_load_le32(buf + 3), 0x11223344u);
  EXPECT_EQ(vmac_load_le16(buf + 9), 0xA1B2);
  // Compiles only if the load can run at compile time; the 0xFE byte comes out as the lowest byte.
  static_assert(vmac_load_le32(std::array<uint8_t, 4>{0xFE, 0xFF, 0xFF, 0xFF}.data()) == 0xFFFFFFFEu);
}

}  // namespace
