// Test helper: a scripted HTTP server on 127.0.0.1 for the HTTP client
// tests. It reads each request (header block and Content-Length body),
// records it, and answers what the script returns for it: canned bytes,
// then optionally closing the connection; or nothing at all. Plain
// blocking sockets, one thread per connection; undone at scope exit.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct script_reply {
  std::string bytes;
  bool close_after = false;  // close the connection once sent
};

class http_script_peer {
 public:
  // script(request, index over all connections) -> the reply.
  using script_fn = std::function<script_reply(const std::string& request, int index)>;

  explicit http_script_peer(script_fn script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 16) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~http_script_peer() {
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
  http_script_peer(const http_script_peer&) = delete;
  http_script_peer& operator=(const http_script_peer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard g(lock_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      std::lock_guard g(lock_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // One request from the stream (buffered in pending), or "" at its end.
  static std::string next_request(int c, std::string& pending) {
    char buf[4096];
    for (int turns = 0; turns < 100000; ++turns) {
      const size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        const size_t cl = pending.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(pending.substr(cl + 16));
        if (pending.size() >= end + 4 + body) {
          std::string req = pending.substr(0, end + 4 + body);
          pending.erase(0, req.size());
          return req;
        }
      }
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
    return "";
  }
  void serve(int c) {
    std::string pending;
    for (;;) {
      const std::string req = next_request(c, pending);
      if (req.empty()) break;
      int index;
      {
        std::lock_guard g(lock_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(req);
      }
      const script_reply r = script_(req, index);
      if (!r.bytes.empty() && send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL) < 0) break;
      if (r.close_after) break;
    }
    std::lock_guard g(lock_);
    std::erase(conns_, c);
    close(c);
  }

  script_fn script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> conns_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};
