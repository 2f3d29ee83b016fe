#include "platform/pal_capture.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

struct pal_capture {
  pcap_t* pcap = nullptr;
};

namespace {

constexpr int kSnapshotLength = 65536;
// The kernel's receive buffer: room for several thousand frames, so that a
// reader that the scheduler holds back for a while (a loaded machine, a
// flood of other frames, a reader that stops taking frames until its own
// queue has room) loses none.
constexpr int kBufferBytes = 8 << 20;
// Ethernet header, one VLAN tag and the frame check sequence around the
// link's MTU: the longest frame the link carries.
constexpr int kLinkOverhead = 14 + 4 + 4;
constexpr int kMaxSkipped = 64;  // cut frames passed over in one pal_capture_next

// The buffer is cut into slots of one snapshot each, so a snapshot of 64 KiB
// would leave room for only 128 frames. The snapshot is therefore the longest
// frame the link carries (every frame still arrives whole), or 64 KiB when
// the link's MTU cannot be read.
int snapshot_length(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kSnapshotLength;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  const bool ok = ioctl(fd, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0;
  close(fd);
  if (!ok) return kSnapshotLength;
  return std::min(ifr.ifr_mtu + kLinkOverhead, kSnapshotLength);
}

// The library's open for our needs: the settings before activation, then
// direction and non-blocking reads, which need an active handle.
pcap_t* open_adapter(const char* name) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(name, errbuf);
  if (p == nullptr) return nullptr;
  const bool ok = pcap_set_snaplen(p, snapshot_length(name)) == 0 && pcap_set_promisc(p, 0) == 0 &&
                  pcap_set_buffer_size(p, kBufferBytes) == 0 && pcap_set_immediate_mode(p, 1) == 0 &&
                  pcap_activate(p) >= 0 &&  // > 0 are warnings
                  pcap_datalink(p) == DLT_EN10MB && pcap_setdirection(p, PCAP_D_IN) == 0 &&
                  pcap_setnonblock(p, 1, errbuf) == 0;
  if (!ok) {
    pcap_close(p);
    return nullptr;
  }
  return p;
}

}  // namespace

verr_t pal_capture_open(const char* name, pal_capture** out) {
  if (out == nullptr) return VERR_INVAL;
  *out = nullptr;
  // No name would open the library's pseudo-device for all adapters.
  if (name == nullptr || name[0] == '\0') return VERR_INVAL;
  auto* cap = new (std::nothrow) pal_capture;
  if (cap == nullptr) return VERR_NOMEM;
  cap->pcap = open_adapter(name);
  if (cap->pcap == nullptr) {
    delete cap;
    return VERR_SYSTEM;
  }
  *out = cap;
  return 0;
}

verr_t pal_capture_next(pal_capture* cap, std::span<const uint8_t>* frame) {
  if (cap == nullptr || frame == nullptr) return VERR_INVAL;
  *frame = {};
  // A frame longer than the snapshot (the link's MTU grew while the handle
  // was open) would arrive cut: it is skipped, as frames come whole or not
  // at all. Bounded: a run of such frames ends the call with "none waiting".
  for (int tries = 0; tries < kMaxSkipped; ++tries) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int r = pcap_next_ex(cap->pcap, &header, &data);
    if (r != 1) return r == 0 ? 0 : VERR_SYSTEM;
    if (header->caplen < header->len) continue;
    *frame = std::span<const uint8_t>(data, header->caplen);
    return 1;
  }
  return 0;
}

verr_t pal_capture_send(pal_capture* cap, std::span<const uint8_t> frame) {
  if (cap == nullptr || frame.empty() || frame.size() > static_cast<size_t>(INT_MAX)) return VERR_INVAL;
  if (pcap_sendpacket(cap->pcap, frame.data(), static_cast<int>(frame.size())) != 0) return VERR_SYSTEM;
  return 0;
}

verr_t pal_capture_accept_only(pal_capture* cap, const uint8_t type[2], const uint8_t mac[6], uint32_t min_length) {
  if (cap == nullptr || type == nullptr || mac == nullptr) return VERR_INVAL;
  // Bytes 12..13 compared as the big-endian word the filter language reads;
  // the group bit is bit 0 of an address's first byte.
  char expression[256];
  std::snprintf(expression, sizeof expression,
                "ether[12:2] = 0x%02x%02x and len >= %u and ether[6] & 1 = 0 and "
                "(ether[0] & 1 = 1 or ether dst %02x:%02x:%02x:%02x:%02x:%02x)",
                type[0], type[1], min_length, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  bpf_program program{};
  if (pcap_compile(cap->pcap, &program, expression, 1, PCAP_NETMASK_UNKNOWN) != 0) return VERR_SYSTEM;
  const int rc = pcap_setfilter(cap->pcap, &program);
  pcap_freecode(&program);
  return rc == 0 ? 0 : VERR_SYSTEM;
}

int pal_capture_fd(const pal_capture* cap) {
  if (cap == nullptr) return -1;
  return pcap_get_selectable_fd(cap->pcap);
}

void pal_capture_close(pal_capture* cap) {
  if (cap == nullptr) return;
  pcap_close(cap->pcap);
  delete cap;
}
