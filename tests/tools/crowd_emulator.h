// A crowd of stations played by one process: it waits on a raw AF_PACKET
// socket for a MAC service request sent to a group address and answers it
// as `count` stations, each from a MAC of its own and with data of its own,
// back to back in one burst (batches of sendmmsg), the way a large segment
// answers a broadcast call all at once.
//
// Station k (0-based) answers from 0a:c0:00:kk:kk:kk (k + 1 in the last three
// bytes: individual, locally administered, never one of the namespace
// stations' 02:00:... addresses) with result 0 and the data "crowd-%06u" of k.
//
// Plain socket calls only, nothing of the framework's capture device, so that
// the device under test is measured against an independent sender. Used by
// the crowd discovery test and by bench_crowd. Header-only; needs
// CAP_NET_RAW inside the namespace it runs in.
#pragma once
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netif/vmac_frame.h"

namespace crowd {

// The protocol's type bytes AB 10 read as a network-order EtherType.
constexpr uint16_t kEtherType = (VMAC_ETHER_TYPE_BYTE0 << 8) | VMAC_ETHER_TYPE_BYTE1;
constexpr uint32_t kMaxStations = 0xFFFFFE;

inline std::array<uint8_t, 6> station_mac(uint32_t k) {
  const uint32_t n = k + 1;
  return {0x0a, 0xc0, 0x00, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

inline std::string station_mac_text(uint32_t k) {
  const auto m = station_mac(k);
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

inline std::string station_data(uint32_t k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "crowd-%06u", k);
  return buf;
}

// The line wiredial prints for station k's answer, without its CR LF.
inline std::string station_line(uint32_t k) {
  return station_mac_text(k) + ", code: 0, data: " + station_data(k);
}

class emulator {
 public:
  emulator() = default;
  emulator(const emulator&) = delete;
  emulator& operator=(const emulator&) = delete;
  ~emulator() {
    if (fd_ >= 0) close(fd_);
  }

  // Opens the socket on ifname (in the caller's network namespace) before
  // the call is made, so that the call cannot pass unheard. False with the
  // reason in *why.
  bool open(const std::string& ifname, std::string* why) {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherType));
    if (fd_ < 0) return fail("socket", why);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
    if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) return fail("SIOCGIFINDEX " + ifname, why);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEtherType);
    sll.sll_ifindex = ifr.ifr_ifindex;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return fail("bind", why);
    const int one = 1;
    setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    return true;
  }

  // Waits up to timeout_ms for a request to a group address, then answers
  // it as `count` stations in one burst. The number of answers the socket
  // took (count when all went out), or -1 when no such request came.
  long answer_next_call(uint32_t count, int timeout_ms) {
    count = std::min(count, kMaxStations);
    std::vector<uint8_t> request(VMAC_MAX_FRAME);
    const size_t length = wait_request(request, timeout_ms);
    if (length == 0) return -1;
    request.resize(length);

    // Every answer built before the first goes out: the burst is then only
    // the sending.
    std::vector<std::vector<uint8_t>> answers(count);
    for (uint32_t k = 0; k < count; ++k) {
      std::vector<uint8_t>& a = answers[k];
      a.assign(std::max(request.size(), VMAC_MAX_FRAME), 0);
      std::copy(request.begin(), request.end(), a.begin());
      const std::string data = station_data(k);
      std::copy(data.begin(), data.end(), a.begin() + VMAC_HEADER_SIZE);
      const auto mac = station_mac(k);
      a.resize(vmac_make_answer(a, std::span<const uint8_t, 6>(mac), 0, data.size()));
    }
    return send_all(answers);
  }

 private:
  static constexpr unsigned kBatch = 256;

  bool fail(const std::string& what, std::string* why) {
    if (why) *why = what + ": " + std::strerror(errno);
    return false;
  }

  // The length of the first group-addressed request read within the time,
  // or 0. Bounded by the time and by a count of frames looked at.
  size_t wait_request(std::vector<uint8_t>& buf, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int frames = 0; frames < 100000; ++frames) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < static_cast<ssize_t>(VMAC_HEADER_SIZE)) continue;
      const std::span<const uint8_t> frame(buf.data(), static_cast<size_t>(n));
      const vmac_header h = vmac_header_read(frame);
      if (h.kind == VMAC_KIND_REQUEST && vmac_is_group(std::span<const uint8_t, 6>(h.dst_mac)))
        return static_cast<size_t>(n);
    }
    return 0;
  }

  long send_all(std::vector<std::vector<uint8_t>>& frames) {
    long sent = 0;
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (size_t at = 0; at < frames.size();) {
      const unsigned n = static_cast<unsigned>(std::min<size_t>(kBatch, frames.size() - at));
      for (unsigned i = 0; i < n; ++i) {
        iov[i] = {frames[at + i].data(), frames[at + i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = sendmmsg(fd_, msgs.data(), n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      sent += r;
      at += static_cast<size_t>(r);
    }
    return sent;
  }

  int fd_ = -1;
};

}  // namespace crowd
