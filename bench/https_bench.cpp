// HTTP file system reads from nginx against curl, both on loopback against
// the same server, each the best of three runs measured side by side: a
// 64 MiB file read through fshttp in 64 KiB synchronous reads, against one
// curl process fetching the same 1,024 ranges over one keep-alive
// connection; over TLS (target at least 0.8) and plain (target at least
// 1.0). The server is nginx with a test CA's certificate for 127.0.0.1; our
// connection is made before the clock starts (curl's is in its time).
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/fshttp_read.h"
#include "io/vworker.h"
#include "net/fshttp.h"
#include "net/vhttp.h"
#include "net/vsock_drivers.h"
#include "tests/net/tls_peer.h"
#include "tests/net/web_peers.h"

namespace {

constexpr uint32_t kPiece = 64u << 10;
constexpr int kPieces = 1024;  // 64 MiB
constexpr int kRuns = 3;
constexpr uint32_t kTimeout = 300000;  // 30 s
constexpr char kMount[] = "/bench/https/";

bool make_file(const web_root& root) {
  const std::vector<char> piece = bench::fshttp_piece(kPiece);
  {
    std::ofstream big(root.www() / "big", std::ios::binary);
    for (int i = 0; i < kPieces; ++i) big.write(piece.data(), kPiece);
    if (!big.good()) return false;
  }
  return chmod((root.www() / "big").c_str(), 0644) == 0;
}

// A curl config of the 1,024 ranges of the big file at base; each range
// names the CA (options do not outlive a "next").
bool write_config(const std::string& base, const std::string& cacert, const std::string& file) {
  std::ofstream r(file);
  for (int i = 0; i < kPieces; ++i) {
    const uint64_t first = uint64_t{kPiece} * i;
    r << "url = \"" << base << "/big\"\n";
    if (!cacert.empty()) r << "cacert = \"" << cacert << "\"\n";
    r
      << "range = \"" << first << "-" << first + kPiece - 1 << "\"\n"
      << "output = \"/dev/null\"\n";
    if (i + 1 < kPieces) r << "next\n";
  }
  return r.good();
}

double best_of(double a, double b) { return a <= 0 ? b : b <= 0 ? a : std::min(a, b); }

}  // namespace

int main() {
  const char* tls_what = "fshttp 64 MiB over TLS from nginx / curl 1,024 ranges (throughput)";
  const char* plain_what = "fshttp 64 MiB from nginx / curl 1,024 ranges (throughput)";
  auto not_run = [&](const std::string& why) {
    std::printf("RATIO %s: n/a (%s)\nRATIO %s: n/a (%s)\n", tls_what, why.c_str(), plain_what, why.c_str());
    return 0;
  };
  if (!bench::have_command("curl")) return not_run("curl is missing");
  if (!have_openssl()) return not_run("openssl is missing");
  tls_material certs;
  if (!certs.ok) return not_run("no test certificates");
  nginx_peer nginx(certs.path("ip.crt"), certs.path("srv.key"), 100000);
  if (!nginx.usable()) return not_run(nginx.why());
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(nginx.tls_port());
  const std::string plain_base = "http://127.0.0.1:" + std::to_string(nginx.port());
  const std::string tls_cfg = (nginx.root().dir / "tls.curl").string();
  const std::string plain_cfg = (nginx.root().dir / "plain.curl").string();
  vsock_tls_config* cfg = nullptr;
  vhandle worker = nullptr;
  vhandle mount = nullptr;
  const fshttp_mount_arg arg{kTimeout, 0};
  if (!make_file(nginx.root()) || !write_config(tls_base, certs.path("ca.crt"), tls_cfg) ||
      !write_config(plain_base, "", plain_cfg) ||
      vsock_mount_platform() != 0 || vsock_tls_config_create(certs.path("ca.crt").c_str(), &cfg) != 0 ||
      !(worker = vworker_create(nullptr, nullptr, "https-bench")) ||
      vhttp_client_start(worker, cfg, 256u << 10) != 0 || fshttp_mount(kMount, &arg, &mount) != 0) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  double tls_ours = -1, tls_curl = -1, plain_ours = -1, plain_curl = -1;
  for (int i = 0; i < kRuns; ++i) {
    tls_ours = best_of(tls_ours, bench::fshttp_timed_read(kMount + tls_base + "/big", kPiece, kPieces));
    tls_curl = best_of(tls_curl, bench::timed_run_ms({"curl", "-s", "-K", tls_cfg}));
    plain_ours = best_of(plain_ours, bench::fshttp_timed_read(kMount + plain_base + "/big", kPiece, kPieces));
    plain_curl = best_of(plain_curl, bench::timed_run_ms({"curl", "-s", "-K", plain_cfg}));
  }
  auto detail = [](double ours, double theirs) {
    return bench::format("%.1f ms vs %.1f ms, %.0f vs %.0f MiB/s", ours, theirs, 64 * 1000 / ours,
                         64 * 1000 / theirs);
  };
  bool met = bench::print_ratio(tls_what, tls_ours > 0 && tls_curl > 0 ? tls_curl / tls_ours : 0,
                                detail(tls_ours, tls_curl), bench::target::at_least, 0.8);
  met = bench::print_ratio(plain_what, plain_ours > 0 && plain_curl > 0 ? plain_curl / plain_ours : 0,
                           detail(plain_ours, plain_curl), bench::target::at_least, 1.0) &&
        met;
  vobj_release(mount);
  // The client, its worker and the configuration stay: connections may
  // still be closing.
  return met ? 0 : 2;
}
