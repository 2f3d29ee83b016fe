// The socket address record: parse, format, resolve (contract in
// net/vsock.h). Parsing reads at most the text's own length and never more
// than a few dozen characters of it; a numeric host never reaches the
// system resolver.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "io/viocb.h"
#include "net/vsock.h"
#include "platform/pal_socket.h"

namespace {

constexpr size_t kMaxText = 64;  // the longest address text with brackets, scope and port

// Decimal digits of s as a value not above max; false for none, non-digits
// or too large.
bool decimal(std::string_view s, uint32_t max, uint32_t* out) {
  // At most five digits, so the value stays far below 32-bit overflow before the max check;
  // leading zeros count toward the five.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_port(std::string_view s, uint16_t* port_be) {
  uint32_t v;
  if (!decimal(s, 65535, &v)) return false;
  *port_be = static_cast<uint16_t>((v >> 8) | ((v & 0xFF) << 8));
  return true;
}

bool parse_ipv4(std::string_view text, vsock_addr* a) {
  // The port starts after the first colon; with no colon, substr(0, npos) keeps the whole text as
  // host and the port stays 0.
  const size_t colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  uint16_t port = 0;
  if (colon != std::string_view::npos && !parse_port(text.substr(colon + 1), &port)) return false;
  vsock_addr r{};
  for (int i = 0; i < 4; ++i) {
    const size_t dot = host.find('.');
    // Each of the first three fields must be followed by a dot and the fourth must not: "1.2.3"
    // fails at i=3 with no dot left, and "1.2.3.4.5" fails at i=3 because a dot remains.
    if ((i < 3) == (dot == std::string_view::npos)) return false;  // exactly three dots
    uint32_t v;
    // More than three characters per field fails, so "0001" is rejected; an empty field fails in
    // decimal.
    if (host.substr(0, dot).size() > 3 || !decimal(host.substr(0, dot), 255, &v)) return false;
    r.bytes[i] = static_cast<uint8_t>(v);
    host = i < 3 ? host.substr(dot + 1) : std::string_view{};
  }
  r.port_be = port;
  *a = r;
  return true;
}

// An IPv6 address with an optional "%scope".
bool parse_ipv6_host(std::string_view host, vsock_addr* r) {
  const size_t pct = host.find('%');
  uint32_t scope = 0;
  // The scope must fit the one-byte field; a bare "%" fails because decimal rejects an empty
  // string.
  if (pct != std::string_view::npos && !decimal(host.substr(pct + 1), 255, &scope)) return false;
  const std::string bare(host.substr(0, pct));
  if (bare.empty() || !pal_ipv6_parse(bare.c_str(), r->bytes)) return false;
  r->ipv6 = 1;
  r->scope = static_cast<uint8_t>(scope);
  return true;
}

bool parse_ipv6(std::string_view text, vsock_addr* a) {
  vsock_addr r{};
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The text starts with '[', so close is at least 1 and close - 1 never wraps.
    if (close == std::string_view::npos || !parse_ipv6_host(text.substr(1, close - 1), &r)) return false;
    std::string_view rest = text.substr(close + 1);
    // After ']' only nothing or ":port" is accepted; without a port, port_be stays 0 from the
    // zeroed record.
    if (!rest.empty() && (rest.front() != ':' || !parse_port(rest.substr(1), &r.port_be))) return false;
  } else if (!parse_ipv6_host(text, &r)) {
    return false;
  }
  *a = r;
  return true;
}

}  // namespace

bool vsock_addr_parse(const char* text, vsock_addr* addr) {
  if (!text || !addr) {
    verr_set(VERR_INVAL);
    return false;
  }
  // Reads at most kMaxText + 1 characters, so any longer text is seen as too long without scanning
  // its end.
  const size_t n = strnlen(text, kMaxText + 1);
  const std::string_view t(text, n);
  const bool ok = n <= kMaxText &&
                  (t.find('.') != std::string_view::npos ? parse_ipv4(t, addr) : parse_ipv6(t, addr));
  if (!ok) verr_set(VERR_BADADDR);
  return ok;
}

int vsock_addr_format(const vsock_addr* a, char* buf, size_t size) {
  if (!a || !buf) return -1;
  char text[kMaxText];
  int n = 0;
  if (!a->ipv6) {
    n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", a->bytes[0], a->bytes[1], a->bytes[2], a->bytes[3]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a->bytes[2 * i] << 8 | a->bytes[2 * i + 1]);
    int zero = 0;
    while (zero < 8 && g[zero] != 0) ++zero;  // the first run of zero groups
    int end = zero;
    while (end < 8 && g[end] == 0) ++end;
    for (int i = 0; i < 8; ++i) {
      if (i == zero) {
        n += std::snprintf(text + n, sizeof text - n, "::");
        // The loop resumes at end, where no ':' is added because "::" already separates the
        // groups.
        i = end - 1;
        continue;
      }
      if (i > 0 && i != end) text[n++] = ':';
      n += std::snprintf(text + n, sizeof text - n, "%x", g[i]);
    }
    if (a->scope) n += std::snprintf(text + n, sizeof text - n, "%%%d", a->scope);
  }
  // n excludes the terminator, so the text fits only when n < size.
  if (static_cast<size_t>(n) >= size) {
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  std::memcpy(buf, text, static_cast<size_t>(n) + 1);
  return n;
}

bool vsock_resolve(const char* host, vsock_addr* addr, vhandle iocb) {
  if (!host || !*host || !addr) {
    verr_set(VERR_INVAL);
    return false;
  }
  if (iocb) {
    if (!viocb_begin(iocb, nullptr)) return false;
    viocb* io = viocb_fields(iocb);
    io->out_buf = addr;
    io->out_len = sizeof *addr;
    io->op_arg = reinterpret_cast<uintptr_t>(host);
  }
  verr_t rc = 0;
  vsock_addr numeric;
  if (vsock_addr_parse(host, &numeric)) {
    // A numeric host without a port keeps the caller's port.
    if (numeric.port_be == 0) numeric.port_be = addr->port_be;
    *addr = numeric;
  } else {
    pal_ipaddr r;
    // The resolver starts from addr's contents so the kept port survives; addr changes only on
    // success.
    std::memcpy(&r, addr, sizeof r);
    rc = pal_resolve(host, &r);
    if (rc == 0) std::memcpy(addr, &r, sizeof r);
  }
  if (iocb) viocb_complete_imp(iocb, rc, false);
  if (rc != 0) verr_set(rc);
  return rc == 0;
}
