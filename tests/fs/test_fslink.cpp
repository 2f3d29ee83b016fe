// The link file system: making, inspecting and listing links, redirection
// through real types (a RAM file, a host directory, another link), the life
// of links and their intermediate nodes, and the bound on nested
// redirections.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fs/fshost.h"
#include "fs/fslink.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "tests/core/vthread_fixture.h"

namespace {

namespace fsys = std::filesystem;

constexpr uint32_t kMake = VUFS_NOFOLLOW | VUFS_CREATE | VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE;
constexpr uint32_t kRead = VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE;

// Makes a link (or opens it) with target; the handle, or none.
vhandle make_link(const char* path, const char* target) {
  return vufs_open(path, kMake, 0, const_cast<char*>(target), nullptr);
}

std::string read_all(vhandle f) {
  std::string out;
  char buf[512];
  for (int i = 0; i < 10000; ++i) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// The content reached by opening path, or "error <code>".
std::string content(const char* path, uint32_t mode = kRead) {
  vhandle f = vufs_open(path, mode, 0, nullptr, nullptr);
  if (!f) return "error " + std::to_string(verr_get());
  std::string s = read_all(f);
  vufs_close(f);
  return s;
}

verr_t stat_code(const char* path, vufs_attr* a = nullptr) {
  vufs_attr tmp;
  return vufs_stat(path, a ? a : &tmp) ? 0 : verr_get();
}

// A named RAM file holding text; its handle (keep it open or remove it).
vhandle ram_file(const char* path, const std::string& text) {
  vhandle f = vufs_open(path, VUFS_READ | VUFS_WRITE | VUFS_CREATE | VUFS_SHARE_READ | VUFS_SHARE_WRITE, 0,
                        nullptr, nullptr);
  EXPECT_NE(f, nullptr);
  uint32_t len = static_cast<uint32_t>(text.size());
  EXPECT_TRUE(vufs_write(f, text.data(), &len, nullptr, nullptr));
  return f;
}

TEST(FsLink, RedirectsToRamFilesAndDiesWithItsLastHandle) {
  run_on_vthread([] {
    vhandle x = ram_file("/sys/dev/ram/linkx", "ram content");
    vhandle a = make_link("/link/a", "/sys/dev/ram/linkx");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(content("/link/a"), "ram content");
    EXPECT_EQ(content("/link/A"), "ram content");  // names fold
    EXPECT_EQ(content("/link/a/y"), "error -46");  // /sys/dev/ram/linkx/y: the RAM type refuses '/'
    // With an iocb the open completes at once with the target's file.
    vhandle io = viocb_create();
    ASSERT_NE(io, nullptr);
    vhandle via = vufs_open("/link/a", kRead, 0, nullptr, io);
    ASSERT_NE(via, nullptr);
    EXPECT_EQ(read_all(via), "ram content");
    vufs_close(via);
    vobj_release(io);
    vufs_attr at;
    ASSERT_EQ(stat_code("/link/a", &at), 0);
    EXPECT_EQ(at.flags, 0x7000000u);
    ASSERT_EQ(stat_code("/link/", &at), 0);
    EXPECT_EQ(at.flags, 0xf000000u);

    vufs_close(a);
    EXPECT_EQ(content("/link/a"), "error -27");
    EXPECT_EQ(stat_code("/link/a"), VERR_NOTFOUND);
    vufs_close(x);
    vufs_remove("/sys/dev/ram/linkx");
  });
}

TEST(FsLink, IntermediateNodesStayInactiveUntilMade) {
  run_on_vthread([] {
    vhandle x = ram_file("/sys/dev/ram/linkz", "z");
    vhandle c = make_link("/link/b/c", "/sys/dev/ram");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(stat_code("/link/b"), VERR_NOTFOUND);
    EXPECT_EQ(content("/link/b/c/linkz"), "z");  // the rest of the path follows the target
    EXPECT_EQ(content("/link/b"), "error -27");    // no link with a target on the way
    EXPECT_EQ(vufs_open("/link/b", kRead | VUFS_NOFOLLOW, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);

    vhandle b = make_link("/link/b", nullptr);  // activates the intermediate node
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stat_code("/link/b"), 0);
    EXPECT_EQ(vufs_open("/link/b", kMake | VUFS_EXCL, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_EXISTS);

    // Listing the links below b, and the mount root's listing attributes.
    vhandle list = vufs_open("/link/b", kRead | VUFS_NOFOLLOW | VUFS_LIST, 0, nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(read_all(list), "c,83886080,0,0,0,0;");
    vufs_close(list);

    vufs_close(c);  // c goes; the active b stays
    EXPECT_EQ(stat_code("/link/b/c"), VERR_NOTFOUND);
    EXPECT_EQ(stat_code("/link/b"), 0);
    vufs_close(b);
    EXPECT_EQ(stat_code("/link/b"), VERR_NOTFOUND);
    vufs_close(x);
    vufs_remove("/sys/dev/ram/linkz");
  });
}

TEST(FsLink, TargetControlValue) {
  run_on_vthread([] {
    vhandle l = make_link("/link/opt", "/host/");
    ASSERT_NE(l, nullptr);
    struct row {
      uint32_t code;
      uint32_t len;
      bool ok;
      std::string text;
      verr_t err;
    };
    const row rows[] = {
        {0, 4, true, std::string("/ho\0", 4), 0},
        {0, 64, true, std::string("/host/\0", 7), 0},
        {VUFS_OPT_NAME, 64, true, "link target", 0},
        {VUFS_OPT_NAME, 4, true, "link", 0},
        {VUFS_OPT_NAME | 1, 64, false, "", VERR_NOTFOUND},
        {1, 64, false, "", VERR_NOTFOUND},
    };
    for (const row& r : rows) {
      char buf[64] = {};
      uint32_t len = r.len;
      EXPECT_EQ(vufs_getopt(l, r.code, buf, &len), r.ok) << r.code;
      if (!r.ok) {
        EXPECT_EQ(verr_get(), r.err) << r.code;
        continue;
      }
      const bool zero = r.code == 0;
      EXPECT_EQ(std::string(buf, len + (zero ? 1 : 0)), r.text) << r.code;
    }
    // Setting: n characters, a string length for n = 0, and clearing.
    uint32_t len = 6;
    ASSERT_TRUE(vufs_setopt(l, 0, "/sys/dev/ramXX", &len));
    char buf[64];
    len = sizeof buf;
    ASSERT_TRUE(vufs_getopt(l, 0, buf, &len));
    EXPECT_STREQ(buf, "/sys/d");
    len = 0;
    ASSERT_TRUE(vufs_setopt(l, 0, "", &len));
    len = sizeof buf;
    ASSERT_TRUE(vufs_getopt(l, 0, buf, &len));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(content("/link/opt"), "error -27");  // no target left
    len = 8;
    EXPECT_FALSE(vufs_setopt(l, VUFS_OPT_NAME, "x", &len));
    EXPECT_EQ(verr_get(), VERR_NOTSUP);
    vufs_close(l);
  });
}

class FsLinkHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "fslink_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fsys::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "f.txt") << "host bytes";
    run_on_vthread([&] { ASSERT_EQ(fshost_mount("/linkhost", (tmpl + "/").c_str(), &mount_), 0); });
  }
  void TearDown() override {
    run_on_vthread([&] { vobj_release(mount_); });
    fsys::remove_all(dir_);
  }
  fsys::path dir_;
  vhandle mount_ = nullptr;
};

TEST_F(FsLinkHost, FollowsHostDirectoriesAndLinksToLinks) {
  run_on_vthread([] {
    vhandle h = make_link("/link/h", "/linkhost/sub");
    vhandle hh = make_link("/link/hh", "/link/h");  // a link to a link
    ASSERT_TRUE(h && hh);
    EXPECT_EQ(content("/link/h/f.txt"), "host bytes");
    EXPECT_EQ(content("/link/hh/f.txt"), "host bytes");
    EXPECT_NE(content("/link/hh/").find("f.txt,"), std::string::npos);  // the host directory's listing
    // Writing through the link creates the host file.
    vhandle w = vufs_open("/link/hh/new.bin", 1330, 0, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    uint32_t len = 3;
    EXPECT_TRUE(vufs_write(w, "abc", &len, nullptr, nullptr));
    vufs_close(w);
    EXPECT_EQ(content("/linkhost/sub/new.bin"), "abc");

    // Removing h takes it out at once: open handles fail with -5, the chain
    // through hh ends at -27.
    ASSERT_TRUE(vufs_remove("/link/h"));
    char buf[8];
    len = sizeof buf;
    EXPECT_FALSE(vufs_getopt(h, 0, buf, &len));
    EXPECT_EQ(verr_get(), VERR_GONE);
    EXPECT_EQ(content("/link/hh/f.txt"), "error -27");
    EXPECT_FALSE(vufs_remove("/link/h"));
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    vufs_close(h);
    vufs_close(hh);
  });
}

TEST(FsLink, RedirectionDepthIsBounded) {
  run_on_vthread([] {
    // A loop: p -> q -> p; and a chain of links just inside the bound.
    vhandle p = make_link("/link/loop/p", "/link/loop/q");
    vhandle q = make_link("/link/loop/q", "/link/loop/p");
    ASSERT_TRUE(p && q);
    EXPECT_EQ(content("/link/loop/p/x"), "error -25");

    vhandle x = ram_file("/sys/dev/ram/linkend", "end");
    std::vector<vhandle> chain;
    chain.push_back(make_link("/link/chain/0", "/sys/dev/ram/linkend"));
    for (int i = 1; i <= FSLINK_MAX_REDIRECTIONS; ++i) {
      const std::string path = "/link/chain/" + std::to_string(i);
      const std::string target = "/link/chain/" + std::to_string(i - 1);
      chain.push_back(make_link(path.c_str(), target.c_str()));
    }
    // Opening link k nests k + 1 redirections.
    const std::string last_ok = "/link/chain/" + std::to_string(FSLINK_MAX_REDIRECTIONS - 1);
    const std::string too_deep = "/link/chain/" + std::to_string(FSLINK_MAX_REDIRECTIONS);
    EXPECT_EQ(content(last_ok.c_str()), "end");
    EXPECT_EQ(content(too_deep.c_str()), "error -25");
    for (vhandle l : chain) vufs_close(l);
    vufs_close(p);
    vufs_close(q);
    vufs_close(x);
    vufs_remove("/sys/dev/ram/linkend");
  });
}

TEST(FsLink, RootTargetRedirectsEveryPath) {
  run_on_vthread([] {
    vhandle x = ram_file("/sys/dev/ram/linkroot", "root");
    vhandle r = make_link("/link/", "/sys/dev/ram");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(content("/link/linkroot"), "root");
    vufs_close(r);
    EXPECT_EQ(content("/link/linkroot"), "error -27");
    vufs_close(x);
    vufs_remove("/sys/dev/ram/linkroot");
  });
}

}  // namespace
