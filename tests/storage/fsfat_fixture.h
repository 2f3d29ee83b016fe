// Helpers for tests of the FAT file system type "fsfat": a mount of it on an
// open raw flash file (RAM flash or an image file of the host), and whole
// trees read and written through vufs paths only, in the FAT tests' model
// form (path -> content, "/" for a directory).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "fs/vufs_internal.h"
#include "storage/flash_file.h"
#include "storage/fsfat.h"
#include "tests/storage/fat_fixture.h"
#include "tests/storage/flash_fixture.h"
#include "tests/storage/fslfs_fixture.h"

namespace fsfat_test {

using fslfs_test::entry;
using fslfs_test::list;
using fslfs_test::parse_listing;
using fslfs_test::read_all;
using fslfs_test::write_all;

// An "fsfat" mount at a path of the test's own on an open flash file.
class fat_mount {
 public:
  fat_mount() = default;
  ~fat_mount() { detach(); }
  fat_mount(const fat_mount&) = delete;
  fat_mount& operator=(const fat_mount&) = delete;

  // 0, or the mount's code (nothing mounted then). fat_types: the FM_* bits
  // a format may choose from (0: by size).
  verr_t attach(vhandle flash, bool format, bool listing_file = false, uint8_t fat_types = 0) {
    return attach_with(fsfat_arg{flash, format ? FSFAT_FORMAT_BLANK : FSFAT_FORMAT_NONE,
                                 uint8_t(listing_file ? 1 : 0), fat_types});
  }
  verr_t attach_with(const fsfat_arg& arg) {
    detach();
    static int serial = 0;
    path_ = "/test_fat/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(++serial);
    for (char& c : path_)
      if (c == ',' || c == ';') c = '_';
    arg_ = arg;
    if (verr_t rc = vufs_builtin_types(); rc != 0) return rc;
    vhandle type = vufs_find("fsfat");
    if (!type) return verr_last_failure();
    if (verr_t rc = vufs_mount_at(&mount_, path_.c_str(), type, &arg_); rc != 0) {
      vobj_release(type);
      mount_ = nullptr;
      return rc;
    }
    return 0;
  }
  void detach() {
    if (mount_) vobj_release(mount_);
    mount_ = nullptr;
  }
  // Detaches and mounts again on the same flash file (no format).
  verr_t remount() {
    const fsfat_arg a = arg_;
    return attach(a.flash, false, a.listing_file);
  }
  vhandle mount() const { return mount_; }
  // The slots the core never calls, called as a caller inside the framework
  // would: rename below the mount, the capacity, and attach once more.
  verr_t rename(const char* from, const char* to) {
    vufs_opctx ctx{nullptr, nullptr, mount_, nullptr};
    return ops()->rename(from, to, &ctx);
  }
  verr_t statfs(uint64_t* total, uint64_t* used) {
    vufs_mount_inst inst{vufs_mount_instance(mount_), &arg_};
    return ops()->statfs(&inst, total, used);
  }
  verr_t attach_again() {
    vufs_mount_inst inst{vufs_mount_instance(mount_), &arg_};
    return ops()->attach(&inst);
  }
  // The vufs path of rel below the mount.
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  const vufs_ops* ops() const { return vufs_type_ops(vufs_mount_type(mount_)); }
  std::string path_;
  fsfat_arg arg_{};
  vhandle mount_ = nullptr;
};

// A raw RAM flash of blocks erase blocks with a flash mount on it and an
// fsfat mount on that.
struct ram_stack {
  ram_device dev;
  flash_mount flash{&dev.drv};
  fat_mount fat;
  ram_stack(uint32_t blocks, uint32_t erase) : dev(blocks, 0, erase, 256) {}
  verr_t attach(bool format, bool listing_file = false) { return fat.attach(flash.file(), format, listing_file); }
  std::string at(const std::string& rel) const { return fat.at(rel); }
};

// The same on a file flash: the host image at path (made, 0xFF, when missing),
// as flash or (block) as a block device.
struct file_stack {
  vflash_file* file = nullptr;
  vflash_driver drv{};
  flash_mount flash;
  fat_mount fat;
  file_stack(const std::string& path, uint64_t size, uint32_t erase, bool block = false) {
    vflash_file_options opt;
    opt.size = size;
    opt.erase_block = erase;
    opt.block = block;
    EXPECT_EQ(vflash_file_open_with(path.c_str(), opt, &file), 0);
    if (!file) return;
    vflash_file_describe(file, 256, 0, &drv);
    EXPECT_EQ(flash.mount(&drv), 0);
  }
  ~file_stack() {
    fat.detach();
    flash.unmount();
    vflash_file_close(file);
  }
  verr_t attach(bool format, bool listing_file = false) { return fat.attach(flash.file(), format, listing_file); }
  std::string at(const std::string& rel) const { return fat.at(rel); }
};

inline bytes to_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// The tree below vufs directory path rel of root, read through listings and
// opens.
inline void read_tree(const std::string& root, const std::string& rel, fattest::Tree* out, int depth = 0) {
  ASSERT_LT(depth, 32);
  for (const entry& e : list(root + "/" + rel)) {
    ASSERT_TRUE(e.name != "." && e.name != "..") << rel;
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.flags & VUFS_ATTR_DIR) {
      (*out)[path] = fattest::kDir;
      read_tree(root, path, out, depth + 1);
      continue;
    }
    ASSERT_TRUE(e.flags & VUFS_ATTR_FILE) << path;
    bytes b;
    ASSERT_EQ(read_all(root + "/" + path, &b), 0) << path;
    EXPECT_EQ(b.size(), e.size) << path;
    (*out)[path] = std::string(b.begin(), b.end());
  }
}

inline fattest::Tree tree(const fat_mount& m) {
  fattest::Tree t;
  const std::string root = m.at("");
  read_tree(root.substr(0, root.size() - 1), "", &t);
  return t;
}

// Writes t through vufs paths below m: directories by opening "path/" to
// create, files by creating them (parents made on the way).
inline verr_t write_tree(const fat_mount& m, const fattest::Tree& t) {
  for (const auto& [p, c] : t) {
    if (c == fattest::kDir) {
      vhandle h = vufs_open(m.at(p + "/").c_str(), VUFS_READ | VUFS_CREATE, 0, nullptr, nullptr);
      if (!h) return verr_get();
      vufs_close(h);
      continue;
    }
    if (verr_t rc = write_all(m.at(p), to_bytes(c)); rc != 0) return rc;
  }
  return 0;
}

inline verr_t stat_code(const std::string& path, vufs_attr* a) { return vufs_stat(path.c_str(), a) ? 0 : verr_get(); }

// The code of opening path with mode (the file is closed again).
inline verr_t open_code(const std::string& path, uint32_t mode) {
  vhandle h = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!h) return verr_get();
  vufs_close(h);
  return 0;
}

}  // namespace fsfat_test
