// libFuzzer target: arbitrary bytes from the server of a websocket
// connection after its upgrade succeeded, in one of two modes.
//
// Pump mode reads them into the receive buffer of a connection record built
// by hand, the way the socket reads deliver them, and runs its frame mode
// (headers, control replies, pieces to an echoing or collecting consumer,
// replies framed into the send buffer, which a "write" empties after every
// read). Checks: no crash and no read outside the bytes received (the
// unfilled part of the receive buffer is poisoned under AddressSanitizer
// while frames are handled); the parse position and fill counts stay inside
// their buffers; every frame the client queues is masked and lies inside
// the send buffer; a violation ends the connection with a negative code
// (the stream stops there, as a reset drops what was received); a full
// receive buffer always gets consumed, so the loop cannot hang.
//
// Client mode opens a real websocket connection whose socket is served by
// the test driver of fuzz_http_server.h: it answers the upgrade with the
// accept value of the key the client sent, then sends the bytes cut into
// reads of the sizes the input gives. Checks: the upgrade succeeds; the
// connection ends (reset, or the close echoed) within a bound once the
// stream runs out; everything the client wrote after the upgrade is a row
// of whole masked frames.
//
// Input: byte 0 picks the buffer size (bits 0-1), the consumer (bit 2:
// echo) and the mode (bit 3: client). Pump mode: byte 1 is the read size
// (1..256). Client mode: byte 1 bits 0-1 the number of read sizes that
// follow (1..4), each 1..256. The rest is the byte stream.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_http_server.h"
#include "fuzz/fuzz_poison.h"
#include "tests/net/ws_pump_fixture.h"

namespace {

constexpr uint32_t kSizes[] = {1024, 1536, 4096, 16384};

void check(bool ok) {
  if (!ok) std::abort();
}

// Every frame of p[0..n) is client-to-server: masked, and wholly inside.
void check_frames(const uint8_t* p, size_t n) {
  size_t at = 0;
  for (size_t frames = 0; at < n; ++frames) {
    check(frames < n && at + 2 <= n);
    check((p[at + 1] & 0x80) != 0);
    size_t len = p[at + 1] & 0x7F, h = 6;
    if (len == 126) {
      check(at + 4 <= n);
      len = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
      h = 8;
    }
    check(len != 127);
    at += h + len;
  }
  check(at == n);
}

// The frames queued in the send buffer, which a completed write empties.
void check_sent(vhttp_conn& c) {
  check_frames(reinterpret_cast<const uint8_t*>(c.sbuf), c.sfill);
  c.sfill = 0;
}

int run_client(const uint8_t* data, size_t size) {
  const size_t n_sizes = 1u + (data[1] & 3u);
  if (size < 2 + n_sizes) return 0;
  fuzz_script script;
  script.sizes = data + 2;
  script.n_sizes = n_sizes;
  script.stream = data + 2 + n_sizes;
  script.size = size - 2 - n_sizes;
  script.websocket = true;
  const vws_collect_options options{(data[0] & 4) ? VWS_COLLECT_ECHO : 0u, 0};

  fuzz_server& server = fuzz_server::instance();
  server.start(kSizes[data[0] & 3], script);
  static std::atomic<uint32_t> serial{0};
  const std::string path = "/stub/dev/fuzzws/c" + std::to_string(serial++);
  vhandle consumer = nullptr, collector = nullptr;
  check(vws_collect_create(path.c_str(), options, &consumer, &collector) == 0);
  vhandle conn = vhttp_ws_create("127.0.0.1:8080", false, "/ws", consumer, nullptr, 0, nullptr);
  fuzz_require(conn != nullptr, "websocket connection");
  fuzz_require(vhttp_conn_wait(conn, kFuzzWaitTicks) == 0, "upgrade refused against a right answer");
  server.release_stream();
  fuzz_require(server.wait_closed_or([] { return false; }), "connection never ended: a hang");
  fuzz_require(vhttp_conn_last_error(conn) < 0, "closed without a code");
  vobj_release(conn);
  const std::string written = server.finish();
  check_frames(reinterpret_cast<const uint8_t*>(written.data()), written.size());
  vufs_close(consumer);
  vobj_release(collector);
  return 0;
}

int pump_stream(const uint8_t* data, size_t size) {
  const uint32_t buffer = kSizes[data[0] & 3];
  const vws_collect_options options{(data[0] & 4) ? VWS_COLLECT_ECHO : 0u, 0};
  const size_t read_size = static_cast<size_t>(data[1]) + 1;
  std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

  ws_pump_fixture f(buffer, options);
  check(f.usable());
  vhttp_conn& c = f.conn();
  size_t at = 0;
  // Each round either takes input or must consume buffered bytes.
  for (size_t rounds = 0; rounds < stream.size() * 2 + 16; ++rounds) {
    const size_t take = std::min(read_size, stream.size() - at);
    std::string rest;
    // Poison what lies past the unparsed bytes and the new ones while
    // frames are handled.
    f.compact();
    const uint32_t kept = c.rfill;
    const size_t fits = std::min<size_t>(take, buffer - kept);
    ASAN_POISON_MEMORY_REGION(c.rbuf + kept + fits, buffer + VHTTP_BUFFER_PAD - kept - fits);
    const verr_t rc = f.feed(stream.substr(at, take), &rest);
    ASAN_UNPOISON_MEMORY_REGION(c.rbuf, buffer + VHTTP_BUFFER_PAD);
    const size_t taken = take - rest.size();
    at += taken;
    check(c.rpos <= c.rfill && c.rfill <= buffer && c.sfill <= buffer);
    if (rc != 0) {
      check(rc < 0 && rc != VERR_PENDING);
      break;  // reset: the rest of the stream is gone with the socket
    }
    const bool closing = c.ws.closing;
    check_sent(c);
    if (closing) break;  // the close echo is out: the connection ends
    // feed() compacted first, so rpos is what this round consumed.
    check(c.rfill < buffer || c.rpos > 0);  // a full buffer always moves on
    if (taken == 0 && c.rpos == 0) break;   // all input in, nothing left to do
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  return (data[0] & 8) ? run_client(data, size) : pump_stream(data, size);
}
