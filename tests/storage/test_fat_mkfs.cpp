// Volumes the FAT engine formats: the type follows the size and options,
// fsck.fat accepts them empty and filled, and mcopy reads back every name
// and byte the engine wrote.
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

struct Format {
  const char* name;
  uint32_t ss;
  uint32_t kib;
  uint8_t fmt;       // FM_* or 0 for the default
  fat_result result;
  int type;          // expected FAT width
  bool tools;        // also check with fsck.fat and mcopy
};

const Format kFormats[] = {
    {"fat12_1m", 512, 1024, 0, FR_OK, 12, true},
    {"fat16_32m", 512, 32768, 0, FR_OK, 16, true},
    {"fat32_asked", 512, 40960, FM_FAT32, FR_OK, 32, true},
    {"fat32_by_size", 512, 133120, 0, FR_OK, 32, false},
    {"fat12_4k", 4096, 8192, 0, FR_OK, 12, true},
    {"fat16_4k", 4096, 65536, FM_FAT, FR_OK, 16, true},
    {"too_small", 512, 16, 0, FR_MKFS_ABORTED, 0, false},
    {"fat32_too_small", 512, 8192, FM_FAT32, FR_MKFS_ABORTED, 0, false},
};

class FatMkfs : public ::testing::TestWithParam<Format> {};

TEST_P(FatMkfs, FormatsAVolumeTheToolsAccept) {
  const Format& p = GetParam();
  if (p.tools) FAT_NEED_TOOLS("fsck.fat", "mcopy");
  RamDisk d(p.ss, uint64_t(p.kib) * 1024 / p.ss);
  fat_mkfs_opt opt{};
  opt.fmt = p.fmt;
  std::vector<uint8_t> work(8192);
  ASSERT_EQ(f_mkfs(&d.disk, &opt, work.data(), work.size()), p.result);
  if (p.result != FR_OK) return;
  fat_fs fs{};
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  EXPECT_EQ(fs.fs_type, p.type);
  uint32_t free_clusters = 0, csize = 0, nent = 0;
  ASSERT_EQ(f_getfree(&fs, &free_clusters, &csize, &nent), FR_OK);
  EXPECT_EQ(free_clusters, nent - 2 - (p.type == 32 ? 1 : 0));
  if (!p.tools) return;

  Scratch scratch;
  std::string img = scratch.path("vol.img");
  write_file(img, d.data.data(), d.data.size());
  std::string out;
  EXPECT_EQ(run("fsck.fat -n " + img, &out), 0) << out;

  Tree model = sample_tree(csize * p.ss);
  ASSERT_EQ(tree_to_engine(&fs, model), FR_OK);
  ASSERT_EQ(f_unmount(&fs), FR_OK);
  write_file(img, d.data.data(), d.data.size());
  expect_tools_read(img, model, scratch);
}

INSTANTIATE_TEST_SUITE_P(Formats, FatMkfs, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
