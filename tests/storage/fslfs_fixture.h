// Helpers for tests of the littlefs file system type "fslfs": a mount of
// it on an open raw flash file, and whole-tree views taken through vufs
// paths only (listings, opens, reads) in the fixtures' manifest form.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "fs/vufs_internal.h"
#include "storage/fslfs.h"
#include "tests/storage/flash_fixture.h"
#include "tests/storage/lfs_fixture.h"

namespace fslfs_test {

// An "fslfs" mount at a path of the test's own on the flash file of fm.
class fslfs_mount {
 public:
  fslfs_mount() = default;
  ~fslfs_mount() { detach(); }
  fslfs_mount(const fslfs_mount&) = delete;
  fslfs_mount& operator=(const fslfs_mount&) = delete;

  // 0, or the mount's code (nothing mounted then).
  verr_t attach(vhandle flash, bool format) {
    detach();
    static int serial = 0;
    path_ = "/test_lfs/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(++serial);
    arg_ = fslfs_arg{flash, static_cast<uint8_t>(format ? 1 : 0)};
    if (verr_t rc = vufs_builtin_types(); rc != 0) return rc;
    vhandle type = vufs_find("fslfs");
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
  vhandle mount() const { return mount_; }
  // The slots the core never calls, called as a caller inside the framework
  // would: rename below the mount, and the capacity.
  verr_t rename(const char* from, const char* to) {
    vufs_opctx ctx{nullptr, nullptr, mount_, nullptr};
    return vufs_type_ops(vufs_mount_type(mount_))->rename(from, to, &ctx);
  }
  verr_t statfs(uint64_t* total, uint64_t* used) {
    vufs_mount_inst inst{vufs_mount_instance(mount_), &arg_};
    return vufs_type_ops(vufs_mount_type(mount_))->statfs(&inst, total, used);
  }
  // The vufs path of rel below the mount.
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  fslfs_arg arg_{};
  vhandle mount_ = nullptr;
};

// A raw RAM flash with a flash mount on it and an fslfs mount on that.
struct lfs_stack {
  ram_device dev;
  flash_mount flash{&dev.drv};
  fslfs_mount lfs;
  lfs_stack(uint32_t blocks, uint32_t erase, uint32_t unit) : dev(blocks, 0, erase, unit) {}
  verr_t attach(bool format) { return lfs.attach(flash.file(), format); }
  // Detaches and mounts again; the flash mount stays.
  verr_t remount() {
    lfs.detach();
    return attach(false);
  }
  std::string at(const std::string& rel) const { return lfs.at(rel); }
};

struct entry {
  std::string name;
  uint32_t flags;
  uint64_t size;
};

// The records of a listing file, parsed. The listing is closed.
inline std::vector<entry> parse_listing(vhandle listing) {
  std::string text;
  char buf[1024];
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t len = sizeof buf;
    if (!vufs_read(listing, buf, &len, nullptr, nullptr) || len == 0) break;
    text.append(buf, len);
  }
  vufs_close(listing);
  std::vector<entry> out;
  size_t start = 0;
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    const std::string rec = text.substr(start, end - start);
    const size_t c1 = rec.find(',');
    entry e{rec.substr(0, c1), 0, 0};
    unsigned flags = 0;
    unsigned long long size = 0;
    EXPECT_EQ(std::sscanf(rec.c_str() + c1 + 1, "%u,%llu", &flags, &size), 2) << rec;
    e.flags = flags;
    e.size = size;
    out.push_back(e);
  }
  EXPECT_EQ(start, text.size()) << "trailing bytes after the last record";
  return out;
}

// The entries of the directory at vufs path, "." and ".." included.
inline std::vector<entry> list(const std::string& path, uint32_t mode = VUFS_READ) {
  vhandle h = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  EXPECT_NE(h, nullptr) << path << " " << verr_get();
  if (!h) return {};
  return parse_listing(h);
}

// The whole content of the file at vufs path; the code on failure.
inline verr_t read_all(const std::string& path, bytes* out) {
  out->clear();
  vhandle h = vufs_open(path.c_str(), VUFS_READ, 0, nullptr, nullptr);
  if (!h) return verr_get();
  uint8_t buf[1500];
  for (int guard = 0; guard < 1 << 20; ++guard) {
    uint32_t len = sizeof buf;
    if (!vufs_read(h, buf, &len, nullptr, nullptr)) {
      const verr_t rc = verr_get();
      vufs_close(h);
      return rc;
    }
    if (len == 0) break;
    out->insert(out->end(), buf, buf + len);
  }
  vufs_close(h);
  return 0;
}

// Creates or replaces the file at vufs path with b (its parents made on the
// way); the code on failure.
inline verr_t write_all(const std::string& path, const bytes& b, uint32_t extra = VUFS_TRUNC) {
  vhandle h = vufs_open(path.c_str(), VUFS_READ | VUFS_WRITE | VUFS_CREATE | extra, 0, nullptr, nullptr);
  if (!h) return verr_get();
  uint32_t len = static_cast<uint32_t>(b.size());
  verr_t rc = 0;
  if (len && (!vufs_write(h, b.data(), &len, nullptr, nullptr) || len != b.size()))
    rc = verr_code_or_unspecified(verr_get());
  if (!vufs_close(h) && rc == 0) rc = verr_get();
  return rc;
}

// The tree below vufs path dir in manifest form: "path/" for a directory,
// "path size crc32" for a file, depth-first in listing order. files_only
// leaves the directory lines out.
inline void walk(const std::string& root, const std::string& rel, std::string* out, bool files_only = false,
                 int depth = 0) {
  ASSERT_LT(depth, 32);
  const std::vector<entry> entries = list(rel.empty() ? root + "/" : root + "/" + rel);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, ".");
  EXPECT_EQ(entries[1].name, "..");
  for (size_t i = 2; i < entries.size(); ++i) {
    const entry& e = entries[i];
    ASSERT_TRUE(e.name != "." && e.name != "..") << "listed twice in " << rel;
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.flags == VUFS_ATTR_DIR) {
      if (!files_only) *out += path + "/\n";
      walk(root, path, out, files_only, depth + 1);
      continue;
    }
    ASSERT_EQ(e.flags, VUFS_ATTR_FILE) << path;
    bytes b;
    ASSERT_EQ(read_all(root + "/" + path, &b), 0) << path;
    EXPECT_EQ(b.size(), e.size) << path;
    char line[64];
    std::snprintf(line, sizeof line, " %zu %08x\n", b.size(), unsigned(lfstest::crc32_ieee(b.data(), b.size())));
    *out += path + line;
  }
}

inline std::string tree(const fslfs_mount& m, bool files_only = false) {
  std::string out;
  walk(m.at("").substr(0, m.at("").size() - 1), "", &out, files_only);
  return out;
}

}  // namespace fslfs_test
