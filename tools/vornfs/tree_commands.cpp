// The commands that change trees: cp, mv, rm, mkdir. Copies stream through
// one buffer; trees are walked depth-first with a bound on the levels.
#include <cstdio>
#include <memory>
#include <vector>

#include "fs/vufs.h"
#include "platform/pal_host.h"
#include "tools/vornfs/commands.h"
#include "tools/vornfs/report.h"

namespace {

constexpr int kDepthMax = 64;                    // directory levels below a copied or removed path
constexpr uint32_t kChunk = 1024 * 1024;         // bytes moved per read and write
constexpr uint64_t kProgressFrom = 4ull << 20;   // copies this long show progress

// A progress bar on standard error, for long copies when it is a terminal.
class progress {
 public:
  progress(uint64_t total, const std::string& name)
      : total_(total), name_(name), on_(total > kProgressFrom && pal_stderr_is_terminal()) {}
  ~progress() { vornfs_progress_end(); }
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  void update(uint64_t done) {
    if (!on_) return;
    const int pct = static_cast<int>(done >= total_ ? 100 : done * 100 / total_);
    if (pct == shown_) return;
    shown_ = pct;
    char bar[41];
    const int fill = pct * 40 / 100;
    for (int i = 0; i < 40; ++i) bar[i] = i < fill ? '#' : '.';
    bar[40] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%% %s", bar, pct, name_.c_str());
    std::fflush(stderr);
    vornfs_progress_open();
  }

 private:
  uint64_t total_;
  std::string name_;
  bool on_;
  int shown_ = -1;
};

// The files this command has written, as named: a later target that is
// one of them under another letter case (a volume that matches names
// without case, such as FAT) would overwrite it, and fails instead.
std::vector<std::string> g_written;

// The file this command wrote whose path equals p's but for letter case,
// or none.
const std::string* written_under_other_case(const place& p) {
  if (!p.unified) return nullptr;
  for (const std::string& w : g_written)
    if (w != p.path && w.size() == p.path.size() && vufs_name_equal(w, p.path)) return &w;
  return nullptr;
}

// The copy buffer, made at the first copy and kept for the command's
// others (a tree of many small files would otherwise clear a fresh one for
// each). Commands run one at a time on the tool's worker.
uint8_t* copy_buffer() {
  static std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  return buf.get();
}

std::string write_detail(verr_t rc) { return rc == VERR_FULL ? "no space left on the volume" : ""; }

verr_t copy_file(const command_call& c, const place& from, const place& to, uint64_t size) {
  // Opening the target would empty the source first.
  if (place_same(from, to)) return c.fail(to, VERR_EXISTS, "source and target are the same file");
  vufs_attr had{};
  const bool existed = place_stat(to, &had) == 0;
  if (existed) {
    if (const std::string* other = written_under_other_case(to))
      return c.fail(to, VERR_EXISTS, "exists: the volume holds it as ::" + *other + ", copied before");
    // Replacing a file empties it first: a copy that cannot fit fails
    // before that, and the old file stays.
    uint64_t free = 0;
    if (size > had.size && place_free_bytes(to, &free) && size - had.size > free)
      return c.fail(to, VERR_FULL, write_detail(VERR_FULL));
  }
  place_file in, out;
  if (verr_t rc = in.open_read(from); rc != 0) return c.fail(from, rc);
  if (verr_t rc = out.open_write(to); rc != 0) return c.fail(to, rc, write_detail(rc));
  // A target this copy made and could not fill goes again: a failed copy
  // leaves no empty or partial file behind.
  auto undo = [&](verr_t rc) {
    out.close();
    if (!existed && to.unified) place_remove(to);
    return rc;
  };
  uint8_t* const buf = copy_buffer();
  progress bar(size, place_name(from));
  uint64_t done = 0;
  // Every round but the last moves bytes; a source that grows while copied
  // still ends (the count is bounded by the counter's range).
  for (;;) {
    if (verr_t rc = c.check_interrupt(from); rc != 0) return undo(rc);
    uint32_t len = kChunk;
    if (verr_t rc = in.read(buf, &len); rc != 0) return undo(c.fail(from, rc));
    if (len == 0) break;
    if (verr_t rc = out.write(buf, len); rc != 0) return undo(c.fail(to, rc, write_detail(rc)));
    done += len;
    bar.update(done);
  }
  if (verr_t rc = out.finish(); rc != 0) return undo(c.fail(to, rc, write_detail(rc)));
  if (to.unified) g_written.push_back(to.path);
  return 0;
}

verr_t copy_tree(const command_call& c, const place& from, const vufs_attr& attr, const place& to, int depth) {
  if (!(attr.flags & VUFS_ATTR_DIR)) return copy_file(c, from, to, attr.size);
  if (depth > kDepthMax) return c.fail(from, VERR_RANGE, "too many directory levels");
  vufs_attr have{};
  const verr_t st = place_stat(to, &have);
  if (st == 0 && !(have.flags & VUFS_ATTR_DIR)) return c.fail(to, VERR_EXISTS, "a file is in the way");
  if (st != 0) {
    if (verr_t rc = place_mkdir(to); rc != 0) return c.fail(to, rc);
  }
  std::vector<place_entry> entries;
  if (verr_t rc = place_list(from, &entries); rc != 0) return c.fail(from, rc);
  for (const place_entry& e : entries) {
    const place target = place_child(to, place_name_across(e.name, from, to));
    if (verr_t rc = copy_tree(c, place_child(from, e.name), e.attr, target, depth + 1); rc != 0)
      return rc;
  }
  return 0;
}

// Host trees are never removed: a listing there follows symbolic links,
// and removing through them would reach files outside the tree.
verr_t refuse_host_tree(const command_call& c, const place& p, const vufs_attr& attr) {
  if (p.unified || !(attr.flags & VUFS_ATTR_DIR)) return 0;
  return c.fail(p, VERR_NOTSUP, "host directories are left to the host's own tools");
}

verr_t remove_tree(const command_call& c, const place& p, const vufs_attr& attr, int depth) {
  if (verr_t rc = refuse_host_tree(c, p, attr); rc != 0) return rc;
  if (verr_t rc = c.check_interrupt(p); rc != 0) return rc;
  if (attr.flags & VUFS_ATTR_DIR) {
    if (depth > kDepthMax) return c.fail(p, VERR_RANGE, "too many directory levels");
    std::vector<place_entry> entries;
    if (verr_t rc = place_list(p, &entries); rc != 0) return c.fail(p, rc);
    for (const place_entry& e : entries) {
      if (verr_t rc = remove_tree(c, place_child(p, e.name), e.attr, depth + 1); rc != 0) return rc;
    }
  }
  if (verr_t rc = place_remove(p); rc != 0) return c.fail(p, rc);
  return 0;
}

// Where a source goes: into dst when dst is a directory, else dst itself.
place target_of(const place& src, const place& dst, bool dst_is_dir) {
  return dst_is_dir ? place_child(dst, place_name_across(place_name(src), src, dst)) : dst;
}

bool is_dir(const place& p) {
  vufs_attr a{};
  return place_stat(p, &a) == 0 && (a.flags & VUFS_ATTR_DIR);
}

// Makes p and every missing directory above it.
verr_t make_parents(const command_call& c, const place& p) {
  std::vector<place> missing;
  place cur = p;
  for (int i = 0; i <= kDepthMax; ++i) {
    vufs_attr a{};
    const verr_t rc = place_stat(cur, &a);
    if (rc == 0) {
      if (!(a.flags & VUFS_ATTR_DIR)) return c.fail(cur, VERR_EXISTS, "not a directory");
      break;
    }
    if (rc != VERR_NOTFOUND) return c.fail(cur, rc);
    missing.push_back(cur);
    const place up = place_parent(cur);
    if (up.path == cur.path) break;
    cur = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (verr_t rc = place_mkdir(*it); rc != 0 && rc != VERR_EXISTS) return c.fail(*it, rc);
  }
  return 0;
}

}  // namespace

verr_t cmd_cp(const command_call& c) {
  g_written.clear();
  const place dst = place_of(c.operands.back());
  const bool into = is_dir(dst) || dst.path.ends_with('/');
  if (c.operands.size() > 2 && !into)
    return c.fail(dst, VERR_INVAL, "the target of several sources must be a directory");
  if (into && !is_dir(dst)) {
    if (verr_t rc = make_parents(c, dst); rc != 0) return rc;
  }
  for (size_t i = 0; i + 1 < c.operands.size(); ++i) {
    const place src = place_of(c.operands[i]);
    vufs_attr a{};
    if (verr_t rc = place_stat(src, &a); rc != 0) return c.fail(src, rc);
    if ((a.flags & VUFS_ATTR_DIR) && !c.flag('r')) return c.fail(src, VERR_ISDIR, "a directory (use cp -r)");
    if (verr_t rc = copy_tree(c, src, a, target_of(src, dst, into), 0); rc != 0) return rc;
  }
  return 0;
}

verr_t cmd_mv(const command_call& c) {
  g_written.clear();
  const place src = place_of(c.operands[0]);
  const place dst = place_of(c.operands[1]);
  vufs_attr a{};
  if (verr_t rc = place_stat(src, &a); rc != 0) return c.fail(src, rc);
  if (a.flags & VUFS_ATTR_MOUNT) return c.fail(src, VERR_NOTSUP, "a mount cannot be moved");
  const place to = target_of(src, dst, is_dir(dst));
  const verr_t rc = place_rename(src, to);
  if (rc == 0) return 0;
  if (rc != VERR_NOTSUP) return c.fail(src, rc);
  // Across sides or mounts: copy, then remove the original.
  if (verr_t e = refuse_host_tree(c, src, a); e != 0) return e;
  if (verr_t e = copy_tree(c, src, a, to, 0); e != 0) return e;
  return remove_tree(c, src, a, 0);
}

verr_t cmd_rm(const command_call& c) {
  for (const std::string& operand : c.operands) {
    const place p = place_of(operand);
    if (!p.unified) return c.fail(p, VERR_NOTSUP, "rm removes paths of the unified file system (::/PATH)");
    vufs_attr a{};
    if (verr_t rc = place_stat(p, &a); rc != 0) return c.fail(p, rc);
    if (a.flags & VUFS_ATTR_MOUNT) return c.fail(p, VERR_NOTSUP, "a mount cannot be removed");
    if ((a.flags & VUFS_ATTR_DIR) && !c.flag('r')) return c.fail(p, VERR_ISDIR, "a directory (use rm -r)");
    if (verr_t rc = remove_tree(c, p, a, 0); rc != 0) return rc;
  }
  return 0;
}

verr_t cmd_mkdir(const command_call& c) {
  for (const std::string& operand : c.operands) {
    const place p = place_of(operand);
    if (c.flag('p')) {
      if (verr_t rc = make_parents(c, p); rc != 0) return rc;
      continue;
    }
    if (!is_dir(place_parent(p))) return c.fail(p, VERR_NOTFOUND, "the parent directory does not exist");
    if (verr_t rc = place_mkdir(p); rc != 0) return c.fail(p, rc);
  }
  return 0;
}
