// Test helpers: ordinary web servers on loopback serving a fresh temporary
// folder (removed at scope exit, with the server stopped and reaped).
//
// nginx_peer writes its own configuration: a plain server that closes a
// connection after three requests (unless told another limit), with a location that ignores Range
// (/norange/) and one that takes WebDAV PUT and DELETE (/dav/), and, when
// given a certificate, a TLS server on a second port. Ports are probed free
// ones; a start that loses its port to another process is tried again.
// python_http_peer runs Python's http.server (HTTP/1.0, no Range support) on
// a port the OS picks. usable() is false, with the reason in why(), when the
// program is missing: tests skip then.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/line_child.h"
#include "tests/net/tcp_peer.h"

extern char** environ;

// A fresh folder under /tmp with a "www" folder inside, removed at scope exit.
struct web_root {
  std::filesystem::path dir;
  web_root(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    std::filesystem::create_directories(www() / "dav");
    std::filesystem::create_directories(www() / "norange");
    // Readable (and the WebDAV folder writable) whatever user serves it.
    chmod(dir.c_str(), 0755);
    chmod(www().c_str(), 0755);
    chmod((www() / "norange").c_str(), 0755);
    chmod((www() / "dav").c_str(), 0777);
  }
  ~web_root() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  web_root(const web_root&) = delete;
  web_root& operator=(const web_root&) = delete;
  std::filesystem::path www() const { return dir / "www"; }
  void put(const std::string& rel, const std::string& content) const {
    std::ofstream(www() / rel, std::ios::binary) << content;
    chmod((www() / rel).c_str(), 0644);
  }
};

class nginx_peer {
 public:
  // cert and key: a TLS server too (tls_port()). keepalive_limit: requests
  // the plain server answers on one connection.
  explicit nginx_peer(const std::string& cert = {}, const std::string& key = {}, int keepalive_limit = 3)
      : root_("wiredial-nginx"), keepalive_limit_(keepalive_limit) {
    if (std::system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") != 0) {
      why_ = "nginx is missing (scripts/deps.sh installs it)";
      return;
    }
    if (root_.dir.empty()) {
      why_ = "no temporary folder";
      return;
    }
    std::filesystem::create_directories(root_.dir / "tmp");
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) ok_ = start(cert, key);
    if (!ok_) why_ = "nginx did not start: " + read_log();
  }
  ~nginx_peer() { stop(); }
  nginx_peer(const nginx_peer&) = delete;
  nginx_peer& operator=(const nginx_peer&) = delete;

  bool usable() const { return ok_; }
  const std::string& why() const { return why_; }
  const web_root& root() const { return root_; }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }

 private:
  bool start(const std::string& cert, const std::string& key) {
    port_ = closed_port();
    tls_port_ = cert.empty() ? 0 : closed_port();
    const std::string d = root_.dir.string();
    std::ofstream conf(root_.dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << d << "/tmp/" << t << ";\n";
    conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n"
         << "    keepalive_requests " << keepalive_limit_ << ";\n"
         << "    location /norange/ { max_ranges 0; }\n"
         << "    location /dav/ { dav_methods PUT DELETE; create_full_put_path on; client_max_body_size 64m; }\n"
         << "  }\n";
    if (!cert.empty())
      conf << "  server {\n    listen 127.0.0.1:" << tls_port_ << " ssl;\n    root " << d << "/www;\n"
           << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n  }\n";
    conf << "}\n";
    conf.close();
    std::vector<std::string> args = {"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Debian keeps nginx in /usr/sbin, which a user's PATH may lack.
    const std::string path = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("PATH=", 0) != 0) env.push_back(*e);
    std::string path_entry = path;
    env.push_back(path_entry.data());
    env.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "nginx", &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // ended: most likely a port taken meanwhile
        pid_ = -1;
        return false;
      }
      if (port_answers(port_) && (tls_port_ == 0 || port_answers(tls_port_))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string read_log() const {
    std::ifstream in(root_.dir / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  web_root root_;
  int keepalive_limit_;
  std::string why_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  bool ok_ = false;
};

class python_http_peer {
 public:
  python_http_peer() : root_("wiredial-pyhttp") {
    if (root_.dir.empty()) {
      why_ = "no temporary folder";
      return;
    }
    // http.server's own handler, quiet, on a port the OS picks; the first
    // line says which.
    const std::string script =
        "import functools, http.server, sys\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self, *a): pass\n"
        "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n";
    const line_child::started st = child_.start({"python3", "-c", script, root_.www().string()});
    if (st != line_child::started::ok || child_.line().empty()) {
      why_ = "python3 is missing or http.server did not start";
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(child_.line()));
    ok_ = true;
  }
  python_http_peer(const python_http_peer&) = delete;
  python_http_peer& operator=(const python_http_peer&) = delete;

  bool usable() const { return ok_; }
  const std::string& why() const { return why_; }
  const web_root& root() const { return root_; }
  uint16_t port() const { return port_; }

 private:
  web_root root_;
  line_child child_;
  std::string why_;
  uint16_t port_ = 0;
  bool ok_ = false;
};
