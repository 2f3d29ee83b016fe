// The collecting websocket consumer on its own: pieces make whole messages
// in the store, echo and queued replies, and the last call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/vufs.h"
#include "net/vws.h"
#include "net/vws_collect.h"

namespace {

struct consumer_fixture {
  vhandle file = nullptr;
  vhandle collector = nullptr;
  std::vector<uint8_t> reply_area = std::vector<uint8_t>(64);

  consumer_fixture(const char* path, vws_collect_options options) {
    EXPECT_EQ(vws_collect_create(path, options, &file, &collector), 0);
  }
  ~consumer_fixture() {
    if (file) vufs_close(file);
    if (collector) vobj_release(collector);
  }

  // One piece; returns the call's code, the reply in *reply.
  verr_t piece(uint64_t message, uint8_t opcode, const std::string& data, bool complete, bool fin,
               std::string* reply = nullptr, uint8_t* type = nullptr) {
    vws_frame f{};
    f.data = reinterpret_cast<const uint8_t*>(data.data());
    f.length = static_cast<uint32_t>(data.size());
    f.complete = complete;
    f.fin = fin;
    f.opcode = opcode;
    f.message = message;
    f.reply = reply_area.data();
    f.reply_capacity = static_cast<uint32_t>(reply_area.size());
    uint32_t len = sizeof f;
    const verr_t rc = vufs_call(file, VWS_CONSUMER_CODE, &f, &len, VWS_CALL_PIECE, nullptr, nullptr) ? 0 : verr_get();
    if (reply) reply->assign(reinterpret_cast<char*>(f.reply), f.reply_length);
    if (type) *type = f.type;
    return rc;
  }

  std::string message(uint32_t index, uint8_t* opcode = nullptr) {
    std::string out(4096, '\0');
    uint32_t len = 0;
    const verr_t rc = vws_collect_message(collector, index, out.data(), static_cast<uint32_t>(out.size()), &len, opcode);
    if (rc != 0) return "error " + std::to_string(rc);
    out.resize(len);
    return out;
  }
};

TEST(WsCollect, PiecesBecomeMessages) {
  consumer_fixture c("/stub/dev/wstest/collect", {});
  ASSERT_NE(c.file, nullptr);
  // Message 5 in three pieces over two frames, then a one-piece binary one.
  std::string reply = "x";
  EXPECT_EQ(c.piece(5, 1, "hel", false, false, &reply), VERR_PENDING);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(c.piece(5, 1, "lo ", true, false), VERR_PENDING);
  EXPECT_EQ(vws_collect_count(c.collector), 0u);  // still arriving
  ASSERT_EQ(vws_collect_send(c.collector, "queued", 6), 0);
  EXPECT_EQ(c.piece(5, 1, "world", true, true, &reply), 0);
  EXPECT_EQ(reply, "queued");  // queued text goes with the message's last piece
  EXPECT_EQ(c.piece(6, 2, std::string("\0\1", 2), true, true, &reply), 0);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(c.piece(7, 1, "", true, true), 0);  // an empty message is a message

  ASSERT_EQ(vws_collect_count(c.collector), 3u);
  uint8_t opcode = 0;
  EXPECT_EQ(c.message(0, &opcode), "hello world");
  EXPECT_EQ(opcode, 1);
  EXPECT_EQ(c.message(1, &opcode), std::string("\0\1", 2));
  EXPECT_EQ(opcode, 2);
  EXPECT_EQ(c.message(2), "");
  EXPECT_EQ(c.message(3), "error -27");
  uint32_t len = 0;
  char small[4];
  EXPECT_EQ(vws_collect_message(c.collector, 0, small, sizeof small, &len, nullptr), VERR_TOOSMALL);
  EXPECT_EQ(len, 11u);

  // The last call of a dying connection.
  vws_frame last{};
  uint32_t flen = sizeof last;
  EXPECT_TRUE(vufs_call(c.file, VWS_CONSUMER_CODE, &last, &flen, VWS_CALL_LAST, nullptr, nullptr));
}

// Taking a message frees it; limits hold per message, never over what
// passed before.
TEST(WsCollect, TakingFreesMessagesAndLimitsArePerMessage) {
  consumer_fixture c("/stub/dev/wstest/take", {0, 0, 8});
  ASSERT_NE(c.file, nullptr);
  for (int round = 0; round < 100; ++round) {  // 100 times the limit pass through
    SCOPED_TRACE(round);
    const std::string m = "msg" + std::to_string(round % 10) + "abcd";
    ASSERT_EQ(c.piece(10 + round, 2, m.substr(0, 3), false, false), VERR_PENDING);
    ASSERT_EQ(c.piece(10 + round, 2, m.substr(3), true, true), 0);
    ASSERT_EQ(vws_collect_count(c.collector), 1u);
    char buf[8];
    uint32_t len = 0;
    uint8_t opcode = 0;
    ASSERT_EQ(vws_collect_take(c.collector, buf, 4, &len, &opcode), VERR_TOOSMALL);  // kept for a larger buffer
    EXPECT_EQ(len, 8u);
    ASSERT_EQ(vws_collect_take(c.collector, buf, sizeof buf, &len, &opcode), 0);
    EXPECT_EQ(std::string(buf, len), m);
    EXPECT_EQ(opcode, 2);
    EXPECT_EQ(vws_collect_count(c.collector), 0u);
  }
  uint32_t len = 0;
  EXPECT_EQ(vws_collect_take(c.collector, nullptr, 0, &len, nullptr), VERR_NOTFOUND);
  // One byte over the limit, across pieces: refused, and nothing of it kept.
  EXPECT_EQ(c.piece(500, 1, "12345", false, false), VERR_PENDING);
  EXPECT_EQ(c.piece(500, 1, "6789", true, true), VWS_ERR_MESSAGE_SIZE);
  EXPECT_EQ(vws_collect_count(c.collector), 0u);
  EXPECT_EQ(c.piece(501, 1, "12345678", true, true), 0);
  EXPECT_EQ(c.message(0), "12345678");
}

TEST(WsCollect, EchoesUpToItsLimit) {
  consumer_fixture c("/stub/dev/wstest/echo", {VWS_COLLECT_ECHO, 2});
  ASSERT_NE(c.file, nullptr);
  std::string reply;
  uint8_t type = 0;
  EXPECT_EQ(c.piece(1, 2, "ab", false, false, &reply, &type), VERR_PENDING);
  EXPECT_EQ(reply, "ab");
  EXPECT_EQ(type, VWS_TYPE_BINARY_REPLY);
  EXPECT_EQ(c.piece(1, 2, "c", true, true, &reply), 0);
  EXPECT_EQ(reply, "c");
  EXPECT_EQ(c.piece(2, 1, "second", true, true, &reply, &type), 0);
  EXPECT_EQ(reply, "second");
  EXPECT_EQ(type, 0);
  EXPECT_EQ(c.piece(3, 1, "third", true, true, &reply), 0);
  EXPECT_EQ(reply, "");  // past the limit: stored, not echoed
  EXPECT_EQ(c.message(2), "third");
  // A piece longer than the reply area cannot be echoed.
  EXPECT_EQ(c.piece(4, 1, std::string(65, 'z'), true, true), 0);
  consumer_fixture e("/stub/dev/wstest/echo2", {VWS_COLLECT_ECHO, 0});
  EXPECT_EQ(e.piece(1, 1, std::string(65, 'z'), true, true), VERR_FULL);
}

TEST(WsCollect, RefusesASecondNodeAndForeignCalls) {
  consumer_fixture c("/stub/dev/wstest/once", {});
  vhandle f = nullptr, h = nullptr;
  EXPECT_EQ(vws_collect_create("/stub/dev/wstest/once", {}, &f, &h), VERR_EXISTS);
  char junk[8] = {};
  uint32_t len = sizeof junk;
  EXPECT_FALSE(vufs_call(c.file, VWS_CONSUMER_CODE, junk, &len, 0, nullptr, nullptr));
  EXPECT_EQ(verr_get(), VERR_INVAL);
}

}  // namespace
