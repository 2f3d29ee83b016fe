// The executable-entry file system: entries and their parameter words,
// calls through the mount's exec function, the open that finds the entry
// owning a longer path, listings, and the life of entries (last close,
// remove, unmount).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fsexe.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"

namespace {

// kMake creates an entry (or opens an existing one) with call and read rights while letting other
// opens read and call it. kUse lacks VUFS_CREATE and VUFS_READ, so it opens only what already
// exists, and the tests open it while a kMake handle is still held.
constexpr uint32_t kMake = VUFS_CREATE | VUFS_CALL | VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_CALL;
constexpr uint32_t kUse = VUFS_CALL | VUFS_SHARE_READ | VUFS_SHARE_CALL;

// The exec function: answers with the code, parameter 1 and the request.
verr_t exec(fsexe_params* b, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx) {
  // Code 99 is the tests' way to make the exec function fail. call() then turns the failure into
  // "error -40", so -40 is VERR_NOTSUP as the caller sees it.
  if (code == 99) return VERR_NOTSUP;
  // The trailing "!" appears only when the buffer or context handed in differ from those recorded
  // in the parameter block b. An exact answer such as "7:4242:ping" therefore also proves that the
  // caller's buffer and context were passed through.
  const std::string answer = std::to_string(code) + ":" + std::to_string(b->param[1]) + ":" +
                             std::string(static_cast<char*>(buf), *len) + (b->buf == buf && b->ctx == ctx ? "" : "!");
  // An answer longer than cap fails before anything is copied, leaving buf and *len as they were.
  if (answer.size() > cap) return VERR_TOOSMALL;
  std::memcpy(buf, answer.data(), answer.size());
  *len = static_cast<uint32_t>(answer.size());
  return 0;
}

// Copies the request into a zeroed 64-byte buffer and passes its length in, with the buffer size
// as the capacity. Success yields the first len bytes the exec left; failure yields "error
// <code>". Both outcomes can then be compared as one string.
std::string call(vhandle f, uint32_t code, const std::string& request) {
  char buf[64] = {};
  std::memcpy(buf, request.data(), request.size());
  uint32_t len = static_cast<uint32_t>(request.size());
  if (!vufs_call(f, code, buf, &len, sizeof buf, nullptr, nullptr)) return "error " + std::to_string(verr_get());
  return std::string(buf, len);
}

// Parameter words are 64 bits wide: the value goes in as 8 bytes, matching the getopt rows, which
// expect len 8.
bool set_param(vhandle f, uint32_t k, uint64_t v) {
  uint32_t len = sizeof v;
  return vufs_setopt(f, k, &v, &len);
}

// Stops at the first failed or empty read. The 1000-read cap keeps a listing that never ends from
// hanging the test.
std::string read_all(vhandle f) {
  std::string out;
  char buf[512];
  for (int i = 0; i < 1000; ++i) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// Each test's vufs calls run on framework threads, so mounting and unmounting do too. TearDown
// releases the mount only while mount_ is still set; a test that releases it itself clears mount_.
class FsExe : public ::testing::Test {
 protected:
  void SetUp() override {
    run_on_vthread([&] { ASSERT_EQ(fsexe_mount("/exet", exec, &mount_), 0); });
  }
  void TearDown() override {
    run_on_vthread([&] {
      if (mount_) vobj_release(mount_);
    });
  }
  vhandle mount_ = nullptr;
};

TEST_F(FsExe, ParametersAndCalls) {
  run_on_vthread([] {
    vhandle e = vufs_open("/exet/svc/echo", kMake, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(set_param(e, 1, 4242));
    EXPECT_EQ(call(e, 7, "ping"), "7:4242:ping");
    EXPECT_EQ(call(e, 99, "x"), "error -40");  // the exec function's result

    // set picks setopt over getopt. code is a parameter index, or VUFS_OPT_NAME | index for that
    // parameter's name. len is the buffer size passed in. buffer false passes a null buffer.
    struct row {
      bool set;
      uint32_t code;
      uint32_t len;
      bool buffer;
      std::string expect;  // the value text, the name, or "error <code>"
    };
    // Parameter 1 reads back the 4242 set above, and never-set parameter 5 reads 0. A 7-byte
    // buffer cannot take the 8-byte word, and index 6 fails with -27. A name is cut to the buffer:
    // 6 bytes give "exec p" rather than an error. Setting a name fails with -40.
    const row rows[] = {
        {false, 1, 8, true, "4242"},
        {false, 5, 8, true, "0"},
        {false, 1, 7, true, "error -20"},
        {false, 6, 8, true, "error -27"},
        {false, VUFS_OPT_NAME | 2, 64, true, "exec param2"},
        {false, VUFS_OPT_NAME | 2, 6, true, "exec p"},
        {false, VUFS_OPT_NAME | 6, 64, true, "error -27"},
        {false, 1, 8, false, "error -57"},
        {true, 6, 8, true, "error -27"},
        {true, 3, 7, true, "error -57"},
        {true, VUFS_OPT_NAME | 1, 8, true, "error -40"},
    };
    for (const row& r : rows) {
      char buf[64] = {};
      uint32_t len = r.len;
      const bool ok = r.set ? vufs_setopt(e, r.code, r.buffer ? buf : nullptr, &len)
                            : vufs_getopt(e, r.code, r.buffer ? buf : nullptr, &len);
      std::string got = ok ? "" : "error " + std::to_string(verr_get());
      // A name's text is the first len bytes, with len as the call left it.
      if (ok && (r.code & VUFS_OPT_NAME)) got = std::string(buf, len);
      // A word must come back as exactly 8 bytes. memcpy reads it out of the char buffer
      // regardless of alignment.
      if (ok && !(r.code & VUFS_OPT_NAME)) {
        uint64_t v;
        std::memcpy(&v, buf, sizeof v);
        got = std::to_string(v);
        EXPECT_EQ(len, 8u);
      }
      EXPECT_EQ(got, r.expect) << r.set << " " << r.code << " " << r.len;
    }
    vufs_close(e);
  });
}

TEST_F(FsExe, FindsTheEntryOwningAPath) {
  run_on_vthread([] {
    vhandle svc = vufs_open("/exet/api/svc", kMake, 0, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    // The entry is /exet/api/svc; the rest of the path, after a doubled slash, belongs to the
    // caller. A successful open leaves arg.offset indexing into full at that rest.
    const char* full = "/exet/api/svc//items/7";
    fsexe_path_arg arg{full, 0};
    EXPECT_EQ(vufs_open(full, kUse, 0, &arg, nullptr), nullptr);  // no parameter 0 yet
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);

    // Once parameter 0 is non-zero, the entry claims longer paths that start with its own.
    // Parameter 1 is set so the answer shows which entry replied.
    ASSERT_TRUE(set_param(svc, 0, 1));
    ASSERT_TRUE(set_param(svc, 1, 5));
    vhandle f = vufs_open(full, kUse, 0, &arg, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(full + arg.offset, "items/7");
    EXPECT_EQ(call(f, 1, "q"), "1:5:q");  // the owning entry answers
    vufs_close(f);

    // Without the user argument only an exact, active path opens.
    EXPECT_EQ(vufs_open(full, kUse, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    // /exet/api exists only as the intermediate made for svc. Unlike svc, it can be neither opened
    // nor stat'd.
    EXPECT_EQ(vufs_open("/exet/api", kUse, 0, nullptr, nullptr), nullptr);  // inactive intermediate
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    vufs_attr a;
    EXPECT_FALSE(vufs_stat("/exet/api", &a));
    ASSERT_TRUE(vufs_stat("/exet/api/svc", &a));
    // The flags are compared as raw values, for the entry and for the mount's root.
    EXPECT_EQ(a.flags, 0x3000000u);
    ASSERT_TRUE(vufs_stat("/exet/", &a));
    EXPECT_EQ(a.flags, 0xb000000u);
    vufs_close(svc);
  });
}

// The owning entry found through links: the offset still points into the
// caller's own string, at the same rest as a direct open gives.
TEST_F(FsExe, FindsTheOwningEntryThroughALink) {
  run_on_vthread([] {
    vhandle svc = vufs_open("/exet/api/svc", kMake, 0, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(set_param(svc, 0, 1));
    struct link_row {
      const char* name;
      const char* target;
    };
    std::vector<vhandle> links;
    // Links lead to the inactive intermediate, to the entry itself, and to a path below the entry.
    for (const link_row& l : {link_row{"/link/exe_api", "/exet/api"}, link_row{"/link/exe_svc", "/exet/api/svc"},
                              link_row{"/link/exe_deep", "/exet/api/svc/items"}}) {
      // With VUFS_NOFOLLOW and VUFS_CREATE the open makes the link itself, taking the target text
      // as its user argument. const_cast is needed because that argument is not const.
      links.push_back(vufs_open(l.name, VUFS_NOFOLLOW | VUFS_CREATE | VUFS_READ | VUFS_SHARE_READ, 0,
                                const_cast<char*>(l.target), nullptr));
      ASSERT_NE(links.back(), nullptr) << l.name;
    }
    struct row {
      const char* path;
      const char* rest;  // none: not opened (-27)
    };
    // exe_api lands at the intermediate, so "svc" from the caller's string completes the entry and
    // the rest follows. Paths ending exactly at the entry leave an empty rest. For exe_deep,
    // "items" lies inside the link's text, so there is no offset into the caller's string to give:
    // the open fails with offset still 0.
    const row rows[] = {
        {"/exet/api/svc//items/7", "items/7"},
        {"/link/exe_api/svc/items/7", "items/7"},
        {"/link/exe_api//svc", ""},
        {"/link/exe_svc/items/7", "items/7"},
        {"/link/exe_svc", ""},
        {"/link/exe_deep/7", nullptr},  // "items" is the link's, not the caller's
    };
    for (const row& r : rows) {
      fsexe_path_arg arg{r.path, 0};
      vhandle f = vufs_open(r.path, kUse, 0, &arg, nullptr);
      if (!r.rest) {
        EXPECT_EQ(f, nullptr) << r.path;
        EXPECT_EQ(verr_get(), VERR_NOTFOUND) << r.path;
        EXPECT_EQ(arg.offset, 0u) << r.path;
        continue;
      }
      ASSERT_NE(f, nullptr) << r.path;
      // Compared as a number first: a wild offset must not be followed.
      ASSERT_EQ(arg.offset, std::strlen(r.path) - std::strlen(r.rest)) << r.path;
      EXPECT_STREQ(r.path + arg.offset, r.rest);
      // Only parameter 0 was set in this test, so parameter 1 answers 0.
      EXPECT_EQ(call(f, 1, "q"), "1:0:q") << r.path;
      vufs_close(f);
    }
    for (vhandle l : links) vufs_close(l);
    vufs_close(svc);
  });
}

TEST_F(FsExe, ListingsAndLifeOfEntries) {
  // The test releases the mount itself at the end, then clears mount_ after the thread has
  // finished, so TearDown does not release it again.
  vhandle mount = mount_;
  run_on_vthread([&] {
    vhandle b = vufs_open("/exet/b", kMake, 0, nullptr, nullptr);
    vhandle a = vufs_open("/exet/A/x", kMake, 0, nullptr, nullptr);
    ASSERT_TRUE(a && b);
    // VUFS_EXCL on an entry that exists refuses with VERR_EXISTS.
    EXPECT_EQ(vufs_open("/exet/b", kMake | VUFS_EXCL, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_EXISTS);
    vhandle list = vufs_open("/exet/", VUFS_READ | VUFS_LIST, 0, nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    // Records are "name,flags,size,ctime,mtime,atime;". A is listed although only its child x was
    // created.
    EXPECT_EQ(read_all(list), "A,50331648,0,0,0,0;b,50331648,0,0,0,0;");
    vufs_close(list);

    // Closing the last handle to x removes it.
    vufs_close(a);  // x goes, and its inactive parent A with it
    vufs_attr at;
    EXPECT_FALSE(vufs_stat("/exet/A/x", &at));
    list = vufs_open("/exet/", VUFS_READ | VUFS_LIST, 0, nullptr, nullptr);
    EXPECT_EQ(read_all(list), "b,50331648,0,0,0,0;");
    vufs_close(list);

    // Remove: at once, open handles fail with -5.
    ASSERT_TRUE(vufs_remove("/exet/b"));
    EXPECT_EQ(call(b, 1, "x"), "error -5");
    vufs_close(b);

    // Unmount: handles of live entries fail with -5.
    vhandle c = vufs_open("/exet/c", kMake, 0, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // The mount is released while c is open. Calls on c then fail, but c is still closed normally.
    vobj_release(mount);
    EXPECT_EQ(call(c, 1, "x"), "error -5");
    vufs_close(c);
  });
  mount_ = nullptr;
}

}  // namespace
