// Socket files against plain sockets on loopback, in one run:
//  - echo of 64 MiB in 16 KiB synchronous writes and reads through a socket
//    file of "/sys/socket/" against blocking send/recv doing the same with
//    the same echo server (target: at least 0.50 of the plain throughput);
//  - a 64-byte request/answer round trip (target: at most 3 times plain);
//  - TLS: 64 MiB sent through a socket file of "/sys/tls/" to
//    `openssl s_server` against `openssl s_client` piping the same bytes to
//    the same kind of server, each timed until the server has taken all and
//    ended (report only; skipped without the openssl command).
// Socket-file work runs on framework threads.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/net/socket_client.h"
#include "tests/net/tcp_peer.h"
#include "tests/net/tls_peer.h"

namespace {

constexpr size_t kEchoBytes = 64u << 20;
constexpr size_t kPiece = 16u << 10;
constexpr size_t kSmall = 64;

tcp_peer* echo_peer = nullptr;

// A blocking plain client of the echo peer.
struct plain_client {
  int fd = -1;
  plain_client() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo_peer->port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~plain_client() {
    if (fd >= 0) close(fd);
  }
  bool exchange(const char* out, char* in, size_t n) {
    for (size_t off = 0; off < n;) {
      const ssize_t m = send(fd, out + off, n - off, MSG_NOSIGNAL);
      if (m <= 0) return false;
      off += static_cast<size_t>(m);
    }
    for (size_t off = 0; off < n;) {
      const ssize_t m = recv(fd, in + off, n - off, 0);
      if (m <= 0) return false;
      off += static_cast<size_t>(m);
    }
    return true;
  }
};

// The same through a socket file.
bool file_exchange(socket_client& c, const char* out, char* in, size_t n) {
  if (c.write(out, static_cast<uint32_t>(n)) != 0) return false;
  for (size_t off = 0; off < n;) {
    const int64_t m = c.read(in + off, static_cast<uint32_t>(n - off));
    if (m <= 0) return false;
    off += static_cast<size_t>(m);
  }
  return true;
}

bool connected_file(socket_client& c) {
  return c.f && c.connect(echo_peer->addr()) == 0 && c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED) == VSOCK_CONNECTED;
}

void BM_plain_echo(benchmark::State& state) {
  std::vector<char> out(kPiece, 'e'), in(kPiece);
  plain_client c;
  for (auto _ : state)
    for (size_t done = 0; done < kEchoBytes; done += kPiece)
      if (!c.exchange(out.data(), in.data(), kPiece)) return state.SkipWithError("plain echo failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
}

void BM_file_echo(benchmark::State& state) {
  std::vector<char> out(kPiece, 'e'), in(kPiece);
  bench::on_vthread([&] {
    socket_client c(VSOCK_TCP_PREFIX, false);
    if (!connected_file(c)) return state.SkipWithError("no socket file connection");
    for (auto _ : state)
      for (size_t done = 0; done < kEchoBytes; done += kPiece)
        if (!file_exchange(c, out.data(), in.data(), kPiece)) return state.SkipWithError("file echo failed");
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
}

void BM_plain_rtt(benchmark::State& state) {
  char out[kSmall] = {'r'}, in[kSmall];
  plain_client c;
  for (auto _ : state)
    if (!c.exchange(out, in, kSmall)) return state.SkipWithError("plain round trip failed");
}

void BM_file_rtt(benchmark::State& state) {
  char out[kSmall] = {'r'}, in[kSmall];
  bench::on_vthread([&] {
    socket_client c(VSOCK_TCP_PREFIX, false);
    if (!connected_file(c)) return state.SkipWithError("no socket file connection");
    for (auto _ : state)
      if (!file_exchange(c, out, in, kSmall)) return state.SkipWithError("file round trip failed");
  });
}

BENCHMARK(BM_plain_echo)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_file_echo)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_plain_rtt)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_file_rtt)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- TLS bulk, timed by hand (two external processes per run). The server
// takes two connections: the readiness probe's and the measured one.

using bench::clock_type;

// Milliseconds until s_server has taken 64 MiB from a socket file and ended;
// 0 on failure.
double tls_file_run(const tls_material& m, vsock_tls_config* cfg) {
  tls_server server(m.path("srv.crt"), m.path("srv.key"), {"-naccept", "2"});
  if (!server.ready()) return 0;
  double ms = 0;
  bench::on_vthread([&] {
    socket_client c(VSOCK_TLS_PREFIX, false);
    if (!c.f || c.setopt(VSOCK_OPT_CONFIG, &cfg, 8) != 0 || c.setopt(VSOCK_OPT_HOST_NAME, "localhost", 9) != 0)
      return;
    const auto t0 = clock_type::now();
    if (c.connect(server.addr()) != 0 || c.wait_state(VSOCK_CONNECTED | VSOCK_FAILED) != VSOCK_CONNECTED) return;
    std::vector<char> piece(kPiece, 't');
    for (size_t done = 0; done < kEchoBytes; done += kPiece)
      if (c.write(piece.data(), kPiece) != 0) return;
    c.close();
    if (server.wait_exit(std::chrono::seconds(60))) ms = bench::micros_since(t0) / 1000;
  });
  return ms;
}

// The same bytes piped through `openssl s_client`.
double tls_openssl_run(const tls_material& m, const std::string& data_file) {
  tls_server server(m.path("srv.crt"), m.path("srv.key"), {"-naccept", "2"});
  if (!server.ready()) return 0;
  const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " -CAfile " +
                          m.path("ca.crt") + " -servername localhost -verify_return_error -quiet -no_ign_eof < " +
                          data_file + " > /dev/null 2>&1";
  const auto t0 = clock_type::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return server.wait_exit(std::chrono::seconds(60)) ? bench::micros_since(t0) / 1000 : 0;
}

void tls_bulk() {
  tls_material m;
  if (!m.ok) {
    std::printf("RATIO TLS 64 MiB, socket file vs openssl s_client: n/a (the openssl command is missing)\n");
    return;
  }
  const std::string data = m.path("data.bin");
  std::system(("head -c " + std::to_string(kEchoBytes) + " /dev/zero | tr '\\0' t > " + data).c_str());
  vsock_tls_config* cfg = nullptr;
  vsock_tls_config_create(m.path("ca.crt").c_str(), &cfg);
  double file_best = 0, openssl_best = 0;
  for (int i = 0; i < 2; ++i) {
    const double f = cfg ? tls_file_run(m, cfg) : 0;
    const double o = tls_openssl_run(m, data);
    if (f > 0 && (file_best == 0 || f < file_best)) file_best = f;
    if (o > 0 && (openssl_best == 0 || o < openssl_best)) openssl_best = o;
  }
  bench::print_ratio("TLS 64 MiB throughput, socket file vs openssl s_client",
                     file_best > 0 && openssl_best > 0 ? openssl_best / file_best : 0,
                     bench::format("%.1f ms vs %.1f ms", file_best, openssl_best), bench::target::none);
  // cfg stays: the driver's thread may still be closing the last socket.
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (vsock_mount_platform() != 0) {
    std::fprintf(stderr, "cannot mount the socket file systems\n");
    return 1;
  }
  tcp_peer peer(false, peer_mode::echo);
  echo_peer = &peer;
  bench::best_time_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  bench::print_time_ratio(rep, "64 MiB echo in 16 KiB pieces, socket file vs plain send/recv (throughput)",
                          "BM_plain_echo", "BM_file_echo", "ms", bench::target::at_least, 0.5);
  bench::print_time_ratio(rep, "64-byte round trip, socket file vs plain", "BM_file_rtt", "BM_plain_rtt", "us",
                          bench::target::at_most, 3.0);
  tls_bulk();
  return 0;
}
