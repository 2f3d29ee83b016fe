/*
 * Reads a whole image into memory and walks it depth first from the root entry at offset 0,
 * printing one line per entry in array order. The lister holds the image bytes, the output stream
 * and a stack of the child-array offsets of the directories on the current path. Each offset and
 * length from the image passes through inside before bytes are read. run checks the root and
 * starts walk, which recurses into directories; the first failure stops the walk, and its message
 * goes to *error.
 */
#include "tools/mkrom/rom_list.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fs/vromfs_format.h"
#include "fs/vufs.h"

namespace {

// The same bound as the packer uses; it also limits recursion on a hostile image.
constexpr int kMaxDepth = 128;

class lister {
 public:
  lister(std::vector<uint8_t> img, std::FILE* out) : img_(std::move(img)), out_(out) {}

  bool run(std::string* error) {
    vromfs_entry root;
    // The root must decode at offset 0, be named VROMFS_ROOT_NAME under vufs_name_equal's folding,
    // and be a directory.
    if (!entry(0, &root) || !vufs_name_equal(name(root), VROMFS_ROOT_NAME) || !root.is_dir())
      return fail(error, "not a vromfs image");
    return walk(root, "", 0, error);
  }

 private:
  bool fail(std::string* error, std::string msg) {
    *error = std::move(msg);
    return false;
  }
  // True only when span_end yields an end for off and len and that end lies within the image.
  bool inside(uint64_t off, uint64_t len) const {
    uint64_t end;
    return vromfs::span_end(off, len, &end) && end <= img_.size();
  }
  bool entry(uint64_t off, vromfs_entry* out) const {
    if (!inside(off, VROMFS_ENTRY_SIZE)) return false;
    uint8_t raw[VROMFS_ENTRY_SIZE];
    std::copy_n(img_.begin() + static_cast<std::ptrdiff_t>(off), VROMFS_ENTRY_SIZE, raw);
    *out = vromfs::decode(raw);
    return true;
  }
  // The length is clamped to VROMFS_NAME_MAX; a range outside the image gives an empty name.
  std::string name(const vromfs_entry& e) const { return bytes(e.name_off, std::min(e.name_len, VROMFS_NAME_MAX)); }
  std::string bytes(uint64_t off, uint64_t len) const {
    if (!inside(off, len)) return {};
    return std::string(img_.begin() + static_cast<std::ptrdiff_t>(off),
                       img_.begin() + static_cast<std::ptrdiff_t>(off + len));
  }

  bool walk(const vromfs_entry& dir, const std::string& path, int depth, std::string* error) {
    // The line is printed before the checks, so a damaged directory still appears above the error;
    // the root prints as "/" because its path is empty.
    std::fprintf(out_, "d %llu %s/\n", static_cast<unsigned long long>(dir.size), path.c_str());
    if (!vromfs::dir_ok(dir) || !inside(dir.data_off, dir.size))
      return fail(error, "damaged directory " + (path.empty() ? "/" : path));
    if (depth >= kMaxDepth) return fail(error, "tree deeper than 128 levels at " + path);
    // An empty directory has no children to loop through, so empty directories may share an offset
    // without being called a cycle.
    if (dir.size > 0) {
      for (uint64_t a : ancestors_)
        if (a == dir.data_off) return fail(error, "directory leads back to one above it: " + path);
    }
    ancestors_.push_back(dir.data_off);
    // inside(dir.data_off, dir.size) has passed, so each whole entry here lies in the image and
    // entry's result need not be checked.
    for (uint64_t i = 0; i < dir.size / VROMFS_ENTRY_SIZE; ++i) {  // inside the image: bounded by its size
      vromfs_entry c;
      entry(dir.data_off + i * VROMFS_ENTRY_SIZE, &c);
      // Checks the full name_len, although name() clamps it.
      if (!inside(c.name_off, c.name_len)) return fail(error, "damaged name in " + (path.empty() ? "/" : path));
      const std::string child = path + "/" + name(c);
      if (c.is_dir()) {
        if (!walk(c, child, depth + 1, error)) return false;
      } else if (c.is_link()) {
        if (!inside(c.data_off, c.size)) return fail(error, "damaged link " + child);
        // The full size is printed, but at most VROMFS_TARGET_MAX bytes of the target are shown.
        std::fprintf(out_, "l %llu %s -> %s\n", static_cast<unsigned long long>(c.size), child.c_str(),
                     bytes(c.data_off, std::min<uint64_t>(c.size, VROMFS_TARGET_MAX)).c_str());
      } else {
        if (!inside(c.data_off, c.size)) return fail(error, "file content outside the image: " + child);
        std::fprintf(out_, "f %llu %s\n", static_cast<unsigned long long>(c.size), child.c_str());
      }
    }
    // Only the current path stays on the stack, so a directory reached again through a sibling is
    // listed twice rather than refused.
    ancestors_.pop_back();
    return true;
  }

  std::vector<uint8_t> img_;
  std::FILE* out_;
  std::vector<uint64_t> ancestors_;
};

}  // namespace

bool rom_list(const std::string& path, std::FILE* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eof and fail on the stream, which is expected; only bad() marks a read
  // error.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return lister(std::move(img), out).run(error);
}
