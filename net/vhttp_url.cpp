// URL parsing for the HTTP client: scheme, host part and port of a URL, with
// the host normalised so that equal hosts give equal texts (addresses in
// their formatted form, names trimmed and lower-cased). Pure code.
#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "net/vhttp_internal.h"
#include "net/vsock.h"

namespace {

constexpr uint16_t default_port(bool tls) { return tls ? 443 : 80; }

// A port text of a name: empty or "0" gives the default; else decimal
// 1..65535. -1 for anything else.
int32_t name_port(const char* p, const char* end, bool tls) {
  if (p == end) return default_port(tls);
  uint32_t v = 0;
  for (; p < end; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 65535) return -1;
  }
  return v == 0 ? default_port(tls) : static_cast<int32_t>(v);
}

bool is_space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

}  // namespace

verr_t vhttp_url_parse(const char* url, bool tls_default, vhttp_target* out) {
  if (!url || !out) return VERR_INVAL;
  const char* p = url;
  bool tls = tls_default;
  if (strncasecmp(p, "http://", 7) == 0) {
    p += 7;
    tls = false;
  } else if (strncasecmp(p, "https://", 8) == 0) {
    p += 8;
    tls = true;
  }
  while (*p == '/') ++p;
  const char* end = std::strchr(p, '/');
  if (!end) end = p + std::strlen(p);
  const size_t n = static_cast<size_t>(end - p);
  if (n < 1 || n > VHTTP_HOST_MAX) return VERR_INVAL;
  char text[VHTTP_HOST_MAX + 1];
  std::memcpy(text, p, n);
  text[n] = '\0';

  vsock_addr a{};
  if (vsock_addr_parse(text, &a)) {
    const uint16_t port = ntohs(a.port_be);
    out->port = port ? port : default_port(tls);
    char formatted[64];
    if (vsock_addr_format(&a, formatted, sizeof formatted) < 0) return VERR_INVAL;
    const bool brackets = a.ipv6 && out->port != default_port(tls);
    std::snprintf(out->host, sizeof out->host, brackets ? "[%s]" : "%s", formatted);
  } else {
    const char* colon = std::strrchr(text, ':');
    const char* name_end = colon ? colon : text + n;
    const int32_t port = colon ? name_port(colon + 1, text + n, tls) : default_port(tls);
    if (port < 0) return VERR_INVAL;
    const char* b = text;
    while (b < name_end && is_space(*b)) ++b;
    while (name_end > b && is_space(name_end[-1])) --name_end;
    if (b == name_end) return VERR_INVAL;
    size_t k = 0;
    for (; b < name_end; ++b) out->host[k++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*b)));
    out->host[k] = '\0';
    out->port = static_cast<uint16_t>(port);
  }
  out->tls = tls;
  out->remainder = end;
  return 0;
}
