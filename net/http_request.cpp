// HTTP client requests. The header is appended piece by piece through a
// bounded writer that only records overflow, so one check at the end decides
// whether the request fit.
#include "net/http_request.h"

#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view kAgentPath = "/vfsagent";

struct text_writer {
  char* out;
  size_t cap;
  size_t n = 0;
  bool overflow = false;

  void put(std::string_view s) {
    if (overflow || s.size() > cap - n) {
      overflow = true;
      return;
    }
    std::memcpy(out + n, s.data(), s.size());
    n += s.size();
  }
  void put_u64(uint64_t v) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
};

bool is_agent_query(uint8_t op) {
  return op == VHTTP_OP_TRUNCATE || op == VHTTP_OP_GETOPT || op == VHTTP_OP_SETOPT;
}

// A text that may be placed inside a header line.
bool fits_in_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }
bool fits_in_line(const char* s) { return s == nullptr || fits_in_line(std::string_view(s)); }

// The last byte of the "Range:" line: the range covers the bytes to read or
// write, and one byte for every other kind. A read or write of nothing also
// asks for one byte, so that the range never ends before it starts.
uint64_t range_last(const vhttp_request& req) {
  const bool sized = req.op == VHTTP_OP_READ || req.op == VHTTP_OP_WRITE;
  const uint64_t count = sized && req.length > 0 ? req.length : 1;
  return static_cast<uint64_t>(req.position) + count - 1;
}

}  // namespace

const char* vhttp_request_method(uint8_t op) {
  switch (op) {
    case VHTTP_OP_REMOVE: return "DELETE";
    case VHTTP_OP_STAT: return "HEAD";
    case VHTTP_OP_CALL: return "POST";
    case VHTTP_OP_READ: return "GET";
    case VHTTP_OP_WRITE: return "PUT";
    case VHTTP_OP_TRUNCATE:
    case VHTTP_OP_GETOPT:
    case VHTTP_OP_SETOPT: return "POST";
    default: return nullptr;
  }
}

int64_t vhttp_request_body_length(const vhttp_request& req) {
  switch (req.op) {
    case VHTTP_OP_CALL:
    case VHTTP_OP_WRITE:
    case VHTTP_OP_SETOPT: return req.length;
    case VHTTP_OP_TRUNCATE:
    case VHTTP_OP_GETOPT: return 0;
    default: return -1;
  }
}

int32_t vhttp_request_format(const vhttp_peer& peer, const vhttp_request& req, char* out, size_t cap) {
  const char* method = vhttp_request_method(req.op);
  if (method == nullptr || req.position < -1) return VERR_INVAL;
  if (!fits_in_line(req.path) || !fits_in_line(peer.host) || !fits_in_line(peer.session_id) ||
      !fits_in_line(peer.cookie))
    return VERR_INVAL;
  for (const char* line : peer.extra)
    if (!fits_in_line(line)) return VERR_INVAL;

  text_writer w{out, cap};
  const bool rooted = !req.path.empty() && req.path.front() == '/';
  if (is_agent_query(req.op)) {
    w.put("POST ");
    w.put(kAgentPath);
    if (!rooted) w.put("/");
    w.put(req.path);
    w.put("?");
    w.put_u64(req.op);
  } else {
    w.put(method);
    w.put(rooted ? " " : " /");
    w.put(req.path);
  }
  w.put(" HTTP/1.1\r\nHost: ");
  w.put(peer.host);
  if (peer.port == (peer.tls ? 443 : 80)) {
    w.put("\r\nUser-Agent: VORN Web Agent 3.0\r\n");
  } else {
    w.put(":");
    w.put_u64(peer.port);
    w.put("\r\nUser-Agent: VORN Web Client 3.0\r\n");
  }
  w.put("Connection: keep-alive\r\n");
  if (!peer.session_id.empty()) {
    w.put("Session-Id: ");
    w.put(peer.session_id);
    w.put("\r\n");
  }
  if (peer.cookie != nullptr) {
    w.put("Cookie: ");
    w.put(peer.cookie);
    w.put("\r\n");
  }
  if (req.position != -1) {
    w.put("Range: bytes=");
    w.put_u64(static_cast<uint64_t>(req.position));
    w.put("-");
    w.put_u64(range_last(req));
    w.put("\r\n");
  }
  if (req.code != -1) {
    w.put("Exec-Command: ");
    w.put_u64(static_cast<uint32_t>(req.code));
    w.put("\r\n");
  }
  for (const char* line : peer.extra) {
    if (line == nullptr) continue;
    w.put(line);
    w.put("\r\n");
  }
  const int64_t content_length = vhttp_request_body_length(req);
  if (content_length >= 0) {
    w.put("Content-Length: ");
    w.put_u64(static_cast<uint64_t>(content_length));
    w.put("\r\n");
  }
  w.put("\r\n");
  if (w.overflow || w.n > INT32_MAX) return VERR_FULL;
  return static_cast<int32_t>(w.n);
}
