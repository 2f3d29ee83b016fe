// The HTTP client against wiredial-agent on loopback: every request kind
// on one connection, error answers with and without "Exec-Result:",
// chunked bodies, and 100 pipelined requests answered in order.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fs/vufs_types.h"

#include "net/vhttp.h"
#include "tests/core/vthread_fixture.h"
#include "tests/net/agent_fixture.h"
#include "tests/net/vhttp_fixture.h"

namespace {

// The URL is host:port/ with no scheme, and each request carries its own path.
std::string url_of(const agent_fixture& agent) { return "127.0.0.1:" + std::to_string(agent.port()) + "/"; }

void put_file(const agent_fixture& agent, const char* name, const std::string& data) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete in the agent's root before any request names it.
  std::ofstream(agent.root() / name, std::ios::binary) << data;
}

TEST(VhttpAgent, CarriesEveryRequestKindOnOneConnection) {
  agent_fixture agent;
  if (!agent.usable()) GTEST_SKIP() << agent.why();
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(url_of(agent).c_str(), false, nullptr));
  ASSERT_TRUE(conn);

  const std::string data = "0123456789abcdef";
  // http_request takes the operation, the path and a position. Here the write starts at offset 0.
  http_request put(VHTTP_OP_WRITE, "/f.txt", 0);
  put.body(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_EQ(put.run(conn.get()), 0);
  EXPECT_EQ(put.f()->in_len, data.size());  // Body-Accept

  char buf[64] = {};
  // Six bytes read from offset 4 of "0123456789abcdef" give "456789".
  http_request get(VHTTP_OP_READ, "/f.txt", 4);
  get.into(buf, 6);
  ASSERT_EQ(get.run(conn.get()), 0);
  EXPECT_EQ(std::string(buf, get.f()->out_len), "456789");

  vufs_attr attr{};
  http_request head(VHTTP_OP_STAT, "/f.txt");
  head.into(&attr, sizeof attr);
  ASSERT_EQ(head.run(conn.get()), 0);
  // STAT fills a whole vufs_attr, so out_len must equal its size.
  EXPECT_EQ(head.f()->out_len, sizeof attr);
  EXPECT_EQ(attr.size, data.size());
  EXPECT_EQ(attr.flags, VUFS_ATTR_FILE);
  EXPECT_NE(attr.mtime, 0u);

  char echo[16] = "ping";
  // Call code 1 answers with the body it was sent, here into the same buffer: "ping" in, "ping"
  // out.
  http_request call(VHTTP_OP_CALL, "/f.txt");
  call.code(1).body(echo, 4).into(echo, sizeof echo);
  ASSERT_EQ(call.run(conn.get()), 0);
  EXPECT_EQ(std::string(echo, call.f()->out_len), "ping");

  http_request trunc(VHTTP_OP_TRUNCATE, "/f.txt", 8);
  ASSERT_EQ(trunc.run(conn.get()), 0);
  // After truncating to 8, position reports the new size, which GETOPT then reads back as a
  // uint64_t.
  EXPECT_EQ(trunc.f()->position, 8);

  uint64_t size = 0;
  http_request getopt(VHTTP_OP_GETOPT, "/f.txt", 0);
  getopt.into(&size, sizeof size);
  ASSERT_EQ(getopt.run(conn.get()), 0);
  EXPECT_EQ(size, 8u);

  const uint64_t bigger = 12;
  http_request setopt(VHTTP_OP_SETOPT, "/f.txt", 0);
  setopt.body(&bigger, sizeof bigger);
  ASSERT_EQ(setopt.run(conn.get()), 0);

  http_request del(VHTTP_OP_REMOVE, "/f.txt");
  ASSERT_EQ(del.run(conn.get()), 0);
  EXPECT_FALSE(std::filesystem::exists(agent.root() / "f.txt"));

  // An operation code that makes no request fails alone.
  http_request odd(42, "/f.txt");
  // An unknown operation code fails alone. The connection keeps no error and stays ready for more
  // requests.
  EXPECT_EQ(odd.run(conn.get()), VERR_INVAL);
  EXPECT_EQ(vhttp_conn_last_error(conn.get()), 0);  // never reset
  EXPECT_EQ(vhttp_conn_state(conn.get()), VHTTP_READY);
}

// Error answers: the status alone, or "Exec-Result:" whatever the status;
// and plain or chunked bodies delivering the same bytes. One agent per
// option.
TEST(VhttpAgent, ResultsFollowExecResultElseTheStatus) {
  // A command of -1 makes a READ at position 0. Any other value makes a CALL at position -1 with
  // that code and the body.
  struct request_case {
    const char* path;
    int64_t command;  // -1: a read
    const char* body;
    verr_t want;
    const char* data;
  };
  struct {
    const char* option;
    std::vector<request_case> requests;
  } cases[] = {
      {"",
       {{"/five", -1, "", 0, "hello"},
        {"/missing", -1, "", VERR_NOTFOUND, ""},
        {"/five", 4, "-39", VERR_ACCESS, ""},  // 200 with Exec-Result -39
        {"/../outside", -1, "", VERR_ACCESS, ""}}},
      {"--chunked", {{"/five", -1, "", 0, "hello"}, {"/missing", -1, "", VERR_NOTFOUND, ""}}},
      {"--no-exec-result", {{"/missing", -1, "", VERR_NOTFOUND, ""}}},  // 404 by the status
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> options;
    // The empty option starts the agent with no extra arguments.
    if (*c.option) options.push_back(c.option);
    agent_fixture agent(options);
    if (!agent.usable()) GTEST_SKIP() << agent.why();
    put_file(agent, "five", "hello");
    http_client_env env;
    ASSERT_EQ(env.rc, 0);
    vobj_ref conn(vhttp_conn_get(url_of(agent).c_str(), false, nullptr));
    ASSERT_TRUE(conn);
    for (const request_case& q : c.requests) {
      SCOPED_TRACE(q.path);
      char buf[32] = {};
      http_request r(q.command < 0 ? VHTTP_OP_READ : VHTTP_OP_CALL, q.path, q.command < 0 ? 0 : -1);
      r.into(buf, sizeof buf).code(q.command);
      if (q.command >= 0) r.body(q.body, static_cast<uint32_t>(std::strlen(q.body)));
      EXPECT_EQ(r.run(conn.get()), q.want);
      // Data is compared only for requests expected to succeed, because failed ones leave buf
      // unchecked.
      if (q.want == 0) {
        EXPECT_EQ(std::string(buf, r.f()->out_len), q.data);
      }
    }
    // The error answers belong to the requests only, so the connection's last error must stay 0.
    EXPECT_EQ(vhttp_conn_last_error(conn.get()), 0);
  }
}

// The callbacks append to this log and the test reads it afterwards, so every access holds the
// mutex.
struct completion_log {
  std::mutex lock;
  std::vector<vhandle> order;
};
// The callback receives only the iocb, so it reaches the log through this global. It is set before
// any request is submitted and cleared at the end.
completion_log* g_log = nullptr;

verr_t record_completion(vhandle iocb) {
  std::lock_guard g(g_log->lock);
  g_log->order.push_back(iocb);
  return -1;  // the waiters are woken as well
}

TEST(VhttpAgent, AnswersOneHundredPipelinedRequestsInOrder) {
  agent_fixture agent;
  if (!agent.usable()) GTEST_SKIP() << agent.why();
  constexpr int kCount = 100;
  constexpr uint32_t kPiece = 61;
  std::string file;
  // There are 100 pieces of 61 bytes, so the file is 6100 bytes of letters 'a'+(i*7)%26. For
  // example, byte 4 is 'a'+28%26, which is 'c'.
  for (int i = 0; i < kCount * static_cast<int>(kPiece); ++i) file.push_back(static_cast<char>('a' + (i * 7) % 26));
  put_file(agent, "big", file);
  http_client_env env(nullptr, 4096);  // small buffers: the requests do not all fit at once
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(url_of(agent).c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  completion_log log;
  g_log = &log;
  std::vector<std::unique_ptr<http_request>> reqs;
  std::vector<std::string> bufs(kCount, std::string(kPiece, '\0'));
  for (int i = 0; i < kCount; ++i) {
    // Request i reads 61 bytes at offset i*61, so request 3 starts at 183.
    reqs.push_back(std::make_unique<http_request>(VHTTP_OP_READ, "/big", int64_t{i} * kPiece));
    reqs.back()->into(bufs[i].data(), kPiece);
    reqs.back()->f()->on_complete = record_completion;
  }
  // Every request is submitted before any result is checked, so all of them are pipelined on the
  // one connection.
  for (auto& r : reqs) ASSERT_TRUE(vhttp_submit(conn.get(), r->io));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(reqs[i]->result(), 0) << i;
    EXPECT_EQ(bufs[i], file.substr(static_cast<size_t>(i) * kPiece, kPiece)) << i;
  }
  std::lock_guard g(log.lock);
  ASSERT_EQ(log.order.size(), static_cast<size_t>(kCount));
  // The callbacks must have run in exactly the order the requests were submitted, not merely all
  // of them.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(log.order[i], reqs[i]->io) << i;
  EXPECT_EQ(vhttp_conn_last_error(conn.get()), 0);
  g_log = nullptr;
}

// A kept-alive connection with nothing to do costs nothing: the client's
// ticker and the worker sleep until something happens (they used to wake a
// hundred times a second each).
TEST(VhttpAgent, IdleConnectionLetsItsThreadsSleep) {
  agent_fixture agent;
  if (!agent.usable()) GTEST_SKIP() << agent.why();
  put_file(agent, "idle.txt", "idle");
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  vobj_ref conn(vhttp_conn_get(url_of(agent).c_str(), false, nullptr));
  ASSERT_TRUE(conn);
  vufs_attr attr{};
  http_request head(VHTTP_OP_STAT, "/idle.txt");
  head.into(&attr, sizeof attr);
  ASSERT_EQ(head.run(conn.get()), 0);
  const long ticker = thread_named("vhttp.ticker");
  const long worker = thread_named("vhttp.test.mainthd");
  // Both threads must be found by name before their wake-ups can be counted.
  ASSERT_GT(ticker, 0);
  ASSERT_GT(worker, 0);
  // The ticker's count is taken before the worker's 300 ms watch, so the difference covers that
  // same idle stretch. Each thread may wake at most twice.
  const long ticker_before = wakeups_of(ticker);
  EXPECT_LE(wakeups_while_idle(worker, 300), 2);
  EXPECT_LE(wakeups_of(ticker) - ticker_before, 2);
  // Still there and quick to answer.
  http_request again(VHTTP_OP_STAT, "/idle.txt");
  // The same connection must still answer a request after the idle stretch.
  again.into(&attr, sizeof attr);
  EXPECT_EQ(again.run(conn.get()), 0);
}

}  // namespace
