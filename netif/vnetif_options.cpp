// The device's operations table: the call slot that sends a MAC service
// request, the option reads and writes, and the close that destroys the
// device (contract in netif/vnetif.h).
#include <algorithm>
#include <cstring>
#include <new>

#include "fs/vufs.h"
#include "io/viocb.h"
#include "netif/vnetif_internal.h"

namespace {

// Indexed by option number: entry n is the name a VUFS_OPT_NAME read returns for option n.
constexpr const char* kOptionNames[VNETIF_OPT_COUNT] = {
    "ctrl block",  "output trigger", "input queue",  "output queue", "input extractor",
    "output injector", "ip4 address", "ip6 address", "mac address",  "mac svcfunc0",
    "mac svcfunc1", "mac svcfunc2",   "mac svcfunc3", "mac svckey0",  "mac svckey1",
    "mac svckey2",  "mac svckey3",    "mtu",          "mtu6",         "link state",
};

// True for the VNETIF_SERVICES consecutive numbers starting at VNETIF_OPT_SVCFUNC0; n minus that
// base is the service slot. is_key does the same from VNETIF_OPT_SVCKEY0.
bool is_func(uint32_t n) { return n >= VNETIF_OPT_SVCFUNC0 && n < VNETIF_OPT_SVCFUNC0 + VNETIF_SERVICES; }
bool is_key(uint32_t n) { return n >= VNETIF_OPT_SVCKEY0 && n < VNETIF_OPT_SVCKEY0 + VNETIF_SERVICES; }

// Hands a call on the node to the MAC layer. The request comes from the iocb's user_data. The code
// goes into position, and buf serves as both the input (*len bytes) and the output (up to cap
// bytes) before vmac_send takes the iocb. It answers VERR_INVAL without a device or request, for
// an all-zero destination MAC, or for a service_index past the last slot.
verr_t netif_call(vhandle, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx, void* user) {
  auto* d = static_cast<vnetif*>(user);
  viocb* f = ctx ? viocb_fields(ctx->iocb) : nullptr;
  const auto* req = f ? static_cast<const vmac_request*>(f->user_data) : nullptr;
  static constexpr uint8_t kZeroMac[6] = {};
  if (!d || !req || std::memcmp(req->dst_mac, kZeroMac, sizeof kZeroMac) == 0 ||
      req->service_index >= VNETIF_SERVICES)
    return VERR_INVAL;
  f->position = code;
  f->out_buf = buf;
  f->out_len = cap;
  f->in_buf = buf;
  // A null len means the request carries no input bytes.
  f->in_len = len ? *len : 0;
  return vmac_send(d, ctx->iocb);
}

// A name read copies at most *len bytes of the name, with no terminator, and sets *len to the
// count: "mtu" with *len 2 gives "mt" and 2. A value read first stages its bytes in value, so one
// size check at the end serves every option.
verr_t netif_getopt(vhandle, uint32_t n, void* buf, uint32_t* len, vufs_opctx*, void* user) {
  auto* d = static_cast<vnetif*>(user);
  if (!buf || !len || !d) return VERR_INVAL;
  if (n & VUFS_OPT_NAME) {
    n &= ~VUFS_OPT_NAME;
    if (n >= VNETIF_OPT_COUNT) return VERR_NOTFOUND;
    const uint32_t k = std::min<uint32_t>(static_cast<uint32_t>(std::strlen(kOptionNames[n])), *len);
    std::memcpy(buf, kOptionNames[n], k);
    *len = k;
    return 0;
  }
  if (n >= VNETIF_OPT_COUNT) return VERR_NOTFOUND;

  // Holds the largest value, the 16-byte key; a pointer or function pointer fits as well.
  uint8_t value[16];
  uint32_t size;
  // These three return raw pointers: the device itself or one of its queues.
  if (n == VNETIF_OPT_CTRL_BLOCK || n == VNETIF_OPT_INPUT_QUEUE || n == VNETIF_OPT_OUTPUT_QUEUE) {
    const void* p = n == VNETIF_OPT_CTRL_BLOCK ? static_cast<void*>(d)
                    : n == VNETIF_OPT_INPUT_QUEUE ? d->rx_queue
                                                  : d->tx_queue;
    size = sizeof p;
    std::memcpy(value, &p, size);
  } else if (n == VNETIF_OPT_MAC) {
    size = sizeof d->mac;
    std::memcpy(value, d->mac, size);
  } else if (is_func(n)) {
    const vmac_service_fn fn = d->service_fn[n - VNETIF_OPT_SVCFUNC0].load(std::memory_order_acquire);
    size = sizeof fn;
    std::memcpy(value, &fn, size);
  } else if (is_key(n)) {
    size = 16;
    // The size is checked before the slot is read, so a short buffer answers VERR_TOOSMALL even
    // while the key is unset.
    if (*len < size) return VERR_TOOSMALL;
    const vnetif_key* key = d->service_key[n - VNETIF_OPT_SVCKEY0].load(std::memory_order_acquire);
    // An unset key answers VERR_NOHANDLER rather than reading as zero bytes.
    if (!key) return VERR_NOHANDLER;
    const uint64_t w[2] = {key->word[0].load(std::memory_order_relaxed), key->word[1].load(std::memory_order_relaxed)};
    std::memcpy(value, w, size);
  } else {
    // Any other option number below the count has a name but no value here.
    return VERR_NOTSUP;
  }
  if (*len < size) return VERR_TOOSMALL;
  std::memcpy(buf, value, size);
  *len = size;
  return 0;
}

// Only service functions and keys can be written. A name write answers VERR_NOTSUP before the
// device is checked. On success *len is set to the bytes taken.
verr_t netif_setopt(vhandle, uint32_t n, const void* buf, uint32_t* len, vufs_opctx*, void* user) {
  auto* d = static_cast<vnetif*>(user);
  if (n & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (n >= VNETIF_OPT_COUNT) return VERR_NOTFOUND;
  if (!is_func(n) && !is_key(n)) return VERR_NOTSUP;
  if (!d || !len) return VERR_INVAL;
  if (is_func(n)) {
    if (*len < sizeof(vmac_service_fn) || !buf) return VERR_INVAL;
    vmac_service_fn fn;
    std::memcpy(&fn, buf, sizeof fn);
    d->service_fn[n - VNETIF_OPT_SVCFUNC0].store(fn, std::memory_order_release);
    *len = sizeof fn;
    return 0;
  }
  if (*len < 16 || !buf) return VERR_INVAL;
  uint64_t w[2];
  std::memcpy(w, buf, sizeof w);
  std::atomic<vnetif_key*>& slot = d->service_key[n - VNETIF_OPT_SVCKEY0];
  vnetif_key* key = slot.load(std::memory_order_acquire);
  const bool fresh = !key;
  // Only the first write allocates. Later writes overwrite the words of the existing key in place,
  // so readers already holding the pointer see the new words.
  if (fresh && !(key = new (std::nothrow) vnetif_key{})) return VERR_NOMEM;
  key->word[0].store(w[0], std::memory_order_relaxed);
  key->word[1].store(w[1], std::memory_order_relaxed);
  // A new key becomes visible only with its bytes in place. Two writers
  // racing on a first set: the loser's key is dropped in favour of the
  // winner's, with the loser's bytes copied into it.
  if (fresh) {
    vnetif_key* expected = nullptr;
    // Release publishes the words stored above. On failure, acquire makes the winner's key, now in
    // expected, safe to write into.
    if (!slot.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
      delete key;
      expected->word[0].store(w[0], std::memory_order_relaxed);
      expected->word[1].store(w[1], std::memory_order_relaxed);
    }
  }
  *len = 16;
  return 0;
}

// Only the publishing file's close ends the device. The node's table is
// emptied first, so files still open on the node answer -40 from then on
// instead of reaching a freed device.
verr_t netif_close(vhandle, vufs_opctx* ctx, void* user) {
  auto* d = static_cast<vnetif*>(user);
  if (!d || !ctx || !ctx->file || ctx->file != d->file.load(std::memory_order_acquire)) return 0;
  const vufs_devops empty{};
  uint32_t len = sizeof empty;
  vufs_setopt(ctx->file, VSTUB_OPT_DEVOPS, &empty, &len);
  vnetif_destroy(d);
  return 0;
}

}  // namespace

// Every handler reads user back as this vnetif, so the table and the device go together until
// netif_close destroys it.
vufs_devops vnetif_devops(vnetif* device) {
  vufs_devops ops{};
  ops.call = netif_call;
  ops.getopt = netif_getopt;
  ops.setopt = netif_setopt;
  ops.close = netif_close;
  ops.user = device;
  return ops;
}
