// Websocket wire format: handshake texts, incoming header checks and the
// framing of masked replies, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ws_frame.h"

namespace {

constexpr uint8_t kKey[VWS_MASK_LEN] = {0x11, 0x22, 0x33, 0x44};

// Copies n bytes and XORs each with key[(from + i) % 4], so from picks the key byte the run starts
// on; with from = 3, byte 0 takes key[3] and byte 1 takes key[0].
std::vector<uint8_t> unmask(const uint8_t* p, size_t n, const uint8_t* key, uint32_t from = 0) {
  std::vector<uint8_t> v(p, p + n);
  for (size_t i = 0; i < n; ++i) v[i] ^= key[(from + i) % 4];
  return v;
}

// The accept text comes from the client key alone, and the key text comes from the raw nonce
// bytes, so both are compared with fixed strings.
TEST(WsFrame, HandshakeTexts) {
  // The worked example of the protocol's handshake.
  char accept[VWS_ACCEPT_LEN + 1];
  ASSERT_EQ(vws_accept_for("dGhlIHNhbXBsZSBub25jZQ==", accept), 0);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  uint8_t raw[VWS_RAW_KEY_LEN];
  // The raw key is the bytes 0, 1, 2 and on, so the expected key text is their base64 form.
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i);
  char key[VWS_KEY_LEN + 1];
  vws_key_encode(raw, key);
  EXPECT_STREQ(key, "AAECAwQFBgcICQoLDA0ODw==");

  char lines[200];
  // The return value is the length of the header lines, without the terminating NUL.
  const int32_t n = vws_upgrade_lines(key, lines, sizeof lines);
  EXPECT_EQ(std::string(lines, n),
            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "Sec-WebSocket-Version: 13\r\n");
  // A capacity equal to that length leaves no byte for the NUL, so the call reports VERR_FULL
  // instead of writing a cut text.
  EXPECT_EQ(vws_upgrade_lines(key, lines, static_cast<size_t>(n)), VERR_FULL);  // no room for the terminator
}

// Each case is one header on its own. For example, {0x82, 126, 0x01, 0x00} has the length byte
// 126, so a 16-bit length follows: 0x0100 = 256, and the header takes 4 bytes. Lengths up to
// 0xFFFFFFFE pass and 0xFFFFFFFF does not. Control frames must carry FIN and at most 125 bytes.
TEST(WsFrame, IncomingHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool in_message;   // a fragmented message is in progress before
    // A negative result is the rejection code; such cases expect no length.
    int32_t result;    // header size, 0 = wait, or the code
    uint64_t length;
    bool in_message_after;
  } cases[] = {
      {"short text", {0x81, 0x05}, false, 2, 5, false},
      {"one byte waits", {0x81}, false, 0, 0, false},
      {"text without FIN starts a message", {0x01, 0x03}, false, 2, 3, true},
      {"16-bit length", {0x82, 126, 0x01, 0x00}, false, 4, 256, false},
      {"16-bit length waits", {0x82, 126, 0x01}, false, 0, 0, false},
      {"64-bit length", {0x82, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}, false, 10, 0xFFFFFFFEull, false},
      {"64-bit length above the limit", {0x82, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, -99, 0, false},
      {"64-bit length waits", {0x82, 127, 0, 0, 0}, false, 0, 0, false},
      {"reserved bit 1", {0xC1, 0x00}, false, -99, 0, false},
      {"reserved bit 3", {0x91, 0x00}, false, -99, 0, false},
      {"mask bit", {0x81, 0x80, 1, 2, 3, 4}, false, -99, 0, false},
      {"continuation without message", {0x80, 0x01}, false, -99, 0, false},
      {"continuation ends the message", {0x80, 0x01}, true, 2, 1, false},
      {"continuation goes on", {0x00, 0x01}, true, 2, 1, true},
      {"text inside a message", {0x81, 0x01}, true, -99, 0, true},
      {"binary inside a message", {0x02, 0x01}, true, -99, 0, true},
      {"ping inside a message", {0x89, 0x04}, true, 2, 4, true},
      {"close of 125", {0x88, 125}, false, 2, 125, false},
      {"pong of 126", {0x8A, 126, 0x00, 126}, false, -99, 0, false},
      {"unknown opcode 3", {0x83, 0x00}, false, -99, 0, false},
      {"unknown opcode 11", {0x8B, 0x00}, false, -99, 0, false},
      {"ping without FIN", {0x09, 0x00}, false, -99, 0, false},
      {"close without FIN inside a message", {0x08, 0x02}, true, -99, 0, true},
  };
  // Every case gets a fresh parser and a counter at 41, and only the in-message flag is preset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> counter{41};
    vws_in in;
    in.in_message = c.in_message;
    EXPECT_EQ(vws_parse_header(&in, c.bytes.data(), c.bytes.size(), &counter), c.result);
    EXPECT_EQ(in.in_message, c.in_message_after);
    // The header flag must be set exactly when a positive header size comes back; a wait or a
    // rejection leaves it clear.
    EXPECT_EQ(in.header, c.result > 0);
    if (c.result > 0) {
      EXPECT_EQ(in.length, c.length);
    }
  }
}

// The decoder state in vws_utf8 carries a partly read character from one piece to the next.
TEST(WsFrame, Utf8CheckAcrossPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool valid;  // every piece passes and the text ends whole
  } cases[] = {
      {"ASCII", {"plain text"}, true},
      {"two, three and four bytes", {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}, true},
      {"split inside characters", {"\xe2", "\x82", "\xac\xf0\x9f", "\x98\x80"}, true},
      {"empty pieces", {"", "a", ""}, true},
      {"highest code point", {"\xf4\x8f\xbf\xbf"}, true},
      {"ends inside a character", {"ok\xe2\x82"}, false},
      {"lone continuation byte", {"\x80"}, false},
      {"overlong two bytes", {"\xc0\xaf"}, false},
      {"overlong three bytes", {"\xe0\x80\xaf"}, false},
      {"overlong four bytes", {"\xf0\x80\x80\xaf"}, false},
      {"surrogate", {"\xed\xa0\x80"}, false},
      {"above U+10FFFF", {"\xf4\x90\x80\x80"}, false},
      {"F5 lead byte", {"\xf5\x80\x80\x80"}, false},
      {"missing continuation", {"\xc3(", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vws_utf8 s;
    bool ok = true;
    for (const std::string& p : c.pieces)
      ok = ok && vws_utf8_feed(&s, reinterpret_cast<const uint8_t*>(p.data()), p.size());
    // The && stops feeding once a piece fails. vws_utf8_whole then rejects text that stops inside
    // a character even if every piece passed.
    EXPECT_EQ(ok && vws_utf8_whole(s), c.valid);
  }
}

// The first two payload bytes are a big-endian code: 0x03 0xe8 is 3 × 256 + 232 = 1000, and 0x13
// 0x88 is 5000. An empty payload yields 1005, and a one-byte payload yields 0.
TEST(WsFrame, CloseCodes) {
  struct Case {
    std::string payload;
    uint16_t code;  // 0: a payload no endpoint may send
  } cases[] = {
      {"", 1005},
      {"\x03", 0},
      {"\x03\xe8", 1000},
      {"\x03\xe8normal", 1000},
      {"\x03\xe8\xc3\xa9", 1000},
      {"\x03\xe8\xc3", 0},  // the reason is not UTF-8
      {"\x03\xef", 1007},
      {"\x03\xec", 0},  // 1004
      {"\x03\xed", 0},  // 1005
      {"\x03\xee", 0},  // 1006
      {"\x03\xf6", 1014},
      {"\x03\xf7", 0},  // 1015
      {"\x03\xe7", 0},  // 999
      {"\x0b\xb8", 3000},
      {"\x13\x87", 4999},
      {"\x13\x88", 0},  // 5000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    EXPECT_EQ(vws_close_code(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()), c.code);
  }
}

// Only the first frame of a data message draws a number, by incrementing the shared counter. The
// counter goes from 7 to 8 for the text message, to 9 for the binary one, and continuations keep
// 8.
TEST(WsFrame, MessagesAreNumberedFromTheCounter) {
  std::atomic<uint64_t> counter{7};
  vws_in in;
  const uint8_t first[] = {0x01, 0x00}, cont[] = {0x80, 0x00}, ping[] = {0x89, 0x00}, second[] = {0x82, 0x00};
  ASSERT_EQ(vws_parse_header(&in, first, 2, &counter), 2);
  EXPECT_EQ(in.message, 8u);
  EXPECT_EQ(in.message_type, VWS_OP_TEXT);
  // Each frame is finished with vws_frame_done before the next header is parsed.
  vws_frame_done(&in);
  // The ping falls between fragments, and the continuation that follows still belongs to message
  // 8.
  ASSERT_EQ(vws_parse_header(&in, ping, 2, &counter), 2);  // control frames take no number
  vws_frame_done(&in);
  ASSERT_EQ(vws_parse_header(&in, cont, 2, &counter), 2);
  EXPECT_EQ(in.message, 8u);
  vws_frame_done(&in);
  ASSERT_EQ(vws_parse_header(&in, second, 2, &counter), 2);
  EXPECT_EQ(in.message, 9u);
  EXPECT_EQ(in.message_type, VWS_OP_BINARY);
  EXPECT_EQ(counter.load(), 9u);
}

// A reply of n bytes placed after the 8-byte reserve, framed.
std::vector<uint8_t> frame_reply(vws_out* out, uint32_t n, bool binary, bool fin, int32_t* size, uint8_t fill = 'a') {
  // The buffer starts with VWS_REPLY_RESERVE spare bytes, then n payload bytes cycling through 26
  // letters from fill. The returned size counts header, key and payload, which the checks read
  // from buf[0] on.
  std::vector<uint8_t> buf(VWS_REPLY_RESERVE);
  for (uint32_t i = 0; i < n; ++i) buf.push_back(static_cast<uint8_t>(fill + i % 26));
  *size = vws_frame_reply(out, buf.data(), n, binary, fin);
  return buf;
}

// The size is header, plus 4 key bytes, plus n. Up to 125 the length fits in the second byte,
// beside the mask bit 0x80. 126 switches to the 16-bit form, whose marker makes 0x80 | 126 = 0xFE.
// 0xFFFF is the largest length accepted.
TEST(WsFrame, ReplyHeaderForms) {
  struct Case {
    uint32_t n;
    bool binary;
    int32_t size;
    std::vector<uint8_t> head;  // bytes before the key
  } cases[] = {
      {0, false, 6, {0x81, 0x80}},
      {125, false, 131, {0x81, 0x80 | 125}},
      {126, true, 134, {0x82, 0xFE, 0x00, 126}},
      {0xFFFF, false, 0xFFFF + 8, {0x81, 0xFE, 0xFF, 0xFF}},
      {0x10000, false, VWS_ERR_REPLY_SIZE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    vws_out out;
    vws_out_begin(&out, kKey);
    int32_t size = 0;
    const auto buf = frame_reply(&out, c.n, c.binary, true, &size);
    ASSERT_EQ(size, c.size);
    // A rejected size has no frame to check.
    if (size < 0) continue;
    const size_t h = c.head.size();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + h), c.head);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + h, buf.begin() + h + 4), std::vector<uint8_t>(kKey, kKey + 4));
    const auto plain = unmask(buf.data() + h + 4, c.n, kKey);
    for (uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(plain[i], 'a' + i % 26) << i;
  }
}

// Both replies answer one incoming frame, so they reuse its key. The first reply's 3 bytes use key
// bytes 0–2, so the second frame's mask goes on from key byte 3.
TEST(WsFrame, RepliesToOneFrameShareKeyAndMaskRun) {
  vws_out out;
  vws_out_begin(&out, kKey);
  int32_t s1 = 0, s2 = 0;
  // Without FIN the first reply opens a text message, so the next reply has to be a continuation.
  const auto f1 = frame_reply(&out, 3, false, false, &s1, 'a');
  const auto f2 = frame_reply(&out, 5, false, true, &s2, 'd');
  ASSERT_EQ(s1, 9);
  ASSERT_EQ(s2, 11);
  EXPECT_EQ(f1[0], 0x01);  // text, no FIN
  EXPECT_EQ(f2[0], 0x80);  // continuation, FIN
  EXPECT_TRUE(std::equal(f1.begin() + 2, f1.begin() + 6, kKey));
  EXPECT_TRUE(std::equal(f2.begin() + 2, f2.begin() + 6, kKey));
  // One run of 8 bytes: the second frame's mask starts at key byte 3.
  std::vector<uint8_t> joined(f1.begin() + 6, f1.begin() + 9);
  joined.insert(joined.end(), f2.begin() + 6, f2.begin() + 11);
  EXPECT_EQ(unmask(joined.data(), joined.size(), kKey), std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));

  // An open reply message continues across the next incoming frame's key.
  vws_out next = out;
  next.open = true;
  const uint8_t key2[VWS_MASK_LEN] = {9, 8, 7, 6};
  vws_out_begin(&next, key2);
  int32_t s3 = 0;
  const auto f3 = frame_reply(&next, 1, true, true, &s3);
  EXPECT_EQ(f3[0], 0x80);
  EXPECT_EQ(f3[6] ^ 9, 'a');

  // A vws_out never given a key through vws_out_begin refuses to frame.
  vws_out unkeyed;
  frame_reply(&unkeyed, 1, false, true, &s3);
  EXPECT_EQ(s3, VERR_BADSTATE);
}

TEST(WsFrame, ControlReplies) {
  const uint8_t ping[] = {1, 2, 3, 4};
  uint8_t out[131];
  // A 4-byte pong takes 2 header bytes, 4 key bytes and 4 payload bytes, which is 10.
  ASSERT_EQ(vws_frame_control(VWS_OP_PONG, ping, 4, kKey, out, sizeof out), 10);
  EXPECT_EQ(out[0], 0x8A);
  EXPECT_EQ(out[1], 0x84);
  EXPECT_TRUE(std::equal(out + 2, out + 6, kKey));
  EXPECT_EQ(unmask(out + 6, 4, kKey), std::vector<uint8_t>(ping, ping + 4));

  // An empty close needs only header and key, so a capacity of 6 is exact.
  EXPECT_EQ(vws_frame_control(VWS_OP_CLOSE, nullptr, 0, kKey, out, 6), 6);
  EXPECT_EQ(out[0], 0x88);
  EXPECT_EQ(out[1], 0x80);
  // A capacity of 9 is one short of the 10 bytes needed.
  EXPECT_EQ(vws_frame_control(VWS_OP_PONG, ping, 4, kKey, out, 9), VERR_FULL);
  // A control payload of 126 bytes exceeds 125 and is refused before anything is written.
  EXPECT_EQ(vws_frame_control(VWS_OP_PONG, out, 126, kKey, out, sizeof out), VERR_INVAL);
}

}  // namespace
