// The FAT engine and Debian's FAT tools agree both ways: volumes made by
// mkfs.fat and filled by mcopy read back exactly through the engine, and
// volumes the engine fills pass fsck.fat and read back exactly with mcopy.
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

// One mkfs.fat configuration; kib is the image size in KiB and spc sets the cluster size, e.g.
// fat16: 512 × 4 = 2048 bytes.
struct Layout {
  const char* name;
  int fat_bits;
  uint32_t ss;
  uint32_t kib;  // volume size
  uint32_t spc;  // sectors per cluster
};

const Layout kLayouts[] = {
    {"fat12", 12, 512, 2048, 2},
    {"fat16", 16, 512, 16384, 4},
    {"fat32", 32, 512, 40960, 1},
    {"fat12_4k", 12, 4096, 8192, 1},
    {"fat16_4k", 16, 4096, 65536, 1},
};

// SetUp makes a fresh image file per test with mkfs.fat; mount() loads it into RAM, so engine
// writes reach the file only through write_file.
class FatInterop : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FAT_NEED_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
    const Layout& l = GetParam();
    img_ = scratch_.path("vol.img");
    std::string out;
    // -C creates the image, -F picks the FAT width, -S the sector size, -s the sectors per
    // cluster, and the last argument is the size in KiB.
    ASSERT_EQ(run("mkfs.fat -C -F " + std::to_string(l.fat_bits) + " -S " + std::to_string(l.ss) +
                      " -s " + std::to_string(l.spc) + " " + img_ + " " + std::to_string(l.kib),
                  &out),
              0)
        << out;
    cluster_ = l.ss * l.spc;
  }

  // Loads the image into a RAM disk and mounts it.
  void mount(RamDisk& d) {
    d.data = read_file(img_);
    // kib × 1024 bytes, e.g. 2048 KiB gives 2097152.
    ASSERT_EQ(d.data.size(), uint64_t(GetParam().kib) * 1024);
    ASSERT_EQ(f_mount(&fs_, &d.disk), FR_OK);
    EXPECT_EQ(fs_.fs_type, GetParam().fat_bits);
  }

  Scratch scratch_;
  std::string img_;
  uint32_t cluster_ = 0;
  fat_fs fs_{};
};

TEST_P(FatInterop, ReadsWhatMcopyWrote) {
  Tree model = sample_tree(cluster_);
  fsys::path host = scratch_.dir / "in";
  tree_to_host(model, host);
  std::string out;
  // mcopy -s copies the host tree recursively into the image's root.
  ASSERT_EQ(run("cd " + quote(host.string()) + " && mcopy -s -i " + img_ + " * ::/", &out), 0) << out;

  RamDisk d(GetParam().ss, 0);
  mount(d);
  Tree got;
  ASSERT_EQ(engine_tree(&fs_, "", &got), FR_OK);
  EXPECT_EQ(got, model);

  // Lookups ignore case and also find the generated 8.3 names.
  fat_info info;
  EXPECT_EQ(f_stat(&fs_, "readme.txt", &info), FR_OK);
  EXPECT_EQ(f_stat(&fs_, "DEEP/ER/AND DEEPER/Still/BOTTOM FILE.BIN", &info), FR_OK);
  // The sample's bottom file is one byte over a cluster.
  EXPECT_EQ(info.fsize, cluster_ + 1);
  EXPECT_EQ(f_stat(&fs_, "deep", &info), FR_OK);
  EXPECT_TRUE(info.fattrib & AM_DIR);
  // Looks the directory up again by its generated 8.3 name.
  EXPECT_EQ(f_stat(&fs_, info.altname, &info), FR_OK);
  EXPECT_EQ(f_stat(&fs_, "nothing", &info), FR_NO_FILE);
  EXPECT_EQ(f_stat(&fs_, "nothing/x", &info), FR_NO_PATH);
  EXPECT_EQ(f_stat(&fs_, "README.TXT/x", &info), FR_NO_PATH);

  uint32_t free_clusters = 0, csize = 0, nent = 0;
  ASSERT_EQ(f_getfree(&fs_, &free_clusters, &csize, &nent), FR_OK);
  EXPECT_EQ(csize, GetParam().spc);
  // Data takes clusters, so the free count stays below nent minus the two reserved FAT entries.
  EXPECT_LT(free_clusters, nent - 2);
  EXPECT_EQ(f_unmount(&fs_), FR_OK);
}

TEST_P(FatInterop, ToolsReadWhatTheEngineWrote) {
  RamDisk d(GetParam().ss, 0);
  mount(d);
  Tree model = sample_tree(cluster_);
  ASSERT_EQ(tree_to_engine(&fs_, model), FR_OK);

  // Edits: rename across directories, remove, truncate, append.
  ASSERT_EQ(f_rename(&fs_, "lower.txt", "deep/er/moved with a long name.txt"), FR_OK);
  model["deep/er/moved with a long name.txt"] = model["lower.txt"];
  model.erase("lower.txt");
  ASSERT_EQ(f_rename(&fs_, "deep/er/and deeper", "renamed dir"), FR_OK);
  Tree moved;
  for (auto it = model.begin(); it != model.end();) {
    // rfind at 0 tests the prefix and 18 is its length, so deep/er/and deeper/x becomes renamed
    // dir/x and the directory itself becomes renamed dir.
    if (it->first.rfind("deep/er/and deeper", 0) == 0) {
      moved["renamed dir" + it->first.substr(18)] = it->second;
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  model.insert(moved.begin(), moved.end());
  ASSERT_EQ(f_unlink(&fs_, "A long file name with spaces.text2"), FR_OK);
  model.erase("A long file name with spaces.text2");
  // A file of 3 clusters plus 7 bytes is cut to 1 cluster plus 3 by seeking there and truncating.
  std::string big = "sizes/size_" + std::to_string(3 * cluster_ + 7) + ".bin";
  fat_file f;
  ASSERT_EQ(f_open(&fs_, &f, big.c_str(), FA_READ | FA_WRITE), FR_OK);
  ASSERT_EQ(f_lseek(&f, cluster_ + 3), FR_OK);
  ASSERT_EQ(f_truncate(&f), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  model[big].resize(cluster_ + 3);
  ASSERT_EQ(f_open(&fs_, &f, "README.TXT", FA_WRITE | FA_OPEN_APPEND), FR_OK);
  uint32_t done = 0;
  ASSERT_EQ(f_write(&f, "more\n", 5, &done), FR_OK);
  ASSERT_EQ(f_close(&f), FR_OK);
  model["README.TXT"] += "more\n";

  // Unmounting comes first, then the RAM copy is saved for the tools.
  ASSERT_EQ(f_unmount(&fs_), FR_OK);
  write_file(img_, d.data.data(), d.data.size());
  expect_tools_read(img_, model, scratch_);
  std::string out;
  // mdir -/ lists recursively; the listing must show both the long name and its padded 8.3 form.
  ASSERT_EQ(run("mdir -/ -i " + img_ + " ::", &out), 0);
  EXPECT_NE(out.find("Mixed.Txt"), std::string::npos) << out;
  EXPECT_NE(out.find("MIXED    TXT"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatInterop, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
