// A TCP peer on loopback for the driver tests and the benchmark: it listens
// on 127.0.0.1 or ::1 (a port the system picks) and serves each connection
// on a thread of its own with one behaviour. Plain blocking socket calls on
// purpose: it is the other side, not part of what is tested.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/vsock.h"

enum class peer_mode {
  echo,        // sends back what it receives
  silent,      // accepts, reads and never answers
  close_after, // waits for one byte, sends "abcd" and closes
  reset,       // waits for one byte, then resets the connection
};

class tcp_peer {
 public:
  tcp_peer(bool ipv6, peer_mode mode) : mode_(mode), ipv6_(ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t n;
    if (ipv6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = in6addr_loopback;
      n = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof *s4;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), n) != 0 || listen(fd_, 16) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &n);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~tcp_peer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard g(lock_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    close(fd_);
  }
  tcp_peer(const tcp_peer&) = delete;
  tcp_peer& operator=(const tcp_peer&) = delete;

  uint16_t port() const { return port_; }
  // The peer's address as a record.
  vsock_addr addr() const {
    vsock_addr a{};
    const std::string text = (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
    vsock_addr_parse(text.c_str(), &a);
    return a;
  }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_++;
      std::lock_guard g(lock_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::vector<char> buf(64 * 1024);
    switch (mode_) {
      case peer_mode::echo:
        for (;;) {
          const ssize_t n = recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            const ssize_t m = send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (m <= 0) return finish(c);
            off += m;
          }
        }
        break;
      case peer_mode::silent:
        while (recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        break;
      case peer_mode::close_after:
        if (recv(c, buf.data(), 1, 0) == 1) send(c, "abcd", 4, MSG_NOSIGNAL);
        break;
      case peer_mode::reset:
        if (recv(c, buf.data(), 1, 0) == 1) {
          const linger hard{1, 0};
          setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        break;
    }
    finish(c);
  }
  void finish(int c) {
    std::lock_guard g(lock_);
    std::erase(conns_, c);
    close(c);
  }

  peer_mode mode_;
  bool ipv6_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A loopback port with nobody listening (bound once, then released).
inline uint16_t closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), n);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// True when something accepts connections on 127.0.0.1:port.
inline bool port_answers(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return up;
}
