// The ROM file system "fsrom" (see fsrom.h).
//
// Objects and references:
// - The instance (made by create) is a vobj with a recursive vmutex, the
//   list of open ROM files and, once attached, the mount argument's copy
//   with a reference on the image file. The mount holds one reference and
//   every ROM file one, so image reads keep working for a file until it is
//   retired.
// - A ROM file is a vobj (content offset and size) recording its mount
//   (forgotten at detach). open returns a new one with two references; the
//   one standing for its open files goes at the last close or at detach
//   (vufs_owner_retire).
// - The instance lock guards the list of ROM files.
// - Every image access is a seek of the image file followed by a read, and
//   the position it moves belongs to the image handle, which any number of
//   mounts may share: the pair runs under the image's lock, one per image
//   handle for all the mounts on it (image_locks below), never under a
//   lock of one mount's own.
#include "fs/fsrom.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/vlist.h"
#include "core/vsync.h"
#include "fs/vromfs_format.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"

namespace {

constexpr uint32_t kRootListing = VUFS_ATTR_DIR | VUFS_ATTR_MOUNT;  // 0xa000000
constexpr uint32_t kRefusedModes = VUFS_WRITE | VUFS_CREATE | VUFS_EXCL;
// Directories a lookup descends through, at most (a path of 255 characters
// has fewer components).
constexpr int kMaxDepth = 128;

struct rom_instance {
  vhandle lock = nullptr;        // recursive vmutex
  vlist files;                   // rom_file::link
  fsrom_arg arg{};               // image retained while attached
  vhandle image_lock = nullptr;  // the image's lock (image_locks), once attached
};

// The locks of the image handles that ROM mounts use, one per handle, each
// counted by the instances attached to that handle. A handle cannot stand
// for another file while counted: each instance holds a reference on it.
class image_locks {
 public:
  // The lock of image (a recursive vmutex), made on first use; none when
  // it cannot be made.
  static vhandle take(vhandle image) {
    image_locks& t = table();
    std::lock_guard g(t.guard_);
    auto it = t.locks_.find(image);
    if (it == t.locks_.end()) {
      vhandle m = nullptr;
      if (vmutex_create(&m) != 0) return nullptr;
      it = t.locks_.emplace(image, entry{m, 0}).first;
    }
    ++it->second.users;
    return it->second.lock;
  }
  // One instance stops using image's lock; the last one frees it.
  static void give(vhandle image) {
    image_locks& t = table();
    vhandle gone = nullptr;
    {
      std::lock_guard g(t.guard_);
      auto it = t.locks_.find(image);
      if (it == t.locks_.end() || --it->second.users != 0) return;
      gone = it->second.lock;
      t.locks_.erase(it);
    }
    vobj_release(gone);
  }

 private:
  struct entry {
    vhandle lock;
    uint32_t users;
  };
  static image_locks& table() {
    static image_locks* t = new image_locks;  // lives for the process
    return *t;
  }
  std::mutex guard_;
  std::unordered_map<vhandle, entry> locks_;
};

struct rom_file {
  vlist link;
  uint64_t offset = 0;
  uint64_t size = 0;
  vhandle instance = nullptr;  // counted reference
  bool linked = false;         // guarded by the instance lock
};

void instance_destroy(vhandle h) {
  rom_instance* in = vobj_body<rom_instance>(h);
  if (in->image_lock) image_locks::give(in->arg.image);
  if (in->arg.image) vobj_release(in->arg.image);
  if (in->lock) vobj_release(in->lock);
  vobj_free<rom_instance>(h);
}

void file_destroy(vhandle h);

rom_instance* instance_of(void* h) {
  return vobj_valid(h, instance_destroy) ? vobj_body<rom_instance>(h) : nullptr;
}
rom_file* file_of(vhandle h) { return vobj_valid(h, file_destroy) ? vobj_body<rom_file>(h) : nullptr; }

void file_destroy(vhandle h) {
  rom_file* f = vobj_body<rom_file>(h);
  if (rom_instance* in = instance_of(f->instance)) {
    vmutex_hold g(in->lock);
    if (f->linked) vlist_unlink(&f->link);
    f->linked = false;
  }
  if (f->instance) vobj_release(f->instance);
  vobj_free<rom_file>(h);
}

// ---- reading the image ----------------------------------------------------------

// Reads up to n bytes at off; the count read, 0 on any failure.
uint32_t image_read(rom_instance* in, uint64_t off, void* buf, uint32_t n) {
  if (n == 0 || off > static_cast<uint64_t>(INT64_MAX) || !in->image_lock) return 0;
  vmutex_hold g(in->image_lock);
  if (!g.locked()) return 0;
  auto pos = static_cast<int64_t>(off);
  // A read that goes on where the last one ended needs no seek.
  if (vufs_file_position(in->arg.image) != off &&
      (!vufs_seek(in->arg.image, &pos) || pos != static_cast<int64_t>(off)))
    return 0;
  uint32_t len = n;
  if (!vufs_read(in->arg.image, buf, &len, nullptr, nullptr)) return 0;
  return std::min(len, n);
}

bool read_entry(rom_instance* in, uint64_t off, vromfs_entry* out) {
  uint8_t raw[VROMFS_ENTRY_SIZE];
  if (image_read(in, off, raw, sizeof raw) != sizeof raw) return false;
  *out = vromfs::decode(raw);
  return true;
}

// The entry's name, at most max bytes; empty when it cannot be read whole.
std::string read_name(rom_instance* in, const vromfs_entry& e, uint32_t max) {
  const uint32_t n = std::min(e.name_len, max);
  std::string name(n, '\0');
  if (n && image_read(in, e.name_off, name.data(), n) != n) return {};
  return name;
}

// Reads the root entry and checks its name. The bytes after the entry come
// with it: packed images put the root's name there, which saves a read.
bool read_root(rom_instance* in, vromfs_entry* out) {
  uint8_t buf[VROMFS_ENTRY_SIZE + VROMFS_NAME_MAX];
  const uint32_t got = image_read(in, 0, buf, sizeof buf);
  if (got < VROMFS_ENTRY_SIZE) return false;
  uint8_t raw[VROMFS_ENTRY_SIZE];
  std::memcpy(raw, buf, sizeof raw);
  *out = vromfs::decode(raw);
  const uint32_t n = std::min(out->name_len, VROMFS_NAME_MAX);
  const std::string name = n <= got && out->name_off >= VROMFS_ENTRY_SIZE && out->name_off <= got - n
                               ? std::string(reinterpret_cast<const char*>(buf) + out->name_off, n)
                               : read_name(in, *out, VROMFS_NAME_MAX);
  return vufs_name_equal(name, VROMFS_ROOT_NAME);
}

// Ranges of children read in one piece once the bisection has narrowed to
// them, and the largest span of their names read in one more.
constexpr uint64_t kWindowChildren = 128;
constexpr uint64_t kNameSpan = 16384;

// The children [first, first + count) of a directory, read whole: the
// entries in one image read and, when their names lie close together (as
// packed images put them), the names in one more. A range that cannot be
// read whole is left empty and its children are read one by one, so the
// bisection sees exactly what single reads would give.
class child_window {
 public:
  child_window(rom_instance* in, uint64_t at, uint64_t count) : in_(in) {
    const auto n = static_cast<uint32_t>(count * VROMFS_ENTRY_SIZE);
    entries_.resize(n);
    if (image_read(in, at, entries_.data(), n) != n) {
      entries_.clear();
      return;
    }
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const vromfs_entry e = decode(i);
      uint64_t end;
      if (!vromfs::span_end(e.name_off, std::min(e.name_len, VROMFS_NAME_MAX), &end)) return;
      lo = std::min(lo, e.name_off);
      hi = std::max(hi, end);
    }
    if (hi <= lo || hi - lo > kNameSpan) return;
    names_.resize(hi - lo);
    if (image_read(in, lo, names_.data(), static_cast<uint32_t>(hi - lo)) != hi - lo) names_.clear();
    names_off_ = lo;
  }
  bool whole() const { return !entries_.empty(); }
  vromfs_entry decode(uint64_t i) const {
    uint8_t raw[VROMFS_ENTRY_SIZE];
    std::memcpy(raw, entries_.data() + i * VROMFS_ENTRY_SIZE, sizeof raw);
    return vromfs::decode(raw);
  }
  std::string name(const vromfs_entry& e) const {
    const uint32_t n = std::min(e.name_len, VROMFS_NAME_MAX);
    if (n <= names_.size() && e.name_off >= names_off_ && e.name_off - names_off_ <= names_.size() - n)
      return std::string(names_.data() + (e.name_off - names_off_), n);
    return read_name(in_, e, VROMFS_NAME_MAX);
  }

 private:
  rom_instance* in_;
  std::vector<uint8_t> entries_;
  std::vector<char> names_;
  uint64_t names_off_ = 0;
};

// Finds comp among dir's children by bisection. False when not found or a
// child cannot be read.
bool find_child(rom_instance* in, const vromfs_entry& dir, std::string_view comp, vromfs_entry* out) {
  if (!vromfs::dir_ok(dir)) return false;
  const uint64_t count = dir.size / VROMFS_ENTRY_SIZE;
  if (count == 0) return false;
  int64_t lo = 0, hi = static_cast<int64_t>(count - 1);  // count < 2^59
  std::optional<child_window> window;
  int64_t window_first = 0;
  while (lo <= hi) {  // at most 64 rounds
    if (!window && static_cast<uint64_t>(hi - lo) < kWindowChildren) {
      window.emplace(in, dir.data_off + static_cast<uint64_t>(lo) * VROMFS_ENTRY_SIZE,
                     static_cast<uint64_t>(hi - lo + 1));
      window_first = lo;
    }
    const int64_t mid = lo + (hi - lo) / 2;
    vromfs_entry child;
    std::string name;
    if (window && window->whole()) {
      child = window->decode(static_cast<uint64_t>(mid - window_first));
      name = window->name(child);
    } else {
      if (!read_entry(in, dir.data_off + static_cast<uint64_t>(mid) * VROMFS_ENTRY_SIZE, &child)) return false;
      name = read_name(in, child, VROMFS_NAME_MAX);
    }
    const int c = vufs_name_compare(name, comp);
    if (c == 0) {
      *out = child;
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return false;
}

// One pass of a lookup: path from the root, without following a link at
// the end.
verr_t walk(rom_instance* in, std::string_view path, vromfs_entry* out) {
  vromfs_entry cur;
  if (!read_root(in, &cur)) return VERR_NOTFOUND;
  uint64_t ancestors[kMaxDepth];  // child arrays of the directories on the way
  int depth = 0;
  size_t p = 0;
  for (;;) {
    while (p < path.size() && path[p] == '/') ++p;
    if (p == path.size()) {  // the path names the current directory
      if (!vromfs::dir_ok(cur)) return VERR_NOTFOUND;
      *out = cur;
      return 0;
    }
    if (!vromfs::dir_ok(cur) || depth == kMaxDepth) return VERR_NOTFOUND;
    if (cur.size > 0) {
      for (int i = 0; i < depth; ++i)
        if (ancestors[i] == cur.data_off) return VERR_NOTFOUND;  // leads back up the path
      ancestors[depth++] = cur.data_off;
    }
    const size_t end = std::min(path.find('/', p), path.size());
    vromfs_entry child;
    if (!find_child(in, cur, path.substr(p, end - p), &child)) return VERR_NOTFOUND;
    if (end == path.size()) {
      *out = child;
      return 0;
    }
    cur = child;
    p = end;
  }
}

// Looks path up, following at most VROMFS_MAX_PASSES - 1 links.
verr_t lookup(rom_instance* in, const char* path, vromfs_entry* out) {
  std::string current = path;
  for (int pass = 0;; ++pass) {
    if (verr_t rc = walk(in, current, out); rc != 0) return rc;
    if (!out->is_link() || pass + 1 >= VROMFS_MAX_PASSES) return 0;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(out->size, VROMFS_TARGET_MAX));
    current.assign(n, '\0');
    if (n && image_read(in, out->data_off, current.data(), n) != n) return VERR_NOTFOUND;
    current.resize(strnlen(current.c_str(), n));
  }
}

// ---- slots --------------------------------------------------------------------------

rom_instance* instance_for(vufs_opctx* ctx) { return ctx ? instance_of(vufs_mount_instance(ctx->mount)) : nullptr; }

// Lists dir's children in array order until one cannot be read, a record is
// too long, or a write is short.
verr_t list_directory(rom_instance* in, const vromfs_entry& dir, bool root, vhandle* out) {
  vhandle listing = vufs_listing_open(root ? kRootListing : VUFS_ATTR_DIR);
  if (!listing) return verr_code_or_unspecified(verr_get());
  const uint64_t count = dir.size / VROMFS_ENTRY_SIZE;
  for (uint64_t i = 0; i < count; ++i) {  // ends at the image's end: each child is read whole
    vromfs_entry c;
    if (!read_entry(in, dir.data_off + i * VROMFS_ENTRY_SIZE, &c)) break;
    const std::string name = read_name(in, c, VROMFS_NAME_MAX);  // whole, as lookups compare it
    if (vufs_listing_add(listing, name.c_str(), vufs_attr{c.flags, c.ctime, c.mtime, c.atime, c.size}) != 1) break;
  }
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

verr_t rom_open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  rom_instance* in = instance_for(ctx);
  if (!in || !path || !out) return VERR_INVAL;
  if (mode & kRefusedModes) return VERR_ACCESS;
  vromfs_entry e;
  if (verr_t rc = lookup(in, path, &e); rc != 0) return rc;
  if (e.is_dir()) return list_directory(in, e, *path == 0, out);
  uint64_t end;
  if (!vromfs::span_end(e.data_off, e.size, &end)) return VERR_NOTFOUND;
  vhandle h = vobj_make<rom_file>(file_destroy);
  if (!h) return VERR_NOMEM;
  rom_file* f = vobj_body<rom_file>(h);
  f->offset = e.data_off;
  f->size = e.size;
  vobj_retain(vufs_mount_instance(ctx->mount));
  f->instance = vufs_mount_instance(ctx->mount);
  vufs_owner_set_mount(h, ctx->mount);
  {
    vmutex_hold g(in->lock);
    if (!g.locked()) {
      vobj_release(h);
      return g.rc();
    }
    vlist_push_back(&in->files, &f->link);
    f->linked = true;
  }
  vobj_retain(h);  // the caller's; the first stands for the open files
  *out = h;
  return 0;
}

verr_t rom_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  rom_file* f = file_of(obj);
  rom_instance* in = f ? instance_of(f->instance) : nullptr;
  if (!in || !len) return VERR_INVAL;
  if (!buf) return VERR_INVAL;
  const uint64_t pos = vufs_file_position(ctx ? ctx->file : nullptr);
  if (pos >= f->size) {
    *len = 0;
    return 0;
  }
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(*len, f->size - pos));
  *len = image_read(in, f->offset + pos, buf, n);
  return 0;
}

verr_t rom_seek(vhandle obj, int64_t* pos, vufs_opctx*) {
  rom_file* f = file_of(obj);
  if (!f || !pos) return VERR_INVAL;
  const uint64_t limit = std::min<uint64_t>(f->size, INT64_MAX);
  *pos = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(*pos), limit));
  return 0;
}

verr_t rom_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  rom_instance* in = instance_for(ctx);
  if (!in || !path || !out) return VERR_INVAL;
  vromfs_entry e;
  if (verr_t rc = lookup(in, path, &e); rc != 0) return rc;
  *out = vufs_attr{e.flags, e.ctime, e.mtime, e.atime, e.size};
  return 0;
}

verr_t rom_attach(vufs_mount_inst* mi) {
  if (!mi || !mi->arg || !static_cast<fsrom_arg*>(mi->arg)->image) return VERR_INVAL;
  rom_instance* in = instance_of(mi->instance);
  if (!in) return VERR_INVAL;
  vhandle image = static_cast<fsrom_arg*>(mi->arg)->image;
  if (!vobj_retain(image)) return VERR_INVAL;
  in->arg.image = image;  // released by the instance's destroy, also on failure
  in->image_lock = image_locks::take(image);
  if (!in->image_lock) return VERR_NOMEM;
  mi->arg = &in->arg;  // the mount's argument lives as long as the mount
  return 0;
}

// Every open ROM file loses its files and the reference standing for them,
// and its mount.
verr_t rom_detach(vufs_mount_inst* mi) {
  rom_instance* in = instance_of(mi ? mi->instance : nullptr);
  if (!in) return 0;
  vmutex_hold g(in->lock);
  while (!vlist_empty(&in->files)) {  // each round unlinks one file
    rom_file* f = vlist_entry(in->files.next, &rom_file::link);
    vlist_unlink(&f->link);
    f->linked = false;
    vhandle h = vobj_handle_of(f);
    if (!vobj_retain(h)) continue;  // dying: its destroy finds it unlinked
    vufs_owner_retire(h);
    vobj_release(h);
  }
  return 0;
}

verr_t rom_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  vhandle h = vobj_make<rom_instance>(instance_destroy);
  if (!h) return VERR_NOMEM;
  rom_instance* in = vobj_body<rom_instance>(h);
  vlist_init(&in->files);
  if (verr_t rc = vmutex_create(&in->lock); rc != 0) {
    vobj_release(h);
    return rc;
  }
  *instance = h;
  return 0;
}

verr_t rom_free(void* instance) {
  vobj_release(instance);  // open files keep it until they go
  return 0;
}

}  // namespace

verr_t fsrom_register() {
  vufs_ops ops{};
  ops.stat = rom_stat;
  ops.open = rom_open;
  ops.seek = rom_seek;
  ops.read = rom_read;
  ops.attach = rom_attach;
  ops.detach = rom_detach;
  ops.create = rom_create;
  ops.free = rom_free;
  return vufs_builtin_register("fsrom", ops, nullptr);
}

verr_t fsrom_mount(const char* path, vhandle image, vhandle* out_mount) {
  if (!path || !image || !out_mount) return VERR_INVAL;
  vufs_builtin_types();  // "fsrom" is among them; vufs_find answers for the outcome
  vhandle type = vufs_find("fsrom");
  if (!type) return verr_last_failure();
  fsrom_arg arg{image};
  if (verr_t rc = vufs_mount_at(out_mount, path, type, &arg); rc != 0) {
    vobj_release(type);
    return rc;
  }
  return 0;
}
