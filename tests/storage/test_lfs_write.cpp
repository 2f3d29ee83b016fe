// The littlefs engine writes volumes: our own round-trip at several
// geometries, changes made to reference-written fixtures, and the error codes
// of the path operations.

#include <mutex>
#include <thread>

#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

// Pairs a mount with a Model that mirrors the tree it should hold. Each mutator runs the engine
// call, asserts it succeeded, then applies the same change to the model, so check() can compare
// the engine's listing with what the model predicts. A failed ASSERT returns from the void method
// before the model is touched, so the two never drift after an error.
struct Engine {
  lfs_t lfs;
  Model model;

  // Writes the data in pieces of `chunk` bytes, so one call can cover many small writes. For
  // example, 2500 bytes with the default chunk of 1000 go as 1000, 1000 and 500. An open error is
  // returned before any write. Otherwise the result of close is returned, so a failure to commit
  // the file is reported too.
  int write_file(const std::string& path, const std::vector<uint8_t>& data, int flags,
                 lfs_size_t chunk = 1000) {
    lfs_file_t f;
    int err = lfs_file_open(&lfs, &f, path.c_str(), flags);
    if (err) return err;
    for (size_t i = 0; i < data.size(); i += chunk) {
      // The last piece is what remains: at i = 2000 of 2500 it is 500.
      lfs_size_t n = lfs_size_t(std::min<size_t>(chunk, data.size() - i));
      lfs_ssize_t w = lfs_file_write(&lfs, &f, &data[i], n);
      // A short write counts as LFS_ERR_IO, and a negative one passes the engine's error through.
      // The handle is closed first so it is not left open on the mount.
      if (w != lfs_ssize_t(n)) {
        lfs_file_close(&lfs, &f);
        return w < 0 ? int(w) : LFS_ERR_IO;
      }
    }
    return lfs_file_close(&lfs, &f);
  }

  // LFS_O_TRUNC makes this replace an existing file. The model entry is overwritten with the new
  // size and the checksum of the whole data, as the rewrite of sizes/s100.bin in the round-trip
  // test relies on.
  void create(const std::string& path, size_t size, uint32_t seed) {
    auto data = pattern(size, seed);
    ASSERT_EQ(write_file(path, data, LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC), 0) << path;
    model.files[path] = {uint32_t(size), crc32_ieee(data.data(), data.size())};
  }

  // The path must already be in the model, since files.at throws otherwise. The stored checksum
  // goes in as the third argument, so the model keeps one running value over the old bytes
  // followed by the new ones without re-reading the file.
  void append(const std::string& path, size_t size, uint32_t seed) {
    auto data = pattern(size, seed);
    ASSERT_EQ(write_file(path, data, LFS_O_WRONLY | LFS_O_APPEND), 0) << path;
    auto& f = model.files.at(path);
    f.crc = crc32_ieee(data.data(), data.size(), f.crc);
    f.size += uint32_t(size);
  }

  void mkdir(const std::string& path) {
    ASSERT_EQ(lfs_mkdir(&lfs, path.c_str()), 0) << path;
    model.dirs.insert(path);
  }

  // A file keeps its size and checksum under the new name, and an existing model entry at `to` is
  // overwritten, matching a rename that replaces a file. Otherwise the path is treated as a
  // directory, and both maps are rebuilt with the prefix swapped.
  void rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(lfs_rename(&lfs, from.c_str(), to.c_str()), 0) << from << " -> " << to;
    if (model.files.count(from)) {
      model.files[to] = model.files.at(from);
      model.files.erase(from);
      return;
    }
    // A directory: move everything below it.
    std::set<std::string> dirs;
    for (const auto& d : model.dirs) {
      // The test uses `from + "/"` as a prefix, so renaming "many" moves "many/f00" to "many2/f00"
      // but leaves a sibling like "manyx" alone. The directory itself matches through `d == from`.
      dirs.insert(d == from || d.rfind(from + "/", 0) == 0 ? to + d.substr(from.size()) : d);
    }
    std::map<std::string, Model::File> files;
    for (const auto& [p, f] : model.files) {
      // Files are matched only by the slash prefix, because a file named exactly `from` took the
      // early return above.
      files[p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p] = f;
    }
    model.dirs = dirs;
    model.files = files;
  }

  // The path is erased from both maps, and only one holds it. The engine refuses to remove a
  // non-empty directory, so there are no descendants left to drop from the model.
  void remove(const std::string& path) {
    ASSERT_EQ(lfs_remove(&lfs, path.c_str()), 0) << path;
    model.files.erase(path);
    model.dirs.erase(path);
  }

  // Entries are kept in name order across all pairs of a directory.
  void check() {
    // The walk starts at the root, and the comparison covers the whole listing text at once.
    std::string listing;
    ASSERT_EQ(walk(&lfs, "", &listing), 0);
    EXPECT_EQ(listing, model.listing());
  }

  // Unmounting and mounting again with the same config makes the next check read what reached the
  // device, not what the open mount still holds in memory.
  void remount(const lfs_config* cfg) {
    ASSERT_EQ(lfs_unmount(&lfs), 0);
    ASSERT_EQ(lfs_mount(&lfs, cfg), 0);
  }
};

struct Geometry {
  const char* name;
  lfs_size_t block_size, block_count, unit;
};

// Each name becomes the suffix of the instantiated test's name. The three numbers are passed to
// RamBd as block size, block count and unit.
const Geometry kGeometries[] = {
    {"b4096_u256", 4096, 256, 256},
    {"b4096_u1", 4096, 256, 1},
    {"b512_u16", 512, 2048, 16},
    {"b65536_u512", 65536, 32, 512},
    {"b128_u8", 128, 2048, 8},
};

class LfsRoundTrip : public ::testing::TestWithParam<Geometry> {};

// Builds a tree, checks it, remounts and checks again. It then makes rewrites, appends, renames
// and removals, and checks once more before and after a second remount.
TEST_P(LfsRoundTrip, TreeSurvivesRemount) {
  const Geometry& g = GetParam();
  RamBd bd(g.block_size, g.block_count, g.unit);
  Engine e;
  format_mount(&e.lfs, &bd.cfg);
  e.check();

  e.create("readme.txt", 34, 1);
  // A name of 200 bytes needs more than a 128-byte metadata block.
  if (g.block_size > 128) e.create(std::string(200, 'L') + ".txt", 50, 2);
  e.mkdir("d0");
  e.mkdir("d0/d1");
  e.mkdir("d0/d1/d2");
  e.create("d0/d1/d2/deep.bin", 777, 3);
  e.mkdir("empty");
  e.mkdir("many");
  for (int i = 0; i < 60; i++) {
    char n[32];
    std::snprintf(n, sizeof n, "many/f%02d", i);
    // The sizes cycle through i * 37 % 300, so i = 5 gives 185 bytes and i = 0 gives an empty
    // file. The seed 100 + i gives each file distinct bytes.
    e.create(n, size_t(i * 37 % 300), uint32_t(100 + i));
  }
  e.mkdir("sizes");
  // The sizes sit just below, at and just above 512 and 4096 bytes, so files end on, before and
  // after block boundaries at several geometries.
  for (size_t s : {0, 1, 100, 511, 512, 513, 4000, 4096, 4097, 10000, 100000}) {
    e.create("sizes/s" + std::to_string(s) + ".bin", s, uint32_t(s));
  }
  e.create("ab", 5, 7);  // prefix names: the longer sorts first
  e.create("abc", 6, 8);
  e.check();
  e.remount(&bd.cfg);
  e.check();
  // Rewrites, appends across block boundaries, removals, renames.
  e.append("sizes/s4097.bin", 5000, 9);
  // many/f01 was created with 37 bytes, so after this it holds 41.
  e.append("many/f01", 4, 10);
  e.create("sizes/s100.bin", 3000, 11);
  e.rename("many/f02", "d0/d1/moved");
  e.rename("many/f03", "many/g03");
  // Moves a directory that still holds a file. The model follows it, so d0/d1/d2/deep.bin becomes
  // d2top/deep.bin.
  e.rename("d0/d1/d2", "d2top");
  e.remove("many/f04");
  e.remove("empty");
  // Removes f10 through f49, forty entries of one directory, leaving twenty.
  for (int i = 10; i < 50; i++) {
    char n[32];
    std::snprintf(n, sizeof n, "many/f%02d", i);
    e.remove(n);
  }
  e.check();
  e.remount(&bd.cfg);
  e.check();
  EXPECT_FALSE(bd.misaligned);
  save(bd, &e.lfs, std::string("ours-") + g.name);
  lfs_unmount(&e.lfs);
}

INSTANTIATE_TEST_SUITE_P(Geometries, LfsRoundTrip, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes made to volumes the reference wrote, read back after a remount.
TEST(LfsWrite, ChangesToFixtureVolumes) {
  // Each fixture's model is parsed from its manifest, so the edits are checked against the
  // reference listing plus the changes made here.
  for (const Image& c : kImages) {
    SCOPED_TRACE(c.name);
    RamBd bd(c.block_size, c.block_count, c.unit);
    bd.data = load_image(std::string(c.name) + ".img.gz");
    ASSERT_EQ(bd.data.size(), size_t(c.block_size) * c.block_count);
    Engine e;
    e.model = Model::parse(read_text(data_path(std::string(c.name) + ".manifest")));
    ASSERT_EQ(lfs_mount(&e.lfs, &bd.cfg), 0);
    // The append comes before the rename so that the moved file carries the appended bytes.
    e.append("readme.txt", 3000, 1);
    e.create("new.bin", 20000, 2);
    e.mkdir("newdir");
    e.create("newdir/small", 10, 3);
    e.rename("readme.txt", "newdir/readme.moved");
    // Fixtures with a "many" directory get the edits below. Every other fixture is expected to
    // have a "churned" directory instead.
    if (e.model.dirs.count("many")) {
      e.append("many/f00", 100, 4);
      e.remove("many/f01");
      e.rename("many/f05", "many/f05b");
      e.rename("many", "many2");
      e.append("sizes/s100000.bin", 5000, 5);
    } else {
      e.append("churned/t001", 100, 4);
      e.remove("churned/t003");
      e.rename("churned/t005", "t005");
      e.rename("churned", "churned2");
    }
    e.check();
    e.remount(&bd.cfg);
    e.check();
    EXPECT_FALSE(bd.misaligned);
    save(bd, &e.lfs, std::string("edited-") + c.name);
    lfs_unmount(&e.lfs);
  }
}

// Truncating shrinks and grows (with zeros), inline and in blocks.
TEST(LfsWrite, TruncateAndSeekWrite) {
  RamBd bd(512, 256, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  std::vector<uint8_t> want = pattern(3000, 1);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "t", LFS_O_RDWR | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &f, want.data(), 3000), 3000);
  // Overwrite in the middle, then past the end leaving a gap of zeros.
  ASSERT_EQ(lfs_file_seek(&lfs, &f, 1000, LFS_SEEK_SET), 1000);
  ASSERT_EQ(lfs_file_write(&lfs, &f, "middle", 6), 6);
  std::memcpy(&want[1000], "middle", 6);
  ASSERT_EQ(lfs_file_seek(&lfs, &f, 3100, LFS_SEEK_SET), 3100);
  ASSERT_EQ(lfs_file_write(&lfs, &f, "end", 3), 3);
  // Writing at 3100 after a 3000-byte file leaves bytes 3000 to 3099 as zeros, giving 3103 bytes
  // in all.
  want.resize(3100, 0);
  want.insert(want.end(), {'e', 'n', 'd'});
  EXPECT_EQ(lfs_file_size(&lfs, &f), 3103);
  ASSERT_EQ(lfs_file_sync(&lfs, &f), 0);
  // The sizes shrink to 0 and then grow. Growing from 0 to 100, and then to 1500, must read back
  // as zeros past the old end. Each truncate is closed and remounted so it is read back from the
  // device.
  for (lfs_size_t size : {2000u, 600u, 40u, 0u, 100u, 1500u}) {
    ASSERT_EQ(lfs_file_truncate(&lfs, &f, size), 0);
    want.resize(size, 0);
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
    lfs_unmount(&lfs);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_file_open(&lfs, &f, "t", LFS_O_RDWR), 0);
    std::vector<uint8_t> got(size + 10);
    // Asking for 10 bytes more than the size checks that the read stops at the end of the file.
    ASSERT_EQ(lfs_file_read(&lfs, &f, got.data(), size + 10), lfs_ssize_t(size)) << size;
    got.resize(size);
    EXPECT_EQ(got, want) << size;
  }
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  lfs_unmount(&lfs);
}

// A second handle of a file reads what the first one synced, inline and in
// blocks.
TEST(LfsWrite, OtherHandleSeesSync) {
  RamBd bd(512, 128, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  lfs_file_t w, r;
  // Both handles are open before anything is written. The 20-byte round stays small, while the
  // 3000-byte round spans several 512-byte blocks.
  ASSERT_EQ(lfs_file_open(&lfs, &w, "f", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_open(&lfs, &r, "f", LFS_O_RDONLY), 0);
  for (size_t size : {20, 3000}) {
    auto data = pattern(size, uint32_t(size));
    // Seeking the writer to 0 makes the second round overwrite the first, so the file ends at 3000
    // bytes.
    ASSERT_EQ(lfs_file_seek(&lfs, &w, 0, LFS_SEEK_SET), 0);
    ASSERT_EQ(lfs_file_write(&lfs, &w, data.data(), lfs_size_t(size)), lfs_ssize_t(size));
    ASSERT_EQ(lfs_file_sync(&lfs, &w), 0);
    std::vector<uint8_t> got(size);
    ASSERT_EQ(lfs_file_seek(&lfs, &r, 0, LFS_SEEK_SET), 0);
    ASSERT_EQ(lfs_file_read(&lfs, &r, got.data(), lfs_size_t(size)), lfs_ssize_t(size));
    EXPECT_EQ(got, data) << size;
  }
  ASSERT_EQ(lfs_file_close(&lfs, &r), 0);
  ASSERT_EQ(lfs_file_close(&lfs, &w), 0);
  lfs_unmount(&lfs);
}

// User attributes stay with their entry through renames (within a pair and
// across directories), compactions and remounts.
TEST(LfsWrite, UserAttributesFollowEntries) {
  RamBd bd(512, 128, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(lfs_mkdir(&lfs, "d"), 0);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "a", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  ASSERT_EQ(lfs_setattr(&lfs, "a", 7, "seven", 5), 0);
  ASSERT_EQ(lfs_setattr(&lfs, "a", 9, "nine!", 5), 0);
  // Attribute 9 is set and then removed, so after the remount it must read as LFS_ERR_NOATTR, not
  // as stale bytes.
  ASSERT_EQ(lfs_removeattr(&lfs, "a", 9), 0);
  ASSERT_EQ(lfs_setattr(&lfs, "/", 1, "root", 4), 0);
  ASSERT_EQ(lfs_rename(&lfs, "a", "b"), 0);
  ASSERT_EQ(lfs_rename(&lfs, "b", "d/c"), 0);
  // Enough commits to compact the pairs several times.
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(lfs_file_open(&lfs, &f, "d/x", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC), 0);
    ASSERT_EQ(lfs_file_write(&lfs, &f, "0123456789", 10), 10);
    ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  }
  lfs_unmount(&lfs);
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  char buf[16] = {};
  EXPECT_EQ(lfs_getattr(&lfs, "d/c", 7, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "seven");
  EXPECT_EQ(lfs_getattr(&lfs, "d/c", 9, buf, sizeof buf), LFS_ERR_NOATTR);
  EXPECT_EQ(lfs_getattr(&lfs, "/", 1, buf, sizeof buf), 4);
  // The repeatedly rewritten neighbour must not have picked up the attribute of d/c.
  EXPECT_EQ(lfs_getattr(&lfs, "d/x", 7, buf, sizeof buf), LFS_ERR_NOATTR);
  lfs_unmount(&lfs);
}

// A mount with a smaller cache than the one that wrote the volume still
// reads, truncates and appends to inline files larger than its cache.
TEST(LfsWrite, InlineFileLargerThanCache) {
  RamBd bd(4096, 64, 16);
  // The volume is formatted with a 512-byte cache. It is later mounted with 64, which is smaller
  // than the 400-byte files written now.
  bd.cfg.cache_size = 512;
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  auto data = pattern(400, 4);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "big-inline", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &f, data.data(), 400), 400);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  ASSERT_EQ(lfs_file_open(&lfs, &f, "copy", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &f, data.data(), 400), 400);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  lfs_unmount(&lfs);
  bd.cfg.cache_size = 64;
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  std::vector<uint8_t> got(400);
  ASSERT_EQ(lfs_file_open(&lfs, &f, "big-inline", LFS_O_RDWR), 0);
  ASSERT_EQ(lfs_file_read(&lfs, &f, got.data(), 400), 400);
  EXPECT_EQ(got, data);
  ASSERT_EQ(lfs_file_truncate(&lfs, &f, 300), 0);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  ASSERT_EQ(lfs_file_open(&lfs, &f, "copy", LFS_O_WRONLY | LFS_O_APPEND), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &f, "tail", 4), 4);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  lfs_unmount(&lfs);
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  std::string listing;
  ASSERT_EQ(walk(&lfs, "", &listing), 0);
  data.insert(data.end(), {'t', 'a', 'i', 'l'});
  char want[128];
  // Each walk line is the name, the size and an 8-digit hex checksum. The truncated file keeps its
  // first 300 bytes, and the copy has "tail" appended to 404 bytes.
  std::snprintf(want, sizeof want, "big-inline 300 %08x\ncopy 404 %08x\n",
                unsigned(crc32_ieee(data.data(), 300)), unsigned(crc32_ieee(data.data(), 404)));
  EXPECT_EQ(listing, want);
  lfs_unmount(&lfs);
}

TEST(LfsWrite, PathErrors) {
  RamBd bd(512, 256, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(lfs_mkdir(&lfs, "dir"), 0);
  ASSERT_EQ(lfs_mkdir(&lfs, "dir/sub"), 0);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "file", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  // A 256-byte name, which both mkdir and file open reject with LFS_ERR_NAMETOOLONG.
  const std::string longname(256, 'n');
  struct {
    const char* what;
    int got, want;
  } cases[] = {
      {"mkdir existing", lfs_mkdir(&lfs, "dir"), LFS_ERR_EXIST},
      {"mkdir missing parent", lfs_mkdir(&lfs, "no/sub"), LFS_ERR_NOENT},
      {"mkdir through file", lfs_mkdir(&lfs, "file/sub"), LFS_ERR_NOTDIR},
      {"mkdir long name", lfs_mkdir(&lfs, longname.c_str()), LFS_ERR_NAMETOOLONG},
      {"remove non-empty", lfs_remove(&lfs, "dir"), LFS_ERR_NOTEMPTY},
      {"remove missing", lfs_remove(&lfs, "nothing"), LFS_ERR_NOENT},
      {"remove root", lfs_remove(&lfs, "/"), LFS_ERR_INVAL},
      {"open dir", lfs_file_open(&lfs, &f, "dir", LFS_O_RDONLY), LFS_ERR_ISDIR},
      {"open missing", lfs_file_open(&lfs, &f, "nothing", LFS_O_RDONLY), LFS_ERR_NOENT},
      {"open exclusive", lfs_file_open(&lfs, &f, "file", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL),
       LFS_ERR_EXIST},
      {"create long name",
       lfs_file_open(&lfs, &f, longname.c_str(), LFS_O_WRONLY | LFS_O_CREAT), LFS_ERR_NAMETOOLONG},
      {"rename file over dir", lfs_rename(&lfs, "file", "dir"), LFS_ERR_ISDIR},
      {"rename dir over file", lfs_rename(&lfs, "dir", "file"), LFS_ERR_NOTDIR},
      {"rename dir over non-empty", lfs_rename(&lfs, "dir/sub", "dir"), LFS_ERR_NOTEMPTY},
      {"rename missing", lfs_rename(&lfs, "nothing", "x"), LFS_ERR_NOENT},
      {"rename dir below itself", lfs_rename(&lfs, "dir", "dir/sub/x"), LFS_ERR_INVAL},
      {"dir_open file", [&] {
         // The handle is local to the lambda so that its call can sit inside the table like the
         // others.
         lfs_dir_t d;
         return lfs_dir_open(&lfs, &d, "file");
       }(), LFS_ERR_NOTDIR},
  };
  // The calls ran in table order while the braced list was built. Each one is expected to fail, so
  // the tree is the same for every case.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Replacing an empty directory and a file by rename.
  ASSERT_EQ(lfs_mkdir(&lfs, "empty"), 0);
  // An empty directory is replaced by a rename. This also leaves "dir" empty, so the remove below
  // succeeds.
  EXPECT_EQ(lfs_rename(&lfs, "dir/sub", "empty"), 0);
  ASSERT_EQ(lfs_file_open(&lfs, &f, "file2", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  EXPECT_EQ(lfs_rename(&lfs, "file2", "file"), 0);
  lfs_info info;
  EXPECT_EQ(lfs_stat(&lfs, "file2", &info), LFS_ERR_NOENT);
  EXPECT_EQ(lfs_stat(&lfs, "dir/sub", &info), LFS_ERR_NOENT);
  EXPECT_EQ(lfs_stat(&lfs, "empty", &info), 0);
  EXPECT_EQ(lfs_remove(&lfs, "dir"), 0);
  lfs_unmount(&lfs);
  // Only the root and the two entries are left.
  ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
  std::string listing;
  ASSERT_EQ(walk(&lfs, "", &listing), 0);
  EXPECT_EQ(listing, "empty/\nfile 0 00000000\n");
  // The only file is empty and has no data blocks, so this count covers just the blocks the
  // metadata occupies.
  EXPECT_EQ(lfs_fs_size(&lfs), 4);
  lfs_unmount(&lfs);
}

// With lock hooks, threads may share one mount.
TEST(LfsWrite, LockHooksSerialiseThreads) {
  // Static, because the hooks are stored as plain function pointers and so must be lambdas without
  // captures.
  static std::mutex mu;
  RamBd bd(4096, 128, 256);
  bd.cfg.lock = [](const lfs_config*) {
    mu.lock();
    return 0;
  };
  bd.cfg.unlock = [](const lfs_config*) {
    mu.unlock();
    return 0;
  };
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    // Each thread works in its own directory. With i % 7 over 30 rounds, f0 and f1 are appended to
    // 5 times (i = 0, 7, 14, 21, 28) and the others 4 times, which is why 50 and 40 bytes are
    // expected.
    threads.emplace_back([&lfs, t] {
      std::string dir = "t" + std::to_string(t);
      EXPECT_EQ(lfs_mkdir(&lfs, dir.c_str()), 0);
      for (int i = 0; i < 30; i++) {
        lfs_file_t f;
        std::string path = dir + "/f" + std::to_string(i % 7);
        ASSERT_EQ(lfs_file_open(&lfs, &f, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_APPEND), 0);
        ASSERT_EQ(lfs_file_write(&lfs, &f, "0123456789", 10), 10);
        ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
      }
    });
  }
  // All threads are joined before the sizes are checked, so the checks see every append.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 3; t++) {
    for (int i = 0; i < 7; i++) {
      lfs_info info;
      std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
      ASSERT_EQ(lfs_stat(&lfs, path.c_str(), &info), 0);
      EXPECT_EQ(info.size, i < 2 ? 50u : 40u) << path;
    }
  }
  lfs_unmount(&lfs);
}

}  // namespace
