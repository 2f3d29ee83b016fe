// A socket file of the platform mounts, for the driver tests and the
// benchmark: opening, connecting, waiting for state bits, synchronous
// transfers.
#pragma once
#include <string>

#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "net/vsock.h"
#include "net/vsock_drivers.h"

constexpr uint32_t kSocketMode = 307;  // read, write, call, share read and write, create

struct socket_client {
  vhandle f = nullptr;
  explicit socket_client(const char* prefix, bool ipv6) {
    if (vsock_mount_platform() != 0) return;
    const std::string path = std::string(prefix) + ".";
    f = vufs_open(path.c_str(), kSocketMode, ipv6 ? VSOCK_IPV6 : 0, nullptr, nullptr);
  }
  ~socket_client() { close(); }
  socket_client(const socket_client&) = delete;
  socket_client& operator=(const socket_client&) = delete;
  void close() {
    if (f) vufs_close(f);
    f = nullptr;
  }
  vsock* sock() const { return vsock_of_file(f); }

  verr_t setopt(uint32_t code, const void* buf, uint32_t len) {
    return vufs_setopt(f, code, buf, &len) ? 0 : verr_get();
  }
  verr_t connect(const vsock_addr& to) { return setopt(VSOCK_OPT_REMOTE_ADDR, &to, sizeof to); }
  // The state bits of want that came within ticks, or 0.
  uint32_t wait_state(uint32_t want, uint32_t ticks = 50000) {
    uint32_t v = want;
    return vwaitq_wait_state(sock()->read_q, 1, ticks, &v) == 0 ? v : 0;
  }
  // A synchronous write of all of text: 0 or the code.
  verr_t write(const void* data, uint32_t n) {
    uint32_t len = n;
    if (!vufs_write(f, data, &len, nullptr, nullptr)) return verr_get();
    return len == n ? 0 : VERR_UNSPECIFIED;
  }
  verr_t write(const std::string& s) { return write(s.data(), static_cast<uint32_t>(s.size())); }
  // A synchronous read: bytes (>= 0) or the code.
  int64_t read(void* buf, uint32_t cap) {
    uint32_t len = cap;
    if (!vufs_read(f, buf, &len, nullptr, nullptr)) return verr_get();
    return len;
  }
  // Reads until n bytes came (or the stream ended or failed).
  std::string read_exactly(size_t n) {
    std::string out;
    char buf[4096];
    for (int i = 0; i < 100000 && out.size() < n; ++i) {
      const int64_t got = read(buf, static_cast<uint32_t>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
};

// An iocb's result once it completed within ticks, or 1 when it did not.
inline verr_t result_of(vhandle iocb, uint32_t ticks = 50000) {
  verr_t r = 1;
  return viocb_wait(iocb, ticks, &r) == 0 ? r : 1;
}
