// HTTP file system figures against curl, both on loopback against the same
// wiredial-agent, each the best of three runs measured side by side:
// (a) a 64 MiB remote file read through fshttp in 64 KiB synchronous reads,
//     against one curl process fetching the same 1,024 ranges over one
//     keep-alive connection (a config file of 1,024 URLs with a range each);
//     throughput ratio, target at least 0.8;
// (b) 1,000 stats of small files issued at once through the iocb form (so
//     pipelined on one connection), against one curl process sending 1,000
//     HEAD requests one after the other over one keep-alive connection;
//     requests per second, report only.
// Beside each run the agent's CPU time is printed: when it is close to the
// wall time on both sides, the agent (Python) is what bounds the figure.
// Our side runs on a framework thread; the connection is made before the
// clock starts (curl's connect is in its time, about a millisecond).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/fshttp_read.h"
#include "io/viocb.h"
#include "io/vworker.h"
#include "net/fshttp.h"
#include "net/vhttp.h"
#include "net/vsock_drivers.h"
#include "tests/net/agent_fixture.h"

namespace {

constexpr uint32_t kPiece = 64u << 10;
constexpr int kPieces = 1024;  // 64 MiB
constexpr int kStats = 1000;
constexpr int kRuns = 3;
constexpr uint32_t kTimeout = 300000;  // 30 s
constexpr char kMount[] = "/bench/http/";

// One measured run: wall time and the agent's CPU time meanwhile.
struct run {
  double ms = -1;
  double agent_ms = 0;
};

struct best {
  run r;
  void keep(const run& x) {
    if (x.ms > 0 && (r.ms <= 0 || x.ms < r.ms)) r = x;
  }
};

template <class Fn>
run measured(const agent_fixture& agent, Fn fn) {
  const double cpu0 = bench::process_cpu_seconds(agent.pid());
  run x;
  x.ms = fn();
  x.agent_ms = (bench::process_cpu_seconds(agent.pid()) - cpu0) * 1000;
  return x;
}

std::string host(const agent_fixture& agent) { return "127.0.0.1:" + std::to_string(agent.port()); }
std::string small_name(int i) { return bench::format("/s%04d", i); }

bool make_files(const agent_fixture& agent) {
  const std::vector<char> piece = bench::fshttp_piece(kPiece);
  std::ofstream big(agent.root() / "big", std::ios::binary);
  for (int i = 0; i < kPieces; ++i) big.write(piece.data(), kPiece);
  for (int i = 0; i < kStats; ++i) std::ofstream(agent.root().string() + small_name(i)) << "small file " << i;
  return big.good();
}

// curl config files: the 1,024 ranges of the big file, and the small files.
bool write_configs(const agent_fixture& agent, const std::string& ranges, const std::string& heads) {
  std::ofstream r(ranges);
  for (int i = 0; i < kPieces; ++i) {
    const uint64_t first = uint64_t{kPiece} * i;
    r << "url = \"http://" << host(agent) << "/big\"\n"
      << "range = \"" << first << "-" << first + kPiece - 1 << "\"\n"
      << "output = \"/dev/null\"\n";
    if (i + 1 < kPieces) r << "next\n";
  }
  std::ofstream h(heads);
  for (int i = 0; i < kStats; ++i) h << "url = \"http://" << host(agent) << small_name(i) << "\"\n";
  return r.good() && h.good();
}

// (a) ours: 1,024 reads of 64 KiB; ms, or -1 when a read failed or fell short.
double fshttp_read(const agent_fixture& agent) {
  return bench::fshttp_timed_read(kMount + host(agent) + "/big", kPiece, kPieces);
}

// (b) ours: 1,000 stats submitted back to back, then every answer awaited.
double fshttp_stats(const agent_fixture& agent, vhandle mount) {
  double ms = -1;
  bench::on_vthread([&] {
    vufs_attr attr{};
    if (!vufs_stat((kMount + host(agent) + small_name(0)).c_str(), &attr)) return;
    std::vector<std::string> paths;
    std::vector<vobj_ref> iocbs;
    for (int i = 0; i < kStats; ++i) {
      paths.push_back(host(agent) + small_name(i));
      iocbs.emplace_back(viocb_create());
    }
    std::vector<vufs_attr> attrs(kStats);
    const auto t0 = bench::clock_type::now();
    for (int i = 0; i < kStats; ++i)
      if (fshttp_stat_iocb(mount, paths[i].c_str(), &attrs[i], iocbs[i].get()) != VERR_PENDING) return;
    for (int i = 0; i < kStats; ++i) {
      verr_t result = 0;
      if (viocb_wait(iocbs[i].get(), kTimeout, &result) != 0 || result != 0 || attrs[i].size < 12) return;
    }
    ms = bench::micros_since(t0) / 1000;
  });
  return ms;
}

void print_agent(const char* what, const run& ours, const run& theirs) {
  std::printf("agent CPU during %s: fshttp %.0f of %.0f ms, curl %.0f of %.0f ms\n", what, ours.agent_ms, ours.ms,
              theirs.agent_ms, theirs.ms);
}

}  // namespace

int main() {
  const char* read_what = "fshttp 64 MiB in 64 KiB reads / curl 1,024 ranges (throughput)";
  const char* stat_what = "fshttp 1,000 pipelined stats / curl 1,000 sequential HEADs (requests per second)";
  if (!bench::have_command("curl")) {
    std::printf("RATIO %s: n/a (curl is missing)\nRATIO %s: n/a (curl is missing)\n", read_what, stat_what);
    return 0;
  }
  agent_fixture agent;
  if (!agent.usable()) {
    std::printf("RATIO %s: n/a (%s)\nRATIO %s: n/a (%s)\n", read_what, agent.why().c_str(), stat_what,
                agent.why().c_str());
    return 0;
  }
  const std::string ranges = (agent.root() / "ranges.curl").string();
  const std::string heads = (agent.root() / "heads.curl").string();
  vhandle worker = nullptr;
  vhandle mount = nullptr;
  const fshttp_mount_arg arg{kTimeout, 0};
  if (!make_files(agent) || !write_configs(agent, ranges, heads) || vsock_mount_platform() != 0 ||
      !(worker = vworker_create(nullptr, nullptr, "http-bench")) ||
      vhttp_client_start(worker, nullptr, 256u << 10) != 0 || fshttp_mount(kMount, &arg, &mount) != 0) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }

  best read_ours, read_curl, stat_ours, stat_curl;
  for (int i = 0; i < kRuns; ++i) {
    read_ours.keep(measured(agent, [&] { return fshttp_read(agent); }));
    read_curl.keep(measured(agent, [&] { return bench::timed_run_ms({"curl", "-s", "-K", ranges}); }));
    stat_ours.keep(measured(agent, [&] { return fshttp_stats(agent, mount); }));
    stat_curl.keep(measured(agent, [&] { return bench::timed_run_ms({"curl", "-s", "-I", "-K", heads}); }));
  }
  const run& ro = read_ours.r;
  const run& rc = read_curl.r;
  const run& so = stat_ours.r;
  const run& sc = stat_curl.r;
  print_agent("the 64 MiB read", ro, rc);
  print_agent("the 1,000 stats", so, sc);
  bool met = bench::print_ratio(read_what, ro.ms > 0 && rc.ms > 0 ? rc.ms / ro.ms : 0,
                                bench::format("%.1f ms vs %.1f ms, %.0f vs %.0f MiB/s", ro.ms, rc.ms,
                                              64 * 1000 / ro.ms, 64 * 1000 / rc.ms),
                                bench::target::at_least, 0.8);
  bench::print_ratio(stat_what, so.ms > 0 && sc.ms > 0 ? sc.ms / so.ms : 0,
                     bench::format("%.0f vs %.0f requests/s", kStats * 1000 / so.ms, kStats * 1000 / sc.ms),
                     bench::target::none);
  vobj_release(mount);
  // The client and its worker stay: connections may still be closing.
  return met ? 0 : 2;
}
