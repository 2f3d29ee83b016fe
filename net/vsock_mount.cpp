// The platform port's mount of the socket file system: the TCP driver at
// "/sys/socket/", the TLS driver at "/sys/tls/" (contract in
// net/vsock_drivers.h). What it makes is held for the life of the process.
#include <mutex>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "net/vsock_drivers.h"

namespace {

std::mutex mount_lock;
bool tcp_mounted = false;  // mount_lock
bool tls_mounted = false;  // mount_lock

// Mounts fssocket at path with a driver made by create.
verr_t mount_one(const char* path, verr_t (*create)(vsock_driver**)) {
  vsock_driver* d;
  if (verr_t rc = create(&d); rc != 0) return rc;
  vhandle type = vufs_find("fssocket");
  if (!type) {
    vsock_driver_destroy(d);
    return verr_last_failure();
  }
  vhandle mount;
  if (verr_t rc = vufs_mount_at(&mount, path, type, d); rc != 0) {
    vobj_release(type);
    vsock_driver_destroy(d);
    return rc;
  }
  return 0;  // the mount and the driver stay
}

}  // namespace

verr_t vsock_mount_platform() {
  std::lock_guard g(mount_lock);
  if (verr_t rc = vufs_init(); rc != 0) return rc;
  // The drivers' threads may be the process's first framework threads, whose
  // start-up makes the built-in types and devices; made here first, the
  // caller's next path operation cannot meet that run half way (-11).
  vufs_builtin_types();
  vufs_builtin_devices();
  if (!tcp_mounted) {
    if (verr_t rc = mount_one(VSOCK_TCP_PREFIX, vsock_tcp_driver_create); rc != 0) return rc;
    tcp_mounted = true;
  }
  if (!tls_mounted) {
    if (verr_t rc = mount_one(VSOCK_TLS_PREFIX, vsock_tls_driver_create); rc != 0) return rc;
    tls_mounted = true;
  }
  return 0;
}
