// The HTTP client against a scripted server: the request lines it sends,
// interim and malformed answers, a server that closes between responses or
// never answers, a cancelled request, and an address it must not go to.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/vlog.h"

#include "net/http_response.h"
#include "net/vhttp.h"
#include "tests/net/http_script_peer.h"
#include "tests/net/tcp_peer.h"
#include "tests/net/vhttp_fixture.h"

namespace {

const std::string kOk4 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n4096";

bool has_line(const std::string& req, const std::string& line) { return req.find(line + "\r\n") != std::string::npos; }

// Waits up to 5 s for the connection's first reset.
void wait_for_reset(vhandle conn) {
  for (int i = 0; i < 500 && vhttp_conn_last_error(conn) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(VhttpScript, SendsRangesAndAgentQueries) {
  http_script_peer peer([](const std::string&, int) { return script_reply{kOk4}; });
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  ASSERT_EQ(vlog_sink_install(16), 0);
  vlog_level = 5;
  char buf[64];
  http_request read(VHTTP_OP_READ, "/r", 100);
  read.into(buf, 50);
  http_request trunc(VHTTP_OP_TRUNCATE, "t", 4096);
  ASSERT_TRUE(vhttp_submit(conn.get(), read.io));
  ASSERT_EQ(trunc.run(conn.get()), 0);
  ASSERT_EQ(read.result(), 0);
  EXPECT_EQ(trunc.f()->position, 4096);
  EXPECT_EQ(trunc.f()->out_len, 0u);  // the answer went to the position, none to a buffer
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(reqs[0].rfind("GET /r HTTP/1.1\r\n" + host + "\r\nUser-Agent: VORN Web Client 3.0\r\n", 0), 0u) << reqs[0];
  EXPECT_TRUE(has_line(reqs[0], "Range: bytes=100-149")) << reqs[0];
  EXPECT_EQ(reqs[1].rfind("POST /vfsagent/t?9 HTTP/1.1\r\n", 0), 0u) << reqs[1];
  EXPECT_TRUE(has_line(reqs[1], "Range: bytes=4096-4096")) << reqs[1];
  EXPECT_TRUE(has_line(reqs[1], "Content-Length: 0")) << reqs[1];
  // One log line per request: "local-remote vhttp client request -> method path."
  std::vector<std::string> lines;
  for (vlog_line l; vlog_sink_take(&l);) lines.emplace_back(l.text, l.length);
  vlog_level = 0;
  vlog_sink_remove();
  const std::string remote = "-127.0.0.1:" + std::to_string(peer.port()) + " vhttp client request -> ";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 00 V 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(remote + "GET /r.\r\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(remote + "POST t.\r\n"), std::string::npos) << lines[1];
}

// Answers the connection must take apart: the result, the bytes delivered
// and the reset code (0: the connection stays up).
TEST(VhttpScript, ParsesInterimChunkedAndMalformedAnswers) {
  struct {
    const char* name;
    std::string answer;
    verr_t result;
    std::string data;
    verr_t reset;
  } cases[] = {
      {"100 continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, "ok", 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, "hello", 0},
      {"nine hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000005\r\nhello\r\n0\r\n\r\n",
       VHTTP_ERR_CHUNK_SIZE, "", VHTTP_ERR_CHUNK_SIZE},
      {"not http", "HTTQ/1.1 200 OK\r\n\r\n", VHTTP_ERR_NOT_HTTP, "", VHTTP_ERR_NOT_HTTP},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", VERR_NOTFOUND, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_script_peer peer([&](const std::string&, int) { return script_reply{c.answer}; });
    http_client_env env;
    ASSERT_EQ(env.rc, 0);
    vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
    ASSERT_TRUE(conn);
    char buf[16] = {};
    http_request r(VHTTP_OP_READ, "/x", 0);
    r.into(buf, sizeof buf);
    EXPECT_EQ(r.run(conn.get()), c.result);
    EXPECT_EQ(std::string(buf, c.result == 0 ? r.f()->out_len : 0), c.data);
    EXPECT_EQ(vhttp_conn_last_error(conn.get()), c.reset);
  }
}

TEST(VhttpScript, ReconnectsAtOnceWhenTheServerClosesAfterAnAnswer) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  http_script_peer peer([&](const std::string&, int i) { return script_reply{ok, i == 0}; });
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  http_request first(VHTTP_OP_REMOVE, "/a");
  ASSERT_EQ(first.run(conn.get()), 0);
  // The close comes after the answer: the connection resets with -5.
  wait_for_reset(conn.get());
  EXPECT_EQ(vhttp_conn_last_error(conn.get()), VERR_GONE);
  // An orderly close costs no pause.
  const auto start = std::chrono::steady_clock::now();
  http_request second(VHTTP_OP_REMOVE, "/b");
  EXPECT_EQ(second.run(conn.get()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(peer.accepted(), 2);
}

// Servers that end connections under pipelined requests: one that says
// "Connection: close" on every third answer (and drops what came after it),
// and an HTTP/1.0 one that closes after each answer. Every GET and HEAD is
// answered with its own bytes, sent again on a fresh connection when needed;
// other requests sent into a closing connection fail with -5.
TEST(VhttpScript, ResendsReadsThatAClosingServerLeftUnanswered) {
  for (const bool http10 : {false, true}) {
    SCOPED_TRACE(http10 ? "HTTP/1.0" : "keep-alive limit 3");
    std::atomic<int> per_conn{0};
    http_script_peer peer([&](const std::string& req, int) {
      const size_t at = req.find(' ') + 1;
      const std::string target = req.substr(at, req.find(' ', at) - at);
      const bool last = http10 || ++per_conn % 3 == 0;
      if (last) per_conn = 0;
      if (http10) return script_reply{"HTTP/1.0 200 OK\r\n\r\n" + target, true};
      return script_reply{"HTTP/1.1 200 OK\r\n" + std::string(last ? "Connection: close\r\n" : "") +
                              "Content-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target,
                          last};
    });
    http_client_env env;
    ASSERT_EQ(env.rc, 0);
    vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
    ASSERT_TRUE(conn);
    std::vector<std::unique_ptr<http_request>> reads;
    std::vector<std::array<char, 16>> bufs(10);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      reads.push_back(std::make_unique<http_request>(VHTTP_OP_READ, "/f" + std::to_string(i), 0));
      reads.back()->into(bufs[i].data(), 16);
      ASSERT_TRUE(vhttp_submit(conn.get(), reads.back()->io));
    }
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(reads[i]->result(), 0) << i;
      EXPECT_EQ(std::string(bufs[i].data(), reads[i]->f()->out_len), "/f" + std::to_string(i));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // no pause between connections
    EXPECT_GE(peer.accepted(), http10 ? 10 : 4);
  }
}

TEST(VhttpScript, OtherRequestsInAClosingConnectionFail) {
  // The first answer closes the connection; the DELETE pipelined behind it
  // was sent and is not repeated, the GET behind that is.
  http_script_peer peer([](const std::string& req, int i) {
    if (i == 0) return script_reply{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n1", true};
    return script_reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + req.substr(0, 1)};
  });
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  char a[4], c[4];
  http_request first(VHTTP_OP_READ, "/a", 0), del(VHTTP_OP_REMOVE, "/b"), last(VHTTP_OP_READ, "/c", 0);
  first.into(a, sizeof a);
  last.into(c, sizeof c);
  ASSERT_TRUE(vhttp_submit(conn.get(), first.io));
  ASSERT_TRUE(vhttp_submit(conn.get(), del.io));
  ASSERT_TRUE(vhttp_submit(conn.get(), last.io));
  EXPECT_EQ(first.result(), 0);
  const verr_t d = del.result();
  EXPECT_TRUE(d == VERR_GONE || d == 0) << d;  // 0 only when the close came before it was sent
  EXPECT_EQ(last.result(), 0);
  EXPECT_EQ(std::string(c, last.f()->out_len), "G");
}

// Answers the client cannot match to a request it sent reset the connection.
TEST(VhttpScript, AnAnswerNobodyAskedForResetsTheConnection) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  http_script_peer peer([&](const std::string&, int i) { return script_reply{i == 0 ? ok + ok : ok}; });
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  http_request first(VHTTP_OP_REMOVE, "/a");
  ASSERT_EQ(first.run(conn.get()), 0);
  wait_for_reset(conn.get());
  EXPECT_EQ(vhttp_conn_last_error(conn.get()), VERR_PROTOCOL);
  http_request second(VHTTP_OP_REMOVE, "/b");
  EXPECT_EQ(second.run(conn.get()), 0);  // on a fresh connection
}

TEST(VhttpScript, ARefusedConnectionFailsAtOnce) {
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  const std::string url = "127.0.0.1:" + std::to_string(closed_port()) + "/x";
  vobj_ref conn(vhttp_conn_get(url.c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  http_request r(VHTTP_OP_READ, "/x", 0, 100000);
  char buf[4];
  r.into(buf, sizeof buf);
  const auto start = std::chrono::steady_clock::now();
  const verr_t rc = r.run(conn.get());
  EXPECT_NE(rc, VERR_TIMEOUT);
  EXPECT_LT(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(VhttpScript, ASilentServerTimesTheRequestsOut) {
  http_script_peer peer([](const std::string&, int) { return script_reply{}; });
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  http_request r(VHTTP_OP_REMOVE, "/a", -1, 3000);  // 0.3 s
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.run(conn.get()), VERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(vhttp_conn_last_error(conn.get()), VERR_TIMEOUT);
}

TEST(VhttpScript, ACancelledRequestIsNeverSent) {
  http_script_peer peer([](const std::string&, int) { return script_reply{kOk4}; });
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(peer.url("/").c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  http_request cancelled(VHTTP_OP_REMOVE, "/gone");
  ASSERT_EQ(viocb_cancel(cancelled.io), 0);
  http_request next(VHTTP_OP_REMOVE, "/kept");
  ASSERT_TRUE(vhttp_submit(conn.get(), cancelled.io));
  EXPECT_EQ(next.run(conn.get()), 0);
  EXPECT_EQ(cancelled.result(), VERR_CANCELED);
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("DELETE /kept ", 0), 0u);
}

TEST(VhttpScript, RefusesLinkLocalAddressesAndKeepsTheRequests) {
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get("169.254.10.20:8080/x", false, nullptr));
  ASSERT_TRUE(conn);
  http_request r(VHTTP_OP_REMOVE, "/x");
  ASSERT_TRUE(vhttp_submit(conn.get(), r.io));
  wait_for_reset(conn.get());
  EXPECT_EQ(vhttp_conn_last_error(conn.get()), VERR_BADADDR);
  EXPECT_EQ(vhttp_conn_state(conn.get()), VHTTP_IDLE);
  EXPECT_EQ(r.result(0), VERR_PENDING);  // still queued
  // The last user's release ends the connection and its requests.
  conn.reset();
  EXPECT_EQ(r.result(0), VERR_GONE);
}

}  // namespace
