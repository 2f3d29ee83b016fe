// Websocket connections end to end against Python servers on loopback: the
// well-behaved one (echo, ping, fragments, close, a 1 MiB message) and the
// one that breaks the protocol on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/vhttp.h"
#include "net/vws.h"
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

// The close code that the server saw from the last client of path; polled,
// as the server notes it while the client goes on.
std::string close_seen_by(const std::string& url, const std::string& path, const std::string& expected) {
  std::string seen;
  eventually([&] {
    ws_session report(url, ("/report" + path).c_str());
    seen = report.wait_count(1) ? report.message(0) : "<no report>";
    return seen == expected;
  });
  return seen;
}

// A close from the server (code 1000) is echoed and ends the connection,
// which then stays closed until its owner asks for a new one.
TEST_F(WsEndToEnd, CloseIsEchoedAndHoldsTheConnectionUntilReconnect) {
  ws_session s(server_->url(), "/close");
  ASSERT_TRUE(s.wait_count(1));
  EXPECT_EQ(s.message(0), "bye");
  EXPECT_TRUE(eventually([&] { return vhttp_conn_last_error(s.conn()) == VERR_GONE; }));
  EXPECT_EQ(vhttp_ws_close_code(s.conn()), 1000);
  EXPECT_EQ(close_seen_by(server_->url(), "/close", "1000"), "1000");  // the echo carried the code back
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // more than the reconnect delay
  EXPECT_EQ(s.count(), 1u) << "the connection came back by itself";
  EXPECT_EQ(vhttp_conn_state(s.conn()), VHTTP_IDLE);

  ASSERT_EQ(vhttp_ws_reconnect(s.conn()), 0);
  // The code starts again at 0, unless the server's next message and close
  // have already come over the new connection.
  const int code = vhttp_ws_close_code(s.conn());
  EXPECT_TRUE(code == 0 || (code == 1000 && s.count() == 2)) << code;
  ASSERT_TRUE(s.wait_count(2));
  EXPECT_EQ(s.message(1), "bye");
  EXPECT_TRUE(eventually([&] { return vhttp_ws_close_code(s.conn()) == 1000; }));
}

// Traffic far beyond 4 MiB flows while the owner takes the messages, and a
// single 5 MiB message arrives whole.
TEST_F(WsEndToEnd, LongStreamsAndMessagesArriveWhileTheOwnerTakesThem) {
  constexpr uint32_t kMessages = 24, kSize = 256 << 10;  // 6 MiB in all
  ws_session s(server_->url(), "/stream/24/262144");
  ASSERT_NE(s.conn(), nullptr) << verr_get();
  std::vector<uint8_t> buf(kSize);
  for (uint32_t k = 0; k < kMessages; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(s.wait_count(1, 30)) << "last error " << vhttp_conn_last_error(s.conn());
    uint32_t len = 0;
    ASSERT_EQ(vws_collect_take(s.collector(), buf.data(), kSize, &len, nullptr), 0);
    ASSERT_EQ(len, kSize);
    for (uint32_t i = 0; i < kSize; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i + k)) << "byte " << i;
  }
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(vhttp_conn_last_error(s.conn()), 0);

  constexpr uint32_t kBig = 5 << 20;
  ws_session big(server_->url(), "/big/5242880");
  ASSERT_EQ(vws_collect_send(big.collector(), "got it", 6), 0);
  ASSERT_TRUE(big.wait_count(2, 30)) << "last error " << vhttp_conn_last_error(big.conn());
  const std::string m = big.message(0);
  ASSERT_EQ(m.size(), kBig);
  for (uint32_t i = 0; i < kBig; ++i) ASSERT_EQ(static_cast<uint8_t>(m[i]), i * 7 % 251) << "byte " << i;
  EXPECT_EQ(big.message(1), "done");
}

// A message over the consumer's limit fails the connection with 1009, and
// the connection stays closed.
TEST_F(WsEndToEnd, MessageOverTheLimitFailsWith1009) {
  ws_session s(server_->url(), "/big/131072", {0, 0, 65536});
  ASSERT_TRUE(eventually([&] { return vhttp_conn_last_error(s.conn()) != 0; }));
  EXPECT_EQ(vhttp_conn_last_error(s.conn()), VWS_ERR_MESSAGE_SIZE);
  EXPECT_EQ(vhttp_ws_close_code(s.conn()), 1009);
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(close_seen_by(server_->url(), "/big/131072", "1009"), "1009");
}

// A subprotocol the client offered (in its extra lines) may be selected.
TEST_F(WsEndToEnd, OfferedSubprotocolIsAccepted) {
  ws_session s(server_->url(), "/echo/3", {}, {"Sec-WebSocket-Protocol: chat"});
  ASSERT_TRUE(s.wait_count(1)) << "last error " << vhttp_conn_last_error(s.conn());
  EXPECT_EQ(s.message(0), "xxx");
  EXPECT_EQ(vhttp_conn_state(s.conn()), VHTTP_READY);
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

// Every violation fails the connection with -99 and the close code that
// names it, sent to the server once the connection is open (a failed
// handshake sends nothing), and the connection stays closed.
TEST(WsRogue, ViolationsFailWithTheirCloseCode) {
  ws_server_fixture rogue("ws_rogue.py");
  if (!rogue.usable()) GTEST_SKIP() << rogue.why();
  http_client_env client(nullptr, 16384);
  ASSERT_EQ(client.rc, 0);
  const struct {
    const char* path;
    uint16_t code;
    bool sent;  // the close frame goes to the server
  } cases[] = {
      {"/masked", 1002, true},      {"/reserved", 1002, true},     {"/continuation", 1002, true},
      {"/text-in-text", 1002, true}, {"/long-control", 1002, true}, {"/huge", 1002, true},
      {"/bad-opcode", 1002, true},  {"/fragmented-ping", 1002, true}, {"/bad-close", 1002, true},
      {"/bad-utf8", 1007, true},    {"/cut-utf8", 1007, true},     {"/bad-accept", 1002, false},
      {"/extension", 1002, false},  {"/subprotocol", 1002, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ws_session s(rogue.url(), c.path);
    ASSERT_NE(s.conn(), nullptr);
    EXPECT_TRUE(eventually([&] { return vhttp_conn_last_error(s.conn()) != 0; }));
    EXPECT_EQ(vhttp_conn_last_error(s.conn()), VERR_PROTOCOL);
    EXPECT_EQ(vhttp_ws_close_code(s.conn()), c.code);
    EXPECT_EQ(s.count(), 0u);
    const std::string code = c.sent ? std::to_string(c.code) : "none";
    EXPECT_EQ(close_seen_by(rogue.url(), c.path, code), code);
    EXPECT_EQ(vhttp_conn_state(s.conn()), VHTTP_IDLE);
  }
  // A frame trickling in byte by byte is still one message, and a character
  // split between two fragments is text.
  ws_session slow(rogue.url(), "/slow");
  ws_session split(rogue.url(), "/split-utf8");
  ASSERT_TRUE(slow.wait_count(1));
  EXPECT_EQ(slow.message(0), "slow");
  ASSERT_TRUE(split.wait_count(1)) << "last error " << vhttp_conn_last_error(split.conn());
  EXPECT_EQ(split.message(0), "caf\xc3\xa9");
}

}  // namespace
