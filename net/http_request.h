// HTTP client requests: the header block of one file-agent request, laid out
// byte for byte into the free space of a connection's send buffer.
//
// A request is chosen by an operation code (the iocb's): remove is DELETE,
// stat HEAD, call POST with "Exec-Command:", read a ranged GET, write PUT,
// and truncate, getopt and setopt are POSTs to the agent path "/vfsagent"
// with the code as query. The connection supplies its host, port, scheme,
// held Session-Id, cookie and extra header lines. Pure code: no I/O, no
// allocation, no state; callable from any thread. The body (the call input,
// the written data, the option value) is not part of the header: the caller
// copies vhttp_request_body_length() bytes after it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/verr.h"

// Operation codes that make requests.
constexpr uint8_t VHTTP_OP_REMOVE = 1;    // DELETE
constexpr uint8_t VHTTP_OP_STAT = 4;      // HEAD
constexpr uint8_t VHTTP_OP_CALL = 7;      // POST with Exec-Command, body = input
constexpr uint8_t VHTTP_OP_TRUNCATE = 9;  // agent query 9, range = new size
constexpr uint8_t VHTTP_OP_READ = 10;     // GET with Range
constexpr uint8_t VHTTP_OP_WRITE = 11;    // PUT with Range, body = data
constexpr uint8_t VHTTP_OP_GETOPT = 12;   // agent query 12, range = option code
constexpr uint8_t VHTTP_OP_SETOPT = 13;   // agent query 13, range = option code, body = value

constexpr size_t VHTTP_EXTRA_LINES = 4;

// What the connection adds to each of its requests. Texts are borrowed for
// the call only.
struct vhttp_peer {
  std::string_view host;          // host text: lower-case name or normalised address
  uint16_t port = 80;
  bool tls = false;
  std::string_view session_id;    // the held Session-Id value; empty = none
  const char* cookie = nullptr;   // the configured cookie text, or none
  const char* extra[VHTTP_EXTRA_LINES] = {};  // configured extra header lines (without CR LF), or none
};

// One request, as the iocb describes it.
struct vhttp_request {
  uint8_t op = 0;
  std::string_view path;   // the remote path (the request target)
  int64_t position = -1;   // sent as "Range:" unless -1: file position, new size or option code
  int64_t code = -1;       // sent as "Exec-Command:" unless -1
  uint32_t length = 0;     // bytes to read, or bytes of the body for call, write and setopt
};

// Writes the header block of req, ending with the empty line, to out[0..cap).
// Returns the bytes written (> 0); VERR_FULL when the header does not fit
// (out's content is then undefined); VERR_INVAL for an operation code that
// makes no request, a position below -1, or a CR, LF or NUL byte in the path,
// the host, the Session-Id, the cookie or an extra line (which would split
// the header).
int32_t vhttp_request_format(const vhttp_peer& peer, const vhttp_request& req, char* out, size_t cap);

// The "Content-Length:" value sent with req, which is also the number of
// body bytes that follow the header: the length for call, write and setopt,
// 0 for truncate and getopt, -1 (no line, no body) for the others.
int64_t vhttp_request_body_length(const vhttp_request& req);

// The method named in the request line ("POST" for agent queries), for the
// log line; null for an operation code that makes no request.
const char* vhttp_request_method(uint8_t op);
