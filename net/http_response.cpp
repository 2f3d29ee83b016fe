// HTTP client responses. The parser walks phases: status line, header lines,
// then the body (plain, or chunk heads and chunk data), then done. Each call
// of feed moves through as many phases as the bytes allow. Invariants:
// - nothing of the header block is consumed before its empty line, so
//   r->scan (the header bytes already examined) stays valid across calls;
// - a chunk head (CR LF, size, extensions, CR LF) is consumed only whole,
//   and is at most kChunkLineMax bytes long before it is either accepted or
//   refused;
// - trailer lines are consumed one whole line at a time, at most the header
//   limit in all;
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
constexpr size_t kChunkLineMax = 256;  // a chunk's size line with its extensions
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

constexpr size_t kBareLf = SIZE_MAX - 1;

// Where the first line end at or after from lies: the offset of its CR;
// SIZE_MAX when none lies within data[0..len); kBareLf when an LF without a
// CR before it comes first.
size_t find_crlf(const char* data, size_t from, size_t len) {
  for (size_t i = from; i < len; ++i) {
    if (data[i] != '\n') continue;
    return i > 0 && data[i - 1] == '\r' ? i - 1 : kBareLf;
  }
  return SIZE_MAX;
}

// The fields one response fills; the connection-lifetime ones stay.
void clear_answer(vhttp_response* r) {
  r->status = 0;
  r->chunked = r->has_result = r->has_cookie = false;
  r->upgrade_token = r->websocket_token = r->upgraded = false;
  r->keep_alive_token = r->http10 = r->close_after = r->until_close = false;
  r->has_length = r->has_flags = r->has_range = false;
  r->range_first = r->range_total = -1;
  r->skip = 0;
  r->trailer = 0;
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
  r->http10 = starts_with_text(line, "HTTP/1.0 ");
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

// A "Content-Length:" value: one decimal, or a list of the same decimal
// repeated (RFC 9110 8.6). False for anything else.
bool parse_length(std::string_view v, uint64_t* out) {
  bool any = false;
  for (size_t guard = 0; guard <= v.size(); ++guard) {
    const size_t comma = v.find(',');
    uint64_t n = 0;
    if (!parse_u64(trim(v.substr(0, comma)), &n) || (any && n != *out)) return false;
    *out = n;
    any = true;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// "bytes first-last/total" or "bytes */total" (total may be "*").
bool parse_content_range(std::string_view v, int64_t* first, int64_t* total) {
  if (!starts_with_text(v, "bytes ")) return false;
  v = trim(v.substr(6));
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view span = trim(v.substr(0, slash));
  const std::string_view whole = trim(v.substr(slash + 1));
  int64_t t = -1;
  if (whole != "*" && (!parse_i64(whole, &t) || t < 0 || whole.front() == '-' || whole.front() == '+')) return false;
  int64_t f = -1;
  if (span != "*") {
    const size_t dash = span.find('-');
    int64_t l = 0;
    if (dash == std::string_view::npos || !parse_i64(span.substr(0, dash), &f) || !parse_i64(span.substr(dash + 1), &l) ||
        span.front() == '-' || span.front() == '+' || f < 0 || l < f)
      return false;
  }
  *first = f;
  *total = t;
  return true;
}

// One header line (without its CR LF): a name, a colon, the value with
// optional whitespace around it. Unknown names are skipped.
verr_t parse_header(vhttp_response* r, std::string_view line) {
  const bool stat = r->op == VHTTP_OP_STAT;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return VHTTP_ERR_FIELD;
  const std::string_view name = line.substr(0, colon);
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
    return VHTTP_ERR_FIELD;  // whitespace before the colon would let two readers disagree
  const std::string_view v = trim(line.substr(colon + 1));
  auto is = [&](std::string_view known) { return same_text(name, known); };
  if (is("Set-Cookie")) {
    keep_value(r->set_cookie, v);
    r->has_cookie = true;
  } else if (is("Connection")) {
    if (lists_token(v, "upgrade")) r->upgrade_token = true;
    if (lists_token(v, "close")) r->close_after = true;
    if (lists_token(v, "keep-alive")) r->keep_alive_token = true;
  } else if (is("Upgrade")) {
    if (lists_token(v, "websocket")) r->websocket_token = true;
  } else if (is("Sec-WebSocket-Accept")) {
    keep_value(r->ws_accept, v);
  } else if (is("Sec-WebSocket-Extensions")) {
    keep_value(r->ws_extensions, v.empty() ? std::string_view("?") : v);  // even an empty one was not offered
  } else if (is("Sec-WebSocket-Protocol")) {
    keep_value(r->ws_protocol, v);
  } else if (is("Content-Length")) {
    uint64_t n = 0;
    if (!parse_length(v, &n)) return VHTTP_ERR_LENGTH;
    const uint64_t before = stat ? r->attr.size : r->body_length;
    if (r->has_length && before != n) return VHTTP_ERR_LENGTH;
    r->has_length = true;
    if (stat)
      r->attr.size = n;
    else
      r->body_length = n;
  } else if (is("Transfer-Encoding")) {
    if (lists_token(v, "chunked")) r->chunked = true;
  } else if (is("Content-Range")) {
    int64_t first = -1, total = -1;
    if (parse_content_range(v, &first, &total)) {
      r->has_range = true;
      r->range_first = first;
      r->range_total = total;
    }
  } else if (is("Last-Modified")) {
    if (stat) {
      char date[30];
      const size_t n = std::min(v.size(), sizeof date - 1);
      std::memcpy(date, v.data(), n);
      date[n] = '\0';
      r->attr.mtime = vtime_parse_http(date);
    }
  } else if (is("Body-Accept")) {
    uint64_t n = 0;
    if (parse_u64(v, &n) && n <= UINT32_MAX) r->body_accept = static_cast<int64_t>(n);
  } else if (is("Exec-Result")) {
    // A code is 0 or negative; anything else cannot be delivered as one.
    int64_t code = 0;
    r->has_result = true;
    r->result = parse_i64(v, &code) && code <= 0 && code >= INT32_MIN ? static_cast<verr_t>(code) : VERR_PROTOCOL;
  } else if (is("Content-Flag")) {
    uint64_t n = 0;
    if (stat && parse_u64(v, &n) && n <= UINT32_MAX) {
      r->attr.flags = static_cast<uint32_t>(n);
      r->has_flags = true;
    }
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
  return r->op == VHTTP_OP_STAT || r->status < 200 || r->status == 204 || r->status == 304 || r->upgraded;
}

// A ranged read's answer held against the position it asked for: which body
// bytes go to the destination, or the request's failure. Agent answers with
// "Exec-Result:" speak for themselves.
void check_range(vhttp_response* r) {
  if (r->op != VHTTP_OP_READ || r->range < 0 || r->has_result) return;
  const bool past_end = r->has_range && r->range_first < 0 && r->range_total >= 0 && r->range >= r->range_total;
  if (r->status == 206) {
    if (past_end) {
      r->capacity = 0;  // nothing there: the end of the file
    } else if (!r->has_range || r->range_first != r->range) {
      r->result = VERR_PROTOCOL;  // other bytes than asked for
      r->capacity = 0;
    }
  } else if (r->status == 416) {
    // Without a size the server at least says the position holds nothing.
    if (!r->has_range || r->range_total < 0 || r->range >= r->range_total) {
      r->result = 0;
      r->capacity = 0;
    }
  } else if (r->status >= 200 && r->status < 300) {
    r->skip = static_cast<uint64_t>(r->range);  // the whole resource: start at the position
  }
}

// Decisions taken once the header block is complete.
void end_of_header(vhttp_response* r) {
  if (r->has_cookie) refresh_session(r);
  r->upgraded = r->status == 101 && r->upgrade_token && r->websocket_token && r->ws_expected[0] != '\0' &&
                std::strcmp(r->ws_accept, r->ws_expected) == 0;
  if (!r->has_result && r->status >= 300) r->result = verr_from_http(r->status);
  if (r->http10 && !r->keep_alive_token) r->close_after = true;
  check_range(r);
  if (no_body(r)) {
    r->phase = kDone;
  } else if (r->chunked) {
    r->chunk_follows = false;  // the header's empty line introduces the first chunk
    r->phase = kChunkHead;
  } else if (!r->has_length) {
    r->until_close = r->close_after = true;
    r->remaining = UINT64_MAX;
    r->phase = kBody;
  } else {
    r->remaining = r->body_length;
    r->phase = r->remaining > 0 ? kBody : kDone;
  }
}

// A chunk head at data[0..len): [CR LF] 1..8 hex digits, optional
// extensions (";" ...), CR LF. 0 with its length in *head and the size in
// *size; -1 when incomplete; else its code.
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
  if (is_space(data[i]) || data[i] == ';') {
    // Extensions (and whitespace before them) carry nothing we use.
    const size_t limit = std::min(len, kChunkLineMax);
    while (i < limit && data[i] != '\r' && data[i] != '\n') ++i;
    if (i >= len) return VERR_PENDING;
    if (i >= limit) return VHTTP_ERR_CHUNK_CRLF;
  }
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
  if (r->op == VHTTP_OP_WRITE && r->range > 0 && r->body_accept < 0 && !r->has_result) {
    // No agent took the bytes at the position: a plain server put the
    // piece in place of the whole file.
    r->result = VERR_NOTSUP;
  } else if (r->op == VHTTP_OP_STAT) {
    if (!r->has_flags) r->attr.flags = VUFS_ATTR_FILE;  // a plain server's file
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

void vhttp_response_begin(vhttp_response* r, uint8_t op, void* dest, uint32_t capacity, int64_t range) {
  clear_answer(r);
  r->op = op;
  r->range = range;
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
        if (eol == kBareLf) return VHTTP_ERR_STATUS_LINE;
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
        if (eol == kBareLf) return VHTTP_ERR_FIELD;
        if (eol == SIZE_MAX) {
          if (len > header_limit) return VHTTP_ERR_HEADER_SIZE;
          r->search = static_cast<uint32_t>(end);  // an LF is looked for; its CR lies before it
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
          r->op = op, r->dest = dest, r->capacity = capacity;  // the range stays too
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
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(n, r->skip));
        r->skip -= dropped;
        if (r->copied < r->capacity && n > dropped) {
          const size_t room = std::min<size_t>(n - dropped, r->capacity - r->copied);
          std::memcpy(r->dest + r->copied, data + dropped, room);
          r->copied += static_cast<uint32_t>(room);
        }
        r->body_seen += n;
        if (!r->until_close) r->remaining -= n;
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
        // Trailer lines up to an empty one; their fields are not used.
        const size_t room = header_limit > r->trailer ? header_limit - r->trailer : 0;
        const size_t eol = find_crlf(data, 0, std::min(len, room));
        if (eol == kBareLf) return VHTTP_ERR_CHUNK_END;
        if (eol == SIZE_MAX) return len >= room ? VHTTP_ERR_CHUNK_END : VERR_PENDING;
        consume(eol + 2);
        r->trailer += static_cast<uint32_t>(eol + 2);
        if (eol == 0) finish(r);
        break;
      }
      default:
        return VERR_BADSTATE;
    }
  }
  return 0;
}

verr_t vhttp_response_closed(vhttp_response* r) {
  if (r->phase != kBody || !r->until_close) return VERR_GONE;
  finish(r);
  return 0;
}
