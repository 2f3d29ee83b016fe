// HTTP client requests: the header block of each request kind, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_request.h"

namespace {

// Formats into a buffer of cap bytes and returns the header, or "error " plus the negative code,
// so refusals compare as strings.
std::string format(const vhttp_peer& peer, const vhttp_request& req, size_t cap = 1024) {
  std::vector<char> out(cap);
  const int32_t n = vhttp_request_format(peer, req, out.data(), out.size());
  if (n < 0) return "error " + std::to_string(n);
  return std::string(out.data(), static_cast<size_t>(n));
}

// A request with no body attached; length is taken as given, with no body to derive it from.
vhttp_request make(uint8_t op, std::string_view path, int64_t position = -1, uint32_t length = 0, int64_t code = -1) {
  vhttp_request r;
  r.op = op;
  r.path = path;
  r.position = position;
  r.length = length;
  r.code = code;
  return r;
}

vhttp_peer peer_at(std::string_view host, uint16_t port, bool tls = false) {
  vhttp_peer p;
  p.host = host;
  p.port = port;
  p.tls = tls;
  return p;
}

// Port 80 without TLS is the default, so its Host line carries no port.
const vhttp_peer kPlain = peer_at("files.example", 80);
// The lines that follow the request line for kPlain; the peer in ConnectionLines gets a different
// User-Agent line.
constexpr const char* kAgentHost = "Host: files.example\r\nUser-Agent: VORN Web Agent 3.0\r\nConnection: keep-alive\r\n";

// Range ends at position plus length minus one, so 100 and 50 give 100-149, and a length of 0
// gives an end equal to the start. Truncate, getopt and setopt go as POST to a /vfsagent/ path
// with a numeric query and a one-byte range at the position; a call sends its code as Exec-Command
// with no Range, and 4000000000 must print whole although it exceeds a signed 32-bit value.
TEST(HttpRequest, EachKindOnTheDefaultPort) {
  struct Case {
    vhttp_request req;
    std::string wire;
  } cases[] = {
      {make(VHTTP_OP_REMOVE, "/a/b"), "DELETE /a/b HTTP/1.1\r\n" + std::string(kAgentHost) + "\r\n"},
      {make(VHTTP_OP_STAT, "a"), "HEAD /a HTTP/1.1\r\n" + std::string(kAgentHost) + "\r\n"},
      {make(VHTTP_OP_READ, "/f", 100, 50),
       "GET /f HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=100-149\r\n\r\n"},
      {make(VHTTP_OP_WRITE, "/f", 7, 3),
       "PUT /f HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=7-9\r\nContent-Length: 3\r\n\r\n"},
      {make(VHTTP_OP_WRITE, "/f", 7, 0),
       "PUT /f HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=7-7\r\nContent-Length: 0\r\n\r\n"},
      {make(VHTTP_OP_CALL, "/dev", -1, 12, 4000000000),
       "POST /dev HTTP/1.1\r\n" + std::string(kAgentHost) + "Exec-Command: 4000000000\r\nContent-Length: 12\r\n\r\n"},
      {make(VHTTP_OP_TRUNCATE, "/f", 4096),
       "POST /vfsagent/f?9 HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=4096-4096\r\nContent-Length: 0\r\n\r\n"},
      {make(VHTTP_OP_GETOPT, "f", 1, 8),
       "POST /vfsagent/f?12 HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=1-1\r\nContent-Length: 0\r\n\r\n"},
      {make(VHTTP_OP_SETOPT, "/f", 0, 8),
       "POST /vfsagent/f?13 HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=0-0\r\nContent-Length: 8\r\n\r\n"},
      // A read of nothing still names a range that does not end before it starts.
      {make(VHTTP_OP_READ, "/f", 0, 0),
       "GET /f HTTP/1.1\r\n" + std::string(kAgentHost) + "Range: bytes=0-0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(format(kPlain, c.req), c.wire);
  }
  // Only a setopt sends its length as a body; a getopt sends an empty one and a read none at all,
  // shown as -1.
  EXPECT_EQ(vhttp_request_body_length(make(VHTTP_OP_SETOPT, "", -1, 8)), 8);
  EXPECT_EQ(vhttp_request_body_length(make(VHTTP_OP_GETOPT, "", -1, 8)), 0);
  EXPECT_EQ(vhttp_request_body_length(make(VHTTP_OP_READ, "", -1, 8)), -1);
}

TEST(HttpRequest, ConnectionLines) {
  // Another port names it and the client; the session, cookie and extra lines follow in order.
  vhttp_peer peer = peer_at("[::1]", 8443, true);
  peer.session_id = "abc123";
  peer.cookie = "k=v";
  peer.extra[0] = "X-One: 1";
  // extra[1] stays empty and produces no line between the other two.
  peer.extra[2] = "X-Three: 3";
  EXPECT_EQ(format(peer, make(VHTTP_OP_READ, "/f", 0, 1)),
            "GET /f HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: VORN Web Client 3.0\r\nConnection: keep-alive\r\n"
            "Session-Id: abc123\r\nCookie: k=v\r\nRange: bytes=0-0\r\nX-One: 1\r\nX-Three: 3\r\n\r\n");
  // 443 is the default only with TLS, 80 only without.
  EXPECT_NE(format(peer_at("h", 443, true), make(VHTTP_OP_STAT, "/")).find("Host: h\r\n"),
            std::string::npos);
  EXPECT_NE(format(peer_at("h", 443), make(VHTTP_OP_STAT, "/")).find("Host: h:443\r\n"),
            std::string::npos);
}

TEST(HttpRequest, RefusedForms) {
  const vhttp_request read = make(VHTTP_OP_READ, "/f", 0, 10);
  const std::string whole = format(kPlain, read);
  // Every buffer shorter than the header is refused as full; the exact size fits.
  for (size_t cap = 0; cap < whole.size(); ++cap) EXPECT_EQ(format(kPlain, read, cap), "error -22") << cap;
  // The exact size suffices, so the formatter needs no room for a terminator.
  EXPECT_EQ(format(kPlain, read, whole.size()), whole);

  // A CR or LF inside any peer field could start a header line of its own; each such peer below
  // must be refused.
  vhttp_peer injected = kPlain;
  injected.extra[1] = "X: 1\r\nEvil: 2";
  vhttp_peer bad_session = kPlain;
  bad_session.session_id = "a\nb";
  vhttp_peer bad_cookie = kPlain;
  bad_cookie.cookie = "a\rb";
  // Kinds 2 and 131 are not request kinds, and a position of -2 is neither a position nor -1; CR,
  // LF or NUL in the path or any peer field is refused as well, and every one of these gives the
  // same code.
  struct Case {
    vhttp_peer peer;
    vhttp_request req;
  } refused[] = {
      {kPlain, make(2, "/f")},
      {kPlain, make(131, "/f")},
      {kPlain, make(VHTTP_OP_READ, "/f", -2)},
      {kPlain, make(VHTTP_OP_STAT, "/f\r\nEvil: 1")},
      {kPlain, make(VHTTP_OP_STAT, std::string_view("/f\0g", 4))},
      {bad_session, make(VHTTP_OP_STAT, "/f")},
      {bad_cookie, make(VHTTP_OP_STAT, "/f")},
      {injected, make(VHTTP_OP_STAT, "/f")},
  };
  for (const Case& c : refused) EXPECT_EQ(format(c.peer, c.req), "error -57") << c.req.path;
}

}  // namespace
