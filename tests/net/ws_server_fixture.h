// Test helpers for websocket connections against real servers on loopback:
// a Python websocket server child (tests/net/ws_server.py or ws_rogue.py),
// and a websocket connection with a collecting
// consumer. usable() is false, with the reason in why(), when the server
// cannot run (no /usr/bin/python3 or no websockets module): tests skip then.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/vufs.h"
#include "net/vhttp.h"
#include "net/vhttp_ws.h"
#include "net/vws_collect.h"
#include "tests/net/line_child.h"
#include "tests/net/vhttp_fixture.h"

#ifndef WIREDIAL_SOURCE_DIR
#error "WIREDIAL_SOURCE_DIR names the source tree holding tests/net/ws_server.py"
#endif

class ws_server_fixture {
 public:
  // script: "ws_server.py" or "ws_rogue.py".
  explicit ws_server_fixture(const char* script) {
    const std::string path = std::string(WIREDIAL_SOURCE_DIR) + "/tests/net/" + script;
    if (access("/usr/bin/python3", X_OK) != 0) {
      why_ = "/usr/bin/python3 is missing";
      return;
    }
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
      why_ = "python3-websockets is not installed (scripts/deps.sh)";
      return;
    }
    const line_child::started st = child_.start({"/usr/bin/python3", "-B", path}, 255);
    if (st == line_child::started::not_run) {
      why_ = "cannot start the server";
      return;
    }
    // "<name> on 127.0.0.1:PORT"
    const std::string& text = child_.line();
    const size_t colon = text.rfind(':');
    if (st != line_child::started::ok || text.find(" on 127.0.0.1:") == std::string::npos ||
        colon == std::string::npos) {
      why_ = "the server did not start";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(std::stoi(text.substr(colon + 1)));
    ok_ = true;
  }
  ws_server_fixture(const ws_server_fixture&) = delete;
  ws_server_fixture& operator=(const ws_server_fixture&) = delete;

  bool usable() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& url() const { return url_; }

 private:
  line_child child_;
  std::string why_, url_;
  bool ok_ = false;
};

// Polls cond every 5 ms for up to seconds; true once it holds.
inline bool eventually(const std::function<bool()>& cond, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A websocket connection to url + path with a collecting consumer of its
// own; everything goes at scope exit (the connection first, so the consumer
// sees its last call).
class ws_session {
 public:
  ws_session(const std::string& url, const char* path, vws_collect_options options = {},
             const std::vector<std::string>& extra = {}) {
    static std::atomic<int> serial{0};
    const std::string node = "/stub/dev/wse2e/c" + std::to_string(serial++);
    if (vws_collect_create(node.c_str(), options, &consumer_, &collector_) != 0) return;
    std::vector<const char*> lines;
    for (const std::string& e : extra) lines.push_back(e.c_str());
    conn_ = vhttp_ws_create(url.c_str(), false, path, consumer_, lines.data(), lines.size(), nullptr);
  }
  ~ws_session() {
    if (conn_) vobj_release(conn_);
    if (consumer_) vufs_close(consumer_);
    if (collector_) vobj_release(collector_);
  }
  ws_session(const ws_session&) = delete;
  ws_session& operator=(const ws_session&) = delete;

  vhandle conn() const { return conn_; }
  vhandle collector() const { return collector_; }
  uint32_t count() const { return vws_collect_count(collector_); }
  bool wait_count(uint32_t n, int seconds = 10) const {
    return eventually([&] { return count() >= n; }, seconds);
  }
  std::string message(uint32_t index) const {
    uint32_t len = 0;
    if (vws_collect_message(collector_, index, nullptr, 0, &len, nullptr) == VERR_NOTFOUND) return "<none>";
    std::string out(len, '\0');
    if (vws_collect_message(collector_, index, out.data(), len, &len, nullptr) != 0) return "<unreadable>";
    return out;
  }

 private:
  vhandle consumer_ = nullptr;
  vhandle collector_ = nullptr;
  vhandle conn_ = nullptr;
};
