// Damaged exFAT volumes give error codes, never a hang or a crash: broken boot
// regions are refused at mount (each field check is reached with a checksum
// made right again), and damaged entry sets, runs, chains and directories fail
// the call that meets them or hide the one entry, while the rest of the volume
// stays readable.
#include "storage/fat/exfat_internal.h"
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

// Every byte offset below is sector * kSS + off, so this must match the sector size the RAM disk
// is built with.
constexpr uint32_t kSS = 512;
constexpr uint64_t kSectors = 2048;  // 1 MiB with 512-byte clusters

// Builds a fresh exFAT volume with 512-byte clusters through build_tree and gives raw byte access
// to the image, so a case can damage structures and then mount; the constructor leaves fs
// unmounted.
struct Volume {
  RamDisk d{kSS, kSectors};
  fat_fs fs{};
  Volume() {
    fat_mkfs_opt opt{FM_EXFAT, 0, 512, 0};
    fatexercise::build_tree(&d, &opt);
  }
  // Returns a pointer into d.data, good only while that vector keeps its storage.
  uint8_t* at(uint64_t sector, uint32_t off = 0) { return d.data.data() + sector * kSS + off; }
  // Recomputes the boot checksum sector after a change to sectors 0-10.
  void fix_boot_sum() {
    // Each step rotates the sum right by one bit and adds the next byte, over the 11 boot sectors,
    // skipping the flags (106, 107) and the percent in use (112).
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 11 * kSS; ++i) {
      if (i == 106 || i == 107 || i == 112) continue;
      sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + d.data[i];
    }
    // The 32-bit sum is repeated across the whole of sector 11, 128 copies for 512-byte sectors.
    for (uint32_t i = 0; i < kSS; i += 4) fatint::st32(at(11, i), sum);
  }
  // Clusters count from 2 at database, so with one sector per cluster, cluster 5 starts at sector
  // database + 3; needs a mount to have filled database and csize.
  uint8_t* cluster(uint32_t c) { return at(fs.database + uint64_t(c - 2) * fs.csize); }
  // The entry set of path (its directory must be contiguous), by the handle's record.
  uint8_t* set_of(const char* path, fat_file* f) {
    // Opening is only a way to get dir_clust and dir_index recorded in the handle; it is closed at
    // once.
    EXPECT_EQ(f_open(&fs, f, path, FA_READ), FR_OK) << path;
    f_close(f);
    // The pointer arithmetic from dir_clust is only right when the directory's clusters follow one
    // another, or the entry lies in its first sector.
    EXPECT_TRUE(f->dir_nofat || f->dir_index < fs.ssize / 32);
    return cluster(f->dir_clust) + f->dir_index * 32;
  }
  // The checksum covers the primary entry plus set[1] secondaries, so set[1] = 2 sums 96 bytes; it
  // is stored in bytes 2 and 3 of the file entry.
  void fix_set(uint8_t* set) {
    fatint::st16(set + 2, fatint::ex_set_checksum(set, set[1] + 1u));
  }
  // FAT entries are 4 bytes from the start of the FAT, so cluster 10's entry is byte 40 of sector
  // fatbase.
  void set_fat(uint32_t c, uint32_t v) { fatint::st32(at(fs.fatbase) + c * 4, v); }
};

// With fix_sum the checksum is made right after the change, so the mount must refuse the field
// itself; the first three cases leave the sum stale on purpose.
TEST(ExfatHostile, BrokenBootRegionsAreRefused) {
  struct Case {
    const char* name;
    uint32_t off;
    std::vector<uint8_t> bytes;
    bool fix_sum;
  };
  const Case cases[] = {
      {"checksum sector differs", 11 * kSS, {0x00}, false},
      {"boot code changed, checksum not", 300, {0x00}, false},
      {"extended boot sector changed, checksum not", 2 * kSS + 7, {0x01}, false},
      {"no signature", 510, {0, 0}, true},
      {"not named exFAT", 3, {'F'}, true},
      {"must-be-zero bytes set", 40, {1}, true},
      {"sector size differs", 108, {10}, true},
      {"cluster shift too large", 109, {20}, true},
      {"three FATs", 110, {3}, true},
      {"revision 2", 105, {2}, true},
      {"longer than the disk", 72, {0x01, 0x08}, true},
      {"FAT inside the boot region", 80, {8, 0, 0, 0}, true},
      {"FAT too small", 84, {0, 0, 0, 0}, true},
      {"more clusters than the heap holds", 92, {0xFF, 0x0F}, true},
      {"root cluster 1", 96, {1, 0, 0, 0}, true},
      {"root cluster past the heap", 96, {0xFF, 0xFF, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    std::memcpy(v.d.data.data() + c.off, c.bytes.data(), c.bytes.size());
    if (c.fix_sum) v.fix_boot_sum();
    EXPECT_EQ(f_mount(&v.fs, &v.d.disk), FR_NO_FILESYSTEM);
    // A refused mount leaves fs unusable, so later calls report FR_NOT_ENABLED rather than reading
    // stale fields.
    EXPECT_EQ(f_stat(&v.fs, "d", nullptr), FR_NOT_ENABLED);
  }
  // The flags and the percentage are outside the checksum.
  Volume v;
  // No fix_boot_sum here: these bytes are skipped by the sum, so changing them must not stop the
  // mount.
  v.d.data[106] = 0x02;
  v.d.data[112] = 0x33;
  EXPECT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
}

TEST(ExfatHostile, BrokenRootTablesAreRefused) {
  struct Case {
    const char* name;
    uint32_t entry;  // index in the root
    uint32_t off;
    uint8_t value;
  };
  const Case cases[] = {
      {"no bitmap", 1, 0, 0x01},
      {"bitmap too short", 1, 24, 1},
      {"bitmap past the heap", 1, 22, 0x40},
      {"no up-case table", 2, 0, 0x02},
      {"up-case checksum wrong", 2, 4, 0x00},
      {"up-case table of odd length", 2, 24, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    // The first mount fills root_clust and database so cluster() can find the root; the second
    // rereads the damaged bytes.
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
    uint8_t* e = v.cluster(v.fs.root_clust) + c.entry * 32;
    e[c.off] = c.value;
    EXPECT_EQ(f_mount(&v.fs, &v.d.disk), FR_NO_FILESYSTEM);
  }
}

// Each case mounts, finds the set, damages it, and remounts so no cached state hides the damage.
// The stream entry sits 32 bytes after the file entry; +1 holds the flags, +3 the name length, +20
// the first cluster and +24 the size.
TEST(ExfatHostile, DamagedSetsRunsAndChainsFailTheCallThatMeetsThem) {
  const char* file = "d/A longer directory name/file number 4";  // 3200 bytes: 7 clusters
  struct Case {
    const char* name;
    void (*damage)(Volume&, uint8_t* set, const fat_file& f);
    fat_result open;  // opening the file to read
    fat_result read;  // reading it whole (when it opened)
  };
  const Case cases[] = {
      {"set checksum wrong: the entry is hidden",
       [](Volume&, uint8_t* s, const fat_file&) { s[2] ^= 1; }, FR_NO_FILE, FR_OK},
      {"secondary count past a set",
       [](Volume& v, uint8_t* s, const fat_file&) { s[1] = 40; v.fix_set(s); }, FR_NO_FILE, FR_OK},
      {"name length 0",
       [](Volume& v, uint8_t* s, const fat_file&) { s[32 + 3] = 0; v.fix_set(s); }, FR_NO_FILE, FR_OK},
      {"stream entry missing",
       [](Volume& v, uint8_t* s, const fat_file&) { s[32] = 0xC1; v.fix_set(s); }, FR_NO_FILE, FR_OK},
      {"contiguous run past the heap",
       [](Volume& v, uint8_t* s, const fat_file&) {
         fatint::st64(s + 32 + 24, 0xFFFFFFFFull);
         v.fix_set(s);
       },
       FR_INT_ERR, FR_OK},
      {"first cluster 1",
       [](Volume& v, uint8_t* s, const fat_file&) { fatint::st32(s + 32 + 20, 1); v.fix_set(s); },
       FR_INT_ERR, FR_OK},
      {"8 GiB contiguous on a 1 MiB volume",
       [](Volume& v, uint8_t* s, const fat_file&) {
         fatint::st64(s + 32 + 24, 1ull << 33);
         v.fix_set(s);
       },
       FR_INT_ERR, FR_OK},
      {"chain loops on itself, size huge",
       [](Volume& v, uint8_t* s, const fat_file& f) {
         // Size huge, set the same at +8 and +24, so only the loop in the FAT, not the size, can
         // stop the read.
         s[32 + 1] = 0x01;  // chained
         fatint::st64(s + 32 + 24, 0xFFFFFF00ull);
         fatint::st64(s + 32 + 8, 0xFFFFFF00ull);
         v.fix_set(s);
         // The first cluster's FAT entry points to itself; open does not walk the chain and
         // succeeds, the read meets the loop.
         v.set_fat(f.sclust, f.sclust);
       },
       FR_OK, FR_INT_ERR},
      {"chain links a cluster past the heap",
       [](Volume& v, uint8_t* s, const fat_file& f) {
         s[32 + 1] = 0x01;
         v.fix_set(s);
         // Links to a cluster far past the 2048 clusters of this heap.
         v.set_fat(f.sclust, 0x00FFFFFF);
       },
       FR_OK, FR_INT_ERR},
      {"chain ends early",
       [](Volume& v, uint8_t* s, const fat_file& f) {
         s[32 + 1] = 0x01;
         v.fix_set(s);
         // An end mark after one cluster while 3200 bytes need seven.
         v.set_fat(f.sclust, 0xFFFFFFFF);
       },
       FR_OK, FR_INT_ERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
    fat_file f;
    uint8_t* set = v.set_of(file, &f);
    c.damage(v, set, f);
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
    fat_file g;
    EXPECT_EQ(f_open(&v.fs, &g, file, FA_READ), c.open);
    if (c.open == FR_OK) {
      std::vector<uint8_t> buf(64 * 1024);
      uint32_t got = 0;
      fat_result r = FR_OK;
      // Capped so an endless read fails the test instead of hanging; got == 0 is end of file.
      for (int i = 0; i < 100000 && r == FR_OK; ++i) {
        r = f_read(&g, buf.data(), uint32_t(buf.size()), &got);
        if (got == 0) break;
      }
      EXPECT_EQ(r, c.read);
      f_close(&g);
    }
    // The rest of the volume reads on.
    fat_info info;
    // A file beside the damaged one must still be found with its own size.
    EXPECT_EQ(f_stat(&v.fs, "d/f3", &info), FR_OK);
    EXPECT_EQ(info.fsize, 1800u);
    fatexercise::exercise(&v.d);  // and every call returns
  }
}

TEST(ExfatHostile, DirectoriesThatNeverEndStop) {
  struct Case {
    const char* name;
    void (*damage)(Volume&);
    fat_result list;  // listing "d"
  };
  const Case cases[] = {
      {"root chain loops, no end mark",
       [](Volume& v) {
         uint8_t* root = v.cluster(v.fs.root_clust);
         for (uint32_t i = 0; i < kSS; i += 32)
           if (root[i] == 0) root[i] = 0x05;  // unused, not the end
         // With no 0 entry and a root that links to itself, only a bound in the engine can end a
         // scan of the root.
         v.set_fat(v.fs.root_clust, v.fs.root_clust);
       },
       FR_OK},
      {"directory of size 0",
       [](Volume& v) {
         uint8_t* root = v.cluster(v.fs.root_clust);
         for (uint32_t i = 0; i < kSS; i += 32)
           if (root[i] == 0x85) {
             fatint::st64(root + i + 32 + 24, 0);
             v.fix_set(root + i);
           }
       },
       FR_INT_ERR},
      {"directory larger than allowed",
       [](Volume& v) {
         uint8_t* root = v.cluster(v.fs.root_clust);
         for (uint32_t i = 0; i < kSS; i += 32)
           if (root[i] == 0x85) {
             fatint::st64(root + i + 32 + 24, 1ull << 40);
             v.fix_set(root + i);
           }
       },
       FR_INT_ERR},
      {"chained directory looping, no end mark",
       [](Volume& v) {
         uint8_t* root = v.cluster(v.fs.root_clust);
         for (uint32_t i = 0; i < kSS; i += 32)
           if (root[i] == 0x85) {
             root[i + 32 + 1] = 0x01;
             // Claims 0x100000 bytes, the whole 1 MiB volume, for a chain that loops on its first
             // cluster.
             fatint::st64(root + i + 32 + 24, 0x100000);
             v.fix_set(root + i);
             uint32_t c = fatint::ld32(root + i + 32 + 20);
             uint8_t* d = v.cluster(c);
             for (uint32_t k = 0; k < kSS; k += 32)
               if (d[k] == 0) d[k] = 0x05;
             v.set_fat(c, c);
           }
       },
       FR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
    c.damage(v);
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
    fat_dir d;
    fat_result r = f_opendir(&v.fs, &d, "d");
    fat_info info;
    // Up to 2^20 reads; an empty fname marks the end of the listing.
    for (int i = 0; i < 1 << 20 && r == FR_OK; ++i) {
      r = f_readdir(&d, &info);
      if (info.fname[0] == 0) break;
    }
    EXPECT_EQ(r, c.list);
    fatexercise::exercise(&v.d);
  }
}

}  // namespace
