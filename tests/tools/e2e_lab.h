// The end-to-end lab: a private Ethernet segment of four stations in network
// namespaces (netns_fixture). Station 0 (02:00:00:00:00:01) is the caller:
// wiredial runs there, and raw request frames leave from there. Stations 1..3
// (02:00:00:00:00:02..04) run wiredial-station with the arguments a test gives.
//
// Files: a scratch folder beside the wiredial binary (wiredial's -d and -u
// paths are relative to its own folder), removed with the lab. The stations
// get absolute paths in that folder.
//
// Raw frames (raw_port): a capture handle opened inside station 0 that sends
// hand-built requests and collects the answers, for requests the tool cannot
// send (service index 4 and above, no_reply, malformed chunks).
#pragma once
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "netif/vmac_frame.h"
#include "platform/pal_capture.h"
#include "tests/platform/netns_fixture.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline std::string tool_path() { return WIREDIAL_BIN; }
inline std::string station_path() { return std::string(WIREDIAL_BUILD_DIR) + "/tools/wiredial-station"; }

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The file's bytes; nullopt when it does not exist.
inline std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& path) {
  auto b = read_file(path);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

class lab {
 public:
  static constexpr size_t kStations = 4;  // the caller and three stations

  lab() : net_(kStations) {
    const std::filesystem::path bin_dir = std::filesystem::path(tool_path()).parent_path();
    rel_ = "e2e-" + std::to_string(getpid()) + "-" + std::to_string(sequence()++);
    dir_ = (bin_dir / rel_).string();
    std::filesystem::create_directories(dir_);
  }
  ~lab() {
    for (pid_t pid : stations_) net_.stop(pid);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  lab(const lab&) = delete;
  lab& operator=(const lab&) = delete;

  netns_fixture& net() { return net_; }
  std::string mac(size_t i) const { return net_.mac_text(i); }
  // Absolute path of a scratch file, and the same as wiredial's -d/-u path.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string rel(const std::string& name) const { return rel_ + "/" + name; }

  // Starts wiredial-station on station i with args after "-i wd0 -v" and
  // waits until it serves. The pid, or -1 (with the log in *why).
  pid_t start_station(size_t i, const std::vector<std::string>& args, std::string* why = nullptr) {
    std::vector<std::string> argv = {station_path(), "-i", net_.ifname(), "-v"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = log_path(i);
    ::truncate(log.c_str(), 0);
    const pid_t pid = net_.spawn_program(i, argv, log);
    if (pid < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (read_text(log).find("serving on") != std::string::npos) {
        stations_.push_back(pid);
        return pid;
      }
      if (net_.wait(pid, 0) != -1) break;  // it ended
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (why) *why = read_text(log);
    net_.stop(pid);
    return -1;
  }

  // Stops a station started here with signal sig; its exit code.
  int stop_station(pid_t pid, int sig = SIGTERM) {
    std::erase(stations_, pid);
    if (sig != SIGTERM) kill(pid, sig);
    return net_.stop(pid);
  }

  // Stations started here that have ended on their own (crashed), with
  // their exit codes and logs; empty while all run.
  std::string ended_stations() {
    std::string report;
    for (size_t k = 0; k < stations_.size(); ++k) {
      const int code = net_.wait(stations_[k], 0);
      if (code == -1) continue;
      report += "station pid " + std::to_string(stations_[k]) + " ended with " + std::to_string(code) + "\n";
      stations_.erase(stations_.begin() + static_cast<std::ptrdiff_t>(k--));
    }
    if (!report.empty()) {
      for (size_t i = 1; i < kStations; ++i) report += "--- log of station " + std::to_string(i) + ":\n" + log(i);
    }
    return report;
  }

  std::string log_path(size_t i) const { return path("station" + std::to_string(i) + ".log"); }
  std::string log(size_t i) const { return read_text(log_path(i)); }

  // Runs wiredial on station 0 with "-iwd0" and args; its output.
  std::string tool(const std::vector<std::string>& args, int* exit_code = nullptr) {
    std::vector<std::string> argv = {tool_path(), std::string("-i") + net_.ifname()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int code = net_.run_program(0, argv, &out, 30000);
    if (exit_code) *exit_code = code;
    return out;
  }

 private:
  static int& sequence() {
    static int n = 0;
    return n;
  }

  netns_fixture net_;
  std::string rel_;
  std::string dir_;
  std::vector<pid_t> stations_;
};

// A received answer.
struct answer {
  vmac_header header;
  Bytes payload;
};

// Sends hand-built requests from inside a station and collects answers.
class raw_port {
 public:
  raw_port(netns_fixture& net, size_t station) : own_(net.mac(station)) {
    auto inside = net.enter(station);
    pal_capture* cap = nullptr;
    if (pal_capture_open(net.ifname(), &cap) == 0) cap_.reset(cap);
  }
  bool ok() const { return cap_ != nullptr; }

  // Sends a request to dst. The sequence number identifies the answer.
  bool send(const std::array<uint8_t, 6>& dst, uint16_t service, uint32_t command, uint32_t sequence,
            std::span<const uint8_t> payload, bool no_reply = false) {
    vmac_header h{};
    std::copy(dst.begin(), dst.end(), h.dst_mac);
    std::copy(own_.begin(), own_.end(), h.src_mac);
    h.service_index = service;
    h.no_reply = no_reply ? 1 : 0;
    h.slot = 0;
    h.command = command;
    h.sequence = sequence;
    Bytes frame(VMAC_MAX_FRAME);
    const size_t n = vmac_build_request(frame, h, payload);
    return n != 0 && pal_capture_send(cap_.get(), std::span<const uint8_t>(frame.data(), n)) == 0;
  }

  // Sends a request whose payload is exactly payload.size() bytes, even
  // below the 12-byte minimum (a malformed sender).
  bool send_short(const std::array<uint8_t, 6>& dst, uint16_t service, uint32_t command, uint32_t sequence,
                  std::span<const uint8_t> payload) {
    Bytes frame(VMAC_MAX_FRAME);
    vmac_header h{};
    std::copy(dst.begin(), dst.end(), h.dst_mac);
    std::copy(own_.begin(), own_.end(), h.src_mac);
    h.service_index = service;
    h.kind = VMAC_KIND_REQUEST;
    h.command = command;
    h.sequence = sequence;
    vmac_header_write(frame, h);
    std::copy(payload.begin(), payload.end(), frame.begin() + VMAC_HEADER_SIZE);
    return pal_capture_send(cap_.get(), std::span<const uint8_t>(frame.data(), VMAC_HEADER_SIZE + payload.size())) == 0;
  }

  // The answer carrying sequence, waiting up to timeout; nullopt without one.
  std::optional<answer> receive(uint32_t sequence, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::span<const uint8_t> frame;
      const verr_t r = pal_capture_next(cap_.get(), &frame);
      if (r == 1) {
        if (vmac_frame_accept(frame, std::span<const uint8_t, 6>(own_)) != VMAC_KIND_ANSWER) continue;
        const vmac_header h = vmac_header_read(frame);
        if (h.sequence != sequence) continue;
        const auto p = vmac_frame_payload(frame);
        return answer{h, Bytes(p.begin(), p.end())};
      }
      if (r < 0 || Clock::now() >= deadline) return std::nullopt;
      pollfd p{pal_capture_fd(cap_.get()), POLLIN, 0};
      poll(&p, 1, 5);
    }
  }

 private:
  std::array<uint8_t, 6> own_;
  pal_capture_ptr cap_;
};

// Little-endian chunk header {offset, length} followed by data.
inline Bytes chunk(uint32_t offset, uint32_t length, const Bytes& data = {}) {
  Bytes b(8);
  vmac_store_le32(b.data(), offset);
  vmac_store_le32(b.data() + 4, length);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace e2e
