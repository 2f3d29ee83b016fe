// Images made by wiredial-mkrom, read back through the ROM file system on a
// host file: a tree of a few hundred files (every file's bytes, stat and the
// directory listings against the source), links packed from symbolic links,
// and several threads reading one image at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/fshost.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"
#include "tests/fs/mkrom_run.h"

namespace {

namespace fsys = std::filesystem;

std::string read_all(vhandle f) {
  std::string out;
  char buf[8192];
  for (int i = 0; i < 100000; ++i) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

std::string content(const std::string& path) {
  vhandle f = vufs_open(path.c_str(), 49, 0, nullptr, nullptr);
  if (!f) return "error " + std::to_string(verr_get());
  std::string s = read_all(f);
  vufs_close(f);
  return s;
}

// Deterministic bytes of a given length for file i.
std::string bytes_for(int i, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class RomImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fsys::temp_directory_path() / "romimg_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new fsys::path(tmpl);
    files_ = new std::map<std::string, std::string>;
    const fsys::path src = *dir_ / "src";
    // 12 directories of 25 files (mixed letter case, sizes 0 to ~12 KiB),
    // some of them one level deeper.
    int n = 0;
    for (int d = 0; d < 12; ++d) {
      const std::string dname = (d % 2 ? "Dir" : "dir") + std::to_string(d) + (d % 3 == 0 ? "/inner" : "");
      fsys::create_directories(src / dname);
      for (int f = 0; f < 25; ++f, ++n) {
        const std::string rel = dname + "/" + (f % 2 ? "F" : "f") + std::to_string(f) + ".bin";
        const std::string data = bytes_for(n, static_cast<size_t>((n * 977) % 12289));
        std::ofstream(src / rel, std::ios::binary) << data;
        (*files_)["/" + rel] = data;
      }
    }
    std::ofstream(src / "top.txt") << "top";
    (*files_)["/top.txt"] = "top";
    fsys::create_symlink("dir0/inner/f0.bin", src / "to_file");
    fsys::create_symlink("to_file", src / "to_link");
    fsys::create_symlink("Dir1", src / "to_dir");
    const mkrom::result r = mkrom::run({src.string(), (*dir_ / "img.rom").string()});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() {
    fsys::remove_all(*dir_);
    delete dir_;
    delete files_;
  }
  void SetUp() override {
    run_on_vthread([&] {
      ASSERT_EQ(fshost_mount("/romimghost", (dir_->string() + "/").c_str(), &host_), 0);
      vhandle image = vufs_open("/romimghost/img.rom", 49, 0, nullptr, nullptr);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(fsrom_mount("/romimg", image, &rom_), 0);
      vufs_close(image);
    });
  }
  void TearDown() override {
    run_on_vthread([&] {
      if (rom_) vobj_release(rom_);
      if (host_) vobj_release(host_);
    });
  }

  static fsys::path* dir_;
  static std::map<std::string, std::string>* files_;  // image path -> bytes
  vhandle host_ = nullptr;
  vhandle rom_ = nullptr;
};
fsys::path* RomImage::dir_;
std::map<std::string, std::string>* RomImage::files_;

TEST_F(RomImage, EveryFileReadsBackWithItsAttributes) {
  ASSERT_GT(files_->size(), 300u);
  run_on_vthread([&] {
    int wrong = 0;
    for (const auto& [rel, data] : *files_) {
      if (content("/romimg" + rel) != data && ++wrong < 5) ADD_FAILURE() << rel;
      vufs_attr a;
      ASSERT_TRUE(vufs_stat(("/romimg" + rel).c_str(), &a)) << rel;
      struct stat st;
      ASSERT_EQ(::stat((*dir_ / "src" / rel.substr(1)).c_str(), &st), 0);
      EXPECT_EQ(a.flags, VUFS_ATTR_FILE) << rel;
      EXPECT_EQ(a.size, data.size()) << rel;
      EXPECT_EQ(a.mtime, static_cast<uint32_t>(st.st_mtime)) << rel;
    }
    EXPECT_EQ(wrong, 0);
    // Links packed from symbolic links: to a file, to a link, to a directory.
    EXPECT_EQ(content("/romimg/to_file"), files_->at("/dir0/inner/f0.bin"));
    EXPECT_EQ(content("/romimg/to_link"), files_->at("/dir0/inner/f0.bin"));
    EXPECT_NE(content("/romimg/to_dir").find("F1.bin,"), std::string::npos);
  });
}

TEST_F(RomImage, ListingsFollowTheFoldedOrder) {
  run_on_vthread([&] {
    const std::string root = content("/romimg/");
    // Directory names interleave regardless of letter case: dir0, Dir1, dir10, Dir11, dir2 ...
    std::vector<std::string> names;
    for (size_t p = 0; p < root.size();) {
      const size_t comma = root.find(',', p), semi = root.find(';', p);
      ASSERT_NE(semi, std::string::npos);
      names.push_back(root.substr(p, comma - p));
      p = semi + 1;
    }
    const std::vector<std::string> expect{"dir0", "Dir1", "dir10", "Dir11", "dir2", "Dir3", "dir4", "Dir5", "dir6",
                                          "Dir7", "dir8", "Dir9", "to_dir", "to_file", "to_link", "top.txt"};
    EXPECT_EQ(names, expect);
    const std::string listed = content("/romimg/Dir5");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ';'), 25);
    EXPECT_EQ(listed.rfind("f0.bin,16777216,", 0), 0u);
    // The tool's own listing has one line per entry.
    const mkrom::result r = mkrom::run({"--list", (*dir_ / "img.rom").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'),
              static_cast<long>(files_->size() + 3 + 1 + 12 + 4));  // files, links, root, directories
  });
}

TEST_F(RomImage, ThreadsReadOneImageAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<framework_thread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<framework_thread>([&, t] {
      int i = 0;
      for (const auto& [rel, data] : *files_) {
        if (i++ % 4 == t) continue;  // each thread skips a different quarter
        if (content("/romimg" + rel) != data) ++wrong;
      }
    }));
  }
  for (auto& th : threads) th->join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
