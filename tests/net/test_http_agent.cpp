// The request formatter and the response parser against wiredial-agent over
// loopback: each request kind sent pipelined in one batch, the answers parsed
// in order through a receive buffer of fixed size, as a connection does.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/net/agent_fixture.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace {

// Size of the receive buffer in exchange; the same value is passed to vhttp_response_init as the
// record's limit.
constexpr uint32_t kBufferSize = 4096;

// One request of a batch: the record to format, the bytes appended after its header, and how large
// a destination its answer is parsed into.
struct Call {
  vhttp_request req;
  std::string body;        // sent after the header
  uint32_t capacity = 0;   // answer bytes wanted
};

// What exchange keeps of one parsed response: rc is what vhttp_response_feed returned and result
// the outcome the response carried; body_accept starts at -1, the value the parser leaves when a
// write's answer names none.
struct Answer {
  verr_t rc = 0;
  verr_t result = 0;
  std::string data;        // what reached the destination
  int64_t body_accept = -1;
  int64_t position = 0;
};

// Keeps the length field in step with the wire: a read asks for capacity bytes and sends none, any
// other kind declares its body's size, so call(VHTTP_OP_WRITE, "/f", 0, 0, "hello world") gets
// length 11.
Call call(uint8_t op, std::string_view path, int64_t position = -1, uint32_t capacity = 0, std::string body = {},
          int64_t code = -1) {
  Call c;
  c.req.op = op;
  c.req.path = path;
  c.req.position = position;
  c.req.code = code;
  c.req.length = op == VHTTP_OP_READ ? capacity : static_cast<uint32_t>(body.size());
  c.body = std::move(body);
  c.capacity = capacity;
  return c;
}

// Sends every call back to back, then parses the answers in order. The
// parser state r carries the Session-Id from one batch to the next.
std::vector<Answer> exchange(agent_fixture& agent, const std::vector<Call>& calls, vhttp_response* r) {
  std::string wire;
  for (const Call& c : calls) {
    vhttp_peer peer;
    peer.host = "127.0.0.1";
    peer.port = 8080;
    // Read before any answer of this batch is parsed, so every request in a batch carries the id
    // held when it began; an id handed out mid-batch goes out only in the next batch.
    peer.session_id = r->session_id;
    char head[1024];
    const int32_t n = vhttp_request_format(peer, c.req, head, sizeof head);
    EXPECT_GT(n, 0);
    // A negative n appends nothing of the header; the EXPECT_GT above reports it.
    wire.append(head, n > 0 ? static_cast<size_t>(n) : 0);
    wire += c.body;
  }
  // The whole batch goes out before any answer is read, so the agent sees the requests pipelined.
  EXPECT_TRUE(agent.send_all(wire.data(), wire.size()));

  std::vector<Answer> answers;
  std::vector<char> buf(kBufferSize);
  // Bytes in buf not yet consumed; what one response leaves over is the start of the next and
  // stays at the front.
  size_t filled = 0;
  for (const Call& c : calls) {
    std::vector<uint8_t> dest(c.capacity);
    // Each answer needs its own begin, naming the kind and a fresh destination of capacity bytes.
    vhttp_response_begin(r, c.req.op, dest.data(), c.capacity);
    Answer a;
    for (;;) {
      size_t used = 0;
      a.rc = vhttp_response_feed(r, buf.data(), filled, &used);
      // Moves the unconsumed tail to the front, so the next receive appends after it and the next
      // feed sees it first.
      std::memmove(buf.data(), buf.data() + used, filled - used);
      filled -= used;
      if (a.rc != VERR_PENDING) break;
      const size_t got = agent.receive(buf.data() + filled, buf.size() - filled);
      // No more bytes: the answer is kept with rc still VERR_PENDING, and the break below ends the
      // batch.
      if (got == 0) break;
      filled += got;
    }
    a.result = r->result;
    // A truncate's answer lands in r->text rather than the destination; r->copied gives the length
    // either way.
    a.data.assign(reinterpret_cast<const char*>(c.req.op == VHTTP_OP_TRUNCATE ? reinterpret_cast<uint8_t*>(r->text)
                                                                                : dest.data()),
                  r->copied);
    a.body_accept = r->body_accept;
    a.position = r->position;
    answers.push_back(a);
    // Answers after a failed parse are not attempted, so a short result vector shows where the
    // stream stopped.
    if (a.rc != 0) break;
  }
  return answers;
}

// Eight bytes, least significant first: le64(5) is 05 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Skips the test, giving the fixture's reason, when the agent cannot be used.
#define START_AGENT(name, ...)                              \
  agent_fixture name{__VA_ARGS__};                          \
  if (!name.usable()) GTEST_SKIP() << name.why();

TEST(HttpAgent, EveryKindPipelined) {
  START_AGENT(agent);
  vhttp_response r;
  vhttp_response_init(&r, kBufferSize);
  // Order matters: the write creates /f with 11 bytes, the stat sizes them, and the read at 6 sees
  // "world"; the read at index 7 follows the truncate to 5 and the setopt and expects "hel". The
  // path "f" gets its leading slash from the formatter.
  const std::vector<Call> calls = {
      call(VHTTP_OP_WRITE, "/f", 0, 0, "hello world"),
      call(VHTTP_OP_STAT, "/f", -1, 24),
      call(VHTTP_OP_READ, "f", 6, 5),
      call(VHTTP_OP_TRUNCATE, "/f", 5),
      call(VHTTP_OP_GETOPT, "/f", 0, 8),
      call(VHTTP_OP_SETOPT, "/f", 0, 0, le64(3)),
      call(VHTTP_OP_CALL, "/f", -1, 64, "abc", 2),
      call(VHTTP_OP_READ, "/f", 0, 100),
      call(VHTTP_OP_REMOVE, "/f"),
      call(VHTTP_OP_READ, "/f", 0, 100),
      call(VHTTP_OP_STAT, "/nothing", -1, 24),
      call(VHTTP_OP_READ, "/../outside", 0, 10),
      call(VHTTP_OP_CALL, "/", -1, 0, "-39", 4),
  };
  const std::vector<Answer> got = exchange(agent, calls, &r);
  ASSERT_EQ(got.size(), calls.size());
  // Failures the agent reports land in result; rc stays 0 for each answer that parsed.
  for (const Answer& a : got) EXPECT_EQ(a.rc, 0);

  EXPECT_EQ(got[0].result, 0);
  EXPECT_EQ(got[0].body_accept, 11);
  ASSERT_EQ(got[1].data.size(), 24u);
  vufs_attr attr{};
  // The 24 stat bytes are the vufs_attr record as the parser copied it.
  std::memcpy(&attr, got[1].data.data(), sizeof attr);
  EXPECT_EQ(attr.flags, 0x1000000u);
  EXPECT_EQ(attr.size, 11u);
  // mtime is only bounded below, since it is the time of the write.
  EXPECT_GT(attr.mtime, 1600000000u);
  EXPECT_EQ(got[2].data, "world");
  EXPECT_EQ(got[3].position, 5);
  EXPECT_EQ(got[4].data, le64(5));
  EXPECT_EQ(got[5].result, 0);
  // The CALL answer is compared whole; its 64 characters exactly fill the capacity of 64.
  EXPECT_EQ(got[6].data, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(got[7].data, std::string("hel"));
  EXPECT_EQ(got[8].result, 0);
  EXPECT_EQ(got[9].result, VERR_NOTFOUND);
  EXPECT_EQ(got[10].result, VERR_NOTFOUND);
  EXPECT_EQ(got[10].data, "");
  EXPECT_EQ(got[11].result, VERR_ACCESS);
  EXPECT_EQ(got[12].result, VERR_ACCESS);  // Exec-Result on a 200

  // The agent handed out a Session-Id; sent back, it is kept.
  const std::string session = r.session_id;
  EXPECT_EQ(session.size(), 32u);
  // The held id goes out through peer.session_id in this batch, and the answer must leave it
  // unchanged.
  ASSERT_EQ(exchange(agent, {call(VHTTP_OP_STAT, "/", -1, 24)}, &r)[0].result, 0);
  EXPECT_EQ(std::string(r.session_id), session);
}

TEST(HttpAgent, ChunkedReadsAndBareStatuses) {
  // Chunked bodies and no Exec-Result header: the parser must decode chunks and take outcomes from
  // status codes alone.
  START_AGENT(agent, std::vector<std::string>{"--chunked", "--no-exec-result"});
  std::string data(150000, '\0');
  // A pattern that does not repeat every few bytes, so bytes landing at a wrong offset change the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(agent.root() / "big", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  vhttp_response r;
  vhttp_response_init(&r, kBufferSize);
  // The 150000-byte read passes through the 4096-byte buffer over many feeds; the read at 149990
  // asks for 100 but only 10 bytes remain.
  const std::vector<Answer> got = exchange(agent,
                                           {call(VHTTP_OP_READ, "/big", 0, 150000), call(VHTTP_OP_READ, "/big", 149990, 100),
                                            call(VHTTP_OP_READ, "/missing", 0, 10), call(VHTTP_OP_STAT, "/../x", -1, 24)},
                                           &r);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[1].data, data.substr(149990));
  EXPECT_EQ(got[2].result, VERR_NOTFOUND);  // by the 404 alone
  EXPECT_EQ(got[3].result, VERR_ACCESS);    // by the 403 alone
}

}  // namespace
