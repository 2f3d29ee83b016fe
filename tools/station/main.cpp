// wiredial-station: answers MAC service requests on one interface until
// SIGINT or SIGTERM. See station_print_help for the command line.
//
// Threads: the entry thread parses the command line, holds the stop signals
// back, starts the framework worker "station" and waits for its verdict. The
// worker sets the interface up, installs the services and keys, reports
// readiness on standard error, then waits for a stop signal, closes the
// device file (which stops the interface's threads) and hands the exit code
// back. The process then ends without running static destructors.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "fs/fshost.h"
#include "fs/vufs.h"
#include "io/vworker.h"
#include "netif/vnetif.h"
#include "platform/pal_process.h"
#include "tools/station/file_service.h"
#include "tools/station/frame_recorder.h"
#include "tools/station/services.h"
#include "tools/station/station_config.h"
#include "tools/station/stop_signals.h"

namespace {

station_config g_config;
station_recorder g_recorder;  // --pcap

// The worker's verdict: the process's exit code, once it is known.
class verdict {
 public:
  void set(int code) {
    {
      std::lock_guard g(lock_);
      code_ = code;
    }
    cond_.notify_all();
  }
  int wait() {
    std::unique_lock g(lock_);
    cond_.wait(g, [this] { return code_ >= 0; });
    return code_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  int code_ = -1;
};

verdict g_verdict;

verr_t set_option(vhandle file, uint32_t option, const void* value, uint32_t size) {
  uint32_t len = size;
  return vufs_setopt(file, option, value, &len) ? 0 : verr_code_or_unspecified(verr_get());
}

// Installs the rule service on every service that has rules, the logging
// built-in on service 0 when verbose, and the keys.
verr_t install_services(vhandle file) {
  for (uint16_t s = 0; s < STATION_SERVICES; ++s) {
    vmac_service_fn fn = nullptr;
    if (g_config.serves(s))
      fn = station_rule_service;
    else if (s == 0 && g_config.verbose)
      fn = station_logged_builtin;
    if (fn) {
      if (verr_t rc = set_option(file, VNETIF_OPT_SVCFUNC0 + s, &fn, sizeof fn); rc != 0) return rc;
    }
    if (const auto& key = g_config.keys[s]) {
      if (verr_t rc = set_option(file, VNETIF_OPT_SVCKEY0 + s, key->data(), STATION_KEY_SIZE); rc != 0) return rc;
    }
  }
  return 0;
}

verr_t station_main(void*) {
  const char* ifname = g_config.interface_name.c_str();
  vhandle file = nullptr;
  if (verr_t rc = vnetif_setup_on(ifname, &file); rc != 0) {
    std::fprintf(stderr, "wiredial-station: cannot set up interface %s (error %d)\n", ifname, rc);
    g_verdict.set(1);
    return -1;
  }
  if (verr_t rc = g_recorder.attach(file); rc != 0) {
    std::fprintf(stderr, "wiredial-station: cannot record the frames of %s (error %d)\n", ifname, rc);
    vufs_close(file);
    g_verdict.set(1);
    return -1;
  }
  if (verr_t rc = install_services(file); rc != 0) {
    std::fprintf(stderr, "wiredial-station: cannot install the services on %s (error %d)\n", ifname, rc);
    vufs_close(file);
    g_verdict.set(1);
    return -1;
  }
  uint8_t mac[6] = {};
  uint32_t len = sizeof mac;
  vufs_getopt(file, VNETIF_OPT_MAC, mac, &len);
  std::fprintf(stderr, "wiredial-station: serving on %s (%02x:%02x:%02x:%02x:%02x:%02x)\n", ifname, mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
  std::fflush(stderr);

  const int sig = stop_signals_wait();
  vufs_close(file);
  if (g_config.verbose) std::fprintf(stderr, "wiredial-station: stopped by signal %d\n", sig);
  g_verdict.set(sig != 0 ? 0 : 1);
  return -1;
}

// Refuses download files that cannot be read now; upload files are made on
// their first chunk.
bool check_files() {
  bool ok = true;
  for (const station_rule& r : g_config.rules) {
    if (r.action != station_action::download) continue;
    vufs_attr attr{};
    if (vhost_posix_ops()->stat(nullptr, r.path.c_str(), &attr) != 0 || !(attr.flags & VUFS_ATTR_FILE)) {
      std::fprintf(stderr, "wiredial-station: --get %u:%u: '%s' is not a readable file\n", r.service, r.command,
                   r.path.c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  switch (station_parse_args(argc, argv, &g_config)) {
    case station_parse::exit_ok: return 0;
    case station_parse::exit_usage: return 2;
    case station_parse::run: break;
  }
  if (!check_files()) return 2;
  if (!g_config.pcap_path.empty()) {
    if (verr_t rc = g_recorder.open(g_config.pcap_path.c_str()); rc != 0) {
      std::fprintf(stderr, "wiredial-station: --pcap: cannot create '%s' (error %d)\n", g_config.pcap_path.c_str(), rc);
      return 2;
    }
  }
  if (!stop_signals_block()) {
    std::fprintf(stderr, "wiredial-station: cannot hold back the stop signals\n");
    return 1;
  }
  station_services_use(&g_config);
  vhandle worker = vworker_create(station_main, nullptr, "station");
  if (!worker) {
    std::fprintf(stderr, "wiredial-station: cannot start the station worker (error %d)\n",
                 verr_code_or_unspecified(verr_get()));
    return 1;
  }
  pal_process_exit(g_verdict.wait());
}
