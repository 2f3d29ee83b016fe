// HTTP client responses: an incremental parser that reads one response at a
// time straight out of a connection's receive buffer.
//
// Use: vhttp_response_init once per connection with its buffer size; for each
// awaiting request vhttp_response_begin with the request's operation code and
// destination; then, after every read, vhttp_response_feed with the bytes
// received and not yet consumed (they always start at the first byte of the
// response's unparsed part). feed reports how many leading bytes it consumed;
// the caller drops exactly those (moving the rest to the front is fine) and
// calls again when more bytes arrive. The header block stays unconsumed until
// its empty line has arrived, so it must fit in the buffer; body bytes are
// consumed as they come, copied to the destination while its capacity lasts
// and dropped after that. The parser keeps offsets only relative to the
// unconsumed bytes, never pointers into the buffer, allocates nothing and
// examines every byte a bounded number of times.
//
// Framing follows RFC 9112: header names are matched without regard to case
// and their values may be surrounded by optional whitespace; a body without
// "Content-Length:" or chunking runs until the server closes the connection
// (vhttp_response_closed); chunk extensions and trailer fields are skipped;
// a line ended by a bare LF is refused at once. A ranged read is checked
// against what came back: a 206 must name the first byte asked for, a 200
// carries the whole resource (the part before the position is skipped), and
// a 416 for a position at or past the end is the end of the file.
//
// The record belongs to the one thread that drives its connection; no lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/verr.h"
#include "fs/vufs_types.h"

// Malformed responses; the connection must be reset with the code.
constexpr verr_t VHTTP_ERR_STATUS_LINE = -101;  // status line not ended by CR LF within 65 bytes
constexpr verr_t VHTTP_ERR_HEADER_SIZE = -102;  // header block not ended within the buffer size - 512
constexpr verr_t VHTTP_ERR_NOT_HTTP = -106;     // status line does not begin with "HTTP/"
constexpr verr_t VHTTP_ERR_LENGTH = -107;       // "Content-Length:" not a 64-bit decimal, or two that differ
constexpr verr_t VHTTP_ERR_STATUS = -108;       // no status code, or not 100..999
constexpr verr_t VHTTP_ERR_FIELD = -109;        // a header line ended by a bare LF, or not "name: value"
constexpr verr_t VHTTP_ERR_CHUNK_SIZE = -110;   // chunk size not 1 to 8 hexadecimal digits
constexpr verr_t VHTTP_ERR_CHUNK_CRLF = -111;   // chunk size line not framed by CR LF within 256 bytes
constexpr verr_t VHTTP_ERR_CHUNK_END = -112;    // trailer after the last chunk not ended by an empty line

constexpr size_t VHTTP_VALUE_MAX = 127;        // header value bytes kept
constexpr size_t VHTTP_SESSION_MAX = 71;       // Session-Id bytes kept
constexpr size_t VHTTP_STATUS_LINE_WAIT = 65;  // bytes after which a status line must be complete
constexpr size_t VHTTP_HEADER_RESERVE = 512;   // buffer space the header block may not use

struct vhttp_response {
  // Connection-lifetime fields.
  uint32_t buffer_size = 0;                    // the receive buffer's size (header limit)
  char session_id[VHTTP_SESSION_MAX + 1] = {};  // held Session-Id; refreshed from Set-Cookie
  char ws_expected[VHTTP_VALUE_MAX + 1] = {};   // Sec-WebSocket-Accept awaited by an upgrade; "" = none

  // The request being answered (vhttp_response_begin).
  uint8_t op = 0;             // its operation code
  int64_t range = -1;         // first byte the request's "Range:" asked for, -1 none
  uint8_t* dest = nullptr;    // where body bytes go: the caller's buffer, or text for a truncate
  uint32_t capacity = 0;      // bytes dest takes

  // Parse state.
  uint8_t phase = 0;          // internal step; 0 = not begun
  bool chunk_follows = false;  // a chunk's data ended: its CR LF comes before the next size
  uint32_t scan = 0;          // header bytes already parsed, from the response's first unconsumed byte
  uint32_t search = 0;        // where the search for the next CR LF resumes (>= scan)
  uint64_t remaining = 0;     // body or chunk bytes still to come
  uint64_t skip = 0;          // body bytes still to drop before copying (a 200 to a ranged read)
  uint32_t trailer = 0;       // trailer bytes consumed after the last chunk

  // What the response said. Valid once feed returned 0.
  uint16_t status = 0;
  bool chunked = false;
  bool has_result = false;    // an "Exec-Result:" came
  bool has_cookie = false;    // a "Set-Cookie:" came
  bool upgrade_token = false;    // "Connection:" lists upgrade
  bool websocket_token = false;  // "Upgrade:" lists websocket
  bool keep_alive_token = false;  // "Connection:" lists keep-alive
  bool http10 = false;        // the status line says HTTP/1.0
  bool close_after = false;   // the server closes the connection after this response
  bool until_close = false;   // the body runs until the connection closes
  bool has_length = false;    // a "Content-Length:" came
  bool has_flags = false;     // a "Content-Flag:" came
  bool has_range = false;     // a "Content-Range:" came
  int64_t range_first = -1;   // its first byte, -1 for "*/size"
  int64_t range_total = -1;   // its complete length, -1 unknown
  bool upgraded = false;      // 101 with both tokens and the awaited accept value: frames follow
  verr_t result = 0;          // the request's code: "Exec-Result:", else the status mapping
  uint64_t body_length = 0;   // "Content-Length:" (plain bodies)
  uint64_t body_seen = 0;     // body bytes received
  uint32_t copied = 0;        // bytes placed at dest (24 for a stat with a record)
  int64_t body_accept = -1;   // "Body-Accept:", -1 none
  int64_t position = 0;       // a truncate's reported size (a body that is no decimal size: result -99)
  vufs_attr attr{};           // a stat's record, built from the headers
  char set_cookie[VHTTP_VALUE_MAX + 1] = {};
  char ws_accept[VHTTP_VALUE_MAX + 1] = {};
  char ws_extensions[VHTTP_VALUE_MAX + 1] = {};  // "Sec-WebSocket-Extensions:", "" = none
  char ws_protocol[VHTTP_VALUE_MAX + 1] = {};    // "Sec-WebSocket-Protocol:", "" = none
  char text[256] = {};        // a truncate's destination (255 bytes and a terminator)
};

// Readies r for a connection whose receive buffer holds buffer_size bytes.
// The held Session-Id and the awaited accept value start empty.
void vhttp_response_init(vhttp_response* r, uint32_t buffer_size);

// Starts the response to a request of operation op (net/http_request.h)
// that asked for the bytes from range on (-1: no "Range:" was sent).
// Its body goes to dest, at most capacity bytes (dest may be null with
// capacity 0); a truncate ignores both and collects its answer in r->text. A
// stat's record is copied to dest at the end when capacity is at least 24.
// A read's body is the resource from range on whatever the server did: a
// 206 for other bytes fails with -99, a 200 has its first range bytes
// skipped, a 416 for a position at or past the end ends with 0 bytes. A
// write at a position past 0 that no agent acknowledged ("Body-Accept:" or
// "Exec-Result:") fails with -40: a plain server replaced the whole file.
// A stat without "Content-Flag:" describes a regular file.
void vhttp_response_begin(vhttp_response* r, uint8_t op, void* dest, uint32_t capacity, int64_t range = -1);

// Parses data[0..len), the unconsumed bytes. *used receives the bytes
// consumed, also on failure and when more are needed.
// 0: the response is complete; the fields above hold its outcome.
// -1: more bytes are needed.
// -49: feed without begin, or again after completion.
// VHTTP_ERR_*: the response is malformed.
verr_t vhttp_response_feed(vhttp_response* r, const char* data, size_t len, size_t* used);

// The connection closed after every byte received was fed. 0 when that
// completes the response (a body delimited by the close; the fields hold
// its outcome as after feed's 0), -5 when the response was cut short.
verr_t vhttp_response_closed(vhttp_response* r);
