// TLS peers on loopback for the driver tests and the benchmark: key
// material made with the openssl command (a CA, a server certificate for
// "localhost" signed by it, the same key in an expired certificate and in
// one for the address 127.0.0.1, an RSA certificate for "localhost", and a
// self-signed certificate), and `openssl s_server` started on a free port.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/tcp_peer.h"

extern char** environ;

inline bool have_openssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// Certificates in a fresh temporary folder, removed at scope exit.
struct tls_material {
  std::string dir;
  bool ok = false;

  tls_material() {
    char tmpl[] = "/tmp/vsock-tls-XXXXXX";
    if (!have_openssl() || !mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string q = " >/dev/null 2>&1";
    const std::string cmds[] = {
        "openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 30 -subj '/CN=Test CA'",
        "openssl req" + ec + "-keyout srv.key -out srv.csr -subj /CN=localhost",
        "(printf 'subjectAltName=DNS:localhost\\n' > ext)",  // grouped: the quiet redirection comes after
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 30 -extfile ext",
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out old.crt -days -1 -extfile ext",
        "openssl req -x509" + ec + "-keyout self.key -out self.crt -days 30 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost",
        "(printf 'subjectAltName=IP:127.0.0.1\\n' > ipext)",
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out ip.crt -days 30 -extfile ipext",
        "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=localhost",
        "openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out rsa.crt -days 30 -extfile ext",
    };
    ok = true;
    for (const std::string& c : cmds)
      if (std::system(("cd " + dir + " && " + c + q).c_str()) != 0) ok = false;
  }
  ~tls_material() {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

// `openssl s_server` with a certificate and key, listening on 127.0.0.1.
// Output goes to out_file (or nowhere). Ended at scope exit.
class tls_server {
 public:
  tls_server(const std::string& cert, const std::string& key, std::vector<std::string> extra,
             const char* out_file = "/dev/null")
      : port_(closed_port()) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", cert, "-key", key, "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its input is a pipe that stays open and silent: at the end of its
    // input s_server would spin on it.
    if (pipe2(input_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, input_[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~tls_server() { stop(); }
  tls_server(const tls_server&) = delete;
  tls_server& operator=(const tls_server&) = delete;

  // True once the server listens (a plain probe connection is accepted).
  bool ready() const {
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      if (port_answers(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits for the server to end by itself (-naccept); false after limit.
  bool wait_exit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return pid_ <= 0;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int& fd : input_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  uint16_t port() const { return port_; }
  vsock_addr addr() const {
    vsock_addr a{};
    vsock_addr_parse(("127.0.0.1:" + std::to_string(port_)).c_str(), &a);
    return a;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  int input_[2] = {-1, -1};
};
