// Synchronous socket reads and writes that run into their time-out while the
// stream moves: every byte that moved is reported once, none is lost and
// none is sent twice. The peer is the other end of a socket pair handed to
// the TCP driver; both sides count and compare the bytes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/vsock.h"
#include "tests/net/socket_client.h"

namespace {

// Byte i of the stream both sides agree on.
char pattern(size_t i) { return static_cast<char>(i % 251); }

struct paired_client {
  int peer = -1;
  socket_client c{VSOCK_TCP_PREFIX, false};
  explicit paired_client(int buffer_bytes = 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    if (buffer_bytes > 0)
      for (int fd : pair) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
      }
    const int64_t lower = pair[0];
    if (c.setopt(VSOCK_OPT_LOWER, &lower, 8) != 0 || c.wait_state(VSOCK_CONNECTED) != VSOCK_CONNECTED) {
      close(pair[0]);
      close(pair[1]);
      return;
    }
    peer = pair[1];
  }
  ~paired_client() {
    c.close();
    if (peer >= 0) close(peer);
  }
  verr_t set_timeout(uint32_t code, uint32_t ticks) { return c.setopt(code, &ticks, 4); }
};

// Reads with time-outs of 0 to 2 ticks while the peer sends small pieces
// at uneven moments: the bytes the reads report are exactly the stream.
// (A read whose bytes the driver had taken in just as the time-out ended
// used to report the time-out, and those bytes were gone; that window is
// narrow, so this run finds it only now and then: the fake driver's test in
// test_fssocket.cpp holds the window open.)
TEST(TcpTimeouts, ReadsThatTimeOutLoseNoBytes) {
  paired_client p;
  ASSERT_GE(p.peer, 0);
  constexpr size_t kTotal = 48 * 1024;
  std::thread sender([&] {
    for (size_t off = 0, i = 0; off < kTotal; ++i) {
      char piece[64];
      const size_t n = std::min<size_t>(1 + i % 48, kTotal - off);
      for (size_t k = 0; k < n; ++k) piece[k] = pattern(off + k);
      if (send(p.peer, piece, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      off += n;
      std::this_thread::sleep_for(std::chrono::microseconds(20 + (i * 37) % 150));
    }
  });
  std::string got;
  int timeouts = 0;
  const uint32_t ticks[] = {0, 1, 2};
  for (int i = 0; got.size() < kTotal && i < 200000; ++i) {
    ASSERT_EQ(p.set_timeout(VSOCK_OPT_READ_TIMEOUT, ticks[i % 3]), 0);
    char buf[256];
    const int64_t n = p.c.read(buf, sizeof buf);
    if (n == VERR_TIMEOUT || n == VERR_PENDING) {
      ++timeouts;
      continue;
    }
    ASSERT_GT(n, 0) << "read failed";
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  // What is still on its way arrives; nothing more than the stream does.
  ASSERT_EQ(p.set_timeout(VSOCK_OPT_READ_TIMEOUT, 2000), 0);
  for (int i = 0; got.size() < kTotal && i < 1000; ++i) {
    char buf[256];
    const int64_t n = p.c.read(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), kTotal) << timeouts << " reads timed out";
  for (size_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], pattern(i)) << "at byte " << i;
  EXPECT_GT(timeouts, 0) << "no read ran into its time-out: the test proved nothing";
}

// Writes larger than the socket's buffers, with a short time-out, to a
// peer that reads slowly: many end in the middle. Each reports what went
// (a short count) or, when nothing went, the time-out; writing on from the
// reported count gives the peer exactly the stream. (Before, a write that
// had sent part reported the time-out, and its part went twice.)
TEST(TcpTimeouts, WritesThatTimeOutReportWhatWent) {
  paired_client p(16 * 1024);
  ASSERT_GE(p.peer, 0);
  constexpr size_t kTotal = 1u << 20;
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(p.peer, buf, sizeof buf, 0);
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
      // About 8 MB/s: a 64 KiB write then needs several milliseconds, well
      // past its time-out, even on a quiet machine.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  ASSERT_EQ(p.set_timeout(VSOCK_OPT_WRITE_TIMEOUT, 20), 0);
  std::vector<char> stream(kTotal);
  for (size_t i = 0; i < kTotal; ++i) stream[i] = pattern(i);
  size_t reported = 0;
  int shorts = 0, timeouts = 0;
  for (int i = 0; reported < kTotal && i < 100000; ++i) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(64 * 1024, kTotal - reported));
    uint32_t len = want;
    if (!vufs_write(p.c.f, stream.data() + reported, &len, nullptr, nullptr)) {
      ASSERT_EQ(verr_get(), VERR_TIMEOUT);
      ++timeouts;
      continue;
    }
    ASSERT_GT(len, 0u);
    ASSERT_LE(len, want);
    if (len < want) ++shorts;
    reported += len;
  }
  p.c.close();  // the peer sees the end
  reader.join();
  ASSERT_EQ(reported, kTotal);
  ASSERT_EQ(received.size(), kTotal) << shorts << " short writes, " << timeouts << " time-outs";
  EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin()));
  EXPECT_GT(shorts, 0) << "no write ended in the middle: the test proved nothing";
}

}  // namespace
