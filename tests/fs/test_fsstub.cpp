// The device file system: the strict device tree (creation, pruning, path
// forms, listings), the control block and forwarding to device tables,
// sharing, remove and unmount, and the built-in random and console devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"

namespace {

// All three share bits, so a later open of the same device is not turned away by this one's share
// set.
constexpr uint32_t kShares = VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_SHARE_CALL;
constexpr uint32_t kCreateAll = 375;  // every access, every share, create

// Opens with no context or user arguments; null means failure and verr_get holds the reason.
vhandle open_path(const char* path, uint32_t mode) { return vufs_open(path, mode, 0, nullptr, nullptr); }

// Reads in 512-byte chunks until a failure or a zero-length read; a failure part way through just
// ends the string there.
std::string read_all(vhandle f) {
  std::string out;
  char buf[512];
  for (;;) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// The listing of a directory path, or "error <code>".
std::string listing(const char* path) {
  vhandle f = open_path(path, VUFS_READ);
  if (!f) return "error " + std::to_string(verr_get());
  std::string s = read_all(f);
  vufs_close(f);
  return s;
}

// Makes sure the built-in devices exist (the first open runs the table).
void builtins() { EXPECT_NE(listing("/stub/").rfind("error", 0), 0u); }

// A device table that records which slot was reached, with which object and
// user data.
struct recorder {
  // Each slot reached appends one line naming it, in call order.
  std::vector<std::string> calls;
  vhandle obj = nullptr;
  bool same_obj = true;

  // The first object seen is kept; same_obj turns false if any later slot gets another object, and
  // a user pointer that is not this recorder is marked on the line.
  void note(vhandle o, void* user, std::string what) {
    if (user != this) what += " (wrong user data)";
    if (!obj) obj = o;
    same_obj = same_obj && o == obj;
    calls.push_back(std::move(what));
  }
  static recorder* of(void* user) { return static_cast<recorder*>(user); }

  vufs_devops table() {
    vufs_devops t{};
    // stat gets a name rather than an open object, so it records the name directly instead of
    // going through note.
    t.stat = [](const char* name, vufs_attr* out, vufs_opctx*, void* u) {
      of(u)->calls.push_back(std::string("stat ") + name);
      *out = vufs_attr{VUFS_ATTR_FILE, 1, 2, 3, 42};
      return verr_t{0};
    };
    t.wait = [](vhandle o, int, uint32_t, uint32_t*, vufs_opctx*, void* u) {
      of(u)->note(o, u, "wait");
      return verr_t{0};
    };
    t.call = [](vhandle o, uint32_t code, void*, uint32_t*, uint32_t, vufs_opctx*, void* u) {
      of(u)->note(o, u, "call " + std::to_string(code));
      return verr_t{0};
    };
    t.seek = [](vhandle o, int64_t*, vufs_opctx*, void* u) {
      of(u)->note(o, u, "seek");
      return verr_t{0};
    };
    t.truncate = [](vhandle o, int64_t*, vufs_opctx*, void* u) {
      of(u)->note(o, u, "truncate");
      return verr_t{0};
    };
    t.read = [](vhandle o, void*, uint32_t* len, vufs_opctx* ctx, void* u) {
      of(u)->note(o, u, "read " + std::to_string(*len) + (ctx && ctx->user ? " with user" : ""));
      return verr_t{0};
    };
    t.write = [](vhandle o, const void*, uint32_t* len, vufs_opctx*, void* u) {
      of(u)->note(o, u, "write " + std::to_string(*len));
      return verr_t{0};
    };
    t.getopt = [](vhandle o, uint32_t code, void*, uint32_t*, vufs_opctx*, void* u) {
      of(u)->note(o, u, "getopt " + std::to_string(code));
      return verr_t{0};
    };
    t.setopt = [](vhandle o, uint32_t code, const void*, uint32_t*, vufs_opctx*, void* u) {
      of(u)->note(o, u, "setopt " + std::to_string(code));
      return verr_t{0};
    };
    t.close = [](vhandle o, vufs_opctx*, void* u) {
      of(u)->note(o, u, "close");
      return verr_t{0};
    };
    // Every slot gets this pointer back as its user data, so the recorder must outlive any file
    // that uses the table.
    t.user = this;
    return t;
  }
};

TEST(FsStubTree, CreateMakesDirectoriesAndTheLastCloseRemovesThem) {
  run_on_vthread([] {
    builtins();
    // Creating the device also creates the missing netif directory under dev.
    vhandle f = open_path("/stub/dev/netif/x", kCreateAll);
    ASSERT_NE(f, nullptr) << verr_get();
    // The second open succeeds because both handles share read, write and call.
    vhandle g = open_path("/stub/dev/netif/x", VUFS_READ | kShares);
    ASSERT_NE(g, nullptr) << verr_get();
    // Each entry is the name, then the flags and four more numbers, ending with ';'; directories
    // carry flags 33554432 (0x2000000).
    EXPECT_EQ(listing("/stub/dev/"), "io,33554432,0,0,0,0;netif,33554432,0,0,0,0;rnd0,0,0,0,0,0;");
    EXPECT_EQ(listing("/stub/dev/netif/"), "x,0,0,0,0,0;");
    EXPECT_TRUE(vufs_close(f));
    EXPECT_EQ(listing("/stub/dev/netif/"), "x,0,0,0,0,0;");  // g still holds it
    EXPECT_TRUE(vufs_close(g));
    // The last close removes the device, and netif, now empty, goes with it.
    EXPECT_EQ(listing("/stub/dev/netif/"), "error -27");
    EXPECT_EQ(listing("/stub/dev/"), "io,33554432,0,0,0,0;rnd0,0,0,0,0,0;");

    // Every directory left empty goes, up to the root.
    f = open_path("/stub/t1/a/b/dev", kCreateAll);
    ASSERT_NE(f, nullptr) << verr_get();
    EXPECT_EQ(listing("/stub/"), "dev,33554432,0,0,0,0;t1,33554432,0,0,0,0;");
    vufs_close(f);
    EXPECT_EQ(listing("/stub/t1/"), "error -27");
    EXPECT_EQ(listing("/stub/"), "dev,33554432,0,0,0,0;");
  });
}

TEST(FsStubTree, PathFormsAndLookupErrors) {
  run_on_vthread([] {
    builtins();
    struct {
      const char* path;
      uint32_t mode;
      verr_t want;
    } cases[] = {
        {"/stub/dev/missing", VUFS_READ, VERR_NOTFOUND},     // no create, no device
        {"/stub/dev", VUFS_READ, VERR_NOTFOUND},             // a directory needs its '/'
        {"/stub/dev/rnd0/", VUFS_READ, VERR_NOTFOUND},       // a device must not have one
        {"/stub/dev/", kCreateAll, VERR_ACCESS},             // create on a directory
        {"/stub/newdir/sub/", kCreateAll, VERR_ACCESS},      // only the tree makes directories
        {"/stub/dev/rnd0/x", kCreateAll, VERR_BUSY},         // a device cannot hold others
        {"/stub/dev/io", kCreateAll, VERR_BUSY},             // a directory is not a device
    };
    for (const auto& c : cases) {
      // Clearing the error first makes sure the code checked comes from this open and not an
      // earlier call.
      verr_set(0);
      EXPECT_EQ(open_path(c.path, c.mode), nullptr) << c.path;
      EXPECT_EQ(verr_get(), c.want) << c.path;
    }
    // The refused create on /stub/newdir/sub/ did not leave newdir behind.
    EXPECT_EQ(listing("/stub/newdir/"), "error -27");  // the refused create left nothing

    vufs_attr a{};
    ASSERT_TRUE(vufs_stat("/stub/dev/", &a));
    EXPECT_EQ(a.flags, VUFS_ATTR_DIR);
    EXPECT_FALSE(vufs_stat("/stub/dev/missing", &a));
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    EXPECT_FALSE(vufs_stat("/stub/dev/rnd0", &a));  // its table has no stat
    EXPECT_EQ(verr_get(), VERR_NOTSUP);
  });
}

TEST(FsStubTree, ListingsCarryDeviceAttributesInNameOrder) {
  run_on_vthread([] {
    builtins();
    recorder rec;
    vhandle b = open_path("/stub/lst/B", kCreateAll);
    // B is created before a, and the listing still has a before B, so order ignores letter case;
    // in plain byte order 'B' would come first.
    vhandle a = open_path("/stub/lst/a", kCreateAll);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(vstub_set_devops(b, rec.table()), 0);
    EXPECT_EQ(listing("/stub/lst/"), "a,0,0,0,0,0;B,16777216,42,1,2,3;");
    // The listing asked the table of B for its attributes; a has no table and is listed with
    // zeros.
    EXPECT_EQ(rec.calls, std::vector<std::string>{"stat B"});
    vufs_attr attr{};
    ASSERT_TRUE(vufs_stat("/stub/LST/b", &attr));  // names fold letter case
    EXPECT_EQ(attr.size, 42u);
    // Without a table there is nothing to answer stat, which differs from rnd0's table lacking the
    // stat slot (VERR_NOTSUP).
    EXPECT_FALSE(vufs_stat("/stub/lst/a", &attr));  // no table yet
    EXPECT_EQ(verr_get(), VERR_NOHANDLER);

    // The listing files say what they list: the mount root (0xa000000), or
    // a directory (0x2000000).
    vhandle root = open_path("/stub/", VUFS_READ);
    vhandle dir = open_path("/stub/lst/", VUFS_READ);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(dir, nullptr);
    // The ram listing must carry "." entries with both the mount-root flags 167772160 (0xa000000)
    // and the directory flags 33554432 (0x2000000).
    const std::string ram = listing("/sys/dev/ram/");
    EXPECT_NE(ram.find(".,167772160,"), std::string::npos) << ram;
    EXPECT_NE(ram.find(".,33554432,"), std::string::npos) << ram;
    vufs_close(root);
    vufs_close(dir);
    vufs_close(a);
    vufs_close(b);
    // Only once all four handles are closed does the lst directory disappear.
    EXPECT_EQ(listing("/stub/lst/"), "error -27");
  });
}

TEST(FsStubTree, ExclusiveCreateAndSharing) {
  run_on_vthread([] {
    builtins();
    const uint32_t rw_shares = VUFS_SHARE_READ | VUFS_SHARE_WRITE;
    vhandle first = open_path("/stub/sh/d", VUFS_READ | rw_shares | VUFS_CREATE);
    ASSERT_NE(first, nullptr);
    // VUFS_EXCL refuses a device that already exists.
    EXPECT_EQ(open_path("/stub/sh/d", VUFS_READ | rw_shares | VUFS_CREATE | VUFS_EXCL), nullptr);
    EXPECT_EQ(verr_get(), VERR_EXISTS);

    // Without VUFS_EXCL the same device opens: a table set through one file
    // is seen through the other.
    vhandle second = open_path("/stub/sh/d", VUFS_READ | VUFS_WRITE | rw_shares | VUFS_CREATE);
    ASSERT_NE(second, nullptr);
    recorder rec;
    const vufs_devops table = rec.table();
    ASSERT_EQ(vstub_set_devops(second, table), 0);
    vufs_devops back{};
    uint32_t len = sizeof back;
    // Reading the control block gives back the whole table, VSTUB_DEVOPS_SIZE bytes, byte for byte
    // as set through the other handle.
    ASSERT_TRUE(vufs_getopt(first, VSTUB_OPT_DEVOPS, &back, &len));
    EXPECT_EQ(len, VSTUB_DEVOPS_SIZE);
    EXPECT_EQ(std::memcmp(&back, &table, sizeof back), 0);

    // Call access is outside the first file's share set; a share set without
    // write excludes the second file's access.
    EXPECT_EQ(open_path("/stub/sh/d", VUFS_CALL | kShares), nullptr);
    EXPECT_EQ(verr_get(), VERR_ACCESS);
    EXPECT_EQ(open_path("/stub/sh/d", VUFS_READ | VUFS_SHARE_READ), nullptr);
    EXPECT_EQ(verr_get(), VERR_BUSY);
    vufs_close(first);
    vufs_close(second);
    // Closing both handles removes the device and the sh directory.
    EXPECT_EQ(listing("/stub/sh/"), "error -27");
  });
}

TEST(FsStubDevice, ControlBlockChecksAndMissingTables) {
  run_on_vthread([] {
    builtins();
    vhandle f = open_path("/stub/ctl/d", kCreateAll);
    ASSERT_NE(f, nullptr);
    char buf[128] = {};
    uint32_t len = 4;
    // A fresh device has no table, so read and call both fail with VERR_NOHANDLER.
    EXPECT_FALSE(vufs_read(f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_NOHANDLER);
    EXPECT_FALSE(vufs_call(f, 1, buf, &len, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_NOHANDLER);

    struct {
      bool set;
      uint32_t code;
      uint32_t len;
      verr_t want;
    } cases[] = {
        {false, VSTUB_OPT_DEVOPS, VSTUB_DEVOPS_SIZE - 1, VERR_TOOSMALL},
        {false, VSTUB_OPT_DEVOPS, VSTUB_DEVOPS_SIZE, VERR_NOHANDLER},
        {false, 7, 4, VERR_NOHANDLER},
        {true, VSTUB_OPT_DEVOPS, VSTUB_DEVOPS_SIZE - 1, VERR_INVAL},
        {true, VUFS_OPT_NAME | 1, 4, VERR_NOTSUP},
        {true, 7, 4, VERR_NOHANDLER},
    };
    for (const auto& c : cases) {
      len = c.len;
      verr_set(0);
      EXPECT_FALSE(c.set ? vufs_setopt(f, c.code, buf, &len) : vufs_getopt(f, c.code, buf, &len)) << c.code;
      EXPECT_EQ(verr_get(), c.want) << (c.set ? "set " : "get ") << c.code << " len " << c.len;
    }

    len = sizeof buf;
    // VUFS_OPT_NAME with the control-block code names that option, and a 4-byte buffer cuts the
    // name to "ctrl".
    ASSERT_TRUE(vufs_getopt(f, VUFS_OPT_NAME | VSTUB_OPT_DEVOPS, buf, &len));
    EXPECT_EQ(std::string(buf, len), "ctrl block");
    len = 4;
    ASSERT_TRUE(vufs_getopt(f, VUFS_OPT_NAME | VSTUB_OPT_DEVOPS, buf, &len));
    EXPECT_EQ(std::string(buf, len), "ctrl");

    // A table without read.
    vufs_devops only_write{};
    only_write.write = [](vhandle, const void*, uint32_t*, vufs_opctx*, void*) { return verr_t{0}; };
    ASSERT_EQ(vstub_set_devops(f, only_write), 0);
    len = 4;
    // With a table present but no read slot, the error is VERR_NOTSUP rather than the
    // VERR_NOHANDLER of a device without a table.
    EXPECT_FALSE(vufs_read(f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_NOTSUP);
    len = 4;
    EXPECT_TRUE(vufs_write(f, buf, &len, nullptr, nullptr));
    EXPECT_TRUE(vufs_close(f));  // no close slot: nothing to do
  });
}

TEST(FsStubDevice, OperationsReachTheTableWithItsUserData) {
  run_on_vthread([] {
    builtins();
    vhandle f = open_path("/stub/fwd/d", kCreateAll);
    ASSERT_NE(f, nullptr);
    recorder rec;
    ASSERT_EQ(vstub_set_devops(f, rec.table()), 0);
    char buf[16] = {};
    // The user argument reaches the table through the context, which the recorder marks as "with
    // user".
    int user_arg = 0;
    uint32_t len = 5;
    EXPECT_TRUE(vufs_read(f, buf, &len, &user_arg, nullptr));
    len = 0;
    EXPECT_TRUE(vufs_write(f, nullptr, &len, nullptr, nullptr));
    len = 0;
    EXPECT_TRUE(vufs_call(f, 9, buf, &len, sizeof buf, nullptr, nullptr));
    int64_t pos = 3;
    EXPECT_TRUE(vufs_seek(f, &pos));
    EXPECT_TRUE(vufs_truncate(f, &pos));
    uint32_t bits = 1;
    EXPECT_TRUE(vufs_wait(f, nullptr, nullptr, &bits));
    len = 4;
    EXPECT_TRUE(vufs_getopt(f, 7, buf, &len));
    len = 4;
    EXPECT_TRUE(vufs_getopt(f, VUFS_OPT_NAME | 7, buf, &len));  // other names are the device's
    len = 4;
    EXPECT_TRUE(vufs_setopt(f, 7, buf, &len));
    EXPECT_TRUE(vufs_close(f));
    // Each operation reaches the table once, in the order called, with close last.
    const std::vector<std::string> want = {
        "read 5 with user", "write 0", "call 9", "seek", "truncate", "wait",
        "getopt 7", "getopt " + std::to_string(VUFS_OPT_NAME | 7), "setopt 7", "close"};
    EXPECT_EQ(rec.calls, want);
    // Every slot got the same object, the open device.
    EXPECT_TRUE(rec.same_obj);
    EXPECT_NE(rec.obj, nullptr);
  });
}

TEST(FsStubTree, RemoveAndUnmountLeaveOpenFilesWithoutOwner) {
  run_on_vthread([] {
    builtins();
    vhandle f = open_path("/stub/rm/d", kCreateAll);
    ASSERT_NE(f, nullptr);
    // A directory cannot be removed by path, only a device.
    EXPECT_FALSE(vufs_remove("/stub/rm/"));
    EXPECT_EQ(verr_get(), VERR_ACCESS);
    // Removal happens while f is still open; the emptied rm directory goes at once and f is left
    // without a device.
    ASSERT_TRUE(vufs_remove("/stub/rm/d"));
    EXPECT_FALSE(vufs_remove("/stub/rm/d"));
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    EXPECT_EQ(listing("/stub/rm/"), "error -27");
    char c;
    uint32_t len = 1;
    EXPECT_FALSE(vufs_read(f, &c, &len, nullptr, nullptr));
    // An orphaned handle fails every read with VERR_GONE but can still be closed.
    EXPECT_EQ(verr_get(), VERR_GONE);
    vufs_close(f);

    // A second mount of the type; unmounting it orphans its open files.
    vhandle type = vufs_find("fsstub");
    ASSERT_NE(type, nullptr);
    vhandle mount = nullptr;
    // A second instance of the same type, mounted with no argument.
    ASSERT_EQ(vufs_mount_at(&mount, "/stubtest/", type, nullptr), 0);
    f = open_path("/stubtest/a/b", kCreateAll);
    ASSERT_NE(f, nullptr) << verr_get();
    vhandle g = open_path("/stubtest/a/c", kCreateAll);
    ASSERT_NE(g, nullptr);
    vufs_close(g);
    // Releasing the mount orphans f, which is still open; g was closed before, so only f is
    // affected.
    vobj_release(mount);
    len = 1;
    EXPECT_FALSE(vufs_read(f, &c, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    vufs_close(f);
    // After the unmount the path no longer reaches an fsstub mount, so even a create fails.
    EXPECT_EQ(open_path("/stubtest/a/b", kCreateAll), nullptr);
  });
}

// Threads create and close their own devices in shared directories while
// listing them: directories are made and pruned under each other's feet, and
// the tree is empty at the end.
TEST(FsStubTree, ConcurrentCreatesClosesAndListings) {
  builtins();
  std::atomic<int> failures{0};
  auto worker = [&failures](int id) {
    const std::string top = "/stub/race/a" + std::to_string(id);
    const std::string deep = "/stub/race/sub/b" + std::to_string(id);
    // Matches this thread's own entry, whose flags are 0 because it has no table.
    const std::string mine = "a" + std::to_string(id) + ",0,";
    for (int i = 0; i < 300; ++i) {
      vhandle a = open_path(top.c_str(), kCreateAll);
      vhandle b = open_path(deep.c_str(), kCreateAll);
      if (!a || !b) ++failures;
      // Each thread's device is held open while it lists, so its entry must show up whatever the
      // other threads are doing.
      if (listing("/stub/race/").find(mine) == std::string::npos) ++failures;
      // The sub directory may already have been pruned by another thread, so its result is
      // ignored.
      listing("/stub/race/sub/");  // there or already gone
      if (b) vufs_close(b);
      if (a) vufs_close(a);
    }
  };
  {
    std::vector<std::unique_ptr<framework_thread>> threads;
    for (int i = 0; i < 4; ++i) threads.push_back(std::make_unique<framework_thread>([&worker, i] { worker(i); }));
  }
  EXPECT_EQ(failures.load(), 0);
  // Every device has been closed, so the race directory must be gone as well.
  run_on_vthread([] { EXPECT_EQ(listing("/stub/race/"), "error -27"); });
}

TEST(FsStubRandom, ReadsFollowAHashChainAndDiffer) {
  run_on_vthread([] {
    builtins();
    vhandle rnd = vstub_random_handle();
    ASSERT_NE(rnd, nullptr);
    unsigned char a[64];
    uint32_t len = sizeof a;
    ASSERT_TRUE(vufs_read(rnd, a, &len, nullptr, nullptr));
    EXPECT_EQ(len, sizeof a);
    unsigned char next[32];
    // A last argument of 0 selects SHA-256 rather than SHA-224; the digest of the first 32 bytes
    // must equal the next 32.
    ASSERT_EQ(mbedtls_sha256_ret(a, 32, next, 0), 0);
    EXPECT_EQ(std::memcmp(next, a + 32, 32), 0);  // each block hashes the one before

    // A second file on the device by its path; seeding in between.
    vhandle f = open_path(VSTUB_RANDOM_PATH, VUFS_READ | VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE);
    ASSERT_NE(f, nullptr) << verr_get();
    // A zero-length write is accepted and changes nothing shown here.
    len = 0;
    EXPECT_TRUE(vufs_write(f, nullptr, &len, nullptr, nullptr));
    len = 5;
    EXPECT_TRUE(vufs_write(f, "seed!", &len, nullptr, nullptr));
    EXPECT_EQ(len, 5u);
    unsigned char b[32], c[32];
    len = sizeof b;
    ASSERT_TRUE(vufs_read(f, b, &len, nullptr, nullptr));
    len = sizeof c;
    ASSERT_TRUE(vufs_read(rnd, c, &len, nullptr, nullptr));
    // After the seed, blocks read through either handle differ from each other and from the first
    // read.
    EXPECT_NE(std::memcmp(b, c, 32), 0);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
    vufs_close(f);
  });
}

// Points descriptor fd (0 or 1) at a pipe for the test's life; the test
// reads or writes the other end.
class redirect {
 public:
  explicit redirect(int fd) : fd_(fd) {
    // Flushes buffered output so it reaches the real stdout before the descriptor is swapped.
    std::fflush(stdout);
    // Keeps a copy of the original descriptor to restore later.
    saved_ = dup(fd);
    EXPECT_EQ(pipe(p_), 0);
    // For stdin the pipe's read end becomes fd 0; for stdout its write end becomes fd 1.
    EXPECT_GE(dup2(p_[fd == 0 ? 0 : 1], fd), 0);
  }
  ~redirect() {
    // Pending output goes into the pipe before the real stdout comes back.
    std::fflush(stdout);
    dup2(saved_, fd_);
    close(saved_);
    close(p_[0]);
    close(p_[1]);
    // The test reads stdin to its end, so the stream's end-of-file flag is cleared for later
    // users.
    if (fd_ == 0) std::clearerr(stdin);
  }
  int read_end() const { return p_[0]; }
  void close_write_end() {
    // Closing the write end lets the reader see the end of input; setting -1 keeps the destructor
    // from closing a descriptor number that may have been reused.
    close(p_[1]);
    p_[1] = -1;
  }
  int write_end() const { return p_[1]; }

 private:
  int fd_;
  int saved_ = -1;
  int p_[2] = {-1, -1};
};

TEST(FsStubConsole, StdoutWriteOfZeroFlushes) {
  run_on_vthread([] {
    builtins();
    vhandle out = vstub_stdout_handle();
    ASSERT_NE(out, nullptr);
    // Puts the console's stdout table in place, so writes to the handle go to the process's stdout
    // stream.
    ASSERT_EQ(vstub_set_devops(out, vstub_console_stdout_ops()), 0);
    redirect r(1);
    // Non-blocking, so reading an empty pipe returns EAGAIN instead of hanging the test.
    ASSERT_EQ(fcntl(r.read_end(), F_SETFL, O_NONBLOCK), 0);
    uint32_t len = 3;
    ASSERT_TRUE(vufs_write(out, "abc", &len, nullptr, nullptr));
    EXPECT_EQ(len, 3u);
    char buf[8];
    EXPECT_EQ(read(r.read_end(), buf, sizeof buf), -1);  // still in the stream's buffer
    EXPECT_EQ(errno, EAGAIN);
    len = 0;
    // A zero-length write flushes the stream, so the three bytes now reach the pipe.
    ASSERT_TRUE(vufs_write(out, nullptr, &len, nullptr, nullptr));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(read(r.read_end(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
  });
}

TEST(FsStubConsole, StdinReadsUntilEndOfInput) {
  run_on_vthread([] {
    builtins();
    vhandle in = vstub_stdin_handle();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(vstub_set_devops(in, vstub_console_stdin_ops()), 0);
    redirect r(0);
    // The input is written and the write end closed before reading, so the device sees all of it
    // and then the end.
    ASSERT_EQ(write(r.write_end(), "hello", 5), 5);
    r.close_write_end();
    char buf[16];
    uint32_t len = sizeof buf;
    ASSERT_TRUE(vufs_read(in, buf, &len, nullptr, nullptr));
    EXPECT_EQ(std::string(buf, len), "hello");
    len = sizeof buf;
    // At the end of input a read succeeds with length 0.
    ASSERT_TRUE(vufs_read(in, buf, &len, nullptr, nullptr));
    EXPECT_EQ(len, 0u);
  });
}

}  // namespace
