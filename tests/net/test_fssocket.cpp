// The socket file system with a driver that moves nothing: names, listing,
// the queues and their limits, synchronous waits, options, destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/vsync.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "net/vsock.h"
#include "tests/core/vthread_fixture.h"
#include "tests/net/fake_driver.h"

namespace {

// VUFS_CREATE is masked off where an open must find an existing socket.
constexpr uint32_t kMode = VUFS_READ | VUFS_WRITE | VUFS_CALL | VUFS_SHARE_READ | VUFS_SHARE_WRITE |
                           VUFS_SHARE_CALL | VUFS_CREATE;  // 375

// Holds one open socket file; f stays null when the open fails, with the code in verr_get, and
// copying is deleted so the handle is closed once.
struct sock_file {
  vhandle f = nullptr;
  sock_file(const std::string& path, uint32_t mode = kMode, uint32_t attrs = 0)
      : f(vufs_open(path.c_str(), mode, attrs, nullptr, nullptr)) {}
  ~sock_file() {
    if (f) vufs_close(f);
  }
  sock_file(const sock_file&) = delete;
  sock_file& operator=(const sock_file&) = delete;
  vsock* sock() const { return vsock_of_file(f); }
};

// Up to 64 reads of 256 bytes, ending at the first failure or empty read; longer listings are cut
// at 16 KiB.
std::string read_all(vhandle file) {
  std::string out;
  char buf[256];
  for (int i = 0; i < 64; ++i) {
    uint32_t len = sizeof buf;
    if (!vufs_read(file, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// These wrappers turn the boolean result into a code: 0 on success, otherwise verr_get.
verr_t get(vhandle f, uint32_t code, void* buf, uint32_t* len) { return vufs_getopt(f, code, buf, len) ? 0 : verr_get(); }
verr_t set(vhandle f, uint32_t code, const void* buf, uint32_t* len) {
  return vufs_setopt(f, code, buf, len) ? 0 : verr_get();
}
// Sends the value as 4 bytes; len comes back as what was taken.
verr_t set_u32(vhandle f, uint32_t code, uint32_t v) {
  uint32_t len = 4;
  return set(f, code, &v, &len);
}

TEST(Fssocket, NamesAnonymousSocketsListingAndRemove) {
  fake_driver drv("/test/sock/names/");
  // Each open of "." makes a new anonymous socket.
  sock_file a("/test/sock/names/.");
  sock_file b("/test/sock/names/.");
  ASSERT_NE(a.f, nullptr);
  ASSERT_NE(b.f, nullptr);
  EXPECT_NE(a.sock(), b.sock());  // two distinct anonymous sockets

  sock_file named("/test/sock/names/Control", kMode, VSOCK_IPV6);
  ASSERT_NE(named.f, nullptr);
  // Names match without regard to case: "CONTROL" finds the socket created as "Control".
  sock_file again("/test/sock/names/CONTROL", kMode & ~VUFS_CREATE);
  EXPECT_EQ(again.sock(), named.sock());
  EXPECT_EQ(vufs_open("/test/sock/names/control", kMode | VUFS_EXCL, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(verr_get(), VERR_EXISTS);
  // The refused exclusive open leaves the existing socket as it was.
  EXPECT_NE(named.sock(), nullptr);  // still open for the others

  struct row {
    const char* path;
    uint32_t mode;
    verr_t code;
  };
  const row refused[] = {
      {"/test/sock/names/missing", VUFS_READ, VERR_NOTFOUND},
      {"/test/sock/names/a/b", kMode, VERR_BADNAME},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(vufs_open(r.path, r.mode, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), r.code);
  }

  vhandle listing = vufs_open("/test/sock/names/", VUFS_READ, 0, nullptr, nullptr);
  ASSERT_NE(listing, nullptr);
  // The listing has one "." per anonymous socket and keeps the named socket's case from creation.
  EXPECT_EQ(read_all(listing), ".,16777216,0,0,0,0;.,16777216,0,0,0,0;Control,16793600,0,0,0,0;");
  vufs_close(listing);

  vufs_attr attr{};
  ASSERT_TRUE(vufs_stat("/test/sock/names/control", &attr));
  // The attributes given at creation show in the stat flags.
  EXPECT_EQ(attr.flags, VUFS_ATTR_FILE | VSOCK_IPV6);
  ASSERT_TRUE(vufs_stat("/test/sock/names/", &attr));
  EXPECT_EQ(attr.flags, VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
  EXPECT_FALSE(vufs_stat("/test/sock/names/.x", &attr));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
  EXPECT_FALSE(vufs_remove("/test/sock/names/."));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);

  // Removing the name succeeds while handles to it are still open.
  EXPECT_TRUE(vufs_remove("/test/sock/names/control"));
  EXPECT_FALSE(vufs_stat("/test/sock/names/control", &attr));
  EXPECT_EQ(verr_get(), VERR_NOTFOUND);
  EXPECT_TRUE(vufs_remove("/test/sock/names/control"));  // nothing matched: still success
}

TEST(Fssocket, WritesOnReceiveOnlyAndEmptyWrites) {
  fake_driver drv("/test/sock/writes/");
  sock_file ro("/test/sock/writes/.", kMode, VSOCK_RECV_ONLY);
  sock_file rw("/test/sock/writes/.");
  char byte = 'x';
  uint32_t len = 1;
  EXPECT_FALSE(vufs_write(ro.f, &byte, &len, nullptr, nullptr));
  EXPECT_EQ(verr_get(), VERR_ACCESS);
  // A zero-length write succeeds without notifying the driver or queuing a request.
  len = 0;
  EXPECT_TRUE(vufs_write(rw.f, &byte, &len, nullptr, nullptr));
  EXPECT_EQ(drv.notified_writes.load(), 0);
  EXPECT_EQ(queued(rw.sock()->write_q), 0u);
}

// Asynchronous requests: queued with notify, completed by the driver with
// the byte count; the 1025th is refused; the socket's destruction fails the
// rest with -5.
TEST(Fssocket, QueuesBoundedAndFailedWithTheSocket) {
  fake_driver drv("/test/sock/queue/");
  // Allocated so the test chooses the moment the socket dies, with the delete below.
  auto* f = new sock_file("/test/sock/queue/.");
  vsock* s = f->sock();
  char buf[16];

  vhandle first = viocb_create();
  uint32_t len = sizeof buf;
  EXPECT_FALSE(vufs_read(f->f, buf, &len, nullptr, first));
  EXPECT_EQ(verr_get(), VERR_PENDING);
  EXPECT_EQ(drv.notified_reads.load(), 1);
  // The fake driver completes the head request with code 0 and 5 bytes.
  ASSERT_TRUE(complete_next(s->read_q, 0, 5));
  verr_t result = 1;
  // Already complete, so a wait of 0 is enough.
  ASSERT_EQ(viocb_wait(first, 0, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(viocb_fields(first)->out_len, 5u);
  // The completion's 5 bytes move the file position.
  EXPECT_EQ(vufs_file_position(f->f), 5u);
  vobj_release(first);

  std::vector<vhandle> iocbs;
  for (uint32_t i = 0; i < VSOCK_QUEUE_CAPACITY; ++i) {
    vhandle io = viocb_create();
    iocbs.push_back(io);
    len = sizeof buf;
    ASSERT_FALSE(vufs_read(f->f, buf, &len, nullptr, io));
    ASSERT_EQ(verr_get(), VERR_PENDING);
  }
  vhandle extra = viocb_create();
  len = sizeof buf;
  // The one request past the queue's capacity gets VERR_FULL, and its iocb is left unfilled.
  EXPECT_FALSE(vufs_read(f->f, buf, &len, nullptr, extra));
  EXPECT_EQ(verr_get(), VERR_FULL);
  EXPECT_EQ(viocb_fields(extra)->out_buf, nullptr);
  vobj_release(extra);

  delete f;  // the last file of an anonymous socket: it dies
  EXPECT_EQ(drv.final_closes.load(), 1);
  for (vhandle io : iocbs) {
    // Destroying the socket completed every queued request, so a wait of 0 finds each done.
    ASSERT_EQ(viocb_wait(io, 0, &result), 0);
    EXPECT_EQ(result, VERR_GONE);
    vobj_release(io);
  }
}

// A synchronous read that the driver does not complete in time returns the
// wait's code; its request stays queued, withdrawn, and the driver's later
// completion ends it with -10 without touching the buffer.
TEST(Fssocket, SynchronousReadTimesOutAndLeavesTheRequestQueued) {
  fake_driver drv("/test/sock/sync/");
  sock_file f("/test/sock/sync/.");
  vsock* s = f.sock();
  struct row {
    uint32_t timeout;
    verr_t code;
  };
  // With timeout 0 the call returns VERR_PENDING at once; with 200 it waits, then returns
  // VERR_TIMEOUT.
  for (const row r : {row{0, VERR_PENDING}, row{200, VERR_TIMEOUT}}) {
    SCOPED_TRACE(r.timeout);
    ASSERT_EQ(set_u32(f.f, VSOCK_OPT_READ_TIMEOUT, r.timeout), 0);
    char buf[8] = {};
    uint32_t len = sizeof buf;
    EXPECT_FALSE(vufs_read(f.f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), r.code);
    EXPECT_EQ(queued(s->read_q), 1u);
    vhandle iocb = nullptr;
    // The request is still in the queue after the call returned, and marked cancelled.
    ASSERT_EQ(vwaitq_get(s->read_q, &iocb, 0, false, true), 0);
    EXPECT_TRUE(viocb_fields(iocb)->cancelled);
    // Completing it empties the queue, so the next row again counts one.
    ASSERT_TRUE(complete_next(s->read_q, 0, 3));
  }
  // Completed in time, the count comes back.
  ASSERT_EQ(set_u32(f.f, VSOCK_OPT_READ_TIMEOUT, 50000), 0);
  // The driver thread waits until the read is queued, then completes it with 3 bytes; len comes
  // back 3 of 8.
  framework_thread driver([&] {
    ASSERT_TRUE(eventually([&] { return queued(s->read_q) == 1; }));
    complete_next(s->read_q, 0, 3);
  });
  char buf[8];
  uint32_t len = sizeof buf;
  EXPECT_TRUE(vufs_read(f.f, buf, &len, nullptr, nullptr));
  EXPECT_EQ(len, 3u);
}

// A request the driver had started (bytes moved) when the time-out came is
// not reported as a time-out: the call waits for the driver, which is told
// to end it with what moved, and returns that count (here a short write).
TEST(Fssocket, TimeOutAfterTheDriverStartedReportsWhatMoved) {
  fake_driver drv("/test/sock/started/");
  sock_file f("/test/sock/started/.");
  vsock* s = f.sock();
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    vhandle q = write ? s->write_q : s->read_q;
    // The 50 time-out runs out while the driver holds the request started.
    ASSERT_EQ(set_u32(f.f, write ? VSOCK_OPT_WRITE_TIMEOUT : VSOCK_OPT_READ_TIMEOUT, 50), 0);
    const int notified = (write ? drv.notified_writes : drv.notified_reads).load();
    // The driver starts the request as it is queued (bytes move at once).
    std::atomic<vhandle> started{nullptr};
    // Only the first notify is acted on: the hook takes the queued request, starts it and, for a
    // read, places "abc" in the caller's buffer.
    drv.on_notify = [&](vsock*, int) {
      if (started.load()) return;
      vhandle h = nullptr;
      ASSERT_EQ(vwaitq_get(q, &h, 0, false, true), 0);
      ASSERT_EQ(viocb_start(h), 0);
      if (!write) std::memcpy(viocb_fields(h)->out_buf, "abc", 3);
      started = h;
    };
    framework_thread driver([&] {
      // The caller's time-out passes; it asks for the end of the transfer.
      ASSERT_TRUE(eventually([&] {
        vhandle h = started.load();
        if (!h) return false;
        vmutex_hold g(viocb_fields(h)->lock);
        return viocb_fields(h)->cut != 0;
      }));
      complete_next(q, 0, write ? 2 : 3);
    });
    char buf[8] = "xyzxyz";
    uint32_t len = 6;
    const bool ok = write ? vufs_write(f.f, buf, &len, nullptr, nullptr) : vufs_read(f.f, buf, &len, nullptr, nullptr);
    EXPECT_TRUE(ok) << verr_get();
    EXPECT_EQ(len, write ? 2u : 3u);
    if (!write) {
      EXPECT_EQ(std::string(buf, 3), "abc");
    }
    EXPECT_EQ((write ? drv.notified_writes : drv.notified_reads).load(), notified + 2);  // queued, then cut
    EXPECT_EQ(driver.join(), 0);
    // Cleared so later notifies, including those at destruction, do not run a hook that refers to
    // this iteration's locals.
    drv.on_notify = nullptr;
  }
}

TEST(Fssocket, WaitMatchesTheStateWord) {
  fake_driver drv("/test/sock/wait/");
  sock_file f("/test/sock/wait/.");
  uint32_t bits = VSOCK_CONNECTED;
  EXPECT_FALSE(vufs_wait(f.f, nullptr, nullptr, &bits));
  EXPECT_EQ(verr_get(), VERR_PENDING);
  vsock_state_change(f.sock(), VSOCK_CONNECTED, 0);
  // The wait succeeds once any asked-for bit is set and returns only the bits that matched.
  bits = VSOCK_CONNECTED | VSOCK_FAILED;
  EXPECT_TRUE(vufs_wait(f.f, nullptr, nullptr, &bits));
  EXPECT_EQ(bits, VSOCK_CONNECTED);
}

TEST(Fssocket, OptionNamesAndSizes) {
  fake_driver drv("/test/sock/opts/");
  sock_file v4("/test/sock/opts/.");
  sock_file v6("/test/sock/opts/.", kMode, VSOCK_IPV6);

  const char* names[] = {"ctrl block", "read timeout", "write timeout", "local ip addr port",
                         "remote ip addr port", "direct lower socket", "direct send context",
                         "direct recv context", "queue length", "current connection number",
                         "max connection number", "option", "config", "sesion", "host name"};
  // Each option code ORed with VUFS_OPT_NAME gives its name, for codes 0 to 14.
  for (uint32_t i = 0; i < std::size(names); ++i) {
    char buf[64];
    uint32_t len = sizeof buf;
    ASSERT_EQ(get(v4.f, VUFS_OPT_NAME | i, buf, &len), 0) << i;
    EXPECT_EQ(std::string(buf, len), names[i]);
  }
  char small[5];
  uint32_t len = sizeof small;
  // A 5-byte buffer cuts the name to its first 5 characters and still succeeds.
  ASSERT_EQ(get(v4.f, VUFS_OPT_NAME | 4, small, &len), 0);
  EXPECT_EQ(std::string(small, len), "remot");

  vsock* ctrl = nullptr;
  len = 8;
  // Option 0 gives the vsock pointer itself, in 8 bytes.
  ASSERT_EQ(get(v4.f, VSOCK_OPT_CTRL_BLOCK, &ctrl, &len), 0);
  EXPECT_EQ(ctrl, v4.sock());

  vsock_addr to{};
  ASSERT_TRUE(vsock_addr_parse("[::1]:443", &to));
  // An IPv6 socket takes all 20 bytes of the address record.
  len = 20;
  ASSERT_EQ(set(v6.f, VSOCK_OPT_REMOTE_ADDR, &to, &len), 0);
  EXPECT_EQ(len, 20u);
  ASSERT_TRUE(vsock_addr_parse("10.0.0.1:80", &to));
  len = 20;  // offered 20, an IPv4 socket takes 8
  ASSERT_EQ(set(v4.f, VSOCK_OPT_REMOTE_ADDR, &to, &len), 0);
  EXPECT_EQ(len, 8u);
  uint8_t out[20];
  len = sizeof out;
  // The get gives back the same 8 bytes that the set took.
  ASSERT_EQ(get(v4.f, VSOCK_OPT_REMOTE_ADDR, out, &len), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(std::memcmp(out, &to, 8), 0);

  struct row {
    const char* what;
    vhandle f;
    bool is_set;
    uint32_t code;
    uint32_t len;
    verr_t rc;
  };
  const row rows[] = {
      {"IPv6 address get into 10 bytes", v6.f, false, VSOCK_OPT_REMOTE_ADDR, 10, VERR_TOOSMALL},
      {"IPv4 address set from 7 bytes", v4.f, true, VSOCK_OPT_REMOTE_ADDR, 7, VERR_INVAL},
      {"read timeout get into 3 bytes", v4.f, false, VSOCK_OPT_READ_TIMEOUT, 3, VERR_TOOSMALL},
      {"read timeout set from 3 bytes", v4.f, true, VSOCK_OPT_READ_TIMEOUT, 3, VERR_INVAL},
      {"control block set", v4.f, true, VSOCK_OPT_CTRL_BLOCK, 8, VERR_NOTSUP},
      {"no lower socket yet", v4.f, false, VSOCK_OPT_LOWER, 8, VERR_NOTOPEN},
      {"lower socket -1", v4.f, true, VSOCK_OPT_LOWER, 8, VERR_INVAL},
      {"absent hook", v4.f, false, VSOCK_OPT_LOCAL_ADDR, 8, VERR_NOTSUP},
      {"absent hook, variable", v4.f, true, VSOCK_OPT_HOST_NAME, 4, VERR_NOTSUP},
      {"send context set", v4.f, true, VSOCK_OPT_SEND_CONTEXT, 48, VERR_NOTSUP},
      {"code 15", v4.f, false, 15, 64, VERR_NOTFOUND},
      {"code 15 set", v4.f, true, 15, 64, VERR_NOTFOUND},
      {"name of 15", v4.f, false, VUFS_OPT_NAME | 15, 64, VERR_NOTFOUND},
      {"negative set", v4.f, true, VUFS_OPT_NAME | 1, 64, VERR_NOTSUP},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t buf[64];
    // Filling with 0xFF makes every set read nonzero bytes; 8 such bytes read as -1 for the lower
    // socket row.
    std::memset(buf, 0xFF, sizeof buf);
    uint32_t n = r.len;
    EXPECT_EQ(r.is_set ? set(r.f, r.code, buf, &n) : get(r.f, r.code, buf, &n), r.rc);
  }

  ASSERT_EQ(set_u32(v4.f, VSOCK_OPT_WRITE_TIMEOUT, 1234), 0);
  uint32_t v = 0;
  len = 4;
  ASSERT_EQ(get(v4.f, VSOCK_OPT_WRITE_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 1234u);
}

TEST(Fssocket, MountWithoutDriverIsRefused) {
  // Registers the built-in types so vufs_find can return fssocket.
  vufs_builtin_types();
  vhandle type = vufs_find("fssocket");
  ASSERT_NE(type, nullptr);
  vhandle mount = nullptr;
  // A null driver makes the mount fail with VERR_INVAL.
  EXPECT_EQ(vufs_mount_at(&mount, "/test/sock/nodriver/", type, nullptr), VERR_INVAL);
  // Drops the reference that vufs_find returned.
  vobj_release(type);
}

}  // namespace
