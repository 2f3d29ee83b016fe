// Test helper: a websocket connection record in frame mode, built by hand
// without a socket, whose frame handling is driven directly. Bytes are fed
// into its receive buffer as reads would put them there; the frames it
// queued in its send buffer are taken out and unmasked. The consumer is a
// collecting consumer on a device node of its own.
#pragma once
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fs/vufs.h"
#include "net/vhttp_internal.h"
#include "net/vhttp_ws.h"
#include "net/vws_collect.h"

struct sent_frame {
  uint8_t first = 0;  // FIN and opcode byte
  bool masked = false;
  uint8_t key[4] = {};
  std::string payload;  // unmasked
};

class ws_pump_fixture {
 public:
  explicit ws_pump_fixture(uint32_t buffer_size, vws_collect_options options = {VWS_COLLECT_ECHO, 0})
      : rbuf_(buffer_size + VHTTP_BUFFER_PAD), sbuf_(buffer_size + VHTTP_BUFFER_PAD) {
    static std::atomic<int> serial{0};
    const std::string path = "/stub/dev/wspump/c" + std::to_string(serial++);
    rec_.buffer_size = buffer_size;
    c_.rec = &rec_;
    c_.rbuf = rbuf_.data();
    c_.sbuf = sbuf_.data();
    ok_ = vws_collect_create(path.c_str(), options, &consumer_, &collector_) == 0 &&
          vhttp_ws_attach(&c_, consumer_, "/ws") == 0;
    c_.ws.frame_mode = true;
  }
  ~ws_pump_fixture() {
    vhttp_ws_finish(&c_);
    if (consumer_) vufs_close(consumer_);
    if (collector_) vobj_release(collector_);
  }
  ws_pump_fixture(const ws_pump_fixture&) = delete;
  ws_pump_fixture& operator=(const ws_pump_fixture&) = delete;

  bool usable() const { return ok_; }
  vhttp_conn& conn() { return c_; }
  vhandle collector() const { return collector_; }

  // Appends what a read would deliver (after moving unparsed bytes to the
  // front, as the pump does) and runs frame handling. Bytes that do not fit
  // are left for the next call in *rest.
  verr_t feed(const std::string& bytes, std::string* rest = nullptr) {
    compact();
    const size_t n = std::min<size_t>(bytes.size(), rec_.buffer_size - c_.rfill);
    std::memcpy(c_.rbuf + c_.rfill, bytes.data(), n);
    c_.rfill += static_cast<uint32_t>(n);
    if (rest) *rest = bytes.substr(n);
    return vhttp_ws_pump(&c_);
  }

  // Moves the unparsed bytes to the front of the receive buffer.
  void compact() {
    std::memmove(c_.rbuf, c_.rbuf + c_.rpos, c_.rfill - c_.rpos);
    c_.rfill -= c_.rpos;
    c_.rpos = 0;
  }

  // The frames queued in the send buffer since the last call (which empties it,
  // as a completed write would).
  std::vector<sent_frame> sent() {
    std::vector<sent_frame> out;
    const auto* p = reinterpret_cast<const uint8_t*>(c_.sbuf);
    size_t at = 0;
    while (at + 2 <= c_.sfill) {
      sent_frame f;
      f.first = p[at];
      f.masked = (p[at + 1] & 0x80) != 0;
      size_t len = p[at + 1] & 0x7F, h = 2;
      if (len == 126) {
        len = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
        h = 4;
      }
      if (f.masked) {
        std::memcpy(f.key, p + at + h, 4);
        h += 4;
      }
      for (size_t i = 0; i < len && at + h + i < c_.sfill; ++i)
        f.payload.push_back(static_cast<char>(p[at + h + i] ^ (f.masked ? f.key[i % 4] : 0)));
      at += h + len;
      out.push_back(f);
    }
    c_.sfill = 0;
    return out;
  }

 private:
  vhttp_client_rec rec_;
  vhttp_conn c_;
  std::vector<char> rbuf_, sbuf_;
  vhandle consumer_ = nullptr;
  vhandle collector_ = nullptr;
  bool ok_ = false;
};

// A server frame (unmasked) with the given first byte and payload.
inline std::string server_frame(uint8_t first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i)));
  }
  return f + payload;
}
