// Frame mode of a websocket connection, driven byte by byte without a
// socket: protocol violations, control replies, pieces to the consumer and
// the framing of its replies in the send buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/vws.h"
#include "net/vws_collect.h"
#include "tests/net/ws_pump_fixture.h"

namespace {

std::string stored(vhandle collector, uint32_t index) {
  std::string out(1 << 16, '\0');
  uint32_t len = 0;
  if (vws_collect_message(collector, index, out.data(), static_cast<uint32_t>(out.size()), &len, nullptr) != 0)
    return "<none>";
  out.resize(len);
  return out;
}

// A violation fails the connection: a close frame with the fault's code goes
// out, the reset with -99 follows once it is written, and the connection
// stays closed.
TEST(WsPump, ViolationsFailWithTheirCloseCode) {
  const struct {
    const char* name;
    std::string bytes;
    uint16_t code;
  } cases[] = {
      {"mask bit", std::string("\x81\x84\x01\x02\x03\x04oops", 10), 1002},
      {"reserved bit", server_frame(0xC1, "hi"), 1002},
      {"continuation without message", server_frame(0x80, "hi"), 1002},
      {"text inside a message", server_frame(0x01, "ab") + server_frame(0x81, "cd"), 1002},
      {"control frame of 126", server_frame(0x89, std::string(126, 'p')), 1002},
      {"fragmented ping", server_frame(0x09, "hi"), 1002},
      {"close with code 1005", server_frame(0x88, "\x03\xed"), 1002},
      {"close with a 1-byte payload", server_frame(0x88, "\x03"), 1002},
      {"close with a reason that is not UTF-8", server_frame(0x88, "\x03\xe8\xff"), 1002},
      {"64-bit length over the limit", std::string("\x82\x7f\x00\x00\x00\x00\xff\xff\xff\xff", 10), 1002},
      {"opcode 3", server_frame(0x83, ""), 1002},
      {"text that is not UTF-8", server_frame(0x81, "ok \xc3\x28"), 1007},
      {"text ending inside a character", server_frame(0x01, "caf") + server_frame(0x80, "\xc3"), 1007},
      {"surrogate in a text", server_frame(0x81, "\xed\xa0\x80"), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_pump_fixture f(1024, {});
    ASSERT_TRUE(f.usable());
    EXPECT_EQ(f.feed(c.bytes), 0);
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, 0x88);
    EXPECT_TRUE(out[0].masked);
    EXPECT_EQ(out[0].payload, std::string({static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)}));
    EXPECT_TRUE(f.conn().ws.closing);
    EXPECT_EQ(vhttp_ws_close_result(&f.conn()), VERR_PROTOCOL);
    EXPECT_EQ(vhttp_ws_last_close(&f.conn()), c.code);
    EXPECT_FALSE(vhttp_ws_may_connect(&f.conn()));
    EXPECT_EQ(vws_collect_count(f.collector()), 0u);
  }
}

// Text is checked across fragments and pieces: a character split between
// frames passes.
TEST(WsPump, SplitCharactersPassTheTextCheck) {
  ws_pump_fixture f(1024, {});
  ASSERT_TRUE(f.usable());
  const std::string euro = "\xe2\x82\xac";
  EXPECT_EQ(f.feed(server_frame(0x01, "a" + euro.substr(0, 1)) + server_frame(0x00, euro.substr(1, 1))), 0);
  EXPECT_EQ(f.feed(server_frame(0x80, euro.substr(2) + "\xf0\x9f\x98\x80")), 0);
  EXPECT_EQ(stored(f.collector(), 0), "a" + euro + "\xf0\x9f\x98\x80");
  EXPECT_FALSE(f.conn().ws.closing);
  EXPECT_TRUE(vhttp_ws_may_connect(&f.conn()));
}

// Without room for a close frame the failure resets at once.
TEST(WsPump, FailureWithAFullSendBufferResetsAtOnce) {
  ws_pump_fixture f(1024, {});
  ASSERT_TRUE(f.usable());
  f.conn().sfill = 1024 - 4;
  EXPECT_EQ(f.feed(server_frame(0x83, "")), VERR_PROTOCOL);
  EXPECT_FALSE(f.conn().ws.closing);
  EXPECT_EQ(vhttp_ws_last_close(&f.conn()), 1002);
  EXPECT_FALSE(vhttp_ws_may_connect(&f.conn()));
}

// A consumer that refuses a message as too long fails the connection with
// 1009.
TEST(WsPump, MessageOverTheConsumersLimitFailsWith1009) {
  ws_pump_fixture f(1024, {0, 0, 100});
  ASSERT_TRUE(f.usable());
  EXPECT_EQ(f.feed(server_frame(0x82, std::string(100, 'a'))), 0);  // at the limit: stored
  EXPECT_EQ(f.feed(server_frame(0x02, std::string(60, 'b'))), 0);
  EXPECT_EQ(f.feed(server_frame(0x80, std::string(60, 'c'))), 0);
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, "\x03\xf1");  // 1009
  EXPECT_EQ(vhttp_ws_close_result(&f.conn()), VWS_ERR_MESSAGE_SIZE);
  EXPECT_EQ(vws_collect_count(f.collector()), 1u);
}

TEST(WsPump, ControlFrames) {
  ws_pump_fixture f(1024);
  ASSERT_TRUE(f.usable());
  ASSERT_EQ(f.feed(server_frame(0x89, "\x01\x02\x03\x04") + server_frame(0x8A, "late")), 0);
  auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);  // the pong is consumed without a reply
  EXPECT_EQ(out[0].first, 0x8A);
  EXPECT_TRUE(out[0].masked);
  EXPECT_EQ(out[0].payload, "\x01\x02\x03\x04");

  ASSERT_EQ(f.feed(server_frame(0x88, "\x03\xe8") + server_frame(0x81, "after")), 0);
  out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, 0x88);
  EXPECT_EQ(out[0].payload, "\x03\xe8");
  EXPECT_TRUE(f.conn().ws.closing);
  EXPECT_EQ(vws_collect_count(f.collector()), 0u);  // nothing is taken after the close
  EXPECT_EQ(vhttp_ws_close_result(&f.conn()), VERR_GONE);
  EXPECT_EQ(vhttp_ws_last_close(&f.conn()), 1000);
  EXPECT_FALSE(vhttp_ws_may_connect(&f.conn()));
}

TEST(WsPump, FragmentedMessageIsEchoedAsOneReplyMessage) {
  ws_pump_fixture f(1024);
  ASSERT_TRUE(f.usable());
  ASSERT_EQ(f.feed(server_frame(0x01, "ab") + server_frame(0x89, "") + server_frame(0x80, "cd")), 0);
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, 0x01);  // text, more to come
  EXPECT_EQ(out[0].payload, "ab");
  EXPECT_EQ(out[1].first, 0x8A);
  EXPECT_EQ(out[2].first, 0x80);  // continuation, final
  EXPECT_EQ(out[2].payload, "cd");
  EXPECT_EQ(stored(f.collector(), 0), "abcd");
  // A binary message is echoed as binary.
  ASSERT_EQ(f.feed(server_frame(0x82, std::string("\0\xff", 2))), 0);
  const auto bin = f.sent();
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_EQ(bin[0].first, 0x82);
}

TEST(WsPump, FramesArriveInAnySlices) {
  ws_pump_fixture f(1024);
  ASSERT_TRUE(f.usable());
  const std::string frame = server_frame(0x81, std::string(200, 'q'));  // 16-bit length form
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    ASSERT_EQ(f.feed(frame.substr(i, 1)), 0);
    ASSERT_EQ(f.conn().sfill, 0u) << "a reply before the frame was whole, at byte " << i;
  }
  ASSERT_EQ(f.feed(frame.substr(frame.size() - 1)), 0);
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, std::string(200, 'q'));
}

TEST(WsPump, LongFramePassesInPiecesInOrder) {
  ws_pump_fixture f(1024);
  ASSERT_TRUE(f.usable());
  std::string payload(5000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  std::string rest = server_frame(0x82, payload), echoed;
  for (int reads = 0; !rest.empty() && reads < 100; ++reads) {
    ASSERT_EQ(f.feed(std::string(rest), &rest), 0);
    for (const auto& s : f.sent()) echoed += s.payload;
  }
  EXPECT_EQ(stored(f.collector(), 0), payload);
  EXPECT_EQ(echoed, payload);
}

TEST(WsPump, WaitsForRoomInTheSendBuffer) {
  ws_pump_fixture f(1024);
  ASSERT_TRUE(f.usable());
  f.conn().sfill = 1024 - 4;  // a write in flight holds nearly all of it
  ASSERT_EQ(f.feed(server_frame(0x81, "hi") + server_frame(0x89, "p")), 0);
  EXPECT_EQ(vws_collect_count(f.collector()), 0u);
  f.conn().sfill = 0;
  ASSERT_EQ(f.feed(""), 0);
  const auto out = f.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload, "hi");
  EXPECT_EQ(out[1].first, 0x8A);
}

}  // namespace
