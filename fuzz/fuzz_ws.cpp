// libFuzzer target: arbitrary bytes from the server of a websocket
// connection after its upgrade succeeded, read into the connection's receive
// buffer the way the socket reads deliver them and handled by its frame mode
// (headers, control replies, pieces to an echoing or collecting consumer,
// replies framed into the send buffer, which a "write" empties after every
// read).
//
// Checks: no crash and no read outside the bytes received (the unfilled part
// of the receive buffer is poisoned under AddressSanitizer while frames are
// handled); the parse position and fill counts stay inside their buffers;
// every frame the client queues is masked and lies inside the send buffer;
// a violation ends the connection with a negative code (the stream stops
// there, as a reset drops what was received); a full receive buffer always
// gets consumed, so the loop cannot hang.
//
// Input: byte 0 picks the buffer size (bits 0-1) and the consumer (bit 2:
// echo); byte 1 is the read size (1..256); the rest is the byte stream.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_poison.h"
#include "tests/net/ws_pump_fixture.h"

namespace {

constexpr uint32_t kSizes[] = {1024, 1536, 4096, 16384};

void check(bool ok) {
  if (!ok) std::abort();
}

// Every queued frame is client-to-server: masked, and wholly inside the
// filled part of the send buffer.
void check_sent(vhttp_conn& c) {
  const auto* p = reinterpret_cast<const uint8_t*>(c.sbuf);
  size_t at = 0;
  for (uint32_t frames = 0; at < c.sfill; ++frames) {
    check(frames < c.rec->buffer_size && at + 2 <= c.sfill);
    check((p[at + 1] & 0x80) != 0);
    size_t len = p[at + 1] & 0x7F, h = 6;
    if (len == 126) {
      check(at + 4 <= c.sfill);
      len = static_cast<size_t>(p[at + 2]) << 8 | p[at + 3];
      h = 8;
    }
    check(len != 127);
    at += h + len;
  }
  check(at == c.sfill);
  c.sfill = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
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
