// A socket driver that moves nothing: it records what fssocket hands it and
// lets a test complete queued requests itself. Mounted per test at a path
// of its own, and unmounted at scope exit.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "io/viocb.h"
#include "net/vsock.h"

struct fake_driver {
  vsock_driver d{};
  std::atomic<int> notified_reads{0};
  std::atomic<int> notified_writes{0};
  std::atomic<int> closes{0};
  std::atomic<int> final_closes{0};
  vsock_addr remote{};
  vhandle mount = nullptr;
  // Runs on the notifying thread after the count, when set.
  std::function<void(vsock*, int)> on_notify;

  explicit fake_driver(const char* path) {
    d.user = this;
    d.notify = [](vsock* s, int what) {
      auto* f = static_cast<fake_driver*>(s->driver->user);
      (what == VSOCK_NOTIFY_READ ? f->notified_reads : f->notified_writes)++;
      if (f->on_notify) f->on_notify(s, what);
    };
    d.close = [](vsock* s, const vsock_driver*, uintptr_t pass1, uintptr_t) -> verr_t {
      auto* f = static_cast<fake_driver*>(s->driver->user);
      f->closes++;
      if (pass1 == VSOCK_CLOSE_FINAL) f->final_closes++;
      return 0;
    };
    d.get_remote = [](vsock* s, vsock_addr* out) -> verr_t {
      *out = static_cast<fake_driver*>(s->driver->user)->remote;
      return 0;
    };
    d.set_remote = [](vsock* s, const vsock_addr* in) -> verr_t {
      static_cast<fake_driver*>(s->driver->user)->remote = *in;
      return 0;
    };
    vufs_builtin_types();
    vhandle type = vufs_find("fssocket");
    EXPECT_NE(type, nullptr);
    EXPECT_EQ(vufs_mount_at(&mount, path, type, &d), 0);
  }
  ~fake_driver() {
    if (mount) vobj_release(mount);
  }
  fake_driver(const fake_driver&) = delete;
  fake_driver& operator=(const fake_driver&) = delete;
};

// Takes the oldest request of q and completes it as a driver would.
inline bool complete_next(vhandle q, verr_t result, uint32_t bytes) {
  vhandle iocb = nullptr;
  if (vwaitq_get(q, &iocb, 0, false, false) != 0) return false;
  viocb* b = viocb_fields(iocb);
  b->out_len = bytes;
  b->in_len = bytes;
  viocb_complete_imp(iocb, b->cancelled ? VERR_CANCELED : result, false);
  vobj_release(iocb);
  return true;
}

inline uint32_t queued(vhandle q) {
  uint32_t n = 0;
  EXPECT_EQ(vwaitq_count(q, &n), 0);
  return n;
}
