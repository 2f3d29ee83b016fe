// Damaged FAT volumes give error codes, never a hang or a crash: broken boot
// sectors are refused at mount, and looping or dangling chains, directories
// that loop and entries that point outside the volume fail the call that
// meets them while the rest of the volume stays usable.
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

constexpr uint32_t kSS = 512;
constexpr uint64_t kSectors = 16384;  // 8 MiB: FAT16 with 512-byte clusters

// A FAT16 image filled by build_tree; fs stays unmounted until a test mounts it, and at() edits
// bytes behind the engine.
struct Volume {
  RamDisk d{kSS, kSectors};
  fat_fs fs{};
  Volume() { fatexercise::build_tree(&d); }
  uint8_t* at(uint64_t sector, uint32_t off) { return d.data.data() + sector * kSS + off; }
  // Sets FAT entry c in both copies (FAT16).
  void set_fat(uint32_t c, uint16_t v) {
    // Uses layout fields that a mount fills in, so a mount must have happened first; each entry is
    // two bytes, low byte first.
    for (uint32_t i = 0; i < fs.n_fats; ++i) {
      uint8_t* p = at(fs.fatbase + i * fs.fsize, 0) + c * 2;
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
    }
  }
  // The first cluster and the short entry of path.
  fat_file locate(const char* path) {
    // The handle is closed before it is returned; callers read only its first cluster and entry
    // position.
    fat_file f{};
    EXPECT_EQ(f_open(&fs, &f, path, FA_READ), FR_OK) << path;
    f_close(&f);
    return f;
  }
};

TEST(FatHostile, BrokenBootSectorsAreRefused) {
  struct Case {
    const char* name;
    uint32_t off;
    std::vector<uint8_t> bytes;
  };
  // Each case patches one boot-sector field at its standard offset, e.g. offset 11 is bytes per
  // sector, set to differ from the disk's 512, and offset 19 is the 16-bit sector count, set
  // beyond the disk's 16384 sectors.
  const Case cases[] = {
      {"no signature", 510, {0, 0}},
      {"no jump", 0, {0}},
      {"sector size differs", 11, {0x00, 0x04}},
      {"cluster size not a power of two", 13, {3}},
      {"no reserved sector", 14, {0, 0}},
      {"no FAT", 16, {0}},
      {"three FATs", 16, {3}},
      {"FAT too small", 22, {1, 0}},
      {"larger than the disk", 19, {0xFF, 0xFF}},
      {"root entries not whole sectors", 17, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    std::memcpy(v.at(0, c.off), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(f_mount(&v.fs, &v.d.disk), FR_NO_FILESYSTEM);
    // A refused mount leaves the volume unmounted.
    EXPECT_EQ(f_stat(&v.fs, "d", nullptr), FR_NOT_ENABLED);
  }
}

TEST(FatHostile, DamagedChainsAndEntriesFailTheCallThatMeetsThem) {
  const char* file = "d/A longer directory name/file number 4";  // 3200 bytes: 7 clusters
  struct Case {
    const char* name;
    void (*damage)(Volume&, const fat_file& f, const fat_file& dir);
    fat_result read;    // reading the whole file
  };
  const Case cases[] = {
      {"chain loops on itself, size huge",
       [](Volume& v, const fat_file& f, const fat_file&) {
         // The first cluster now points at itself and bytes 28–31, the entry's size field, become
         // huge, so only loop detection can end the read.
         v.set_fat(f.sclust, uint16_t(f.sclust));
         uint8_t* e = v.at(f.dir_sect, f.dir_off);
         e[28] = 0x00; e[29] = 0xFF; e[30] = 0xFF; e[31] = 0xFF;
       },
       FR_INT_ERR},
      {"chain links a free cluster",
       [](Volume& v, const fat_file& f, const fat_file&) { v.set_fat(f.sclust, 0); }, FR_INT_ERR},
      {"chain links past the last cluster",
       [](Volume& v, const fat_file& f, const fat_file&) {
         v.set_fat(f.sclust, uint16_t(v.fs.n_fatent + 5));
       },
       FR_INT_ERR},
      {"chain ends early",
       [](Volume& v, const fat_file& f, const fat_file&) { v.set_fat(f.sclust, 0xFFFF); },
       FR_INT_ERR},
      {"entry starts past the last cluster",
       [](Volume& v, const fat_file& f, const fat_file&) {
         uint8_t* e = v.at(f.dir_sect, f.dir_off);
         // Bytes 26–27 hold the low word of the first cluster; 0xFFF0 lies past this volume's
         // clusters.
         e[26] = 0xF0;
         e[27] = 0xFF;
       },
       FR_INT_ERR},
      {"directory chain loops on itself",
       [](Volume& v, const fat_file&, const fat_file& dir) {
         // Only the file's directory is damaged, so reading the file still succeeds; the walks
         // below must get through the loop.
         v.set_fat(dir.sclust, uint16_t(dir.sclust));
       },
       FR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
    fat_file f = v.locate(file);
    fat_file dir{};
    {
      fat_dir dd;
      ASSERT_EQ(f_opendir(&v.fs, &dd, "d/A longer directory name"), FR_OK);
      dir.sclust = dd.sclust;
    }
    // Positions are taken while mounted; the volume is unmounted before the raw image is damaged
    // and remounted after.
    ASSERT_EQ(f_unmount(&v.fs), FR_OK);
    c.damage(v, f, dir);
    ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);

    fat_file h;
    // r keeps the first failure among the open, the full read and a seek a gigabyte out.
    fat_result r = f_open(&v.fs, &h, file, FA_READ);
    if (r == FR_OK) {
      std::vector<uint8_t> buf(1 << 16);
      uint32_t got = 0;
      r = f_read(&h, buf.data(), uint32_t(buf.size()), &got);
      if (r == FR_OK) r = f_lseek(&h, 1u << 30);
      f_close(&h);
    }
    EXPECT_EQ(r, c.read);
    Tree t;
    // The results of the walk and of the exercise below are ignored; they need only return.
    engine_tree(&v.fs, "", &t);  // returns
    fat_info info;
    EXPECT_EQ(f_stat(&v.fs, "d/f3", &info), FR_OK);  // the rest stays usable
    f_unmount(&v.fs);
    fatexercise::exercise(&v.d);  // returns
  }
}

TEST(FatHostile, ALongNameWithABadChecksumFallsBackToTheShortName) {
  Volume v;
  ASSERT_EQ(f_mount(&v.fs, &v.d.disk), FR_OK);
  fat_file f = v.locate("d/A longer directory name/f1 moved");
  // Attribute 0x0F at offset 11 marks a long-name entry and byte 13 holds the short-name checksum,
  // so flipping it stops the long name matching and only the short name is found.
  uint8_t* lfn = v.at(f.dir_sect, f.dir_off - 32);  // the entry right before the short one
  ASSERT_EQ(lfn[11], 0x0F);
  lfn[13] ^= 0x55;
  fat_info info;
  EXPECT_EQ(f_stat(&v.fs, "d/A longer directory name/f1 moved", &info), FR_NO_FILE);
  EXPECT_EQ(f_stat(&v.fs, "d/A longer directory name/F1MOVE~1", &info), FR_OK);
  EXPECT_STREQ(info.fname, "F1MOVE~1");
}

TEST(FatHostile, AnEmptyOrErasedDiskIsNoFileSystem) {
  // An all-zero disk and an all-erased disk both lack a boot sector.
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
    RamDisk d(kSS, 64);
    std::fill(d.data.begin(), d.data.end(), fill);
    fat_fs fs{};
    EXPECT_EQ(f_mount(&fs, &d.disk), FR_NO_FILESYSTEM);
  }
}

}  // namespace
