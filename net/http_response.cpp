// HTTP client responses. The parser walks phases: status line, header lines,
// then the body (plain, or chunk heads and chunk data), then done. Each call
// of feed moves through as many phases as the bytes allow. Invariants:
// - nothing of the header block is consumed before its empty line, so
//   r->scan (the header bytes already examined) stays valid across calls;
// - a chunk head (CR LF, size, CR LF) is consumed only whole, and is at most
//   12 bytes long before it is either accepted or refused;
// - body bytes are consumed as soon as they are seen.
#include "net/http_response.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/vtime.h"
#include "net/http_request.h"

namespace {

enum phase : uint8_t { kIdle = 0, kStatus, kHeaders, kBody, kChunkHead, kChunkEnd, kDone };

constexpr size_t kMaxChunkDigits = 8;
constexpr size_t kAttrSize = sizeof(vufs_attr);
static_assert(kAttrSize == 24);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_text(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The comma-separated list s names token (without regard to case).
bool lists_token(std::string_view s, std::string_view token) {
  while (!s.empty()) {
    const size_t comma = s.find(',');
    if (same_text(trim(s.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return false;
}

// s is decimal digits only, and their value is below the largest 64-bit value.
bool parse_u64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v == UINT64_MAX) return false;
  *out = v;
  return true;
}

bool parse_i64(std::string_view s, int64_t* out) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative || (!s.empty() && s.front() == '+')) s.remove_prefix(1);
  uint64_t v = 0;
  if (!parse_u64(s, &v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

void keep_value(char (&dst)[VHTTP_VALUE_MAX + 1], std::string_view v) {
  const size_t n = std::min(v.size(), VHTTP_VALUE_MAX);
  std::memcpy(dst, v.data(), n);
  dst[n] = '\0';
}

size_t find_crlf(const char* data, size_t from, size_t len) {
  for (size_t i = from; i + 1 < len; ++i)
    if (data[i] == '\r' && data[i + 1] == '\n') return i;
  return SIZE_MAX;
}

// The fields one response fills; the connection-lifetime ones stay.
void clear_answer(vhttp_response* r) {
  r->status = 0;
  r->chunked = r->has_result = r->has_cookie = false;
  r->upgrade_token = r->websocket_token = r->upgraded = false;
  r->result = 0;
  r->body_length = r->body_seen = 0;
  r->copied = 0;
  r->body_accept = -1;
  r->position = 0;
  r->attr = vufs_attr{};
  r->set_cookie[0] = r->ws_accept[0] = r->ws_extensions[0] = r->ws_protocol[0] = '\0';
  r->scan = r->search = 0;
  r->remaining = 0;
  r->chunk_follows = false;
}

// Status line data[0..eol): "HTTP/", then the status after the first space.
verr_t parse_status_line(vhttp_response* r, std::string_view line) {
  if (!starts_with_text(line, "HTTP/")) return VHTTP_ERR_NOT_HTTP;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return VHTTP_ERR_STATUS;
  line.remove_prefix(space);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  uint32_t status = 0;
  size_t digits = 0;
  for (; digits < line.size() && digits < 4 && line[digits] >= '0' && line[digits] <= '9'; ++digits)
    status = status * 10 + static_cast<uint32_t>(line[digits] - '0');
  if (status < 100 || status > 999) return VHTTP_ERR_STATUS;
  r->status = static_cast<uint16_t>(status);
  return 0;
}

// One header line (without its CR LF). Unknown names are skipped.
verr_t parse_header(vhttp_response* r, std::string_view line) {
  const bool stat = r->op == VHTTP_OP_STAT;
  auto value_of = [&](std::string_view name, std::string_view* value) {
    if (line.size() <= name.size() || !starts_with_text(line, name) || line[name.size()] != ' ') return false;
    *value = trim(line.substr(name.size() + 1));
    return true;
  };
  std::string_view v;
  if (value_of("Set-Cookie:", &v)) {
    keep_value(r->set_cookie, v);
    r->has_cookie = true;
  } else if (value_of("Connection:", &v)) {
    if (lists_token(v, "upgrade")) r->upgrade_token = true;
  } else if (value_of("Upgrade:", &v)) {
    if (lists_token(v, "websocket")) r->websocket_token = true;
  } else if (value_of("Sec-WebSocket-Accept:", &v)) {
    keep_value(r->ws_accept, v);
  } else if (value_of("Sec-WebSocket-Extensions:", &v)) {
    keep_value(r->ws_extensions, v.empty() ? std::string_view("?") : v);  // even an empty one was not offered
  } else if (value_of("Sec-WebSocket-Protocol:", &v)) {
    keep_value(r->ws_protocol, v);
  } else if (value_of("Content-Length:", &v)) {
    uint64_t n = 0;
    if (!parse_u64(v, &n)) return VHTTP_ERR_LENGTH;
    if (stat)
      r->attr.size = n;
    else
      r->body_length = n;
  } else if (value_of("Transfer-Encoding:", &v)) {
    if (lists_token(v, "chunked")) r->chunked = true;
  } else if (value_of("Last-Modified:", &v)) {
    if (stat) {
      char date[30];
      const size_t n = std::min(v.size(), sizeof date - 1);
      std::memcpy(date, v.data(), n);
      date[n] = '\0';
      r->attr.mtime = vtime_parse_http(date);
    }
  } else if (value_of("Body-Accept:", &v)) {
    uint64_t n = 0;
    if (parse_u64(v, &n) && n <= UINT32_MAX) r->body_accept = static_cast<int64_t>(n);
  } else if (value_of("Exec-Result:", &v)) {
    // A code is 0 or negative; anything else cannot be delivered as one.
    int64_t code = 0;
    r->has_result = true;
    r->result = parse_i64(v, &code) && code <= 0 && code >= INT32_MIN ? static_cast<verr_t>(code) : VERR_PROTOCOL;
  } else if (value_of("Content-Flag:", &v)) {
    uint64_t n = 0;
    if (stat && parse_u64(v, &n) && n <= UINT32_MAX) r->attr.flags = static_cast<uint32_t>(n);
  }
  return 0;
}

// The held Session-Id from the kept "Set-Cookie:" value: the part named
// Session-Id, its value trimmed and cut to 71 bytes. A value with control
// bytes is ignored, since it is sent back inside a header line.
void refresh_session(vhttp_response* r) {
  std::string_view cookie(r->set_cookie);
  while (!cookie.empty()) {
    const size_t semi = cookie.find(';');
    std::string_view part = cookie.substr(0, semi);
    cookie.remove_prefix(semi == std::string_view::npos ? cookie.size() : semi + 1);
    while (!part.empty() && is_space(part.front())) part.remove_prefix(1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos || !same_text(trim(part.substr(0, eq)), "Session-Id")) continue;
    const std::string_view value = trim(part.substr(eq + 1)).substr(0, VHTTP_SESSION_MAX);
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
      continue;
    std::memcpy(r->session_id, value.data(), value.size());
    r->session_id[value.size()] = '\0';
  }
}

bool no_body(const vhttp_response* r) {
  return r->op == VHTTP_OP_STAT || r->status == 204 || r->status == 304 || r->upgraded;
}

// Decisions taken once the header block is complete.
void end_of_header(vhttp_response* r) {
  if (r->has_cookie) refresh_session(r);
  r->upgraded = r->status == 101 && r->upgrade_token && r->websocket_token && r->ws_expected[0] != '\0' &&
                std::strcmp(r->ws_accept, r->ws_expected) == 0;
  if (!r->has_result && r->status >= 300) r->result = verr_from_http(r->status);
  if (no_body(r)) {
    r->phase = kDone;
  } else if (r->chunked) {
    r->chunk_follows = false;  // the header's empty line introduces the first chunk
    r->phase = kChunkHead;
  } else {
    r->remaining = r->body_length;
    r->phase = r->remaining > 0 ? kBody : kDone;
  }
}

// A chunk head at data[0..len): [CR LF] 1..8 hex digits CR LF. 0 with its
// length in *head and the size in *size; -1 when incomplete; else its code.
verr_t parse_chunk_head(const char* data, size_t len, bool chunk_follows, size_t* head, uint64_t* size) {
  size_t i = 0;
  auto expect = [&](char c, verr_t code) -> verr_t {
    if (i >= len) return VERR_PENDING;
    return data[i++] == c ? 0 : code;
  };
  if (chunk_follows) {
    if (verr_t rc = expect('\r', VHTTP_ERR_CHUNK_CRLF)) return rc;
    if (verr_t rc = expect('\n', VHTTP_ERR_CHUNK_CRLF)) return rc;
  }
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < len; ++i, ++digits) {
    const char c = lower(data[i]);
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    if (digits == kMaxChunkDigits) return VHTTP_ERR_CHUNK_SIZE;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (i >= len) return VERR_PENDING;
  if (digits == 0) return VHTTP_ERR_CHUNK_SIZE;
  if (verr_t rc = expect('\r', VHTTP_ERR_CHUNK_CRLF)) return rc;
  if (verr_t rc = expect('\n', VHTTP_ERR_CHUNK_CRLF)) return rc;
  *head = i;
  *size = v;
  return 0;
}

// The outcome handed to the request once its body has ended.
void finish(vhttp_response* r) {
  r->phase = kDone;
  if (r->result != 0) return;
  if (r->op == VHTTP_OP_STAT) {
    if (r->dest != nullptr && r->capacity >= kAttrSize) {
      std::memcpy(r->dest, &r->attr, kAttrSize);
      r->copied = kAttrSize;
    } else {
      r->copied = 0;
    }
  } else if (r->op == VHTTP_OP_TRUNCATE) {
    r->text[r->copied] = '\0';
    int64_t size = 0;
    // A size that is no decimal number cannot be handed on as one.
    if (parse_i64(trim(std::string_view(r->text, r->copied)), &size) && size >= 0)
      r->position = size;
    else
      r->result = VERR_PROTOCOL;
  }
}

}  // namespace

void vhttp_response_init(vhttp_response* r, uint32_t buffer_size) {
  *r = vhttp_response{};
  r->buffer_size = buffer_size;
}

void vhttp_response_begin(vhttp_response* r, uint8_t op, void* dest, uint32_t capacity) {
  clear_answer(r);
  r->op = op;
  if (op == VHTTP_OP_TRUNCATE) {
    r->text[0] = '\0';
    r->dest = reinterpret_cast<uint8_t*>(r->text);
    r->capacity = sizeof r->text - 1;
  } else {
    r->dest = static_cast<uint8_t*>(dest);
    r->capacity = dest != nullptr ? capacity : 0;
  }
  r->phase = kStatus;
}

verr_t vhttp_response_feed(vhttp_response* r, const char* data, size_t len, size_t* used) {
  *used = 0;
  if (r->phase == kIdle || r->phase == kDone) return VERR_BADSTATE;
  const size_t header_limit = r->buffer_size > VHTTP_HEADER_RESERVE ? r->buffer_size - VHTTP_HEADER_RESERVE : 0;
  auto consume = [&](size_t n) {
    data += n;
    len -= n;
    *used += n;
  };
  // Every pass either consumes bytes, examines new header bytes, changes
  // phase toward done, or returns; a 1xx block is consumed before the next.
  while (r->phase != kDone) {
    switch (r->phase) {
      case kStatus: {
        // The status line must end within its first 65 bytes.
        const size_t eol = find_crlf(data, 0, std::min(len, VHTTP_STATUS_LINE_WAIT));
        if (eol == SIZE_MAX) return len < VHTTP_STATUS_LINE_WAIT ? VERR_PENDING : VHTTP_ERR_STATUS_LINE;
        if (verr_t rc = parse_status_line(r, std::string_view(data, eol))) return rc;
        r->scan = r->search = static_cast<uint32_t>(eol + 2);
        r->phase = kHeaders;
        break;
      }
      case kHeaders: {
        // The header block, its empty line included, must lie within the limit.
        const size_t end = std::min(len, header_limit);
        const size_t eol = find_crlf(data, std::max(r->scan, r->search), end);
        if (eol == SIZE_MAX) {
          if (len > header_limit) return VHTTP_ERR_HEADER_SIZE;
          r->search = static_cast<uint32_t>(std::max<size_t>(end, 1) - 1);  // a CR may end the bytes seen
          return VERR_PENDING;
        }
        if (eol > r->scan) {
          if (verr_t rc = parse_header(r, std::string_view(data + r->scan, eol - r->scan))) return rc;
          r->scan = r->search = static_cast<uint32_t>(eol + 2);
          break;
        }
        consume(eol + 2);
        if (r->status >= 100 && r->status < 200 && r->status != 101) {
          // An interim answer (100 continue): the real one follows.
          const uint8_t op = r->op;
          uint8_t* dest = r->dest;
          const uint32_t capacity = r->capacity;
          clear_answer(r);
          r->op = op, r->dest = dest, r->capacity = capacity;
          r->phase = kStatus;
          break;
        }
        r->scan = r->search = 0;
        end_of_header(r);
        if (r->phase == kDone) finish(r);
        break;
      }
      case kBody: {
        if (len == 0) return VERR_PENDING;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, r->remaining));
        if (r->copied < r->capacity) {
          const size_t room = std::min<size_t>(n, r->capacity - r->copied);
          std::memcpy(r->dest + r->copied, data, room);
          r->copied += static_cast<uint32_t>(room);
        }
        r->body_seen += n;
        r->remaining -= n;
        consume(n);
        if (r->remaining == 0) {
          if (r->chunked) {
            r->chunk_follows = true;
            r->phase = kChunkHead;
          } else {
            finish(r);
          }
        }
        break;
      }
      case kChunkHead: {
        size_t head = 0;
        uint64_t size = 0;
        if (verr_t rc = parse_chunk_head(data, len, r->chunk_follows, &head, &size)) return rc;
        consume(head);
        r->remaining = size;
        r->phase = size > 0 ? kBody : kChunkEnd;
        break;
      }
      case kChunkEnd: {
        if (len >= 1 && data[0] != '\r') return VHTTP_ERR_CHUNK_END;
        if (len >= 2 && data[1] != '\n') return VHTTP_ERR_CHUNK_END;
        if (len < 2) return VERR_PENDING;
        consume(2);
        finish(r);
        break;
      }
      default:
        return VERR_BADSTATE;
    }
  }
  return 0;
}
