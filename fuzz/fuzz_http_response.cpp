// libFuzzer target: arbitrary bytes as the answers to a row of pipelined
// requests, in one of two modes.
//
// Parser mode reads them through a receive buffer of fixed size the way a
// connection reads them: fill the free space, parse, drop what was
// consumed, move the rest to the front. A malformed answer resets the
// "connection" (received bytes discarded) and the next request continues on
// the remaining input. Checks: no crash and no read outside the bytes
// received (the free part of the receive buffer is poisoned under
// AddressSanitizer, and every destination is a heap block of exactly its
// capacity); consumed counts never exceed what was offered; a response
// never copies beyond its capacity; the parser never waits on a full
// buffer, and every step makes progress.
//
// Client mode submits a row of requests on a real client connection whose
// socket is served by the test driver of fuzz_http_server.h, which answers
// with the bytes cut into reads of the sizes the input gives. Checks: no
// crash, no sanitizer report; every request completes within a bound (none
// is lost once the connection resets or goes); a failed request copied
// nothing, a good one no more than its capacity; a reset carries a
// malformed-answer code or -5 (the server closed). Reads and writes ask for
// positions 0, 5, 10 and 15 in turn, so answers for other bytes and whole
// bodies to ranged reads are taken apart too; a stream that ends in the
// middle of a body delimited by the close completes it.
//
// Input, parser mode (byte 0 bit 4 clear): byte 0 picks the buffer size
// (bits 0-2) and whether a websocket upgrade is awaited (bit 3); byte 1 is
// the read size (1..256); the rest is the byte stream from the server.
// Client mode (bit 4 set): byte 0 picks the buffer size (bits 0-1) and the
// number of requests (bits 5-7: 1..8); byte 1 bits 0-1 the number of read
// sizes that follow (1..4), each 1..256; the rest is the byte stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_http_server.h"
#include "fuzz/fuzz_poison.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace {

struct request_kind {
  uint8_t op;
  uint32_t capacity;
};

constexpr request_kind kRow[] = {
    {VHTTP_OP_READ, 16},  {VHTTP_OP_STAT, 24},   {VHTTP_OP_TRUNCATE, 0}, {VHTTP_OP_WRITE, 0},
    {VHTTP_OP_CALL, 100}, {VHTTP_OP_GETOPT, 8},  {VHTTP_OP_REMOVE, 0},   {VHTTP_OP_STAT, 0},
    {VHTTP_OP_READ, 700}, {VHTTP_OP_SETOPT, 0},
};
constexpr size_t kRequests = 40;

class receive_buffer {
 public:
  explicit receive_buffer(size_t size) : size_(size), bytes_(new char[size]) { poison(); }
  ~receive_buffer() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size_); }
  char* data() { return bytes_.get(); }
  size_t filled() const { return filled_; }
  size_t free() const { return size_ - filled_; }
  void append(const uint8_t* p, size_t n) {
    ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + filled_, n);
    std::memcpy(bytes_.get() + filled_, p, n);
    filled_ += n;
  }
  void drop_front(size_t n) {
    std::memmove(bytes_.get(), bytes_.get() + n, filled_ - n);
    filled_ -= n;
    poison();
  }
  void clear() {
    filled_ = 0;
    poison();
  }

 private:
  void poison() { ASAN_POISON_MEMORY_REGION(bytes_.get() + filled_, size_ - filled_); }
  size_t size_;
  std::unique_ptr<char[]> bytes_;
  size_t filled_ = 0;
};

// The first byte a read or write of the row asks for: 0, 5, 10, ...
int64_t position_of(size_t index, uint8_t op) {
  return op == VHTTP_OP_READ || op == VHTTP_OP_WRITE ? static_cast<int64_t>(index % 4) * 5 : -1;
}

void begin(vhttp_response* r, size_t index, std::vector<uint8_t>* dest) {
  const request_kind& k = kRow[index % (sizeof kRow / sizeof kRow[0])];
  dest->assign(k.capacity, 0);
  vhttp_response_begin(r, k.op, k.capacity > 0 ? dest->data() : nullptr, k.capacity, position_of(index, k.op));
}

int parse_stream(const uint8_t* data, size_t size) {
  const uint32_t buffer_size = 640u + 256u * (data[0] & 7u);  // 640 .. 2432
  const size_t step = 1u + data[1];
  data += 2;
  size -= 2;

  vhttp_response r;
  vhttp_response_init(&r, buffer_size);
  if (data[-2] & 8) std::strcpy(r.ws_expected, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  receive_buffer buf(buffer_size);
  std::vector<uint8_t> dest;
  size_t index = 0;
  size_t offset = 0;
  begin(&r, index, &dest);

  // Each pass consumes input, completes a request or ends: this bounds them.
  const size_t max_passes = 2 * size + 2 * kRequests + 4;
  for (size_t pass = 0;; ++pass) {
    if (pass > max_passes) std::abort();  // no progress: a hang
    size_t used = 0;
    const verr_t rc = vhttp_response_feed(&r, buf.data(), buf.filled(), &used);
    if (used > buf.filled()) std::abort();
    buf.drop_front(used);
    if (rc == VERR_PENDING) {
      if (buf.free() == 0) std::abort();  // waiting on a full buffer would never end
      const size_t n = std::min({step, buf.free(), size - offset});
      if (n == 0) {
        // The server closes: a body delimited by the close ends, anything
        // else was cut short.
        const verr_t closed = vhttp_response_closed(&r);
        if (closed == 0 ? r.copied > r.capacity : closed != VERR_GONE) std::abort();
        break;
      }
      buf.append(data + offset, n);
      offset += n;
      continue;
    }
    if (rc == 0) {
      if (r.copied > r.capacity) std::abort();
      if (r.upgraded) break;  // frames follow, not responses
    } else if (rc > -99) {
      std::abort();  // only the malformed-response codes reset a connection
    } else {
      buf.clear();  // reset: what was received is gone; the next request goes on
    }
    if (++index == kRequests) break;
    begin(&r, index, &dest);
  }
  return 0;
}

// One request of the row: an armed iocb with its body and answer space.
struct client_request {
  vhandle io = nullptr;
  std::vector<uint8_t> out;
  uint32_t capacity = 0;

  explicit client_request(size_t index) {
    static const char kBody[] = "body";
    static const char kPath[] = "/fuzz/f";
    const request_kind& k = kRow[index % (sizeof kRow / sizeof kRow[0])];
    io = viocb_create();
    fuzz_require(io && viocb_begin(io, nullptr), "request iocb");
    viocb* b = viocb_fields(io);
    b->kind = k.op;
    b->position = k.op == VHTTP_OP_TRUNCATE ? 4096 : position_of(index, k.op);
    b->code = k.op == VHTTP_OP_CALL ? 7 : -1;
    b->timeout = VHTTP_NO_TIMEOUT;
    b->path = vhttp_path_create(kPath, sizeof kPath - 1);
    if (k.op == VHTTP_OP_WRITE || k.op == VHTTP_OP_CALL || k.op == VHTTP_OP_SETOPT) {
      b->in_buf = const_cast<char*>(kBody);
      b->in_len = sizeof kBody - 1;
    }
    capacity = k.capacity;
    out.assign(capacity, 0);
    b->out_buf = capacity ? out.data() : nullptr;
    b->out_len = capacity;
  }
  ~client_request() { vobj_release(io); }
  client_request(const client_request&) = delete;
  client_request& operator=(const client_request&) = delete;

  bool done() const {
    verr_t r = 0;
    return viocb_wait(io, 0, &r) == 0;
  }
};

int run_client(const uint8_t* data, size_t size) {
  static constexpr uint32_t kSizes[] = {1024, 1536, 2048, 4096};
  const size_t n_sizes = 1u + (data[1] & 3u);
  if (size < 2 + n_sizes) return 0;
  const uint32_t buffer_size = kSizes[data[0] & 3];
  const size_t n_requests = 1u + (data[0] >> 5);
  fuzz_script script;
  script.sizes = data + 2;
  script.n_sizes = n_sizes;
  script.stream = data + 2 + n_sizes;
  script.size = size - 2 - n_sizes;

  fuzz_server& server = fuzz_server::instance();
  server.start(buffer_size, script);
  vhandle conn = vhttp_conn_get("127.0.0.1:8080", false, nullptr);
  fuzz_require(conn != nullptr, "connection");
  std::vector<std::unique_ptr<client_request>> row;
  for (size_t i = 0; i < n_requests; ++i) {
    row.push_back(std::make_unique<client_request>(i));
    fuzz_require(vhttp_submit(conn, row.back()->io), "submit");
  }
  const bool settled = server.wait_closed_or([&] {
    return std::all_of(row.begin(), row.end(), [](const auto& q) { return q->done(); });
  });
  fuzz_require(settled, "requests neither answered nor failed: a hang");
  const verr_t reset = vhttp_conn_last_error(conn);
  fuzz_require(reset == 0 || reset == VERR_GONE || reset <= VERR_PROTOCOL, "unexpected reset code");
  vobj_release(conn);  // requests waiting for a reconnect fail now
  for (const auto& q : row) {
    verr_t r = 0;
    fuzz_require(viocb_wait(q->io, kFuzzWaitTicks, &r) == 0, "request never completed");
    const uint32_t copied = viocb_fields(q->io)->out_len;
    fuzz_require(r == 0 ? copied <= q->capacity : copied == 0, "answer length");
  }
  server.finish();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  return (data[0] & 0x10) ? run_client(data, size) : parse_stream(data, size);
}
