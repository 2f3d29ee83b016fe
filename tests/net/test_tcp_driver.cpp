// The TCP driver against real peers on loopback: echo on both families,
// addresses, refused connections, a silent server, a peer that closes, a
// reset, and closing with requests queued.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "net/vsock.h"
#include "platform/pal_socket.h"
#include "tests/net/socket_client.h"
#include "tests/net/tcp_peer.h"

namespace {

TEST(TcpDriver, EchoesOverBothFamiliesAndReportsAddresses) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    tcp_peer peer(v6, peer_mode::echo);
    socket_client c(VSOCK_TCP_PREFIX, v6);
    ASSERT_NE(c.f, nullptr);
    // A read queued before the connect waits for it.
    char early[16];
    uint32_t len = sizeof early;
    vhandle io = viocb_create();
    EXPECT_FALSE(vufs_read(c.f, early, &len, nullptr, io));
    ASSERT_EQ(verr_get(), VERR_PENDING);

    ASSERT_EQ(c.connect(peer.addr()), 0);
    EXPECT_EQ(c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED), VSOCK_CONNECTED);
    ASSERT_EQ(c.write("hello"), 0);
    EXPECT_EQ(result_of(io), 0);
    EXPECT_EQ(std::string(early, viocb_fields(io)->out_len), "hello");
    vobj_release(io);

    const std::string big(300000, 'q');  // more than one send's worth
    ASSERT_EQ(c.write(big), 0);
    EXPECT_EQ(c.read_exactly(big.size()), big);

    const uint32_t size = v6 ? VSOCK_ADDR6_SIZE : VSOCK_ADDR4_SIZE;
    vsock_addr remote{}, local{};
    uint32_t n = sizeof remote;
    ASSERT_TRUE(vufs_getopt(c.f, VSOCK_OPT_REMOTE_ADDR, &remote, &n));
    EXPECT_EQ(n, size);
    const vsock_addr want = peer.addr();
    EXPECT_EQ(std::memcmp(&remote, &want, size), 0);
    n = sizeof local;
    ASSERT_TRUE(vufs_getopt(c.f, VSOCK_OPT_LOCAL_ADDR, &local, &n));
    EXPECT_EQ(std::memcmp(local.bytes, want.bytes, v6 ? 16 : 4), 0);
    EXPECT_NE(local.port_be, 0);
    int64_t lower = -1;
    n = 8;
    EXPECT_TRUE(vufs_getopt(c.f, VSOCK_OPT_LOWER, &lower, &n));
    EXPECT_GE(lower, 0);
    // One connection per socket.
    EXPECT_EQ(c.connect(peer.addr()), VERR_BADSTATE);
  }
}

// Failures as codes: a connect nobody accepts, and the family check.
TEST(TcpDriver, RefusedConnectionFailsQueuedAndLaterRequests) {
  socket_client c(VSOCK_TCP_PREFIX, false);
  ASSERT_NE(c.f, nullptr);
  char buf[8];
  uint32_t len = sizeof buf;
  vhandle io = viocb_create();
  EXPECT_FALSE(vufs_read(c.f, buf, &len, nullptr, io));
  vsock_addr to{};
  ASSERT_TRUE(vsock_addr_parse(("127.0.0.1:" + std::to_string(closed_port())).c_str(), &to));
  ASSERT_EQ(c.connect(to), 0);
  EXPECT_EQ(c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED), VSOCK_FAILED);
  EXPECT_EQ(static_cast<verr_t>(c.sock()->status.load()), VERR_NOCONN);
  EXPECT_EQ(result_of(io), VERR_NOCONN);
  vobj_release(io);
  EXPECT_EQ(c.read(buf, sizeof buf), VERR_NOCONN);

  socket_client v6(VSOCK_TCP_PREFIX, true);
  EXPECT_EQ(v6.setopt(VSOCK_OPT_REMOTE_ADDR, &to, sizeof to), VERR_INVAL);  // IPv4 record on an IPv6 socket
}

// A server that never answers: the synchronous read ends with -3 and its
// request stays queued; closing the socket fails the three reads queued
// then with -5.
TEST(TcpDriver, SilentServerTimesOutAndCloseFailsQueuedReads) {
  tcp_peer peer(false, peer_mode::silent);
  socket_client c(VSOCK_TCP_PREFIX, false);
  ASSERT_EQ(c.connect(peer.addr()), 0);
  ASSERT_EQ(c.wait_state(VSOCK_CONNECTED), VSOCK_CONNECTED);
  const uint32_t timeout = 1000;  // 100 ms
  ASSERT_EQ(c.setopt(VSOCK_OPT_READ_TIMEOUT, &timeout, 4), 0);
  char buf[8];
  EXPECT_EQ(c.read(buf, sizeof buf), VERR_TIMEOUT);
  uint32_t n = 0;
  ASSERT_EQ(vwaitq_count(c.sock()->read_q, &n), 0);
  EXPECT_EQ(n, 1u);

  std::vector<vhandle> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(viocb_create());
    uint32_t len = sizeof buf;
    EXPECT_FALSE(vufs_read(c.f, buf, &len, nullptr, reads.back()));
  }
  c.close();
  for (vhandle io : reads) {
    EXPECT_EQ(result_of(io), VERR_GONE);
    vobj_release(io);
  }
}

// The peer's end: reads pending then complete with what came and then with
// 0 bytes; a reset fails the pending read with -7.
TEST(TcpDriver, PeerCloseAndReset) {
  {
    tcp_peer peer(false, peer_mode::close_after);
    socket_client c(VSOCK_TCP_PREFIX, false);
    ASSERT_EQ(c.connect(peer.addr()), 0);
    char a[16], b[16];
    uint32_t la = sizeof a, lb = sizeof b;
    vhandle ia = viocb_create(), ib = viocb_create();
    EXPECT_FALSE(vufs_read(c.f, a, &la, nullptr, ia));
    EXPECT_FALSE(vufs_read(c.f, b, &lb, nullptr, ib));
    ASSERT_EQ(c.write("g"), 0);
    EXPECT_EQ(result_of(ia), 0);
    EXPECT_EQ(std::string(a, viocb_fields(ia)->out_len), "abcd");
    EXPECT_EQ(result_of(ib), 0);
    EXPECT_EQ(viocb_fields(ib)->out_len, 0u);
    EXPECT_EQ(c.read(a, sizeof a), 0);  // later reads end at once
    EXPECT_EQ(c.wait_state(VSOCK_PEER_CLOSED, 0), VSOCK_PEER_CLOSED);
    vobj_release(ia);
    vobj_release(ib);
  }
  {
    tcp_peer peer(true, peer_mode::reset);
    socket_client c(VSOCK_TCP_PREFIX, true);
    ASSERT_EQ(c.connect(peer.addr()), 0);
    char a[16];
    uint32_t la = sizeof a;
    vhandle ia = viocb_create();
    EXPECT_FALSE(vufs_read(c.f, a, &la, nullptr, ia));
    ASSERT_EQ(c.write("r"), 0);
    EXPECT_EQ(result_of(ia), VERR_DOWN);
    EXPECT_EQ(c.wait_state(VSOCK_FAILED, 0), VSOCK_FAILED);
    vobj_release(ia);
  }
}

// Option 5 hands the driver a connected system socket made elsewhere.
TEST(TcpDriver, TakesOverAConnectedSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  socket_client c(VSOCK_TCP_PREFIX, false);
  const int64_t lower = pair[0];
  ASSERT_EQ(c.setopt(VSOCK_OPT_LOWER, &lower, 8), 0);
  EXPECT_EQ(c.wait_state(VSOCK_CONNECTED), VSOCK_CONNECTED);
  ASSERT_EQ(c.write("over"), 0);
  char buf[8];
  EXPECT_EQ(recv(pair[1], buf, sizeof buf, 0), 4);
  ASSERT_EQ(send(pair[1], "back", 4, 0), 4);
  EXPECT_EQ(c.read_exactly(4), "back");
  c.close();  // closes pair[0] as well
  EXPECT_EQ(recv(pair[1], buf, sizeof buf, 0), 0);
  close(pair[1]);
}

// An idle connection costs nothing: the driver's thread sleeps in epoll.
TEST(TcpDriver, IdleConnectionUsesNoProcessorTime) {
  tcp_peer peer(false, peer_mode::silent);
  socket_client c(VSOCK_TCP_PREFIX, false);
  ASSERT_EQ(c.connect(peer.addr()), 0);
  ASSERT_EQ(c.wait_state(VSOCK_CONNECTED), VSOCK_CONNECTED);
  char buf[8];
  uint32_t len = sizeof buf;
  vhandle io = viocb_create();
  EXPECT_FALSE(vufs_read(c.f, buf, &len, nullptr, io));  // a read that never completes
  auto cpu_us = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  };
  const long before = cpu_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(cpu_us() - before, 15000) << "microseconds of processor time while idle";
  c.close();
  EXPECT_EQ(result_of(io), VERR_GONE);
  vobj_release(io);
}

TEST(TcpDriver, SystemErrorsFoldIntoTheCodeTable) {
  struct row {
    int err;
    verr_t code;
  };
  const row rows[] = {
      {ECONNREFUSED, VERR_NOCONN}, {ECONNRESET, VERR_DOWN},     {EPIPE, VERR_DOWN},
      {ENETUNREACH, VERR_BADADDR}, {EHOSTUNREACH, VERR_BADADDR}, {ETIMEDOUT, VERR_TIMEOUT},
      {ENOBUFS, VERR_NOMEM},       {EACCES, VERR_SYSTEM},
  };
  for (const row& r : rows) EXPECT_EQ(pal_socket_code(r.err), r.code) << r.err;
}

}  // namespace
