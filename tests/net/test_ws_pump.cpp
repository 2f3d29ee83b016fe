// Frame mode of a websocket connection, driven byte by byte without a
// socket: protocol violations, control replies, pieces to the consumer and
// the framing of its replies in the send buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(WsPump, ViolationsReset) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"mask bit", std::string("\x81\x84\x01\x02\x03\x04oops", 10)},
      {"reserved bit", server_frame(0xC1, "hi")},
      {"continuation without message", server_frame(0x80, "hi")},
      {"text inside a message", server_frame(0x01, "ab") + server_frame(0x81, "cd")},
      {"control frame of 126", server_frame(0x89, std::string(126, 'p'))},
      {"64-bit length over the limit", std::string("\x82\x7f\x00\x00\x00\x00\xff\xff\xff\xff", 10)},
      {"opcode 3", server_frame(0x83, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws_pump_fixture f(1024);
    ASSERT_TRUE(f.usable());
    EXPECT_EQ(f.feed(c.bytes), VERR_PROTOCOL);
  }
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
