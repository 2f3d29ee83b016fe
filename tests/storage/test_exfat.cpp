// exFAT through the FAT engine, checked against Debian's exfatprogs: volumes
// made by mkfs.exfat (several cluster sizes) and by our f_mkfs (sector sizes
// 512 to 4096) take a tree of long, non-ASCII and deep names and files around
// cluster boundaries, pass fsck.exfat -n and read back exactly after a
// remount. Then the parts a tree does not reach: contiguous files turning into
// FAT chains, the valid data length, directories growing, the volume flags.
#include <fcntl.h>

#include "storage/fat/exfat_internal.h"
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

// Runs fsck.exfat -n on the RAM disk's bytes.
void expect_fsck_clean(const RamDisk& d, const Scratch& scratch) {
  std::string img = scratch.path("check.img"), out;
  write_file(img, d.data.data(), d.data.size());
  EXPECT_EQ(run("fsck.exfat -n " + img, &out), 0) << out;
}

// A tree with names only exFAT (or long names) can hold, on top of the sample.
Tree exfat_tree(uint32_t cluster) {
  Tree t = sample_tree(cluster);
  t["Ελληνικά και кириллица"] = kDir;
  t["Ελληνικά και кириллица/ǆemal ﬃ ＷＩＤＥ.txt"] = bytes_of(cluster * 2 + 3, 9);
  std::string deep;
  for (int i = 0; i < 12; ++i) {
    deep += (i ? "/" : "") + std::string("level ") + std::to_string(i) + " " + std::string(30, 'x');
    t[deep] = kDir;
  }
  t[deep + "/" + std::string(255, 'n')] = bytes_of(100, 10);
  return t;
}

void fill_and_check(RamDisk& d, uint32_t cluster, const Scratch& scratch) {
  fat_fs fs{};
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  ASSERT_EQ(fs.fs_type, FS_EXFAT);
  ASSERT_EQ(fs.csize * fs.ssize, cluster);
  const Tree model = exfat_tree(cluster);
  ASSERT_EQ(tree_to_engine(&fs, model), FR_OK);
  ASSERT_EQ(f_unmount(&fs), FR_OK);
  expect_fsck_clean(d, scratch);
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  Tree back;
  ASSERT_EQ(engine_tree(&fs, "", &back), FR_OK);
  EXPECT_EQ(back, model);
  // Look-ups ignore case, beyond ASCII too.
  fat_info info;
  EXPECT_EQ(f_stat(&fs, "ελληνικά ΚΑΙ КИРИЛЛИЦА/ǄEMAL ﬃ ｗｉｄｅ.TXT", &info), FR_OK);
  EXPECT_EQ(info.fsize, cluster * 2 + 3);
  EXPECT_EQ(info.fdate, d.time >> 16);  // stamped from the disk's clock
  EXPECT_EQ(info.ftime, d.time & 0xFFFF);
  EXPECT_EQ(f_unmount(&fs), FR_OK);
}

struct MkfsCase {
  const char* name;
  const char* size;
  const char* cluster_opt;
  uint32_t cluster;
};

class ExfatFromMkfsExfat : public ::testing::TestWithParam<MkfsCase> {};

TEST_P(ExfatFromMkfsExfat, OurWritesPassFsckAndReadBack) {
  FAT_NEED_TOOLS("mkfs.exfat", "fsck.exfat");
  const MkfsCase& c = GetParam();
  Scratch scratch;
  std::string img = scratch.path("vol.img"), out;
  ASSERT_EQ(run(std::string("truncate -s ") + c.size + " " + img + " && mkfs.exfat -c " +
                    c.cluster_opt + " " + img, &out), 0) << out;
  RamDisk d(512, 0);
  d.data = read_file(img);
  fill_and_check(d, c.cluster, scratch);
}

INSTANTIATE_TEST_SUITE_P(Clusters, ExfatFromMkfsExfat,
                         ::testing::Values(MkfsCase{"c512", "4M", "512", 512},
                                           MkfsCase{"c4k", "16M", "4K", 4096},
                                           MkfsCase{"c64k", "64M", "64K", 65536}),
                         [](const auto& i) { return std::string(i.param.name); });

struct OwnCase {
  uint32_t ss;
  uint64_t sectors;
  uint32_t au;  // 0: default
};

TEST(ExfatMkfs, OurVolumesPassFsckAndTakeATree) {
  FAT_NEED_TOOLS("fsck.exfat");
  const OwnCase cases[] = {{512, 8192, 0}, {512, 65536, 512}, {1024, 16384, 0}, {4096, 4096, 0},
                           {4096, 8192, 65536}};
  for (const OwnCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.ss) + " x " + std::to_string(c.sectors) + " au " +
                 std::to_string(c.au));
    Scratch scratch;
    RamDisk d(c.ss, c.sectors);
    std::vector<uint8_t> work(c.ss * 4);
    fat_mkfs_opt opt{FM_EXFAT, 0, c.au, 0};
    ASSERT_EQ(f_mkfs(&d.disk, &opt, work.data(), work.size()), FR_OK);
    expect_fsck_clean(d, scratch);
    fat_fs fs{};
    ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
    uint32_t cluster = fs.csize * fs.ssize;
    EXPECT_FALSE(fs.ex_foreign_upcase);
    EXPECT_EQ(fs.ex_nupdiff, 0);  // the table we wrote is ours
    ASSERT_EQ(f_unmount(&fs), FR_OK);
    if (c.au) {
      EXPECT_EQ(cluster, c.au);
    }
    fill_and_check(d, cluster, scratch);
  }
}

// A disk of any size that keeps only the sectors written (others read as zeros).
struct SparseDisk {
  uint64_t count;
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  fat_disk disk{};
  explicit SparseDisk(uint64_t n) : count(n) {
    disk.context = this;
    disk.status = [](void*) { return 0; };
    disk.read = [](void* c, uint8_t* b, uint64_t s, uint32_t n) {
      auto* d = static_cast<SparseDisk*>(c);
      for (uint32_t i = 0; i < n; ++i) {
        auto it = d->sectors.find(s + i);
        if (it == d->sectors.end()) std::memset(b + i * 512, 0, 512);
        else std::memcpy(b + i * 512, it->second.data(), 512);
      }
      return int(RES_OK);
    };
    disk.write = [](void* c, const uint8_t* b, uint64_t s, uint32_t n) {
      auto* d = static_cast<SparseDisk*>(c);
      for (uint32_t i = 0; i < n; ++i) d->sectors[s + i].assign(b + i * 512, b + (i + 1) * 512);
      return int(RES_OK);
    };
    disk.ioctl = [](void* c, int cmd, void* arg) {
      if (cmd == GET_SECTOR_COUNT) *static_cast<uint64_t*>(arg) = static_cast<SparseDisk*>(c)->count;
      if (cmd == GET_SECTOR_SIZE) *static_cast<uint16_t*>(arg) = 512;
      if (cmd == GET_BLOCK_SIZE) *static_cast<uint32_t*>(arg) = 1;
      return int(RES_OK);
    };
  }
};

TEST(ExfatMkfs, TheDefaultPicksExfatForVeryLargeVolumes) {
  struct Case {
    uint64_t gib;
    uint8_t fmt;
    uint8_t want;        // fs_type
    uint32_t cluster;    // bytes
  };
  const Case cases[] = {
      {40, 0, FS_EXFAT, 128 * 1024},
      {40, FM_FAT | FM_FAT32, 32, 32 * 1024},
      {2, 0, 32, 4096},
      {2, FM_EXFAT, FS_EXFAT, 32 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gib) + " GiB, fmt " + std::to_string(c.fmt));
    SparseDisk d(c.gib << 21);
    std::vector<uint8_t> work(64 * 1024);
    fat_mkfs_opt opt{c.fmt, 0, 0, 0};
    ASSERT_EQ(f_mkfs(&d.disk, &opt, work.data(), work.size()), FR_OK);
    fat_fs fs{};
    ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
    EXPECT_EQ(fs.fs_type, c.want);
    EXPECT_EQ(fs.csize * fs.ssize, c.cluster);
    fat_file f;
    ASSERT_EQ(f_open(&fs, &f, "a file", FA_WRITE | FA_CREATE_NEW), FR_OK);
    uint32_t done = 0;
    ASSERT_EQ(f_write(&f, "data", 4, &done), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    uint32_t nfree = 0, csize = 0, nent = 0;
    ASSERT_EQ(f_getfree(&fs, &nfree, &csize, &nent), FR_OK);
    EXPECT_GT(uint64_t(nfree) * csize * 512, (c.gib << 30) * 99 / 100);
    ASSERT_EQ(f_unmount(&fs), FR_OK);
  }
}

// A fresh volume of our own, mounted.
struct Vol {
  RamDisk d;
  fat_fs fs{};
  uint32_t cluster = 0;
  explicit Vol(uint32_t ss = 512, uint64_t sectors = 8192, uint32_t au = 0) : d(ss, sectors) {
    std::vector<uint8_t> work(ss);
    fat_mkfs_opt opt{FM_EXFAT, 0, au, 0};
    EXPECT_EQ(f_mkfs(&d.disk, &opt, work.data(), work.size()), FR_OK);
    EXPECT_EQ(f_mount(&fs, &d.disk), FR_OK);
    cluster = fs.csize * fs.ssize;
  }
  fat_result write(const char* path, const std::string& data, uint8_t mode = FA_CREATE_ALWAYS) {
    fat_file f;
    fat_result r = f_open(&fs, &f, path, FA_WRITE | mode);
    if (r != FR_OK) return r;
    uint32_t done = 0;
    r = f_write(&f, data.data(), uint32_t(data.size()), &done);
    fat_result rc = f_close(&f);
    return r != FR_OK ? r : rc != FR_OK ? rc : done == data.size() ? FR_OK : FR_DENIED;
  }
  std::string read(const char* path) {
    fat_file f;
    if (f_open(&fs, &f, path, FA_READ) != FR_OK) return "<none>";
    std::string s(f_size(&f), '\0');
    uint32_t got = 0;
    EXPECT_EQ(f_read(&f, s.data(), uint32_t(s.size()), &got), FR_OK);
    s.resize(got);
    f_close(&f);
    return s;
  }
  bool contiguous(const char* path) {
    fat_file f;
    EXPECT_EQ(f_open(&fs, &f, path, FA_READ), FR_OK);
    f_close(&f);
    return f.nofat;
  }
};

TEST(ExfatWrite, ContiguousFilesTurnIntoChainsWhenBlocked) {
  FAT_NEED_TOOLS("fsck.exfat");
  Scratch scratch;
  Vol v;
  const uint32_t cl = v.cluster;
  const std::string a1 = bytes_of(cl + 5, 1), b = bytes_of(cl, 2), a2 = bytes_of(3 * cl, 3);
  ASSERT_EQ(v.write("a", a1), FR_OK);
  ASSERT_EQ(v.write("b", b), FR_OK);  // lies right after a: a cannot grow in place
  EXPECT_TRUE(v.contiguous("a"));
  ASSERT_EQ(v.write("a", a2, FA_OPEN_APPEND), FR_OK);
  EXPECT_FALSE(v.contiguous("a"));
  EXPECT_TRUE(v.contiguous("b"));
  // A file that keeps growing alone stays contiguous.
  ASSERT_EQ(v.write("c", bytes_of(cl, 4)), FR_OK);
  ASSERT_EQ(v.write("c", bytes_of(2 * cl, 5), FA_OPEN_APPEND), FR_OK);
  EXPECT_TRUE(v.contiguous("c"));
  // Cutting a chained file back and removing files between others.
  fat_file f;
  ASSERT_EQ(f_open(&v.fs, &f, "a", FA_READ | FA_WRITE), FR_OK);
  ASSERT_EQ(f_lseek(&f, cl + 1), FR_OK);
  ASSERT_EQ(f_truncate(&f), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_unlink(&v.fs, "b"), FR_OK);
  EXPECT_EQ(v.read("a"), (a1 + a2).substr(0, cl + 1));
  EXPECT_EQ(v.read("c"), bytes_of(cl, 4) + bytes_of(2 * cl, 5));
  ASSERT_EQ(f_unmount(&v.fs), FR_OK);
  expect_fsck_clean(v.d, scratch);
  ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
  EXPECT_EQ(v.read("a"), (a1 + a2).substr(0, cl + 1));
}

// The file and stream entries of every new set share a sector (a sync
// rewrites both, and a sector is what a cut leaves whole), whatever run of
// free entries the names leave.
TEST(ExfatWrite, FileAndStreamEntriesShareASector) {
  Vol v;
  const uint32_t per_sector = v.fs.ssize / 32;
  for (int i = 0; i < 40; ++i) {
    // Sets of 3 and 4 entries: their starts go round every place in a sector.
    const std::string name = (i % 3 ? "f" : "a name of sixteen ") + std::to_string(i);
    fat_file f;
    ASSERT_EQ(f_open(&v.fs, &f, name.c_str(), FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    EXPECT_NE(f.dir_index % per_sector, per_sector - 1) << name;
  }
  ASSERT_EQ(f_unlink(&v.fs, "f1"), FR_OK);
  ASSERT_EQ(v.write("f1 again", "x"), FR_OK);
  for (int i = 0; i < 40; i += 7) EXPECT_EQ(v.read(((i % 3 ? "f" : "a name of sixteen ") + std::to_string(i)).c_str()), "");
}

TEST(ExfatWrite, BytesPastTheValidLengthReadAsZeros) {
  FAT_NEED_TOOLS("fsck.exfat");
  Scratch scratch;
  Vol v;
  const uint32_t cl = v.cluster;
  // Stale bytes in the clusters a file will take must never show through.
  ASSERT_EQ(v.write("junk", std::string(4 * cl, '\xAA')), FR_OK);
  ASSERT_EQ(f_unlink(&v.fs, "junk"), FR_OK);
  fat_file f;
  ASSERT_EQ(f_open(&v.fs, &f, "sparse", FA_READ | FA_WRITE | FA_CREATE_NEW), FR_OK);
  uint32_t done = 0;
  ASSERT_EQ(f_write(&f, "head", 4, &done), FR_OK);
  ASSERT_EQ(f_lseek(&f, 3 * cl + 10), FR_OK);  // extends the size, not the valid length
  ASSERT_EQ(f_close(&f), FR_OK);
  const std::string expect = "head" + std::string(3 * cl + 6, '\0');
  EXPECT_EQ(v.read("sparse"), expect);
  ASSERT_EQ(f_unmount(&v.fs), FR_OK);
  expect_fsck_clean(v.d, scratch);
  ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
  EXPECT_EQ(v.read("sparse"), expect);
  // A write past the valid length fills the gap with zeros on disk.
  ASSERT_EQ(f_open(&v.fs, &f, "sparse", FA_READ | FA_WRITE), FR_OK);
  ASSERT_EQ(f_lseek(&f, 2 * cl), FR_OK);
  ASSERT_EQ(f_write(&f, "mid", 3, &done), FR_OK);
  EXPECT_EQ(f.valid, 2 * cl + 3);
  ASSERT_EQ(f_close(&f), FR_OK);
  std::string want = expect;
  want.replace(2 * cl, 3, "mid");
  EXPECT_EQ(v.read("sparse"), want);
  ASSERT_EQ(f_unmount(&v.fs), FR_OK);
  expect_fsck_clean(v.d, scratch);
}

TEST(ExfatWrite, DirectoriesGrowRenameAndRemove) {
  FAT_NEED_TOOLS("fsck.exfat");
  Scratch scratch;
  Vol v(512, 8192, 512);  // 512-byte clusters: a directory fills fast
  ASSERT_EQ(f_mkdir(&v.fs, "dir"), FR_OK);
  ASSERT_EQ(f_mkdir(&v.fs, "dir/sub"), FR_OK);
  ASSERT_EQ(v.write("blocker", "x"), FR_OK);  // dir cannot grow in place
  Tree model;
  for (int i = 0; i < 60; ++i) {
    std::string p = "dir/a file with a name of some length " + std::to_string(i);
    ASSERT_EQ(v.write(p.c_str(), bytes_of(size_t(i) * 37, uint32_t(i))), FR_OK) << p;
  }
  for (int i = 0; i < 60; i += 3) {
    std::string p = "dir/a file with a name of some length " + std::to_string(i);
    ASSERT_EQ(f_unlink(&v.fs, p.c_str()), FR_OK);
  }
  struct Case {
    const char* from;
    const char* to;
    fat_result want;
  };
  const Case cases[] = {
      {"dir/a file with a name of some length 1", "dir/sub/moved", FR_OK},
      {"dir/a file with a name of some length 2", "A FILE WITH A NAME OF SOME LENGTH 4", FR_OK},
      {"dir/sub", "renamed sub", FR_OK},
      {"renamed sub", "renamed sub/inside", FR_INVALID_NAME},
      {"dir", "renamed sub/x/y", FR_NO_PATH},
      {"blocker", "dir/a file with a name of some length 5", FR_EXIST},
      {"blocker", "BLOCKER", FR_OK},  // a case change in place
      {"missing", "x", FR_NO_FILE},
  };
  for (const Case& c : cases) EXPECT_EQ(f_rename(&v.fs, c.from, c.to), c.want) << c.from;
  EXPECT_EQ(f_unlink(&v.fs, "dir"), FR_DENIED);  // not empty
  EXPECT_EQ(v.read("renamed sub/moved"), bytes_of(37, 1));
  EXPECT_EQ(v.read("A FILE WITH A NAME OF SOME LENGTH 4"), bytes_of(74, 2));
  fat_info info;
  ASSERT_EQ(f_stat(&v.fs, "blocker", &info), FR_OK);
  EXPECT_STREQ(info.fname, "BLOCKER");
  ASSERT_EQ(f_unmount(&v.fs), FR_OK);
  expect_fsck_clean(v.d, scratch);
  ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
  Tree back;
  ASSERT_EQ(engine_tree(&v.fs, "dir", &back), FR_OK);
  EXPECT_EQ(back.size(), 60u - 20 - 2);
  EXPECT_EQ(back["dir/a file with a name of some length 59"], bytes_of(59 * 37, 59));
}

TEST(ExfatWrite, VolumeDirtyWhileChangedAndPercentInUseAtUnmount) {
  Vol v;
  auto flags = [&] { return v.d.data[106] | v.d.data[107] << 8; };
  EXPECT_EQ(flags() & 2, 0);
  ASSERT_EQ(v.write("big", std::string(v.d.data.size() / 2, 'b')), FR_OK);
  EXPECT_EQ(flags() & 2, 2);
  EXPECT_EQ(v.d.data[112], 0xFF);
  ASSERT_EQ(f_unmount(&v.fs), FR_OK);
  EXPECT_EQ(flags() & 2, 0);
  EXPECT_GE(v.d.data[112], 49);
  EXPECT_LE(v.d.data[112], 52);
  // A volume found dirty stays dirty: we cannot tell what happened before.
  v.d.data[106] |= 2;
  ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
  ASSERT_EQ(v.write("more", "x"), FR_OK);
  ASSERT_EQ(f_unmount(&v.fs), FR_OK);
  EXPECT_EQ(flags() & 2, 2);
}

TEST(ExfatWrite, FullVolumeGivesAShortWriteAndFreeSpaceAddsUp) {
  Vol v;
  uint32_t nfree = 0, csize = 0, nent = 0;
  ASSERT_EQ(f_getfree(&v.fs, &nfree, &csize, &nent), FR_OK);
  fat_file f;
  ASSERT_EQ(f_open(&v.fs, &f, "fill", FA_WRITE | FA_CREATE_NEW), FR_OK);
  std::string big(v.d.data.size(), 'f');
  uint32_t done = 0;
  ASSERT_EQ(f_write(&f, big.data(), uint32_t(big.size()), &done), FR_OK);
  EXPECT_EQ(done, nfree * v.cluster);
  ASSERT_EQ(f_close(&f), FR_OK);
  uint32_t after = 1;
  ASSERT_EQ(f_getfree(&v.fs, &after, nullptr, nullptr), FR_OK);
  EXPECT_EQ(after, 0u);
  ASSERT_EQ(f_unlink(&v.fs, "fill"), FR_OK);
  ASSERT_EQ(f_getfree(&v.fs, &after, nullptr, nullptr), FR_OK);
  EXPECT_EQ(after, nfree);
}

}  // namespace

namespace {

// A disk on a sparse host file: blocks never written take no space and
// read as zeros.
struct FileDisk {
  int fd = -1;
  uint32_t ss;
  uint64_t bytes;
  fat_disk disk{};
  FileDisk(const std::string& path, uint32_t sector_size, uint64_t size) : ss(sector_size), bytes(size) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0 && ::ftruncate(fd, off_t(size)) != 0) {
      ::close(fd);
      fd = -1;
    }
    disk.context = this;
    disk.status = [](void*) { return 0; };
    disk.read = [](void* c, uint8_t* b, uint64_t s, uint32_t n) {
      auto* d = static_cast<FileDisk*>(c);
      const size_t len = size_t(n) * d->ss;
      return ::pread(d->fd, b, len, off_t(s * d->ss)) == ssize_t(len) ? int(RES_OK) : int(RES_ERROR);
    };
    disk.write = [](void* c, const uint8_t* b, uint64_t s, uint32_t n) {
      auto* d = static_cast<FileDisk*>(c);
      const size_t len = size_t(n) * d->ss;
      return ::pwrite(d->fd, b, len, off_t(s * d->ss)) == ssize_t(len) ? int(RES_OK) : int(RES_ERROR);
    };
    disk.ioctl = [](void* c, int cmd, void* arg) {
      auto* d = static_cast<FileDisk*>(c);
      switch (cmd) {
        case CTRL_SYNC: return int(RES_OK);
        case GET_SECTOR_COUNT: *static_cast<uint64_t*>(arg) = d->bytes / d->ss; return int(RES_OK);
        case GET_SECTOR_SIZE: *static_cast<uint16_t*>(arg) = uint16_t(d->ss); return int(RES_OK);
        case GET_BLOCK_SIZE: *static_cast<uint32_t*>(arg) = 1; return int(RES_OK);
        default: return int(RES_PARERR);
      }
    };
  }
  ~FileDisk() {
    if (fd >= 0) ::close(fd);
  }
  FileDisk(const FileDisk&) = delete;
  FileDisk& operator=(const FileDisk&) = delete;
};

fat_result write_at(fat_file* f, uint64_t pos, const std::string& data) {
  fat_result r = f_lseek(f, pos);
  uint32_t done = 0;
  if (r == FR_OK) r = f_write(f, data.data(), uint32_t(data.size()), &done);
  return r != FR_OK ? r : done == data.size() ? FR_OK : FR_DENIED;
}

std::string read_at(fat_file* f, uint64_t pos, size_t n) {
  std::string out(n, '\0');
  uint32_t done = 0;
  if (f_lseek(f, pos) != FR_OK || f_read(f, out.data(), uint32_t(n), &done) != FR_OK) return "(failed)";
  out.resize(done);
  return out;
}

// Files past 4 GiB keep 64-bit sizes and positions end to end: a file grown
// to 5 GiB, given the valid data length a writer of the whole file leaves,
// lists its size, reads and is written past 4 GiB and past its end, and the
// volume passes fsck.exfat.
TEST(ExfatLarge, FilesPastFourGiBOnASparseImage) {
  Scratch scratch;
  const std::string img = scratch.path("large.img");
  constexpr uint64_t kGiB = 1ull << 30;
  FileDisk d(img, 512, 6 * kGiB);
  if (d.fd < 0) GTEST_SKIP() << "no sparse 6 GiB file could be made in " << scratch.dir;
  std::vector<uint8_t> work(4096);
  fat_mkfs_opt opt{FM_EXFAT, 0, 0, 0};
  ASSERT_EQ(f_mkfs(&d.disk, &opt, work.data(), work.size()), FR_OK);
  fat_fs fs{};
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  const uint64_t big = 5 * kGiB + 12345;
  const std::string head = bytes_of(70000, 1), middle = bytes_of(10000, 2), tail = bytes_of(5000, 3);
  fat_file f;
  ASSERT_EQ(f_open(&fs, &f, "large.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
  ASSERT_EQ(write_at(&f, 0, head), FR_OK);
  ASSERT_EQ(f_lseek(&f, big), FR_OK);
  EXPECT_EQ(f_size(&f), big);
  ASSERT_EQ(f_close(&f), FR_OK);
  // The valid data length up to the end, as a system that wrote every byte
  // leaves it (the clusters never written read as zeros from the image).
  {
    ASSERT_EQ(f_open(&fs, &f, "large.bin", FA_READ), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    const uint64_t at = (fs.database + uint64_t(f.dir_clust - 2) * fs.csize) * fs.ssize + f.dir_index * 32ull;
    uint8_t set[3 * 32];
    ASSERT_EQ(::pread(d.fd, set, sizeof set, off_t(at)), ssize_t(sizeof set));
    ASSERT_EQ(set[0], fatint::EX_FILE);
    ASSERT_EQ(fatint::ld64(set + 32 + fatint::XS_Size), big);
    fatint::st64(set + 32 + fatint::XS_Valid, big);
    fatint::st16(set + 2, fatint::ex_set_checksum(set, set[1] + 1u));
    ASSERT_EQ(::pwrite(d.fd, set, sizeof set, off_t(at)), ssize_t(sizeof set));
  }
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  fat_info info{};
  ASSERT_EQ(f_stat(&fs, "large.bin", &info), FR_OK);
  EXPECT_EQ(info.fsize, big);
  ASSERT_EQ(f_open(&fs, &f, "large.bin", FA_READ | FA_WRITE), FR_OK);
  EXPECT_EQ(f_size(&f), big);
  ASSERT_EQ(write_at(&f, 4 * kGiB + 100, middle), FR_OK);
  ASSERT_EQ(write_at(&f, big, tail), FR_OK);
  EXPECT_EQ(f_tell(&f), big + tail.size());
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  ASSERT_EQ(f_open(&fs, &f, "large.bin", FA_READ), FR_OK);
  EXPECT_EQ(f_size(&f), big + tail.size());
  EXPECT_EQ(read_at(&f, 0, head.size()), head);
  EXPECT_EQ(read_at(&f, 4 * kGiB - 10, 10), std::string(10, '\0'));
  EXPECT_EQ(read_at(&f, 4 * kGiB + 100, middle.size()), middle);
  EXPECT_EQ(read_at(&f, big, tail.size() + 10), tail);
  ASSERT_EQ(f_close(&f), FR_OK);
  ASSERT_EQ(f_unmount(&fs), FR_OK);
  if (have_tool("fsck.exfat")) {
    std::string out;
    EXPECT_EQ(run("fsck.exfat -n " + img, &out), 0) << out;
  }
}

}  // namespace
