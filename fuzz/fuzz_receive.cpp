// libFuzzer target: arbitrary captured frames through the receive path of a
// device without an adapter: the capture acceptance (type bytes, copy into a
// buffer of at least 1200 bytes), the engine's checks, its request path
// (built-in service, a keyed service, an echo service that claims any output
// length) and its answer path (three calls kept waiting in slots 0..2: a
// single-answer call, a broadcast call and a many-answer unicast call).
//
// Input: byte 0 holds switches, the rest is the frame. Switch 0x01 copies the
// service index, key, command and sequence of the call in the frame's slot
// into the frame, so that answers also reach the matching steps past the
// sequence check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/viocb.h"
#include "netif/vmac_frame.h"
#include "netif/vnetif.h"

namespace {

constexpr uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x11};
constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kCallCapacity = 700;

int32_t echo_service(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity, const uint8_t*, vnetif*) {
  // Touches every byte it was given and every byte it may write.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < *length; ++i) sum += data[i];
  const uint32_t n = command % (capacity + 1);
  std::memset(data, static_cast<int>(sum), n);
  *length = command;  // may claim more than there is room for: the engine cuts
  return command & 0x80000000u ? -1 : 0;
}

verr_t on_answer(vhandle iocb, void*, void*) {
  viocb* f = viocb_fields(iocb);
  const auto* out = static_cast<const uint8_t*>(f->out_buf);
  volatile uint32_t sum = 0;
  for (uint32_t i = 0; i < f->out_len; ++i) sum = sum + out[i];  // reads only what was delivered
  return 0;
}

struct call {
  vmac_request req{};
  vhandle iocb = nullptr;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kCallCapacity);
};

struct harness {
  vnetif* device = nullptr;
  call calls[3];

  harness() {
    if (vnetif_create_offline(kOwnMac, &device) != 0) std::abort();
    const vufs_devops ops = vnetif_devops(device);
    const vmac_service_fn echo = echo_service;
    uint32_t len = sizeof echo;
    ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 1, &echo, &len, nullptr, device);
    ops.setopt(nullptr, VNETIF_OPT_SVCFUNC0 + 2, &echo, &len, nullptr, device);
    len = sizeof kKey;
    ops.setopt(nullptr, VNETIF_OPT_SVCKEY0 + 1, kKey, &len, nullptr, device);

    const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x22};
    const uint8_t all[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (int i = 0; i < 3; ++i) {
      call& c = calls[i];
      std::memcpy(c.req.dst_mac, i == 1 ? all : peer, 6);
      c.req.service_index = static_cast<uint16_t>(i);
      c.req.many_answers = i == 2;
      if (i == 1) std::memcpy(c.req.key, kKey, sizeof kKey);
      c.iocb = viocb_create();
      if (!c.iocb) std::abort();
      viocb* f = viocb_fields(c.iocb);
      f->user_data = &c.req;
      f->handler = i == 0 ? nullptr : on_answer;
    }
  }

  // Keeps every call waiting in its slot: one that completed is sent again.
  void rearm() {
    for (call& c : calls) {
      verr_t result;
      if (viocb_wait(c.iocb, 0, &result) == VERR_PENDING) continue;
      if (!viocb_begin(c.iocb, nullptr)) std::abort();
      viocb* f = viocb_fields(c.iocb);
      f->position = 0;
      f->out_buf = c.buf.data();
      f->out_len = kCallCapacity;
      f->in_buf = c.buf.data();
      f->in_len = 0;
      if (vmac_send(device, c.iocb) != VERR_PENDING) std::abort();
    }
    drain();
  }

  void drain() {
    uint8_t* frame;
    uint32_t len;
    while (vnetif_take_output(device, &frame, &len, 0) == 0) {
      if (len < VMAC_HEADER_SIZE || len > VMAC_MAX_FRAME) std::abort();  // sent frames obey the size rules
      std::free(frame);
    }
  }
};

harness& the_harness() {
  static harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness& h = the_harness();
  h.rearm();
  if (size == 0) return 0;
  const uint8_t switches = data[0];
  std::vector<uint8_t> frame(data + 1, data + size);
  if ((switches & 1) && frame.size() >= VMAC_HEADER_SIZE) {
    const uint16_t slot = vmac_load_le16(frame.data() + offsetof(vmac_frame, slot));
    if (slot < 3) {
      const vmac_request& r = h.calls[slot].req;
      vmac_store_le16(frame.data() + offsetof(vmac_frame, service_index), r.service_index);
      std::memcpy(frame.data() + offsetof(vmac_frame, key), r.key, sizeof r.key);
      vmac_store_le32(frame.data() + offsetof(vmac_frame, command), r.command);
      vmac_store_le32(frame.data() + offsetof(vmac_frame, sequence), r.sequence);
    }
  }
  vnetif_inject(h.device, frame.data(), frame.size());
  h.drain();
  return 0;
}
