// The check of an "fslfs" mount (contract in storage/fslfs.h): the volume's
// block walk, then a walk of the tree that lists every directory and reads
// every file, all under the instance lock.
//
// Bounds: the block walk is littlefs's own (bounded by the block count); the
// tree walk lists at most one directory per two blocks (each takes a
// metadata pair) and reads each file at most to the size its entry states.
#include <memory>
#include <new>
#include <string_view>

#include "core/vsync.h"
#include "fs/vufs_internal.h"
#include "storage/fslfs_internal.h"

namespace {

struct block_walk {
  std::vector<bool> seen;
  uint32_t used = 0;
  uint32_t outside = 0;     // references past the volume's end
  lfs_block_t first_outside = 0;
};

int note_block(void* data, lfs_block_t block) {
  auto* w = static_cast<block_walk*>(data);
  if (block >= w->seen.size()) {
    if (w->outside++ == 0) w->first_outside = block;
    return 0;
  }
  if (!w->seen[block]) {
    w->seen[block] = true;
    ++w->used;
  }
  return 0;
}

std::string join(const std::string& dir, const char* name) { return dir == "/" ? "/" + std::string(name) : dir + "/" + name; }

// Reads the file at path to its end: size bytes are expected.
void read_file(fslfs_instance* in, const std::string& path, lfs_size_t size, fslfs_check_report* out) {
  lfs_file_t f;
  int rc = lfs_file_open(&in->lfs, &f, path.c_str(), LFS_O_RDONLY);
  if (rc != 0) {
    out->problems.push_back({path, fslfs_code(rc), "cannot be opened"});
    return;
  }
  ++out->files;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[in->cfg.block_size]);
  lfs_size_t have = 0;
  // Bounded: every round reads bytes or ends, and the size is the most.
  while (buf && have <= size) {
    const lfs_ssize_t n = lfs_file_read(&in->lfs, &f, buf.get(), in->cfg.block_size);
    if (n < 0) {
      out->problems.push_back({path, fslfs_code(int(n)), "cannot be read past byte " + std::to_string(have)});
      break;
    }
    if (n == 0) break;
    have += lfs_size_t(n);
  }
  if (!buf) out->problems.push_back({path, VERR_NOMEM, "cannot be read"});
  lfs_file_close(&in->lfs, &f);
}

void walk_tree(fslfs_instance* in, fslfs_check_report* out) {
  std::vector<std::string> todo{"/"};
  const uint32_t max_dirs = out->block_count / 2 + 1;
  // Bounded: at most one directory per metadata pair.
  while (!todo.empty() && out->dirs < max_dirs) {
    const std::string dir = std::move(todo.back());
    todo.pop_back();
    lfs_dir_t d;
    int rc = lfs_dir_open(&in->lfs, &d, dir.c_str());
    if (rc != 0) {
      out->problems.push_back({dir, fslfs_code(rc), "directory cannot be opened"});
      continue;
    }
    ++out->dirs;
    std::vector<lfs_info> entries;
    lfs_info info;
    // Bounded by the directory: littlefs ends its listing.
    while ((rc = lfs_dir_read(&in->lfs, &d, &info)) > 0) {
      if (std::string_view(info.name) != "." && std::string_view(info.name) != "..") entries.push_back(info);
    }
    lfs_dir_close(&in->lfs, &d);
    if (rc < 0) out->problems.push_back({dir, fslfs_code(rc), "directory cannot be listed to its end"});
    for (const lfs_info& e : entries) {
      const std::string path = join(dir, e.name);
      if (e.type == LFS_TYPE_DIR)
        todo.push_back(path);
      else
        read_file(in, path, e.size, out);
    }
  }
}

}  // namespace

verr_t fslfs_check(vhandle mount, fslfs_check_report* report) {
  if (!mount || !report) return VERR_INVAL;
  const char* type = vufs_type_name(vufs_mount_type(mount));
  if (!type || !vufs_name_equal(type, "fslfs")) return VERR_INVAL;
  auto* in = static_cast<fslfs_instance*>(vufs_mount_instance(mount));
  if (!in) return VERR_INVAL;
  *report = fslfs_check_report{};
  vmutex_hold hold(in->lock);
  if (!in->mounted) return VERR_INVAL;
  lfs_fsinfo fsinfo{};
  if (int rc = lfs_fs_stat(&in->lfs, &fsinfo); rc != 0) return fslfs_code(rc);
  report->block_count = fsinfo.block_count;
  block_walk w;
  w.seen.assign(fsinfo.block_count, false);
  if (int rc = lfs_fs_traverse(&in->lfs, note_block, &w); rc != 0)
    report->problems.push_back({{}, fslfs_code(rc), "the walk of the volume's blocks stopped"});
  if (w.outside)
    report->problems.push_back({{}, fslfs_code(LFS_ERR_CORRUPT),
                                std::to_string(w.outside) + " block references past the volume's end (the first: block " +
                                    std::to_string(w.first_outside) + ")"});
  report->blocks_used = w.used;
  walk_tree(in, report);
  return 0;
}
