// Websocket round trips: 100-byte text messages bounced between our client
// (a websocket connection with an echoing consumer) and the Python echo
// server of the tests, on loopback, against the same exchange done by a
// Python `websockets` client with the same server in the same run.
//
// Ours: the server greets with 100 bytes; the consumer echoes every message
// and the server echoes it back, so each stored message after the greeting
// is one round trip. Timed from the greeting to the last of kTrips. The
// baseline: a Python client sends 100 bytes and awaits the echo, kTrips
// times, timed inside Python. Best of kRuns each. Prints both rates and the
// ratio ours / Python (report only). Skips when python3-websockets is
// missing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_common.h"

namespace {

// The source tree, found upwards from the program (build/<preset>/bench/).
std::string source_dir() {
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  for (int up = 0; up < 6; ++up) {
    dir = dir.substr(0, dir.rfind('/'));
    if (access((dir + "/tests/net/ws_server.py").c_str(), R_OK) == 0) return dir;
  }
  return ".";
}

}  // namespace

#define WIREDIAL_SOURCE_DIR source_dir()
#include "tests/net/ws_server_fixture.h"

namespace {

constexpr uint32_t kTrips = 2000;
constexpr int kRuns = 3;

// Messages per second of our client, or 0 on failure.
double ours(const std::string& url) {
  ws_session s(url, "/echo/100", {VWS_COLLECT_ECHO, kTrips});
  if (!s.conn() || !s.wait_count(1)) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::seconds(60);
  while (s.count() < kTrips + 1) {
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kTrips / secs;
}

// Messages per second of a Python websockets client, or 0 on failure.
double python(const std::string& url) {
  const std::string ws_url = "ws" + url.substr(4) + "/echo/0";
  const std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import asyncio, time, websockets\n"
      "async def main():\n"
      "    async with websockets.connect(\"" + ws_url + "\") as ws:\n"
      "        msg = \"x\" * 100\n"
      "        t0 = time.perf_counter()\n"
      "        for _ in range(" + std::to_string(kTrips) + "):\n"
      "            await ws.send(msg)\n"
      "            await ws.recv()\n"
      "        print(" + std::to_string(kTrips) + " / (time.perf_counter() - t0))\n"
      "asyncio.run(main())\n'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double rate = 0;
  if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
  pclose(p);
  return rate;
}

}  // namespace

int main() {
  ws_server_fixture server("ws_server.py");
  if (!server.usable()) {
    std::printf("websocket bench skipped: %s\n", server.why().c_str());
    return 0;
  }
  http_client_env client(nullptr, 65536);
  if (client.rc != 0) {
    std::printf("the HTTP client did not start: %d\n", client.rc);
    return 1;
  }
  double best_ours = 0, best_python = 0;
  for (int run = 0; run < kRuns; ++run) {
    best_ours = std::max(best_ours, ours(server.url()));
    best_python = std::max(best_python, python(server.url()));
  }
  if (best_ours <= 0) {
    std::printf("our websocket round trips failed\n");
    return 1;
  }
  std::printf("websocket echo, %u round trips of 100 bytes: ours %.0f msg/s, python websockets %.0f msg/s\n", kTrips,
              best_ours, best_python);
  bench::print_ratio("websocket round trips ours / python websockets", best_python > 0 ? best_ours / best_python : 0,
                     bench::format("%.0f vs %.0f msg/s", best_ours, best_python), bench::target::none);
  return 0;
}
