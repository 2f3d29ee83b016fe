// Test helper: a wiredial-agent child on loopback and one plain TCP
// connection to it. The agent serves a fresh temporary directory and picks
// its own port, which it prints on start. Everything is undone in the
// destructor (connection closed, child stopped and reaped, tree removed).
// usable() is false, with the reason in why(), when the agent cannot be
// started (no python3): tests skip then.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef WIREDIAL_BUILD_DIR
#error "WIREDIAL_BUILD_DIR names the build folder holding tools/wiredial-agent"
#endif

extern char** environ;

class agent_fixture {
 public:
  explicit agent_fixture(const std::vector<std::string>& options = {}) {
    char tmpl[] = "/tmp/wiredial-agent-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "no temporary directory";
      return;
    }
    root_ = tmpl;
    int out[2];
    if (pipe(out) != 0) {
      why_ = "no pipe";
      return;
    }
    std::vector<std::string> args = {"python3", std::string(WIREDIAL_BUILD_DIR) + "/tools/wiredial-agent",
                                      "--root", root_.string(), "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      why_ = "python3 is missing: the agent cannot run";
      return;
    }
    // "wiredial-agent serving ROOT on 127.0.0.1:PORT"
    FILE* f = fdopen(out[0], "r");
    char line[512] = {};
    const bool got = f != nullptr && fgets(line, sizeof line, f) != nullptr;
    if (f != nullptr) fclose(f);
    const std::string text = got ? line : "";
    const size_t colon = text.rfind(':');
    if (text.find("wiredial-agent serving") != 0 || colon == std::string::npos) {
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
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  agent_fixture(const agent_fixture&) = delete;
  agent_fixture& operator=(const agent_fixture&) = delete;

  bool usable() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& root() const { return root_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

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
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int fd_ = -1;
  bool ok_ = false;
};
