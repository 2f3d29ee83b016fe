// The kind table and the mount/unmount sequence around it.
#include "tools/vornfs/mounts.h"

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "tools/vornfs/places.h"
#include "tools/vornfs/report.h"

namespace {

// Pairs a kind name as a --mount text spells it with its mount function and the MOUNT_OPT_* bits
// it accepts; mount() refuses a text that carries any given bit outside options.
struct kind_entry {
  const char* name;
  mount_fn mount;
  uint32_t options;  // the MOUNT_OPT_* bits that apply
};

// The option bits that every image-backed kind (flash, lfs, fat) accepts; each of those entries
// adds its own bits to these.
constexpr uint32_t kImageOptions = MOUNT_OPT_ERASE | MOUNT_OPT_UNIT | MOUNT_OPT_SIZE | MOUNT_OPT_RO;

// mount() scans every entry and compares the kind by exact string equality, so "LFS" matches
// nothing. rom accepts no option at all, so even "ro" on a rom text is refused.
constexpr kind_entry kKinds[] = {
    {"flash", mount_flash, kImageOptions | MOUNT_OPT_RECORD | MOUNT_OPT_KEY},
    {"lfs", mount_lfs, kImageOptions | MOUNT_OPT_FORMAT | MOUNT_OPT_REFORMAT},
    {"fat", mount_fat, kImageOptions | MOUNT_OPT_FORMAT | MOUNT_OPT_REFORMAT | MOUNT_OPT_FATTYPE},
    {"rom", mount_rom, 0},
    {"sqlite", mount_sqlite, MOUNT_OPT_JOURNAL},
    {"http", mount_http, MOUNT_OPT_HTTPS | MOUNT_OPT_TIMEOUT | MOUNT_OPT_CA},
};

// Every bit in one list, so mount() can test each given bit against the kind; this order decides
// which option the error line names when several do not apply.
constexpr uint32_t kAllOptions[] = {
    MOUNT_OPT_ERASE,  MOUNT_OPT_UNIT, MOUNT_OPT_SIZE,    MOUNT_OPT_FORMAT, MOUNT_OPT_FATTYPE,
    MOUNT_OPT_RECORD, MOUNT_OPT_KEY,  MOUNT_OPT_JOURNAL, MOUNT_OPT_HTTPS,  MOUNT_OPT_TIMEOUT, MOUNT_OPT_CA,
    MOUNT_OPT_REFORMAT, MOUNT_OPT_RO,
};

}  // namespace

// Steps are appended at the back and unmount_all pops from the back, so a step recorded later is
// undone earlier (a file system is released before the flash mount under it).
void mount_context::on_unmount(std::string what, std::function<verr_t()> undo) {
  steps_.push_back(step{std::move(what), std::move(undo)});
}

// Pre-increment: the first call gives "/.vornfs/1", and each later call on this context gives a
// new number.
std::string mount_context::hidden_path() { return "/.vornfs/" + std::to_string(++hidden_); }

// The release of the new mount is recorded before *out is set, so unmount_all undoes it even when
// the calling mount function fails afterwards. The type reference t is released here only on a
// failed mount.
verr_t mount_context::mount_type(const char* type, const std::string& path, void* arg, vhandle* out) {
  vhandle t = vufs_find(type);
  if (!t) return verr_last_failure();
  vhandle m = nullptr;
  if (verr_t rc = vufs_mount_at(&m, path.c_str(), t, arg); rc != 0) {
    vobj_release(t);
    return rc;
  }
  keep_mount(path, m);
  *out = m;
  return 0;
}

// The lambda captures the handle by value and always reports 0, so this step never adds an error
// line at unmount_all.
void mount_context::keep_mount(const std::string& path, vhandle mount) {
  on_unmount("unmount " + path, [mount] {
    vobj_release(mount);
    return verr_t{0};
  });
}

// The open passes no extra arguments; a failed close turns into the framework's last failure code
// in the undo step.
verr_t mount_context::open(const std::string& path, uint32_t mode, vhandle* out) {
  vhandle h = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!h) return verr_last_failure();
  on_unmount("close " + path, [h] { return vufs_close(h) ? verr_t{0} : verr_last_failure(); });
  *out = h;
  return 0;
}

// Order: kind lookup, option check, built-in type registration, the served-path check, then the
// kind's function. Every check before the kind's function records no undo step. Only a failure of
// the kind's function sets failed_, and the steps it already made stay for unmount_all.
verr_t vornfs_mounts::mount(const mount_text& text) {
  const kind_entry* kind = nullptr;
  for (const kind_entry& k : kKinds)
    if (text.kind == k.name) kind = &k;
  if (!kind) {
    vornfs_report("mount", text.path, VERR_INVAL, {}, "unknown kind '" + text.kind + "'");
    return VERR_INVAL;
  }
  for (uint32_t bit : kAllOptions) {
    if ((text.opt.given & bit) && !(kind->options & bit)) {
      const char* name = mount_option_name(static_cast<mount_option>(bit), text.opt);
      vornfs_report("mount", text.path, VERR_INVAL, {},
                    std::string("option '") + name + "' does not apply to kind '" + text.kind + "'");
      return VERR_INVAL;
    }
  }
  if (verr_t rc = vufs_builtin_types(); rc != 0) {
    vornfs_report("mount", text.path, rc);
    return rc;
  }
  if (place_served(text.path)) {
    vornfs_report("mount", text.path, VERR_EXISTS, {}, "the path is already served by a mount");
    return VERR_EXISTS;
  }
  vornfs_mounted m;
  m.path = text.path;
  m.kind = text.kind;
  std::string why;
  if (verr_t rc = kind->mount(text, ctx_, &m, &why); rc != 0) {
    ctx_.failed_ = true;
    vornfs_report("mount", text.path, rc, text.kind, why);
    return rc;
  }
  // Marked only after a successful mount, so the place operations refuse writes to it with -39
  // from then on.
  if (m.read_only) place_mark_read_only(m.path);
  mounted_.push_back(std::move(m));
  return 0;
}

// mounted_ is cleared first, so find() returns none while the undo runs. kept_ is cleared last,
// because undo steps may still use kept mount arguments. A second call (the destructor's) finds no
// steps and returns 0.
verr_t vornfs_mounts::unmount_all() {
  verr_t first = 0;
  mounted_.clear();
  // Bounded by the steps recorded; each runs once.
  while (!ctx_.steps_.empty()) {
    // The step is moved out and popped before it runs, so each step runs exactly once.
    mount_context::step s = std::move(ctx_.steps_.back());
    ctx_.steps_.pop_back();
    if (verr_t rc = s.undo(); rc != 0) {
      vornfs_report(s.what, {}, rc);
      if (first == 0) first = rc;
    }
  }
  ctx_.kept_.clear();
  return first;
}

// With mounts "/a" and "/a/b", the path "/a/b/c" matches both and the longer "/a/b" wins. "/ab"
// does not match "/a", because the character after the prefix is 'b', not '/'. Prefixes are
// compared with vufs_name_equal.
const vornfs_mounted* vornfs_mounts::find(std::string_view path) const {
  const vornfs_mounted* best = nullptr;
  for (const vornfs_mounted& m : mounted_) {
    const std::string_view mp = m.path;
    if (path.size() < mp.size() || !vufs_name_equal(path.substr(0, mp.size()), mp)) continue;
    // A mount path that itself ends in '/' accepts any character after it.
    if (path.size() > mp.size() && path[mp.size()] != '/' && mp.back() != '/') continue;
    if (!best || mp.size() > best->path.size()) best = &m;
  }
  return best;
}
