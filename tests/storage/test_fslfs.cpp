// The littlefs file system type on raw RAM flash, seen only through vufs
// paths: reference-written volumes read as their manifests say and take
// writes; our own volumes round-trip a remount; attach rules, codes,
// parent directories, listings, seek, truncate and sync; threads sharing
// one mount.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "storage/flash_file.h"
#include "storage/fslfs_internal.h"
#include "tests/core/vthread_fixture.h"
#include "tests/storage/fslfs_fixture.h"

namespace {

using namespace fslfs_test;

constexpr uint32_t kRW = VUFS_READ | VUFS_WRITE;

verr_t stat_code(const std::string& path, vufs_attr* a) { return vufs_stat(path.c_str(), a) ? 0 : verr_get(); }
verr_t open_code(const std::string& path, uint32_t mode) {
  vhandle h = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!h) return verr_get();
  vufs_close(h);
  return 0;
}

// ---- reference-written volumes --------------------------------------------------

class FslfsImage : public ::testing::TestWithParam<lfstest::Image> {};

TEST_P(FslfsImage, ReadsAsItsManifestThenTakesWritesAcrossARemount) {
  const lfstest::Image& fx = GetParam();
  lfs_stack s(fx.block_count, fx.block_size, fx.unit);
  const std::vector<uint8_t> img = lfstest::load_image(std::string(fx.name) + ".img.gz");
  ASSERT_EQ(img.size(), uint64_t{fx.block_count} * fx.block_size);
  std::memcpy(s.dev.at(0), img.data(), img.size());
  ASSERT_EQ(s.attach(false), 0);
  EXPECT_EQ(tree(s.lfs), lfstest::read_text(lfstest::data_path(std::string(fx.name) + ".manifest")));

  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at(""), &a), 0);
  EXPECT_EQ(a.flags, VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
  ASSERT_EQ(stat_code(s.at("readme.txt"), &a), 0);
  EXPECT_EQ(a.flags, VUFS_ATTR_FILE);
  EXPECT_EQ(a.size, 34u);
  ASSERT_EQ(stat_code(s.at("d0"), &a), 0);
  EXPECT_EQ(a.flags, VUFS_ATTR_DIR);
  EXPECT_EQ(stat_code(s.at("nothing"), &a), VERR_NOTFOUND);                    // -2 becomes -27 in stat
  EXPECT_EQ(stat_code(s.at("readme.txt/x"), &a), LFS_ERR_NOTDIR - 100);
  EXPECT_EQ(open_code(s.at("nothing"), VUFS_READ), LFS_ERR_NOENT - 100);      // and -102 elsewhere
  EXPECT_EQ(open_code(s.at("readme.txt"), kRW | VUFS_CREATE | VUFS_EXCL), LFS_ERR_EXIST - 100);

  // Append, rename across directories, remove, a new file in new directories.
  bytes readme;
  ASSERT_EQ(read_all(s.at("readme.txt"), &readme), 0);
  const bytes tail = pattern(5000, 1);
  vhandle h = vufs_open(s.at("readme.txt").c_str(), kRW, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << verr_get();
  int64_t end = -1;
  ASSERT_TRUE(vufs_seek(h, &end));
  EXPECT_EQ(end, 34);
  uint32_t len = static_cast<uint32_t>(tail.size());
  ASSERT_TRUE(vufs_write(h, tail.data(), &len, nullptr, nullptr)) << verr_get();
  ASSERT_TRUE(vufs_close(h));
  readme.insert(readme.end(), tail.begin(), tail.end());
  ASSERT_EQ(s.lfs.rename("readme.txt", "d0/d1/moved.txt"), 0);
  ASSERT_EQ(vufs_remove(s.at("many/f00").c_str()), true) << verr_get();
  const bytes fresh = pattern(9000, 2);
  ASSERT_EQ(write_all(s.at("new/sub/fresh.bin"), fresh), 0);
  const std::string before = tree(s.lfs);

  ASSERT_EQ(s.remount(), 0);
  EXPECT_EQ(tree(s.lfs), before);
  bytes b;
  ASSERT_EQ(read_all(s.at("d0/d1/moved.txt"), &b), 0);
  EXPECT_EQ(b, readme);
  ASSERT_EQ(read_all(s.at("new/sub/fresh.bin"), &b), 0);
  EXPECT_EQ(b, fresh);
  EXPECT_EQ(stat_code(s.at("readme.txt"), &a), VERR_NOTFOUND);
  EXPECT_EQ(stat_code(s.at("many/f00"), &a), VERR_NOTFOUND);
}

INSTANTIATE_TEST_SUITE_P(Images, FslfsImage, ::testing::ValuesIn(lfstest::kImages), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
});

// ---- our own volumes ----------------------------------------------------------------

struct geometry {
  const char* name;
  uint32_t blocks, erase, unit;
};
const geometry kGeometries[] = {
    {"b4096_u256", 64, 4096, 256},
    {"b512_u16", 256, 512, 16},
    {"b4096_u1", 32, 4096, 1},
};

class FslfsOwn : public ::testing::TestWithParam<geometry> {};

TEST_P(FslfsOwn, FormatsWhenAskedAndATreeSurvivesARemount) {
  const geometry& g = GetParam();
  lfs_stack s(g.blocks, g.erase, g.unit);
  EXPECT_EQ(s.attach(false), LFS_ERR_CORRUPT - 100);  // a blank device and no format flag
  ASSERT_EQ(s.attach(true), 0);
  uint64_t total = 0, used = 0;
  ASSERT_EQ(s.lfs.statfs(&total, &used), 0);
  EXPECT_EQ(total, uint64_t{g.blocks} * g.erase);
  EXPECT_GE(used, 2u * g.erase);  // the superblock pair, which is also the root
  EXPECT_LE(used, 4u * g.erase);

  const std::vector<std::pair<std::string, bytes>> files = {
      {"empty.txt", {}},
      {"a/b/c.txt", pattern(10, 3)},
      {"a/b/inline.bin", pattern(300, 4)},
      {"a/two_blocks.bin", pattern(g.erase + 17, 5)},
      {"d//e/big.bin", pattern(6 * g.erase, 6)},
  };
  for (const auto& [path, content] : files) ASSERT_EQ(write_all(s.at(path), content), 0) << path;
  const std::string before = tree(s.lfs);
  EXPECT_NE(before.find("a/b/c.txt 10 "), std::string::npos) << before;
  EXPECT_NE(before.find("d/e/big.bin"), std::string::npos) << before;  // repeated slashes collapse

  ASSERT_EQ(s.remount(), 0);  // the format flag is clear: the volume must mount as it is
  EXPECT_EQ(tree(s.lfs), before);
  for (const auto& [path, content] : files) {
    bytes b;
    ASSERT_EQ(read_all(s.at(path), &b), 0) << path;
    EXPECT_EQ(b, content) << path;
  }
  ASSERT_EQ(s.lfs.statfs(&total, &used), 0);
  EXPECT_GE(used, 9u * g.erase);
}

INSTANTIATE_TEST_SUITE_P(Geometries, FslfsOwn, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- attach -----------------------------------------------------------------------------

TEST(Fslfs, AttachWantsAnOpenRawFlashFile) {
  ram_device record_dev(16, 8);
  flash_mount record_flash(&record_dev.drv);
  fslfs_mount m;
  EXPECT_EQ(m.attach(record_flash.file(), true), VERR_INVAL);
  EXPECT_EQ(m.attach(nullptr, true), VERR_INVAL);
  vhandle ram_file = vufs_open(VUFS_RAM_PREFIX ".", kRW | VUFS_CREATE, 0, nullptr, nullptr);
  ASSERT_NE(ram_file, nullptr);
  EXPECT_EQ(m.attach(ram_file, true), VERR_INVAL);
  vufs_close(ram_file);
}

TEST(Fslfs, CacheAndLookaheadFollowTheGeometry) {
  struct row {
    uint32_t unit, block, cache, lookahead;
  };
  for (const row& r : {row{256, 4096, 1024, 128}, row{1, 4096, 64, 1}, row{2, 4096, 128, 2}, row{16, 512, 128, 8},
                       row{512, 65536, 8192, 256}, row{4096, 4096, 4096, 2048}}) {
    EXPECT_EQ(fslfs_cache_size(r.unit, r.block), r.cache) << r.unit << "/" << r.block;
    EXPECT_EQ(fslfs_lookahead_size(r.unit), r.lookahead) << r.unit;
  }
}

// ---- paths, listings, positions -------------------------------------------------------

class FslfsVolume : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(s.attach(true), 0); }
  lfs_stack s{64, 4096, 256};
};

TEST_F(FslfsVolume, CreatingAFileMakesItsParentsAndRemovingItTakesTheEmptyOnes) {
  ASSERT_EQ(write_all(s.at("a/b/c.txt"), pattern(20, 7)), 0);
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("a/b"), &a), 0);
  EXPECT_EQ(a.flags, VUFS_ATTR_DIR);
  ASSERT_TRUE(vufs_remove(s.at("a/b/c.txt").c_str())) << verr_get();
  EXPECT_EQ(stat_code(s.at("a"), &a), VERR_NOTFOUND);

  // A parent that keeps another entry stays, and so do the ones above it.
  ASSERT_EQ(write_all(s.at("a/b/c.txt"), {}), 0);
  ASSERT_EQ(write_all(s.at("a/keep.txt"), {}), 0);
  ASSERT_TRUE(vufs_remove(s.at("a/b/c.txt/").c_str())) << verr_get();
  EXPECT_EQ(stat_code(s.at("a/b"), &a), VERR_NOTFOUND);
  EXPECT_EQ(stat_code(s.at("a/keep.txt"), &a), 0);

  EXPECT_FALSE(vufs_remove(s.at("").c_str()));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
  EXPECT_FALSE(vufs_remove(s.at("a/none").c_str()));
  EXPECT_EQ(verr_get(), LFS_ERR_NOENT - 100);
  EXPECT_FALSE(vufs_remove(s.at("a").c_str()));
  EXPECT_EQ(verr_get(), LFS_ERR_NOTEMPTY - 100);
}

TEST_F(FslfsVolume, AnOpenThatMayNotCreateMakesNothing) {
  EXPECT_EQ(open_code(s.at("x/y/z.txt"), kRW), LFS_ERR_NOENT - 100);
  vufs_attr a{};
  EXPECT_EQ(stat_code(s.at("x"), &a), VERR_NOTFOUND);
}

TEST_F(FslfsVolume, ListingsStartWithDotAndDotDotOnceAndCarryTypesAndSizes) {
  ASSERT_EQ(write_all(s.at("dir/f.bin"), pattern(777, 8)), 0);
  ASSERT_EQ(write_all(s.at("top.txt"), pattern(5, 9)), 0);
  vhandle root = vufs_open(s.at("").c_str(), VUFS_READ, 0, nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  const std::vector<entry> top = parse_listing(root);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].name, ".");
  EXPECT_EQ(top[1].name, "..");
  EXPECT_EQ(top[0].flags, VUFS_ATTR_DIR);
  EXPECT_EQ(top[2].name, "dir");
  EXPECT_EQ(top[2].flags, VUFS_ATTR_DIR);
  EXPECT_EQ(top[3].name, "top.txt");
  EXPECT_EQ(top[3].flags, VUFS_ATTR_FILE);
  EXPECT_EQ(top[3].size, 5u);
  const std::vector<entry> sub = list(s.at("dir"));
  ASSERT_EQ(sub.size(), 3u);
  EXPECT_EQ(sub[2].size, 777u);

  // A missing path ending in '/' opened to create makes the directory and lists it.
  vufs_attr a{};
  const std::vector<entry> made = list(s.at("new/deeper/"), kRW | VUFS_CREATE);
  ASSERT_EQ(made.size(), 2u);
  ASSERT_EQ(stat_code(s.at("new/deeper"), &a), 0);
  EXPECT_EQ(a.flags, VUFS_ATTR_DIR);
}

TEST_F(FslfsVolume, SeekToTheEndSeesUnsyncedAppendsAndTruncateSyncs) {
  ASSERT_EQ(write_all(s.at("f.bin"), pattern(100, 10)), 0);
  vhandle h = vufs_open(s.at("f.bin").c_str(), kRW, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  int64_t pos = -1;
  ASSERT_TRUE(vufs_seek(h, &pos));
  EXPECT_EQ(pos, 100);
  const bytes more = pattern(3000, 11);
  uint32_t len = static_cast<uint32_t>(more.size());
  ASSERT_TRUE(vufs_write(h, more.data(), &len, nullptr, nullptr));
  pos = -1;
  ASSERT_TRUE(vufs_seek(h, &pos));
  EXPECT_EQ(pos, 3100);
  pos = int64_t{LFS_FILE_MAX} + 1;
  EXPECT_FALSE(vufs_seek(h, &pos));
  EXPECT_EQ(verr_get(), LFS_ERR_INVAL - 100);

  int64_t size = 50;
  ASSERT_TRUE(vufs_truncate(h, &size)) << verr_get();
  EXPECT_EQ(size, 50);
  size = -1;
  ASSERT_TRUE(vufs_truncate(h, &size)) << verr_get();
  EXPECT_EQ(size, 50);
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.at("f.bin"), &a), 0);  // synced: the entry already says so
  EXPECT_EQ(a.size, 50u);
  pos = 10;
  ASSERT_TRUE(vufs_seek(h, &pos));
  uint8_t b[8] = {};
  len = sizeof b;
  ASSERT_TRUE(vufs_read(h, b, &len, nullptr, nullptr));
  ASSERT_EQ(len, sizeof b);
  EXPECT_EQ(std::memcmp(b, pattern(100, 10).data() + 10, sizeof b), 0);
  vufs_close(h);
}

// A zero-length write is a sync: a copy of the device taken while the file
// is still open already holds the data.
TEST_F(FslfsVolume, ZeroLengthWriteMakesTheDataDurable) {
  const bytes data = pattern(10000, 12);
  vhandle h = vufs_open(s.at("d/synced.bin").c_str(), kRW | VUFS_CREATE, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  uint32_t len = static_cast<uint32_t>(data.size());
  ASSERT_TRUE(vufs_write(h, data.data(), &len, nullptr, nullptr));
  lfs_stack copy(64, 4096, 256);
  std::memcpy(copy.dev.at(0), s.dev.at(0), 64 * 4096);
  ASSERT_EQ(copy.attach(false), 0);
  vufs_attr a{};
  ASSERT_EQ(stat_code(copy.at("d/synced.bin"), &a), 0);
  EXPECT_EQ(a.size, 0u);  // created, nothing synced yet
  copy.lfs.detach();

  len = 0;
  ASSERT_TRUE(vufs_write(h, nullptr, &len, nullptr, nullptr)) << verr_get();
  std::memcpy(copy.dev.at(0), s.dev.at(0), 64 * 4096);
  ASSERT_EQ(copy.attach(false), 0);
  bytes b;
  ASSERT_EQ(read_all(copy.at("d/synced.bin"), &b), 0);
  EXPECT_EQ(b, data);
  vufs_close(h);
}

// A close commits the file even while someone else still holds the handle
// (another thread's call in flight does): a reader opening the file right
// after the close gets the new bytes, not the previous version.
TEST_F(FslfsVolume, CloseCommitsWhileTheHandleIsStillHeld) {
  ASSERT_EQ(write_all(s.at("d/f"), pattern(3000, 1)), 0);
  const bytes now = pattern(5000, 2);
  vhandle h = vufs_open(s.at("d/f").c_str(), kRW | VUFS_TRUNC, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  uint32_t len = static_cast<uint32_t>(now.size());
  ASSERT_TRUE(vufs_write(h, now.data(), &len, nullptr, nullptr));
  ASSERT_TRUE(vobj_retain(h));
  EXPECT_TRUE(vufs_close(h)) << verr_get();
  bytes b;
  ASSERT_EQ(read_all(s.at("d/f"), &b), 0);
  EXPECT_EQ(b, now);
  vobj_release(h);
}

// Two threads work on their own files of one mount at once; the mount's
// lock keeps littlefs consistent. A third reads the flash file underneath
// meanwhile: littlefs calls hold the flash store's lock after the mount's,
// and a plain reader of the flash file must neither deadlock with them nor
// see a failure.
TEST_F(FslfsVolume, ThreadsShareAMount) {
  auto work = [this](int id) {
    for (int round = 0; round < 15; ++round) {
      const std::string path = s.at("t" + std::to_string(id) + "/f" + std::to_string(round % 3));
      const bytes data = pattern(500 + 700 * round, id * 100 + round);
      EXPECT_EQ(write_all(path, data), 0);
      bytes back;
      EXPECT_EQ(read_all(path, &back), 0);
      EXPECT_EQ(back, data);
    }
  };
  std::atomic<bool> done{false};
  {
    framework_thread raw([&] {
      for (uint64_t pos = 0; !done.load(); pos = (pos + 4096) % (64 * 4096))
        EXPECT_EQ(s.flash.read(pos, 4096).size(), 4096u);
    });
    {
      framework_thread a([&] { work(1); });
      framework_thread b([&] { work(2); });
    }
    done = true;
  }
  ASSERT_EQ(s.remount(), 0);
  EXPECT_EQ(list(s.at("t1")).size(), 5u);
  EXPECT_EQ(list(s.at("t2")).size(), 5u);
}

// ---- block images ------------------------------------------------------------------

// A littlefs volume on a host image opened as a block device, with its
// flash mount; detach and attach again keep the image.
struct block_image {
  std::string path;
  vflash_file* file = nullptr;
  vflash_driver drv{};
  flash_mount flash;
  fslfs_mount lfs;
  explicit block_image(std::string p) : path(std::move(p)) {}
  ~block_image() { detach(); }
  verr_t attach(bool format) {
    vflash_file_options opt;
    opt.size = 512 * 4096;
    opt.erase_block = 4096;
    opt.sparse = true;
    opt.block = true;
    if (verr_t rc = vflash_file_open_with(path.c_str(), opt, &file); rc != 0) return rc;
    vflash_file_describe(file, 256, 0, &drv);
    if (verr_t rc = flash.mount(&drv); rc != 0) return rc;
    return lfs.attach(flash.file(), format);
  }
  void detach() {
    lfs.detach();
    flash.unmount();
    vflash_file_close(file);
    file = nullptr;
  }
};

// Writes on a block image are held back and combined: two files written in
// turns (so that neither run goes on for long), one far larger than what is
// held at once, a rewrite inside it, a removal, and the tree after a
// remount.
TEST(FslfsBlockImage, InterleavedAndLargeWritesReadBack) {
  char dir[] = "/tmp/fslfs_block_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = std::string(dir) + "/lfs.img";
  const bytes b = pattern(90 * 1024, 2);
  bytes a = pattern(700 * 1024 + 3, 1);
  {
    block_image img(image);
    ASSERT_EQ(img.attach(true), 0);
    vhandle ha = vufs_open(img.lfs.at("a.bin").c_str(), VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
    vhandle hb = vufs_open(img.lfs.at("b.bin").c_str(), VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    // Bounded: each round moves up to 10000 bytes of each.
    for (size_t done = 0; done < a.size(); done += 10000) {
      uint32_t len = uint32_t(std::min<size_t>(10000, a.size() - done));
      ASSERT_TRUE(vufs_write(ha, a.data() + done, &len, nullptr, nullptr)) << verr_get();
      if (done < b.size()) {
        len = uint32_t(std::min<size_t>(10000, b.size() - done));
        ASSERT_TRUE(vufs_write(hb, b.data() + done, &len, nullptr, nullptr)) << verr_get();
      }
    }
    EXPECT_TRUE(vufs_close(hb));
    int64_t at = 300000;
    ASSERT_TRUE(vufs_seek(ha, &at));
    const bytes patch = pattern(5000, 3);
    uint32_t len = uint32_t(patch.size());
    ASSERT_TRUE(vufs_write(ha, patch.data(), &len, nullptr, nullptr));
    std::copy(patch.begin(), patch.end(), a.begin() + at);
    EXPECT_TRUE(vufs_close(ha));
    bytes got;
    ASSERT_EQ(read_all(img.lfs.at("a.bin"), &got), 0);
    EXPECT_EQ(got, a);
    ASSERT_EQ(read_all(img.lfs.at("b.bin"), &got), 0);
    EXPECT_EQ(got, b);
    ASSERT_TRUE(vufs_remove(img.lfs.at("b.bin").c_str()));
    ASSERT_EQ(write_all(img.lfs.at("c.txt"), pattern(100, 4)), 0);
  }
  block_image img(image);
  ASSERT_EQ(img.attach(false), 0);
  bytes got;
  ASSERT_EQ(read_all(img.lfs.at("a.bin"), &got), 0);
  EXPECT_EQ(got, a);
  ASSERT_EQ(read_all(img.lfs.at("c.txt"), &got), 0);
  EXPECT_EQ(got, pattern(100, 4));
  EXPECT_EQ(read_all(img.lfs.at("b.bin"), &got), fslfs_code(LFS_ERR_NOENT));
  img.detach();
  std::filesystem::remove_all(dir);
}

}  // namespace
