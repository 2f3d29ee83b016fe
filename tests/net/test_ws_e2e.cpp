// Websocket connections end to end against Python servers on loopback: the
// well-behaved one (echo, ping, fragments, close, a 1 MiB message) and the
// one that breaks the protocol on purpose.
#include <gtest/gtest.h>

#include <string>

#include "net/vhttp.h"
#include "tests/net/ws_server_fixture.h"

namespace {

class WsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ws_server_fixture("ws_server.py"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->usable()) GTEST_SKIP() << server_->why();
    ASSERT_EQ(client_.rc, 0);
  }
  static ws_server_fixture* server_;
  http_client_env client_{nullptr, 16384};  // 16 KiB buffers: long messages come in pieces
};
ws_server_fixture* WsEndToEnd::server_ = nullptr;

TEST_F(WsEndToEnd, EchoRoundTrips) {
  // The server greets with "xxx"; the consumer echoes three times, and each
  // echo comes back.
  ws_session s(server_->url(), "/echo/3", {VWS_COLLECT_ECHO, 3});
  ASSERT_NE(s.conn(), nullptr) << verr_get();
  ASSERT_TRUE(s.wait_count(4)) << "messages: " << s.count() << ", last error " << vhttp_conn_last_error(s.conn());
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(s.message(i), "xxx") << i;
  EXPECT_EQ(vhttp_conn_state(s.conn()), VHTTP_READY);
}

TEST_F(WsEndToEnd, QueuedTextIsSentAsReply) {
  ws_session s(server_->url(), "/echo/5");
  ASSERT_NE(s.conn(), nullptr) << verr_get();
  ASSERT_EQ(vws_collect_send(s.collector(), "hello there", 11), 0);
  ASSERT_TRUE(s.wait_count(2));
  EXPECT_EQ(s.message(0), "xxxxx");
  EXPECT_EQ(s.message(1), "hello there");
}

TEST_F(WsEndToEnd, PingIsAnsweredWithAMaskedPong) {
  // The server's library drops a connection whose pong is unmasked or wrong.
  ws_session s(server_->url(), "/ping");
  ASSERT_TRUE(s.wait_count(1));
  EXPECT_EQ(s.message(0), "pong ok");
}

TEST_F(WsEndToEnd, FragmentedMessageArrivesWholeAndEchoesValid) {
  ws_session s(server_->url(), "/fragments", {VWS_COLLECT_ECHO, 1});
  ASSERT_TRUE(s.wait_count(2));
  EXPECT_EQ(s.message(0), "abcdef");
  EXPECT_EQ(s.message(1), "abcdef");  // our three-frame echo, reassembled by the server
}

TEST_F(WsEndToEnd, CloseIsEchoedAndEndsTheConnection) {
  ws_session s(server_->url(), "/close");
  ASSERT_TRUE(s.wait_count(1));
  EXPECT_EQ(s.message(0), "bye");
  EXPECT_TRUE(eventually([&] { return vhttp_conn_last_error(s.conn()) == VERR_GONE; }));
}

TEST_F(WsEndToEnd, MegabyteMessageArrivesWholeAndInOrder) {
  constexpr uint32_t kSize = 1 << 20;  // far beyond the 16 KiB buffers: it comes in pieces
  ws_session s(server_->url(), "/big/1048576");
  ASSERT_EQ(vws_collect_send(s.collector(), "got it", 6), 0);
  ASSERT_TRUE(s.wait_count(2, 30));
  const std::string m = s.message(0);
  ASSERT_EQ(m.size(), kSize);
  for (uint32_t i = 0; i < kSize; ++i) ASSERT_EQ(static_cast<uint8_t>(m[i]), i * 7 % 251) << "byte " << i;
  EXPECT_EQ(s.message(1), "done");
}

TEST(WsRogue, ViolationsResetWithProtocolError) {
  ws_server_fixture rogue("ws_rogue.py");
  if (!rogue.usable()) GTEST_SKIP() << rogue.why();
  http_client_env client(nullptr, 16384);
  ASSERT_EQ(client.rc, 0);
  for (const char* path : {"/masked", "/reserved", "/continuation", "/text-in-text", "/long-control", "/huge",
                           "/bad-opcode", "/bad-accept"}) {
    SCOPED_TRACE(path);
    ws_session s(rogue.url(), path);
    ASSERT_NE(s.conn(), nullptr);
    EXPECT_TRUE(eventually([&] { return vhttp_conn_last_error(s.conn()) != 0; }));
    EXPECT_EQ(vhttp_conn_last_error(s.conn()), VERR_PROTOCOL);
    EXPECT_EQ(s.count(), 0u);
  }
  // A frame trickling in byte by byte is still one message.
  ws_session slow(rogue.url(), "/slow");
  ASSERT_TRUE(slow.wait_count(1));
  EXPECT_EQ(slow.message(0), "slow");
}

}  // namespace
