// The random device "/stub/dev/rnd0": a SHA-256 hash chain over a 32-byte
// process-wide state, all zero at start and seeded by writes. Its handle is
// opened by the built-in device table and held for the life of the process.
//
// read(n): the low 32 bits of the tick are XORed little-endian into the first
// 4 state bytes; then, until n bytes are out, state = SHA-256(state) and the
// next min(32, remaining) bytes of the new state are copied out.
// write(n): the state is XORed with SHA-256 of the n bytes (nothing for 0).
// A small lock keeps concurrent reads and seeds from tearing the state.
#include <mbedtls/sha256.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/vruntime.h"
#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"

namespace {

constexpr size_t kStateSize = 32;

struct random_state {
  std::mutex lock;
  unsigned char bytes[kStateSize] = {};
};

random_state& state() {
  static auto* s = new random_state;  // lives as long as the device handle: for ever
  return *s;
}

std::atomic<vhandle> random_file{nullptr};

verr_t random_read(vhandle, void* buf, uint32_t* len, vufs_opctx*, void* user) {
  auto* s = static_cast<random_state*>(user);
  if (!s || !len || (*len != 0 && !buf)) return VERR_INVAL;
  const auto tick = static_cast<uint32_t>(vtick());
  auto* out = static_cast<unsigned char*>(buf);
  std::lock_guard g(s->lock);
  for (int i = 0; i < 4; ++i) s->bytes[i] ^= static_cast<unsigned char>(tick >> (8 * i));
  for (uint32_t done = 0; done < *len;) {
    unsigned char next[kStateSize];
    if (mbedtls_sha256_ret(s->bytes, kStateSize, next, 0) != 0) return VERR_UNSPECIFIED;
    std::memcpy(s->bytes, next, kStateSize);
    const uint32_t n = std::min<uint32_t>(kStateSize, *len - done);
    std::memcpy(out + done, s->bytes, n);
    done += n;
  }
  return 0;
}

verr_t random_write(vhandle, const void* buf, uint32_t* len, vufs_opctx*, void* user) {
  auto* s = static_cast<random_state*>(user);
  if (!s || !len || (*len != 0 && !buf)) return VERR_INVAL;
  if (*len == 0) return 0;
  unsigned char digest[kStateSize];
  if (mbedtls_sha256_ret(static_cast<const unsigned char*>(buf), *len, digest, 0) != 0) return VERR_UNSPECIFIED;
  std::lock_guard g(s->lock);
  for (size_t i = 0; i < kStateSize; ++i) s->bytes[i] ^= digest[i];
  return 0;
}

}  // namespace

vhandle vstub_random_handle() { return random_file.load(std::memory_order_acquire); }

verr_t fsstub_create_random() {
  vhandle f = vufs_open(VSTUB_RANDOM_PATH, VSTUB_RANDOM_MODE, 0, nullptr, nullptr);
  if (!f) return verr_last_failure();
  vufs_devops ops{};
  ops.read = random_read;
  ops.write = random_write;
  ops.user = &state();
  if (verr_t rc = vstub_set_devops(f, ops); rc != 0) {
    vufs_close(f);
    return rc;
  }
  random_file.store(f, std::memory_order_release);
  return 0;
}
