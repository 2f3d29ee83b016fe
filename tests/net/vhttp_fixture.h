// Test helpers for the HTTP client: the client of the process on a worker
// of its own (stopped at scope exit), and one request iocb at a time.
#pragma once
#include <cstring>
#include <string>

#include "io/viocb.h"
#include "io/vworker.h"
#include "net/vhttp.h"
#include "net/vsock_drivers.h"

inline verr_t vhttp_test_main(void*) { return 0; }

struct http_client_env {
  vhandle worker = nullptr;
  verr_t rc = VERR_UNSPECIFIED;
  explicit http_client_env(void* tls = nullptr, uint32_t size = 65536) {
    if (vsock_mount_platform() != 0) return;
    worker = vworker_create(vhttp_test_main, nullptr, "vhttp.test");
    if (worker) rc = vhttp_client_start(worker, tls, size);
  }
  ~http_client_env() {
    vhttp_client_stop();
    if (worker) {
      vworker_stop(worker);
      vobj_release(worker);
    }
  }
  http_client_env(const http_client_env&) = delete;
  http_client_env& operator=(const http_client_env&) = delete;
};

// A TLS configuration trusting the CA certificate file ca, destroyed at
// scope exit (declare it before the client that uses it). rc is 0 when the
// platform's socket mounts and the configuration were made.
struct tls_config_hold {
  vsock_tls_config* cfg = nullptr;
  verr_t rc = VERR_UNSPECIFIED;
  explicit tls_config_hold(const std::string& ca) {
    rc = vsock_mount_platform();
    if (rc == 0) rc = vsock_tls_config_create(ca.c_str(), &cfg);
  }
  ~tls_config_hold() { vsock_tls_config_destroy(cfg); }
  tls_config_hold(const tls_config_hold&) = delete;
  tls_config_hold& operator=(const tls_config_hold&) = delete;
};

// One request: an armed iocb with the operation, remote path and position.
struct http_request {
  vhandle io = nullptr;
  http_request(uint8_t op, const std::string& path, int64_t position = -1, uint32_t timeout = VHTTP_NO_TIMEOUT) {
    io = viocb_create();
    viocb_begin(io, nullptr);
    viocb* b = viocb_fields(io);
    b->kind = op;
    b->position = position;
    b->timeout = timeout;
    b->path = vhttp_path_create(path.data(), path.size());
  }
  ~http_request() { vobj_release(io); }
  http_request(const http_request&) = delete;
  http_request& operator=(const http_request&) = delete;

  viocb* f() const { return viocb_fields(io); }
  http_request& body(const void* data, uint32_t len) {
    f()->in_buf = const_cast<void*>(data);
    f()->in_len = len;
    return *this;
  }
  http_request& into(void* buf, uint32_t cap) {
    f()->out_buf = buf;
    f()->out_len = cap;
    return *this;
  }
  http_request& code(int64_t c) {
    f()->code = c;
    return *this;
  }
  // The request's result, or the wait's code (-3 after ticks, -1 pending
  // with 0 ticks).
  verr_t result(uint32_t ticks = 100000) const {
    verr_t r = 0;
    const verr_t w = viocb_wait(io, ticks, &r);
    return w == 0 ? r : w;
  }
  // Submits on conn and waits for the result.
  verr_t run(vhandle conn, uint32_t ticks = 100000) const {
    if (!vhttp_submit(conn, io)) return verr_get();
    return result(ticks);
  }
};
