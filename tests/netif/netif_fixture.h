// Helpers for the engine and device tests: offline devices (no adapter, no
// threads; frames go in through vnetif_inject and come out of the transmit
// queue), calls with their descriptors, and request and answer frames.
// Tests that lock (iocbs, queues) run their bodies on framework threads.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/viocb.h"
#include "netif/vmac_frame.h"
#include "netif/vnetif.h"

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kOwnMac = {0x02, 0, 0, 0, 0, 0x11};
inline constexpr Mac kPeerMac = {0x02, 0, 0, 0, 0, 0x22};
inline constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct offline_device {
  vnetif* d = nullptr;
  explicit offline_device(const Mac& mac = kOwnMac) { EXPECT_EQ(vnetif_create_offline(mac.data(), &d), 0); }
  ~offline_device() { vnetif_destroy(d); }
  offline_device(const offline_device&) = delete;
  offline_device& operator=(const offline_device&) = delete;

  // The oldest frame the device sent, or empty when it sent none.
  Bytes take(uint32_t timeout = 0) {
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    if (vnetif_take_output(d, &buf, &len, timeout) != 0) return {};
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
  }
  verr_t inject(const Bytes& frame) { return vnetif_inject(d, frame.data(), frame.size()); }
};

// One call: an iocb whose user data is the descriptor, with a buffer of the
// given capacity. Stays at its address; releasing it ends the call.
struct test_call {
  vmac_request req{};
  vhandle iocb = viocb_create();
  Bytes buf;

  explicit test_call(const Mac& dst, uint16_t service = 0, uint32_t capacity = 1152) : buf(capacity) {
    std::memcpy(req.dst_mac, dst.data(), 6);
    req.service_index = service;
    viocb_fields(iocb)->user_data = &req;
  }
  ~test_call() { release(); }
  test_call(const test_call&) = delete;
  test_call& operator=(const test_call&) = delete;

  void release() {
    if (iocb) vobj_release(iocb);
    iocb = nullptr;
  }
  viocb* fields() const { return viocb_fields(iocb); }

  // What the device's call slot does: arms the iocb, fills it and hands it
  // to the engine; a call that does not go pending completes at once.
  verr_t send(vnetif* d, uint32_t command, const Bytes& input = {}) {
    if (!viocb_begin(iocb, nullptr)) return verr_get();
    std::copy(input.begin(), input.end(), buf.begin());
    viocb* f = fields();
    f->position = command;
    f->out_buf = buf.data();
    f->out_len = static_cast<uint32_t>(buf.size());
    f->in_buf = buf.data();
    f->in_len = static_cast<uint32_t>(input.size());
    const verr_t rc = vmac_send(d, iocb);
    if (rc != VERR_PENDING) viocb_complete_imp(iocb, rc, true);
    return rc;
  }
  // 0 with the call's result, -1 still pending (nothing waited for).
  verr_t poll(verr_t* result) { return viocb_wait(iocb, 0, result); }
};

// A request frame from src to dst.
inline Bytes request_frame(const Mac& dst, const Mac& src, uint16_t service, uint32_t command, const Bytes& payload = {},
                           const uint8_t* key = nullptr, uint8_t no_reply = 0, uint16_t slot = 0, uint32_t sequence = 7) {
  vmac_header h{};
  std::memcpy(h.dst_mac, dst.data(), 6);
  std::memcpy(h.src_mac, src.data(), 6);
  h.service_index = service;
  if (key) std::memcpy(h.key, key, 16);
  h.no_reply = no_reply;
  h.slot = slot;
  h.command = command;
  h.sequence = sequence;
  Bytes out(VMAC_MAX_FRAME);
  out.resize(vmac_build_request(out, h, payload));
  return out;
}

// The answer that station `from` gives to request with result and output.
inline Bytes answer_frame(const Bytes& request, const Mac& from, int32_t result, const Bytes& output = {}) {
  Bytes out(std::max(request.size(), VMAC_MAX_FRAME));
  std::copy(request.begin(), request.end(), out.begin());
  std::copy(output.begin(), output.end(), out.begin() + VMAC_HEADER_SIZE);
  out.resize(vmac_make_answer(out, std::span<const uint8_t, 6>(from), result, output.size()));
  return out;
}

inline Bytes text_bytes(const char* s) { return Bytes(s, s + std::strlen(s)); }
