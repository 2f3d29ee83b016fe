// The ROM file system on images built in memory: lookups (root check,
// folded bisection, links), listings, ROM file reads and seeks, unmount, and
// images that are wrong in every way the format allows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fs/fshost.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"
#include "tests/fs/memtype.h"
#include "tests/fs/rom_image.h"

namespace {

namespace fsys = std::filesystem;
using namespace rom_image;

constexpr uint32_t kRead = 49;  // read, share read and write

std::string read_all(vhandle f) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

std::string content(const std::string& path, uint32_t mode = kRead) {
  vhandle f = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!f) return "error " + std::to_string(verr_get());
  std::string s = read_all(f);
  vufs_close(f);
  return s;
}

verr_t stat_of(const std::string& path, vufs_attr* a) { return vufs_stat(path.c_str(), a) ? 0 : verr_get(); }

// Mounts img (in an unnamed RAM file) at path; the mount, released to
// unmount. Framework thread only.
vhandle mount_image(const std::vector<uint8_t>& img, const char* path) {
  vhandle f = vufs_open("/sys/dev/ram/.", 259, 0, nullptr, nullptr);
  EXPECT_NE(f, nullptr);
  uint32_t len = static_cast<uint32_t>(img.size());
  EXPECT_TRUE(vufs_write(f, img.data(), &len, nullptr, nullptr));
  vhandle mount = nullptr;
  EXPECT_EQ(fsrom_mount(path, f, &mount), 0);
  vufs_close(f);  // the mount holds the image
  return mount;
}

node sample() {
  return dir("vromfs", {file("a", "alpha"), file("B", "bravo"), file("c", "0123456789"),
                        dir("sub", {file("deep.txt", "deep"), link_to("up", "/a")}), link_to("toc", "c")});
}

TEST(FsRom, LooksUpListsAndReads) {
  run_on_vthread([] {
    vhandle m = mount_image(build(sample()), "/romt1");
    struct row {
      const char* path;
      std::string expect;
    };
    const row rows[] = {
        {"/romt1/a", "alpha"},           {"/romt1/b", "bravo"},        // B found by folding
        {"/romt1/A", "alpha"},           {"/romt1//sub///deep.txt", "deep"},
        {"/romt1/d", "error -27"},       {"/romt1/sub/up", "alpha"},   // a link at the end is followed
        {"/romt1/toc", "0123456789"},    {"/romt1/toc/x", "error -27"},  // a path through a link is not
        {"/romt1/a/", "error -27"},      {"/romt1/sub/nothing", "error -27"},
    };
    for (const row& r : rows) EXPECT_EQ(content(r.path), r.expect) << r.path;

    EXPECT_EQ(content("/romt1/sub"), "deep.txt,16777216,4,0,0,0;up,67108864,2,0,0,0;");
    vhandle root = vufs_open("/romt1/", kRead, 0, nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    vufs_attr a;
    ASSERT_EQ(stat_of("/romt1/sub", &a), 0);
    EXPECT_EQ(a.flags, VUFS_ATTR_DIR);
    EXPECT_EQ(a.size, 96u);
    EXPECT_EQ(read_all(root).substr(0, 18), "a,16777216,5,0,0,0");
    vufs_close(root);

    // Modes: read-only opens work, anything that writes or creates is refused.
    for (uint32_t mode : {VUFS_WRITE | VUFS_READ, 1330u, VUFS_READ | VUFS_CREATE, VUFS_READ | VUFS_EXCL})
      EXPECT_EQ(content("/romt1/a", mode), "error -39") << mode;

    // A 10-byte file: position 8 with length 100 gives 2 bytes; seeks clamp.
    vhandle f = vufs_open("/romt1/c", kRead, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    int64_t pos = 8;
    ASSERT_TRUE(vufs_seek(f, &pos));
    char buf[100];
    uint32_t len = sizeof buf;
    ASSERT_TRUE(vufs_read(f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(std::string(buf, len), "89");
    len = sizeof buf;
    ASSERT_TRUE(vufs_read(f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(len, 0u);
    pos = -1;
    ASSERT_TRUE(vufs_seek(f, &pos));
    EXPECT_EQ(pos, 10);

    // Unmounting leaves open ROM files failing with -5.
    vobj_release(m);
    len = sizeof buf;
    EXPECT_FALSE(vufs_read(f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    vufs_close(f);
    EXPECT_EQ(content("/romt1/a"), "error -27");
  });
}

TEST(FsRom, RootNameAndLinkChains) {
  run_on_vthread([] {
    // Links l0 -> l1 -> ... -> l7 -> t: from l1, 7 links reach t; from l0 the
    // 8th link is itself the result.
    std::vector<node> kids{file("t", "target")};
    for (int i = 0; i < 8; ++i)
      kids.push_back(link_to("l" + std::to_string(i), i == 7 ? "/t" : "l" + std::to_string(i + 1)));
    kids.push_back(link_to("self", "self"));
    vhandle m = mount_image(build(dir("VROMFS", kids)), "/romt2");  // capital letters accepted
    EXPECT_EQ(content("/romt2/l1"), "target");
    vufs_attr a;
    ASSERT_EQ(stat_of("/romt2/l0", &a), 0);
    EXPECT_EQ(a.flags, VUFS_ATTR_LINK);
    EXPECT_EQ(content("/romt2/l0"), "/t");  // the link's own bytes
    ASSERT_EQ(stat_of("/romt2/self", &a), 0);  // a loop ends after the last pass
    EXPECT_EQ(a.flags, VUFS_ATTR_LINK);
    vobj_release(m);

    m = mount_image(build(dir("vromfx", {file("t", "x")})), "/romt2");
    EXPECT_EQ(content("/romt2/t"), "error -27");
    EXPECT_EQ(content("/romt2/"), "error -27");
    EXPECT_EQ(stat_of("/romt2/", &a), VERR_NOTFOUND);
    vobj_release(m);
  });
}

// Each case spoils the sample image one way; the probe's outcome must be
// -27 or a short read, never a crash, a hang or bytes from outside the image.
TEST(FsRom, BadImagesGiveNotFoundOrShortReads) {
  const std::vector<uint8_t> good = build(sample());
  const vromfs_entry root = entry_at(good, 0);
  const uint64_t a_off = root.data_off;            // children in order: a, B, c, sub, toc
  const uint64_t c_off = root.data_off + 2 * 48;
  const uint64_t sub_off = root.data_off + 3 * 48;
  struct row {
    const char* what;
    void (*spoil)(std::vector<uint8_t>*, uint64_t a, uint64_t c, uint64_t sub);
    const char* path;
    const char* expect;
  };
  const row rows[] = {
      {"image shorter than an entry", [](std::vector<uint8_t>* i, uint64_t, uint64_t, uint64_t) { i->resize(40); },
       "/romt3/a", "error -27"},
      {"root name past a short image",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t, uint64_t) {
         auto e = entry_at(*i, 0);
         e.name_off = 320;
         e.name_len = 100;
         set_entry(i, 0, e);
         i->resize(60);
       },
       "/romt3/a", "error -27"},
      {"child array past the end",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t, uint64_t) {
         auto e = entry_at(*i, 0);
         e.data_off = 1u << 30;
         set_entry(i, 0, e);
       },
       "/romt3/a", "error -27"},
      {"directory size not a multiple of 48",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t, uint64_t) {
         auto e = entry_at(*i, 0);
         e.size += 1;
         set_entry(i, 0, e);
       },
       "/romt3/a", "error -27"},
      {"file content past the end",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t c, uint64_t) {
         auto e = entry_at(*i, c);
         e.data_off = i->size() - 3;
         set_entry(i, c, e);
       },
       "/romt3/c", "error -27:short"},
      {"offset + size overflowing",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t c, uint64_t) {
         auto e = entry_at(*i, c);
         e.data_off = ~uint64_t{0} - 4;
         set_entry(i, c, e);
       },
       "/romt3/c", "error -27"},
      {"offset beyond 63 bits",
       [](std::vector<uint8_t>* i, uint64_t a, uint64_t, uint64_t) {
         auto e = entry_at(*i, a);
         e.data_off = uint64_t{1} << 63;
         set_entry(i, a, e);
       },
       "/romt3/a", "error -27:short"},
      {"child array leading back to the root",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t, uint64_t sub) {
         auto e = entry_at(*i, sub);
         const auto r = entry_at(*i, 0);
         e.data_off = r.data_off;
         e.size = r.size;
         set_entry(i, sub, e);
       },
       "/romt3/sub/sub/a", "error -27"},
      {"unsorted children",
       [](std::vector<uint8_t>* i, uint64_t a, uint64_t c, uint64_t) {
         auto ea = entry_at(*i, a), ec = entry_at(*i, c);
         set_entry(i, a, ec);
         set_entry(i, c, ea);
       },
       "/romt3/c", "error -27"},
      {"name longer than the image",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t c, uint64_t) {
         auto e = entry_at(*i, c);
         e.name_len = 0xFFFFFFFFu;
         set_entry(i, c, e);
       },
       "/romt3/c", "error -27"},
      {"huge child count",
       [](std::vector<uint8_t>* i, uint64_t, uint64_t, uint64_t) {
         auto e = entry_at(*i, 0);
         e.size = (~uint64_t{0} - e.data_off) / 48 * 48;
         set_entry(i, 0, e);
       },
       "/romt3/", "listed"},
  };
  run_on_vthread([&] {
    for (const row& r : rows) {
      std::vector<uint8_t> img = good;
      r.spoil(&img, a_off, c_off, sub_off);
      vhandle m = mount_image(img, "/romt3");
      const std::string got = content(r.path);
      const std::string expect = r.expect;
      if (expect == "listed")
        EXPECT_EQ(got.rfind("error", 0), std::string::npos) << r.what;  // ends at the image's end
      else if (expect == "error -27:short")
        EXPECT_TRUE(got == "error -27" || got.size() < 5) << r.what << ": " << got;  // shorter than a or c
      else
        EXPECT_EQ(got, expect) << r.what;
      vufs_attr a;
      EXPECT_TRUE(stat_of(r.path, &a) == 0 || verr_get() == VERR_NOTFOUND) << r.what;
      vobj_release(m);
    }
  });
}

// Mounts on one image handle share its position: readers on every mount,
// on threads of their own, read in small pieces (a seek and a read of the
// image each) and must all get their files' bytes. The image is a RAM file,
// or a file whose reads pause before they take the position, which leaves
// room for another mount's seek in between.
TEST(FsRom, MountsSharingOneImageHandleReadTheRightBytes) {
  std::vector<node> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(std::string(300 + 37 * i, static_cast<char>('a' + i)));
    files.push_back(file("f" + std::to_string(i), contents.back()));
  }
  const std::vector<uint8_t> img = build(dir("vromfs", files));
  struct row {
    int mounts;
    int readers_per_mount;
    bool slow_image;
  };
  for (const row r : {row{2, 2, false}, row{3, 1, false}, row{2, 2, true}, row{3, 1, true}, row{1, 3, true}}) {
    vhandle image = nullptr;
    vhandle image_mount = nullptr;
    std::vector<vhandle> mounts;
    run_on_vthread([&] {
      if (r.slow_image) {
        image_mount = memtype::mount("/romshare/img/");
        ASSERT_NE(image_mount, nullptr);
        memtype::of_mount(image_mount)->slow_reads = true;
        image = vufs_open("/romshare/img/i", VUFS_READ | VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
      } else {
        image = vufs_open("/sys/dev/ram/.", 259, 0, nullptr, nullptr);
      }
      ASSERT_NE(image, nullptr);
      uint32_t len = static_cast<uint32_t>(img.size());
      ASSERT_TRUE(vufs_write(image, img.data(), &len, nullptr, nullptr));
      for (int m = 0; m < r.mounts; ++m) {
        vhandle mount = nullptr;
        ASSERT_EQ(fsrom_mount(("/romshare/m" + std::to_string(m)).c_str(), image, &mount), 0);
        mounts.push_back(mount);
      }
    });
    ASSERT_EQ(static_cast<int>(mounts.size()), r.mounts);
    std::atomic<int> wrong{0}, reads{0};
    {
      std::vector<std::unique_ptr<framework_thread>> readers;
      for (int m = 0; m < r.mounts; ++m)
        for (int k = 0; k < r.readers_per_mount; ++k)
          readers.push_back(std::make_unique<framework_thread>([&, m, k] {
            for (int round = 0; round < (r.slow_image ? 20 : 150); ++round) {
              const int i = (round + k + m) % static_cast<int>(contents.size());
              vhandle f = vufs_open(("/romshare/m" + std::to_string(m) + "/f" + std::to_string(i)).c_str(), kRead, 0,
                                    nullptr, nullptr);
              if (!f) {
                ++wrong;
                continue;
              }
              std::string got;
              char buf[16];
              for (int piece = 0; piece < 100; ++piece) {
                uint32_t len = sizeof buf;
                if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
                got.append(buf, len);
                ++reads;
              }
              if (got != contents[static_cast<size_t>(i)]) ++wrong;
              vufs_close(f);
            }
          }));
    }
    EXPECT_EQ(wrong.load(), 0) << r.mounts << " mounts, " << reads.load() << " reads, slow " << r.slow_image;
    run_on_vthread([&] {
      for (vhandle m : mounts) vobj_release(m);
      vufs_close(image);
      if (image_mount) vobj_release(image_mount);
    });
  }
}

TEST(FsRom, ImageOnAHostFileReachedThroughALink) {
  std::string tmpl = (fsys::temp_directory_path() / "fsrom_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::vector<uint8_t> img = build(sample());
  std::ofstream(tmpl + "/img.rom", std::ios::binary).write(reinterpret_cast<const char*>(img.data()),
                                                          static_cast<std::streamsize>(img.size()));
  run_on_vthread([&] {
    vhandle host = nullptr;
    ASSERT_EQ(fshost_mount("/romhost", (tmpl + "/").c_str(), &host), 0);
    vhandle image = vufs_open("/romhost/img.rom", kRead, 0, nullptr, nullptr);
    ASSERT_NE(image, nullptr);
    vhandle rom = nullptr;
    ASSERT_EQ(fsrom_mount("/romt4", image, &rom), 0);
    vufs_close(image);
    vhandle l = vufs_open("/link/rom", VUFS_NOFOLLOW | VUFS_CREATE | kRead, 0, const_cast<char*>("/romt4/sub"),
                          nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(content("/link/rom/deep.txt"), "deep");
    EXPECT_EQ(content("/link/rom/up"), "alpha");
    EXPECT_EQ(content("/link/rom").substr(0, 8), "deep.txt");
    vufs_close(l);
    vobj_release(rom);
    vobj_release(host);
  });
  fsys::remove_all(tmpl);
}

}  // namespace
