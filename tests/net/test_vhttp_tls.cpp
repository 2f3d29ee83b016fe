// The HTTP client over TLS: an https URL through the TLS driver, against
// `openssl s_server` answering from a file with a certificate of a test CA.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "net/vhttp.h"
#include "net/vsock_drivers.h"
#include "tests/net/tls_peer.h"
#include "tests/net/vhttp_fixture.h"

namespace {

TEST(VhttpTls, FetchesOverHttpsWithTheClientsConfiguration) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is missing: no TLS peer";
  tls_material m;
  ASSERT_TRUE(m.ok);
  std::ofstream(m.path("page")) << "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
  // s_server -HTTP answers with files of its working folder.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(m.dir.c_str()), 0);
  tls_server server(m.path("srv.crt"), m.path("srv.key"), {"-HTTP"});
  ASSERT_EQ(chdir(here), 0);
  ASSERT_TRUE(server.ready());
  tls_config_hold tls(m.path("ca.crt"));
  ASSERT_EQ(tls.rc, 0);
  {
    http_client_env env(tls.cfg);
    ASSERT_EQ(env.rc, 0);
    const std::string url = "HTTPS://LocalHost:" + std::to_string(server.port()) + "/page";
    const char* rest = nullptr;
    vobj_ref conn(vhttp_conn_get(url.c_str(), false, &rest));
    ASSERT_TRUE(conn);
    EXPECT_STREQ(vhttp_conn_host(conn.get()), "localhost");
    EXPECT_TRUE(vhttp_conn_tls(conn.get()));
    char buf[16] = {};
    http_request r(VHTTP_OP_READ, rest, -1);
    r.into(buf, sizeof buf);
    EXPECT_EQ(r.run(conn.get()), 0);
    EXPECT_EQ(std::string(buf, r.f()->out_len), "secret");
  }
}

// A certificate that fails verification fails the request at once with
// the driver's -39, not with -3 once the request's time-out has passed.
TEST(VhttpTls, ABadCertificateFailsTheRequestAtOnce) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is missing: no TLS peer";
  tls_material m;
  ASSERT_TRUE(m.ok);
  tls_server server(m.path("self.crt"), m.path("self.key"), {"-HTTP"});
  ASSERT_TRUE(server.ready());
  tls_config_hold tls(m.path("ca.crt"));
  ASSERT_EQ(tls.rc, 0);
  {
    http_client_env env(tls.cfg);
    ASSERT_EQ(env.rc, 0);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/page";
    const char* rest = nullptr;
    vobj_ref conn(vhttp_conn_get(url.c_str(), false, &rest));
    ASSERT_TRUE(conn);
    http_request r(VHTTP_OP_READ, rest, 0, 100000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.run(conn.get()), VERR_ACCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
