// The HTTP file system against ordinary web servers on loopback: nginx
// (keep-alive limit of 3, a location that ignores Range, WebDAV PUT, TLS
// with a test CA) and Python's http.server (HTTP/1.0, no Range). Every read
// gets exactly the bytes at its position, whole files read as cat does end
// at their end, and what a plain server cannot do fails with a code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/vufs.h"
#include "net/vhttp.h"
#include "net/vsock_drivers.h"
#include "tests/net/fshttp_fixture.h"
#include "tests/net/tls_peer.h"
#include "tests/net/vhttp_fixture.h"
#include "tests/net/web_peers.h"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return s;
}

std::string disk_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kSmall = "0123456789ab";  // 12 bytes

// What every plain server must give: whole files read as cat does, reads
// at positions inside, at and past the end, several threads at once, stat.
void check_plain_reads(const http_mount& m, uint16_t port, const std::string& dir, const std::string& big) {
  {
    SCOPED_TRACE("small file");
    open_file file(m.at(port, dir + "small.txt"));
    ASSERT_NE(file.f, nullptr) << file.rc;
    std::string got;
    ASSERT_EQ(read_whole(file.f, 65536, &got, 10), 0);
    EXPECT_EQ(got, kSmall);
    ASSERT_EQ(read_at(file.f, 4, &got, 100), 0);
    EXPECT_EQ(got, "456789ab");
    ASSERT_EQ(read_at(file.f, 10, &got, 1), 0);
    EXPECT_EQ(got, "a");
    ASSERT_EQ(read_at(file.f, 12, &got, 10), 0);
    EXPECT_EQ(got, "");
    ASSERT_EQ(read_at(file.f, 4000, &got, 10), 0);
    EXPECT_EQ(got, "");
    vufs_attr attr{};
    ASSERT_EQ(code_of(vufs_stat(m.at(port, dir + "small.txt").c_str(), &attr)), 0);
    EXPECT_EQ(attr.flags, VUFS_ATTR_FILE);
    EXPECT_EQ(attr.size, kSmall.size());
  }
  {
    SCOPED_TRACE("big file");
    open_file file(m.at(port, dir + "big.bin"));
    ASSERT_NE(file.f, nullptr) << file.rc;
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    ASSERT_EQ(read_whole(file.f, 65536, &got, 100), 0);
    EXPECT_TRUE(got == big) << got.size();
    // Connections the server ends cost no pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        open_file own(m.at(port, dir + "big.bin"));  // a position of its own, the same remote file
        for (int i = 0; i < 12; ++i) {
          const int64_t pos = (t * 7919 + i * 104729) % static_cast<int64_t>(big.size());
          std::string piece;
          if (!own.f || read_at(own.f, pos, &piece, 5000) != 0) {
            ++failed;
            continue;
          }
          if (piece != big.substr(static_cast<size_t>(pos), 5000)) ++wrong;
        }
      });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(FsHttpPeers, NginxWithAKeepAliveLimitAndALocationThatIgnoresRange) {
  nginx_peer nginx;
  if (!nginx.usable()) GTEST_SKIP() << nginx.why();
  const std::string big = pattern(1024 * 1024 + 123);
  for (const char* dir : {"", "norange/"}) {
    nginx.root().put(std::string(dir) + "small.txt", kSmall);
    nginx.root().put(std::string(dir) + "big.bin", big);
  }
  http_client_env client;
  ASSERT_EQ(client.rc, 0);
  http_mount m("nginx");
  for (const char* dir : {"/", "/norange/"}) {
    SCOPED_TRACE(dir);
    check_plain_reads(m, nginx.port(), dir, big);
  }
  open_file missing(m.at(nginx.port(), "/none.txt"));
  std::string got;
  EXPECT_EQ(read_at(missing.f, 0, &got, 10), VERR_NOTFOUND);
}

TEST(FsHttpPeers, NginxWebDavPutReplacesTheFileSoWritesPastZeroFail) {
  nginx_peer nginx;
  if (!nginx.usable()) GTEST_SKIP() << nginx.why();
  http_client_env client;
  ASSERT_EQ(client.rc, 0);
  http_mount m("dav");
  open_file file(m.at(nginx.port(), "/dav/new.txt"));
  ASSERT_NE(file.f, nullptr) << file.rc;
  uint32_t len = 0;
  ASSERT_EQ(write_text(file.f, "hello", &len), 0);  // at 0: the piece is the whole file
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(disk_file(nginx.root().www() / "dav/new.txt"), "hello");
  // At 5 the server would put ", world" in place of the file: never success.
  EXPECT_EQ(write_text(file.f, ", world", &len), VERR_NOTSUP);
  EXPECT_EQ(code_of(vufs_remove(m.at(nginx.port(), "/dav/new.txt").c_str())), 0);
  EXPECT_FALSE(std::filesystem::exists(nginx.root().www() / "dav/new.txt"));
}

TEST(FsHttpPeers, NginxOverTlsWithATestCa) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is missing: no test CA";
  tls_material certs;
  ASSERT_TRUE(certs.ok);
  nginx_peer nginx(certs.path("ip.crt"), certs.path("srv.key"));
  if (!nginx.usable()) GTEST_SKIP() << nginx.why();
  const std::string big = pattern(300 * 1024 + 7);
  nginx.root().put("big.bin", big);
  tls_config_hold tls(certs.path("ca.crt"));
  ASSERT_EQ(tls.rc, 0);
  {
    http_client_env client(tls.cfg);
    ASSERT_EQ(client.rc, 0);
    http_mount m("nginx-tls");
    // The certificate names the address 127.0.0.1 only.
    open_file file(m.prefix + "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/big.bin");
    ASSERT_NE(file.f, nullptr) << file.rc;
    std::string got;
    ASSERT_EQ(read_whole(file.f, 65536, &got, 20), 0);
    EXPECT_TRUE(got == big) << got.size();
    open_file by_name(m.prefix + "https://localhost:" + std::to_string(nginx.tls_port()) + "/big.bin");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_at(by_name.f, 0, &got, 10), VERR_ACCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
}

TEST(FsHttpPeers, PythonHttpServer) {
  python_http_peer py;
  if (!py.usable()) GTEST_SKIP() << py.why();
  const std::string big = pattern(300 * 1024 + 5);
  py.root().put("small.txt", kSmall);
  py.root().put("big.bin", big);
  http_client_env client;
  ASSERT_EQ(client.rc, 0);
  http_mount m("python");
  check_plain_reads(m, py.port(), "/", big);
}

}  // namespace
