// Test helper: a wiredial-agent child on loopback and one plain TCP
// connection to it. The agent serves a fresh temporary directory and picks
// its own port, which it prints on start. Everything is undone in the
// destructor (connection closed, child stopped and reaped, tree removed).
// usable() is false, with the reason in why(), when the agent cannot be
// started (no python3): tests skip then.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef WIREDIAL_BUILD_DIR
#error "WIREDIAL_BUILD_DIR names the build folder holding tools/wiredial-agent"
#endif

#include "tests/net/line_child.h"

class agent_fixture {
 public:
  explicit agent_fixture(const std::vector<std::string>& options = {}) {
    char tmpl[] = "/tmp/wiredial-agent-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "no temporary directory";
      return;
    }
    root_ = tmpl;
    std::vector<std::string> args = {"python3", std::string(WIREDIAL_BUILD_DIR) + "/tools/wiredial-agent",
                                      "--root", root_.string(), "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    const line_child::started st = child_.start(std::move(args));
    if (st == line_child::started::not_run) {
      why_ = "python3 is missing: the agent cannot run";
      return;
    }
    // "wiredial-agent serving ROOT on 127.0.0.1:PORT"
    const std::string& text = child_.line();
    const size_t colon = text.rfind(':');
    if (st != line_child::started::ok || text.find("wiredial-agent serving") != 0 || colon == std::string::npos) {
      why_ = "the agent did not start (python3 missing or broken?)";
      return;
    }
    const int port = std::stoi(text.substr(colon + 1));
    port_ = static_cast<uint16_t>(port);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      why_ = "cannot connect to the agent";
      return;
    }
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = true;
  }

  ~agent_fixture() {
    if (fd_ >= 0) close(fd_);
    child_.stop();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  agent_fixture(const agent_fixture&) = delete;
  agent_fixture& operator=(const agent_fixture&) = delete;

  bool usable() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& root() const { return root_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

  bool send_all(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t k = send(fd_, c, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      c += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Up to n bytes; 0 at the end of the stream or after the 10 s time-out.
  size_t receive(void* p, size_t n) {
    const ssize_t k = recv(fd_, p, n, 0);
    return k > 0 ? static_cast<size_t>(k) : 0;
  }

 private:
  std::filesystem::path root_;
  std::string why_;
  line_child child_;
  uint16_t port_ = 0;
  int fd_ = -1;
  bool ok_ = false;
};
