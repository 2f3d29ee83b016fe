// The MAC service engine (contract in netif/vmac_engine.h).
//
// Slots are weak references to the iocbs of calls awaiting answers. A slot
// is chosen, claimed and emptied under the device's slot lock; a slot read
// takes a real reference on its iocb, and an iocb that dies empties its slot
// by itself. Requests are answered in their own buffer.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "io/viocb.h"
#include "netif/vmac_frame.h"
#include "netif/vnetif_internal.h"

namespace {

// Process-wide call numbers, shared by every device; the first call gets 0.
std::atomic<uint32_t> g_sequence{0};

// Fields of a descriptor that a sender rewrites while the processing thread
// may be matching an answer against an earlier call sharing it.
uint32_t load_field(uint32_t& field) { return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire); }
void store_field(uint32_t& field, uint32_t v) { std::atomic_ref<uint32_t>(field).store(v, std::memory_order_release); }

// The slot index whose target is iocb, else the lowest empty one (-1 when
// all are taken by other iocbs). Caller holds the slot lock.
int choose_slot(vnetif* d, vhandle iocb) {
  std::lock_guard weak(vobj_weak_lock());
  int empty = -1;
  for (uint32_t i = 0; i < VNETIF_SLOTS; ++i) {
    const vhandle t = d->slots[i].target;
    if (t == iocb) return static_cast<int>(i);
    if (!t && empty < 0) empty = static_cast<int>(i);
  }
  return empty;
}

// Empties slot i if it still refers to iocb.
void empty_slot(vnetif* d, uint32_t i, vhandle iocb) {
  std::lock_guard g(d->slot_lock);
  bool mine;
  {
    std::lock_guard weak(vobj_weak_lock());
    mine = d->slots[i].target == iocb;
  }
  if (mine) vobj_weakref_set(&d->slots[i], nullptr);
}

bool key_matches(const vnetif_key* key, const uint8_t* frame_key) {
  uint64_t w[2];
  std::memcpy(w, frame_key, sizeof w);
  return key->word[0].load(std::memory_order_relaxed) == w[0] && key->word[1].load(std::memory_order_relaxed) == w[1];
}

void answer_path(vnetif* d, uint8_t* frame, uint32_t length, const vmac_header& h) {
  if (h.slot >= VNETIF_SLOTS) return;
  vobj_ref iocb(vobj_weakref_get(&d->slots[h.slot]));
  viocb* f = iocb ? viocb_fields(iocb.get()) : nullptr;
  if (!f || !f->user_data) return;
  auto* req = static_cast<vmac_request*>(f->user_data);
  if (req->service_index != h.service_index || std::memcmp(req->key, h.key, sizeof req->key) != 0 ||
      load_field(req->command) != h.command || load_field(req->sequence) != h.sequence)
    return;

  std::memcpy(req->responder_mac, h.src_mac, sizeof req->responder_mac);
  const uint32_t capacity = f->out_len;
  if (h.result == 0 && f->out_buf) {
    const uint32_t k = std::min(length - static_cast<uint32_t>(VMAC_HEADER_SIZE), capacity);
    std::memcpy(f->out_buf, frame + VMAC_HEADER_SIZE, k);
    f->out_len = k;
  } else {
    f->out_len = 0;
  }

  if (!req->many_answers && !vmac_is_group(std::span<const uint8_t, 6>(req->dst_mac))) {
    // The slot is free before the caller wakes, so it can call again at once.
    empty_slot(d, h.slot, iocb.get());
    viocb_complete(iocb.get(), h.result);
    return;
  }
  f->result = h.result;
  if (f->handler) f->handler(iocb.get(), nullptr, nullptr);
  f->result = 0;
  f->out_len = capacity;
}

// Runs the addressed service on the request in frame and answers it in
// place. True when the buffer went into the transmit queue.
bool request_path(vnetif* d, uint8_t* frame, uint32_t length, const vmac_header& h) {
  int32_t result;
  uint32_t out_len = 0;
  const uint32_t s = h.service_index;
  if (s >= VNETIF_SERVICES) {
    result = VMAC_ERR_NO_SERVICE;
  } else if (const vnetif_key* key = d->service_key[s].load(std::memory_order_acquire);
             key && !key_matches(key, h.key)) {
    result = VMAC_ERR_KEY;
  } else if (const vmac_service_fn fn = d->service_fn[s].load(std::memory_order_acquire); !fn) {
    result = VMAC_ERR_NO_FUNCTION;
  } else {
    // A frame longer than the largest one offers only the largest payload.
    uint32_t n = std::min(length - static_cast<uint32_t>(VMAC_HEADER_SIZE), static_cast<uint32_t>(VMAC_MAX_PAYLOAD));
    result = fn(h.command, frame + VMAC_HEADER_SIZE, &n, VMAC_MAX_PAYLOAD, frame, d);
    if (result == 0) out_len = std::min(n, static_cast<uint32_t>(VMAC_MAX_PAYLOAD));
  }
  vmac_store_le32(frame + offsetof(vmac_frame, result), static_cast<uint32_t>(result));
  if (h.no_reply) return false;

  const size_t capacity = std::max<size_t>(length, VMAC_MAX_FRAME);
  const size_t answer =
      vmac_make_answer(std::span<uint8_t>(frame, capacity), std::span<const uint8_t, 6>(d->mac), result, out_len);
  if (answer == 0) return false;
  return vnetif_output(d, frame, static_cast<uint32_t>(answer)) == 0;
}

}  // namespace

int32_t vmac_builtin_service(uint32_t command, uint8_t* data, uint32_t* length, uint32_t capacity, const uint8_t*,
                             vnetif*) {
  if (command != 0) return VMAC_ERR_BAD_COMMAND;
  static constexpr char kAnswer[] = "xxx";  // with its terminator
  if (!data || !length || capacity < sizeof kAnswer) return VERR_TOOSMALL;
  std::memcpy(data, kAnswer, sizeof kAnswer);
  *length = 3;
  return 0;
}

verr_t vmac_send(vnetif* d, vhandle iocb) {
  viocb* f = viocb_fields(iocb);
  if (!d || !f || !f->user_data) return VERR_INVAL;
  auto* req = static_cast<vmac_request*>(f->user_data);

  int slot = -1;
  if (!req->no_reply) {
    std::lock_guard g(d->slot_lock);
    slot = choose_slot(d, iocb);
    if (slot < 0) return VERR_FULL;
    vobj_weakref_set(&d->slots[slot], iocb);
  }

  const uint32_t in_len = f->in_len == UINT32_MAX || !f->in_buf ? 0 : f->in_len;
  const size_t n = std::min<size_t>(in_len, VMAC_MAX_PAYLOAD);
  const uint32_t command = static_cast<uint32_t>(f->position);
  const uint32_t sequence = g_sequence.fetch_add(1, std::memory_order_relaxed);
  store_field(req->command, command);
  store_field(req->sequence, sequence);

  vmac_header h{};
  std::memcpy(h.dst_mac, req->dst_mac, sizeof h.dst_mac);
  std::memcpy(h.src_mac, d->mac, sizeof h.src_mac);
  h.service_index = req->service_index;
  std::memcpy(h.key, req->key, sizeof h.key);
  h.no_reply = req->no_reply;
  h.slot = slot < 0 ? VMAC_SLOT_NONE : static_cast<uint16_t>(slot);
  h.command = command;
  h.sequence = sequence;

  const size_t frame_len = VMAC_HEADER_SIZE + std::max(n, VMAC_MIN_PAYLOAD);
  auto* frame = static_cast<uint8_t*>(std::malloc(frame_len));
  verr_t rc = VERR_NOMEM;
  if (frame) {
    vmac_build_request(std::span<uint8_t>(frame, frame_len), h,
                       std::span<const uint8_t>(static_cast<const uint8_t*>(f->in_buf), n));
    rc = vnetif_output(d, frame, static_cast<uint32_t>(frame_len));
    if (rc == VERR_PENDING) rc = VERR_FULL;
  }
  if (rc != 0) {
    std::free(frame);
    if (slot >= 0) empty_slot(d, static_cast<uint32_t>(slot), iocb);
    return rc;
  }
  return slot < 0 ? 0 : VERR_PENDING;
}

bool vmac_receive(vnetif* d, uint8_t* frame, uint32_t length) {
  if (!d || !frame || length < VMAC_HEADER_SIZE) return false;
  const std::span<const uint8_t> bytes(frame, length);
  if (bytes[12] != VMAC_ETHER_TYPE_BYTE0 || bytes[13] != VMAC_ETHER_TYPE_BYTE1) return false;
  const std::span<const uint8_t, 6> dst = bytes.first<6>();
  if (!vmac_is_group(dst) && std::memcmp(dst.data(), d->mac, sizeof d->mac) != 0) return false;

  bool kept = false;
  if (vmac_frame_accept(bytes, std::span<const uint8_t, 6>(d->mac)) != 0) {
    const vmac_header h = vmac_header_read(bytes);
    if (h.kind == VMAC_KIND_ANSWER)
      answer_path(d, frame, length, h);
    else
      kept = request_path(d, frame, length, h);
  }
  if (!kept) std::free(frame);
  return true;
}
