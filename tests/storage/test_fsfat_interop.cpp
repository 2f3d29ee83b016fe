// The FAT file system type and Debian's FAT tools agree both ways, seen only
// through vufs paths on a RAM flash and on a file flash (as flash and as a
// block device): volumes made by
// mkfs.fat (FAT12, FAT16, FAT32, 512- and 4096-byte sectors) and filled by
// mcopy read back exactly; what we write (on those volumes and on volumes
// we format) passes fsck.fat and reads back exactly with mcopy and mdir.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <string>

#include "tests/storage/fsfat_fixture.h"

namespace {

using namespace fsfat_test;
using namespace fattest;

enum class flash_kind { ram, file, block };

struct layout {
  const char* name;
  int fat_bits;
  uint32_t ss;   // sector = erase block
  uint32_t kib;  // volume size
  uint32_t spc;  // sectors per cluster
};

const layout kLayouts[] = {
    {"fat12", 12, 512, 2048, 2},
    {"fat16", 16, 512, 16384, 4},
    {"fat32", 32, 512, 40960, 1},
    {"fat12_4k", 12, 4096, 8192, 1},
    {"fat16_4k", 16, 4096, 65536, 1},
};

// The sample tree without the names vufs paths cannot carry (',' and ';').
Tree vufs_tree_model(uint32_t cluster) {
  Tree t = sample_tree(cluster);
  for (auto it = t.begin(); it != t.end();)
    it = it->first.find_first_of(",;") != std::string::npos ? t.erase(it) : std::next(it);
  return t;
}

// A stack on either kind of flash over the image file img of bytes bytes.
struct any_stack {
  std::unique_ptr<ram_stack> ram;
  std::unique_ptr<file_stack> file;
  any_stack(flash_kind kind, const std::string& img, uint64_t size, uint32_t erase) {
    if (kind != flash_kind::ram) {
      file = std::make_unique<file_stack>(img, size, erase, kind == flash_kind::block);
      return;
    }
    ram = std::make_unique<ram_stack>(uint32_t(size / erase), erase);
    const std::vector<uint8_t> b = read_file(img);
    EXPECT_EQ(b.size(), size);
    std::memcpy(ram->dev.at(0), b.data(), std::min<size_t>(b.size(), size));
  }
  fat_mount& fat() { return ram ? ram->fat : file->fat; }
  vhandle flash() { return ram ? ram->flash.file() : file->flash.file(); }
  // Detaches everything and leaves the volume's bytes in img.
  void finish(const std::string& img) {
    fat().detach();
    if (ram) {
      write_file(img, ram->dev.at(0), vflash_ram_size(ram->dev.ram));
      return;
    }
    file->flash.unmount();
    ASSERT_EQ(vflash_file_sync(file->file), 0);
  }
};

class FsfatInterop : public ::testing::TestWithParam<std::tuple<layout, flash_kind>> {
 protected:
  void SetUp() override {
    FAT_NEED_TOOLS("mkfs.fat", "fsck.fat", "mcopy", "mdir");
    const layout& l = std::get<0>(GetParam());
    img_ = scratch_.path("vol.img");
    std::string out;
    ASSERT_EQ(run("mkfs.fat -C -F " + std::to_string(l.fat_bits) + " -S " + std::to_string(l.ss) + " -s " +
                      std::to_string(l.spc) + " " + img_ + " " + std::to_string(l.kib),
                  &out),
              0)
        << out;
    cluster_ = l.ss * l.spc;
    size_ = uint64_t{l.kib} * 1024;
  }

  Scratch scratch_;
  std::string img_;
  uint32_t cluster_ = 0;
  uint64_t size_ = 0;
};

TEST_P(FsfatInterop, ReadsWhatMcopyWrote) {
  const Tree model = vufs_tree_model(cluster_);
  const fsys::path host = scratch_.dir / "in";
  tree_to_host(model, host);
  std::string out;
  ASSERT_EQ(run("cd " + quote(host.string()) + " && mcopy -s -i " + img_ + " * ::/", &out), 0) << out;

  any_stack s(std::get<1>(GetParam()), img_, size_, std::get<0>(GetParam()).ss);
  ASSERT_EQ(s.fat().attach(s.flash(), false), 0);
  EXPECT_EQ(tree(s.fat()), model);

  // Lookups ignore case; directories and files carry their kind and size.
  vufs_attr a{};
  ASSERT_EQ(stat_code(s.fat().at("DEEP/ER/AND DEEPER/Still/BOTTOM FILE.BIN"), &a), 0);
  EXPECT_EQ(a.flags & (VUFS_ATTR_FILE | VUFS_ATTR_DIR), VUFS_ATTR_FILE);
  EXPECT_EQ(a.size, cluster_ + 1);
  ASSERT_EQ(stat_code(s.fat().at("deep"), &a), 0);
  EXPECT_EQ(a.flags, VUFS_ATTR_DIR | AM_DIR);
  EXPECT_EQ(a.size, 0u);

  uint64_t total = 0, used = 0;
  ASSERT_EQ(s.fat().statfs(&total, &used), 0);
  EXPECT_GT(used, 20u * cluster_);
  EXPECT_LT(used, total);
}

TEST_P(FsfatInterop, ToolsReadWhatWeWrote) {
  any_stack s(std::get<1>(GetParam()), img_, size_, std::get<0>(GetParam()).ss);
  ASSERT_EQ(s.fat().attach(s.flash(), false), 0);
  Tree model = vufs_tree_model(cluster_);
  ASSERT_EQ(write_tree(s.fat(), model), 0);

  // Edits: rename across directories, a removal that takes its emptied
  // parents, a truncate, an append.
  ASSERT_EQ(s.fat().rename("lower.txt", "deep/er/moved with a long name.txt"), 0);
  model["deep/er/moved with a long name.txt"] = model["lower.txt"];
  model.erase("lower.txt");
  ASSERT_EQ(write_all(s.fat().at("gone/with/it.txt"), pattern(10, 1)), 0);
  ASSERT_TRUE(vufs_remove(s.fat().at("gone/with/it.txt").c_str())) << verr_get();
  const std::string big = "sizes/size_" + std::to_string(3 * cluster_ + 7) + ".bin";
  vhandle h = vufs_open(s.fat().at(big).c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << verr_get();
  int64_t size = cluster_ + 3;
  ASSERT_TRUE(vufs_truncate(h, &size)) << verr_get();
  vufs_close(h);
  model[big].resize(cluster_ + 3);
  h = vufs_open(s.fat().at("README.TXT").c_str(), VUFS_WRITE, 0, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << verr_get();
  int64_t end = -1;
  ASSERT_TRUE(vufs_seek(h, &end));
  uint32_t len = 5;
  ASSERT_TRUE(vufs_write(h, "more\n", &len, nullptr, nullptr));
  vufs_close(h);
  model["README.TXT"] += "more\n";
  EXPECT_EQ(tree(s.fat()), model);

  s.finish(img_);
  expect_tools_read(img_, model, scratch_);
  std::string out;
  ASSERT_EQ(run("mdir -/ -i " + img_ + " ::", &out), 0);
  EXPECT_NE(out.find("Mixed.Txt"), std::string::npos) << out;
  EXPECT_EQ(out.find("gone"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FsfatInterop,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::Values(flash_kind::ram, flash_kind::file, flash_kind::block)),
                         [](const auto& info) {
                           const flash_kind k = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (k == flash_kind::ram ? "_ram" : k == flash_kind::file ? "_file" : "_block");
                         });

// The whole file at path read in pieces of piece bytes.
bytes read_in_pieces(const std::string& path, uint32_t piece) {
  bytes out(piece), all;
  vhandle h = vufs_open(path.c_str(), VUFS_READ, 0, nullptr, nullptr);
  EXPECT_NE(h, nullptr) << verr_get();
  if (!h) return all;
  for (int guard = 0; guard < 1 << 16; ++guard) {
    uint32_t len = piece;
    if (!vufs_read(h, out.data(), &len, nullptr, nullptr) || len == 0) break;
    all.insert(all.end(), out.begin(), out.begin() + len);
  }
  vufs_close(h);
  return all;
}

// On a block image, transfers that span clusters move whole runs of them
// and single sectors come from a cache: a file written in one call over
// scattered free clusters, a directory of hundreds of entries with half of
// them removed, read back in every way, after a remount, and by the tools.
TEST(FsfatBlockImage, RunsOverScatteredClustersAndLargeDirectories) {
  FAT_NEED_TOOLS("mkfs.fat", "fsck.fat", "mcopy");
  for (const layout& l : {kLayouts[1], kLayouts[2], kLayouts[4]}) {
    SCOPED_TRACE(l.name);
    Scratch scratch;
    const std::string img = scratch.path("vol.img");
    std::string out;
    ASSERT_EQ(run("mkfs.fat -C -F " + std::to_string(l.fat_bits) + " -S " + std::to_string(l.ss) + " -s " +
                      std::to_string(l.spc) + " " + img + " " + std::to_string(l.kib),
                  &out),
              0)
        << out;
    const uint32_t cluster = l.ss * l.spc;
    const uint64_t size = uint64_t{l.kib} * 1024;
    Tree model{{"many", kDir}};
    const bytes big = pattern(150 * cluster + 5, 9);
    {
      file_stack s(img, size, l.ss, true);
      ASSERT_EQ(s.attach(false), 0);
      // One-cluster files, every other one removed again: the free
      // clusters alternate with used ones.
      for (int i = 0; i < 240; ++i) {
        const std::string name = "many/file" + std::to_string(i) + ".txt";
        const bytes b = pattern(cluster - i % 7, i);
        ASSERT_EQ(write_all(s.fat.at(name), b), 0) << name;
        model[name] = std::string(b.begin(), b.end());
      }
      for (int i = 1; i < 240; i += 2) {
        const std::string name = "many/file" + std::to_string(i) + ".txt";
        ASSERT_TRUE(vufs_remove(s.fat.at(name).c_str())) << name << " " << verr_get();
        model.erase(name);
      }
      ASSERT_EQ(write_all(s.fat.at("big.bin"), big), 0);
      model["big.bin"] = std::string(big.begin(), big.end());
      EXPECT_EQ(read_in_pieces(s.fat.at("big.bin"), uint32_t(big.size())), big);
      EXPECT_EQ(read_in_pieces(s.fat.at("big.bin"), 3 * cluster + 100), big);
      // A read from the middle after a seek, and a rewrite there.
      vhandle h = vufs_open(s.fat.at("big.bin").c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
      ASSERT_NE(h, nullptr) << verr_get();
      int64_t at = 77 * int64_t{cluster} + 3;
      ASSERT_TRUE(vufs_seek(h, &at));
      bytes mid(40 * cluster);
      uint32_t len = uint32_t(mid.size());
      ASSERT_TRUE(vufs_read(h, mid.data(), &len, nullptr, nullptr));
      EXPECT_EQ(mid, bytes(big.begin() + at, big.begin() + at + mid.size()));
      const bytes patch = pattern(20 * cluster, 10);
      len = uint32_t(patch.size());
      ASSERT_TRUE(vufs_write(h, patch.data(), &len, nullptr, nullptr));
      vufs_close(h);
      std::copy(patch.begin(), patch.end(), model["big.bin"].begin() + at + mid.size());
      // Names compare without case, also against short entries.
      vufs_attr a{};
      EXPECT_EQ(stat_code(s.fat.at("MANY/FILE10.TXT"), &a), 0);
      EXPECT_EQ(stat_code(s.fat.at("many/file11.txt"), &a), VERR_NOTFOUND);
      EXPECT_EQ(tree(s.fat), model);
    }
    {
      file_stack s(img, size, l.ss, true);
      ASSERT_EQ(s.attach(false), 0);
      EXPECT_EQ(tree(s.fat), model);
    }
    expect_tools_read(img, model, scratch);
  }
}

// Volumes we format pass the tools as they are and after a tree is written.
TEST(FsfatFormat, OurVolumesPassTheTools) {
  FAT_NEED_TOOLS("fsck.fat", "mcopy");
  struct row {
    const char* what;
    uint32_t blocks, erase;
  };
  for (const row& r : {row{"FAT12 on 512-byte blocks", 4096, 512}, row{"FAT16 on 4096-byte blocks", 8192, 4096}}) {
    SCOPED_TRACE(r.what);
    Scratch scratch;
    const std::string img = scratch.path("ours.img");
    {
      file_stack s(img, uint64_t{r.blocks} * r.erase, r.erase);
      EXPECT_EQ(s.attach(false), -113);  // blank, no format flag
      ASSERT_EQ(s.attach(true), 0);
    }
    std::string out;
    EXPECT_EQ(run("fsck.fat -n " + img, &out), 0) << out;
    Tree model = vufs_tree_model(r.erase * 4);
    {
      file_stack s(img, uint64_t{r.blocks} * r.erase, r.erase);
      ASSERT_EQ(s.attach(false), 0);
      ASSERT_EQ(write_tree(s.fat, model), 0);
    }
    expect_tools_read(img, model, scratch);
  }
}

}  // namespace
