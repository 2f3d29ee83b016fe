// The TLS driver against `openssl s_server` on loopback with certificates
// the test makes: a verified session that carries data, and certificates
// that must fail verification (self-signed, wrong name, expired) with -39,
// never as a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/vsock.h"
#include "net/vsock_drivers.h"
#include "tests/net/socket_client.h"
#include "tests/net/tls_peer.h"

namespace {

// Every test of the suite shares one set of certificates and one TLS configuration, made once in
// SetUpTestSuite and read through the static members below.
class TlsDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificates are made before the configuration, because the configuration is built from
    // the CA file they hold; when certs->ok is false, config stays null.
    certs = new tls_material;
    if (certs->ok) vsock_tls_config_create(certs->path("ca.crt").c_str(), &config);
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
    // The configuration stays: sockets of the process-wide mount may still
    // be closing on the driver's thread.
  }
  void SetUp() override {
    // Skipping comes before the config assertion, so a machine without a working openssl command
    // reports skipped tests rather than failures.
    if (!certs->ok) GTEST_SKIP() << "the openssl command is missing or failed: TLS driver tests skipped";
    ASSERT_NE(config, nullptr);
  }
  // A TLS socket with the configuration and host name set.
  static void prepare(socket_client& c, const char* host) {
    ASSERT_NE(c.f, nullptr);
    // The option's value is the pointer itself, so its address and 8 bytes are passed;
    // VSOCK_OPT_CONFIG is read back the same way in VerifiedSessionCarriesData.
    ASSERT_EQ(c.setopt(VSOCK_OPT_CONFIG, &config, 8), 0);
    // The length goes in as the name's byte count; on return it holds what the driver took, and
    // the next check requires the whole name.
    uint32_t len = static_cast<uint32_t>(std::strlen(host));
    ASSERT_TRUE(vufs_setopt(c.f, VSOCK_OPT_HOST_NAME, host, &len));
    EXPECT_EQ(len, std::strlen(host));
  }

  static inline tls_material* certs = nullptr;
  static inline vsock_tls_config* config = nullptr;
};

TEST_F(TlsDriver, VerifiedSessionCarriesData) {
  // With -rev the server sends each line back reversed, so "hello tls\n" (10 bytes) returns as
  // "slt olleh\n", also 10 bytes.
  tls_server server(certs->path("srv.crt"), certs->path("srv.key"), {"-rev"});
  ASSERT_TRUE(server.ready());
  socket_client c(VSOCK_TLS_PREFIX, false);
  prepare(c, "localhost");
  char name[32];
  uint32_t len = sizeof name;
  ASSERT_TRUE(vufs_getopt(c.f, VSOCK_OPT_HOST_NAME, name, &len));
  EXPECT_EQ(std::string(name, len), "localhost");
  vsock_tls_config* got = nullptr;
  len = 8;
  ASSERT_TRUE(vufs_getopt(c.f, VSOCK_OPT_CONFIG, &got, &len));
  // The configuration read back must be the very pointer that was set.
  EXPECT_EQ(got, config);

  ASSERT_EQ(c.connect(server.addr()), 0);
  EXPECT_EQ(c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED), VSOCK_CONNECTED);
  ASSERT_EQ(c.write("hello tls\n"), 0);
  EXPECT_EQ(c.read_exactly(10), "slt olleh\n");
}

TEST_F(TlsDriver, CertificatesThatFailVerificationFailTheConnection) {
  struct row {
    const char* what;
    const char* cert;
    const char* key;
    const char* host;
  };
  // Each row pairs a server certificate and key with the host name the client expects. The expired
  // row reuses srv.key with old.crt.
  const row rows[] = {
      {"self-signed", "self.crt", "self.key", "localhost"},
      {"wrong host name", "srv.crt", "srv.key", "other.example"},
      {"expired", "old.crt", "srv.key", "localhost"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tls_server server(certs->path(r.cert), certs->path(r.key), {"-rev"});
    ASSERT_TRUE(server.ready());
    socket_client c(VSOCK_TLS_PREFIX, false);
    prepare(c, r.host);
    char buf[8];
    uint32_t len = sizeof buf;
    vhandle io = viocb_create();
    // This read is queued before the connect, so it shows that requests waiting for the handshake
    // receive the verification failure as their result.
    EXPECT_FALSE(vufs_read(c.f, buf, &len, nullptr, io));
    ASSERT_EQ(c.connect(server.addr()), 0);
    EXPECT_EQ(c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED), VSOCK_FAILED);
    EXPECT_EQ(static_cast<verr_t>(c.sock()->status.load()), VERR_ACCESS);
    EXPECT_EQ(result_of(io), VERR_ACCESS);
    // After the failure, a write also returns the stored status and sends nothing.
    EXPECT_EQ(c.write("x"), VERR_ACCESS);
    vobj_release(io);
  }
}

// Sessions the client must refuse although the certificate is good: old
// protocol versions and key exchanges without forward secrecy; and the
// address form of the host name, checked against the IP address entries.
TEST_F(TlsDriver, OnlyModernForwardSecretSessionsAndAddressEntries) {
  struct row {
    const char* what;
    const char* cert;
    const char* key;
    const char* host;
    std::vector<std::string> server;
    verr_t result;  // 0: connected
  };
  // A result of 0 means the session must connect and carry data; any other value is the status the
  // failed socket must hold.
  const row rows[] = {
      {"TLS 1.2 with ECDHE", "rsa.crt", "rsa.key", "localhost", {"-tls1_2"}, 0},
      {"TLS 1.1", "srv.crt", "srv.key", "localhost", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, VERR_PROTOCOL},
      {"static RSA key exchange", "rsa.crt", "rsa.key", "localhost", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       VERR_PROTOCOL},
      {"address in an IP entry", "ip.crt", "srv.key", "127.0.0.1", {}, 0},
      {"address not in the certificate", "srv.crt", "srv.key", "127.0.0.1", {}, VERR_ACCESS},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The row's server options are copied so -rev can be added last, which lets the rows that
    // connect check the reversed echo: "ok\n" comes back as "ko\n".
    std::vector<std::string> extra = r.server;
    extra.push_back("-rev");
    tls_server server(certs->path(r.cert), certs->path(r.key), extra);
    ASSERT_TRUE(server.ready());
    socket_client c(VSOCK_TLS_PREFIX, false);
    prepare(c, r.host);
    ASSERT_EQ(c.connect(server.addr()), 0);
    const uint32_t state = c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED);
    if (r.result == 0) {
      EXPECT_EQ(state, VSOCK_CONNECTED);
      ASSERT_EQ(c.write("ok\n"), 0);
      EXPECT_EQ(c.read_exactly(3), "ko\n");
    } else {
      EXPECT_EQ(state, VSOCK_FAILED);
      EXPECT_EQ(static_cast<verr_t>(c.sock()->status.load()), r.result);
    }
  }
}

// Connecting needs both a configuration and a host name, and an empty host name is refused when it
// is set. server.ready() is not checked, because each connect here must fail its argument checks.
TEST_F(TlsDriver, ConnectNeedsConfigurationAndHostName) {
  tls_server server(certs->path("srv.crt"), certs->path("srv.key"), {"-rev"});
  socket_client bare(VSOCK_TLS_PREFIX, false);
  EXPECT_EQ(bare.connect(server.addr()), VERR_INVAL);
  socket_client no_host(VSOCK_TLS_PREFIX, false);
  ASSERT_EQ(no_host.setopt(VSOCK_OPT_CONFIG, &config, 8), 0);
  EXPECT_EQ(no_host.connect(server.addr()), VERR_INVAL);
  EXPECT_EQ(no_host.setopt(VSOCK_OPT_HOST_NAME, "", 0), VERR_INVAL);

  vsock_tls_config* none = nullptr;
  // A missing CA path gives VERR_NOTFOUND, and the "ext" file gives VERR_PROTOCOL.
  EXPECT_EQ(vsock_tls_config_create(certs->path("missing.crt").c_str(), &none), VERR_NOTFOUND);
  EXPECT_EQ(vsock_tls_config_create(certs->path("ext").c_str(), &none), VERR_PROTOCOL);
}

}  // namespace
