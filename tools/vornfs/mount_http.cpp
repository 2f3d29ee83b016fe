// Kind "http": files of remote file agents. The source is empty: paths below
// the mount name their hosts, ::/h/HOST[:PORT]/PATH (an "http://" or
// "https://" prefix after the mount path chooses the scheme).
//
// The process has one HTTP client. The first http mount of a run starts it
// on a worker of its own (a synchronous request waits on the command's
// thread while the connection's work runs there) with the TLS configuration
// that https and ca=PEMFILE ask for, and no TLS configuration without them;
// later http mounts share it and must trust the same file. Undo stops the
// client and its worker after the mounts are gone. The TLS configuration is
// never freed: a connection may outlive the client until its last
// reference goes, and it must outlive every connection; the process ends
// right after the run.
//
// timeout=MS is how long a request waits for its answer (default 30 s).
#include <algorithm>

#include "io/vworker.h"
#include "net/fshttp.h"
#include "net/vhttp.h"
#include "net/vsock_drivers.h"
#include "tools/vornfs/mounts.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 30000;
constexpr uint32_t kTicksPerMs = 10;
constexpr uint32_t kBufferSize = 64u << 10;  // receive and send buffer of each connection

// The client of this run: touched only on the tool's worker thread.
struct client_state {
  bool started = false;
  std::string ca_file;  // the file its TLS configuration trusts, or empty
};
client_state g_client;

verr_t start_client(mount_context& ctx, const std::string& ca_file, std::string* why) {
  if (g_client.started) {
    if (g_client.ca_file == ca_file) return 0;
    *why = "every http mount of a run trusts the same ca= file (or none)";
    return VERR_INVAL;
  }
  if (verr_t rc = vsock_mount_platform(); rc != 0) {
    *why = "no sockets";
    return rc;
  }
  vsock_tls_config* tls = nullptr;
  if (!ca_file.empty()) {
    if (verr_t rc = vsock_tls_config_create(ca_file.c_str(), &tls); rc != 0) {
      *why = "cannot read the certificates of " + ca_file;
      return rc;
    }
  }
  vhandle worker = vworker_create(nullptr, nullptr, "vornfs-http");
  if (!worker) {
    vsock_tls_config_destroy(tls);
    *why = "cannot start the HTTP worker";
    return verr_last_failure();
  }
  if (verr_t rc = vhttp_client_start(worker, tls, kBufferSize); rc != 0) {
    vworker_stop(worker);
    vobj_release(worker);
    vsock_tls_config_destroy(tls);
    *why = "cannot start the HTTP client";
    return rc;
  }
  g_client = client_state{true, ca_file};
  ctx.on_unmount("stop the HTTP client", [worker] {
    vhttp_client_stop();
    const verr_t rc = vworker_stop(worker);
    vobj_release(worker);
    g_client = client_state{};
    return rc;
  });
  return 0;
}

}  // namespace

verr_t mount_http(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  if (!text.source.empty()) {
    *why = "the source of kind 'http' is empty: paths name their hosts (::" + text.path + "/HOST:PORT/PATH)";
    return VERR_INVAL;
  }
  const bool https = (text.opt.given & MOUNT_OPT_HTTPS) != 0;
  if (https != ((text.opt.given & MOUNT_OPT_CA) != 0)) {
    *why = https ? "https needs ca=PEMFILE, the certificates to trust" : "ca= goes with https";
    return VERR_INVAL;
  }
  if (verr_t rc = start_client(ctx, text.opt.ca_file, why); rc != 0) return rc;
  const uint32_t ms = (text.opt.given & MOUNT_OPT_TIMEOUT) ? text.opt.timeout_ms : kDefaultTimeoutMs;
  const fshttp_mount_arg arg{std::min<uint32_t>(ms, (VHTTP_NO_TIMEOUT - 1) / kTicksPerMs) * kTicksPerMs,
                             static_cast<uint8_t>(https ? 1 : 0)};
  if (verr_t rc = fshttp_mount(text.path.c_str(), &arg, &out->mount); rc != 0) {
    *why = "cannot mount the HTTP file system";
    return rc;
  }
  ctx.keep_mount(text.path, out->mount);
  return 0;
}
