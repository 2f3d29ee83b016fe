// HTTP client connections without traffic: URL parsing into normalised
// host texts, the scheme rules, sharing of connections, and the failures of
// a missing client or TLS configuration.
#include <gtest/gtest.h>

#include <string>

#include "net/vhttp.h"
#include "tests/net/vhttp_fixture.h"

namespace {

// Its address serves as the client's TLS configuration: the https cases in the other tests get a
// connection, where the client started without one answers VERR_NOTSUP.
int tls_stand_in;  // never connected to: only its presence matters

// The order matters: before the client starts, the failure is VERR_NOSERVICE. Once it runs without
// TLS, https is refused with VERR_NOTSUP, whether the URL names the scheme or tls_default picks it
// for a URL without one.
TEST(VhttpConn, NeedsTheClientAndATlsConfigurationForHttps) {
  EXPECT_EQ(vhttp_conn_get("host/x", false, nullptr), nullptr);
  EXPECT_EQ(verr_get(), VERR_NOSERVICE);
  http_client_env env;
  ASSERT_EQ(env.rc, 0);
  EXPECT_EQ(vhttp_conn_get("HTTPS://Files.Example.COM:8443/a", false, nullptr), nullptr);
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
  EXPECT_EQ(vhttp_conn_get("host/x", true, nullptr), nullptr);
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
  // A second client is refused while one runs.
  EXPECT_EQ(vhttp_client_start(env.worker, nullptr, 65536), VERR_EXISTS);
}

TEST(VhttpConn, ParsesUrlsIntoNormalisedHosts) {
  http_client_env env(&tls_stand_in);
  ASSERT_EQ(env.rc, 0);
  // tls_default only decides when the URL has no scheme: "//host" with true gives https on 443.
  // Hosts are lowercased and trimmed of spaces. An empty port after the colon means the scheme's
  // default. IPv6 keeps its brackets only with a non-default port, and "0:0::1" comes back as
  // "::1".
  struct {
    const char* url;
    bool tls_default;
    const char* host;
    uint16_t port;
    bool tls;
    const char* rest;
  } cases[] = {
      {"HTTPS://Files.Example.COM:8443/a/b", false, "files.example.com", 8443, true, "/a/b"},
      {"http://Host/x", true, "host", 80, false, "/x"},
      {"//host", true, "host", 443, true, ""},
      {" Host :8080/p", false, "host", 8080, false, "/p"},
      {"host:/p", false, "host", 80, false, "/p"},
      {"10.1.2.3:8080/f", false, "10.1.2.3", 8080, false, "/f"},
      {"10.1.2.3:80/f", false, "10.1.2.3", 80, false, "/f"},
      {"[::1]:8080/f", false, "[::1]", 8080, false, "/f"},
      {"[::1]/f", false, "::1", 80, false, "/f"},
      {"https://[0:0::1]:443", false, "::1", 443, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const char* rest = nullptr;
    // rest points at the path part of the URL, or at an empty string when there is none.
    vobj_ref conn(vhttp_conn_get(c.url, c.tls_default, &rest));
    ASSERT_TRUE(conn);
    EXPECT_STREQ(vhttp_conn_host(conn.get()), c.host);
    EXPECT_EQ(vhttp_conn_port(conn.get()), c.port);
    EXPECT_EQ(vhttp_conn_tls(conn.get()), c.tls);
    EXPECT_STREQ(rest, c.rest);
    EXPECT_EQ(vhttp_conn_state(conn.get()), VHTTP_IDLE);
  }
  // These are refused: an empty text, a missing host, a space before the path, a 256-character
  // host, a port over 65535 and a port with a letter in it.
  for (const std::string& bad : {std::string(""), std::string("///"), std::string("http://"), std::string(" /x"),
                                std::string(256, 'h'), std::string("host:99999/x"), std::string("host:8o/x")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vhttp_conn_get(bad.c_str(), false, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_INVAL);
  }
  // 255 characters is the longest host taken, one below the refused 256.
  vobj_ref longest(vhttp_conn_get(std::string(255, 'h').c_str(), false, nullptr));
  EXPECT_TRUE(longest);
}

TEST(VhttpConn, SharesOneConnectionPerHostPortAndScheme) {
  http_client_env env(&tls_stand_in);
  ASSERT_EQ(env.rc, 0);
  // a and b differ only in case and in naming port 80, so they share a connection. c differs by
  // port and d by scheme, so each gets its own.
  vobj_ref a(vhttp_conn_get("host.example/a", false, nullptr));
  vobj_ref b(vhttp_conn_get("HOST.EXAMPLE:80/b", false, nullptr));
  vobj_ref c(vhttp_conn_get("host.example:81/a", false, nullptr));
  vobj_ref d(vhttp_conn_get("https://host.example/a", false, nullptr));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_NE(a.get(), d.get());
  EXPECT_TRUE(vhttp_conn_default_port(d.get()));
  EXPECT_FALSE(vhttp_conn_default_port(c.get()));
  // Once every user let go, the connection is gone and a new one is made.
  const vhandle old = c.get();
  c.reset();
  EXPECT_FALSE(vhttp_conn_valid(old));
}

}  // namespace
