// The operations behind `vornfs mount`, on unified paths and open nodes.
#include "tools/vornfs/fuse_ops.h"

#include <algorithm>

#include "fs/vufs.h"
#include "fs/vufs_escape.h"
#include "fs/vufs_internal.h"
#include "tools/vornfs/places.h"
#include "tools/vornfs/report.h"

// One node per path open through the mount, shared by every kernel open of that path; the maps and
// any caller that looked it up hold it by shared_ptr, so a transfer in progress keeps it alive
// after it leaves the maps.
struct fuse_volume::node {
  std::mutex lock;          // orders the transfers (one file position)
  vhandle file = nullptr;   // under lock; none until opened, or after a move
  bool writable = false;    // under lock: file was opened for writing
  // Stays set once any open writes, so a reopen after a move or remove (ensure_open from read)
  // opens for writing again rather than dropping to a reader.
  bool want_write = false;  // under lock: some open of the node writes
  bool gone = false;        // under lock: removed while open
  // Set by flush from its write-back result and cleared by each successful write; close_file reads
  // it so a failure the program already got is not reported or counted a second time.
  bool heard = false;       // under lock: the last write-back failed and a program was told
  std::string path;         // written under both locks, read under either
  // The handle given to the kernel, taken from next_id_, which starts at 1, so no node has id 0;
  // getattr and truncate use fh 0 to mean "look the path up instead".
  uint64_t id = 0;
  unsigned opens = 0;       // under the volume's lock
};

namespace {

// Each file opened for writing lets others read and write it too.
constexpr uint32_t kShare = VUFS_SHARE_READ | VUFS_SHARE_WRITE;

fuse_volume* volume_of(void* user) { return static_cast<fuse_volume*>(user); }

// Directories report size 0, and ctime is filled from mtime.
pal_fuse_attr attr_of(const vufs_attr& a) {
  pal_fuse_attr out;
  out.dir = (a.flags & VUFS_ATTR_DIR) != 0;
  out.size = out.dir ? 0 : a.size;
  out.mtime = a.mtime;
  out.atime = a.atime;
  out.ctime = a.mtime;
  return out;
}

// littlefs statuses e (reported as e - 100) that have a framework code.
verr_t littlefs_code(verr_t rc) {
  // rc + 100 recovers the littlefs status: rc -128 gives -28 and VERR_FULL, rc -117 gives -17 and
  // VERR_EXISTS; any status not listed becomes VERR_IO.
  switch (rc + 100) {
    case -2: return VERR_NOTFOUND;
    case -17: return VERR_EXISTS;
    case -21: return VERR_ISDIR;
    case -39: return VERR_NOTEMPTY;
    case -28: return VERR_FULL;
    case -27: return VERR_RANGE;
    case -36: return VERR_NAMETOOLONG;
    case -12: return VERR_NOMEM;
    case -22: return VERR_INVAL;
    default: return VERR_IO;
  }
}

// FAT engine results r (reported as -100 - r) that have a framework code.
verr_t fat_code(verr_t rc) {
  // -100 - rc recovers the FAT result: rc -104 gives 4 and VERR_NOTFOUND, rc -108 gives 8 and
  // VERR_EXISTS; unlisted results become VERR_IO.
  switch (-100 - rc) {
    case 4:
    case 5: return VERR_NOTFOUND;
    case 6: return VERR_BADNAME;
    case 7: return VERR_ACCESS;  // denied: a read-only entry, or no room in a directory
    case 8: return VERR_EXISTS;
    case 10: return VERR_ACCESS;
    case 16:
    case 18: return VERR_BUSY;
    case 17: return VERR_NOMEM;
    case 19: return VERR_INVAL;
    default: return VERR_IO;
  }
}

// The table handed to the platform: each slot calls the volume.
pal_fuse_ops make_ops(fuse_volume* v) {
  // The lambdas capture nothing, so they convert to plain function pointers; the volume travels in
  // user, and open and create both reach open(), differing only in its create flag.
  pal_fuse_ops o;
  o.user = v;
  o.getattr = [](void* u, const char* p, uint64_t fh, pal_fuse_attr* out) { return volume_of(u)->getattr(p, fh, out); };
  o.readdir = [](void* u, const char* p, pal_fuse_fill_fn fill, void* ctx) {
    return volume_of(u)->readdir(p, fill, ctx);
  };
  o.open = [](void* u, const char* p, uint32_t flags, uint64_t* fh) { return volume_of(u)->open(p, flags, false, fh); };
  o.create = [](void* u, const char* p, uint32_t flags, uint64_t* fh) {
    return volume_of(u)->open(p, flags, true, fh);
  };
  o.read = [](void* u, uint64_t fh, void* buf, uint32_t* len, uint64_t off) {
    return volume_of(u)->read(fh, buf, len, off);
  };
  o.write = [](void* u, uint64_t fh, const void* buf, uint32_t len, uint64_t off) {
    return volume_of(u)->write(fh, buf, len, off);
  };
  o.truncate = [](void* u, const char* p, uint64_t fh, uint64_t size) { return volume_of(u)->truncate(p, fh, size); };
  o.flush = [](void* u, uint64_t fh) { return volume_of(u)->flush(fh); };
  o.release = [](void* u, uint64_t fh) { volume_of(u)->release(fh); };
  o.mkdir = [](void* u, const char* p) { return volume_of(u)->mkdir(p); };
  o.rmdir = [](void* u, const char* p) { return volume_of(u)->rmdir(p); };
  o.unlink = [](void* u, const char* p) { return volume_of(u)->unlink(p); };
  o.rename = [](void* u, const char* a, const char* b, bool noreplace) { return volume_of(u)->rename(a, b, noreplace); };
  o.statfs = [](void* u, uint64_t* total, uint64_t* free) { return volume_of(u)->statfs(total, free); };
  return o;
}

// Whether path is base or lies below it.
bool within(const std::string& path, const std::string& base) {
  // The '/' test keeps "/a/bc" from counting as below "/a", while "/a" and "/a/b" both count.
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

}  // namespace

// Trailing slashes are cut ("/v/" becomes "/v") so unified() joins with a single slash; "/" itself
// is kept. ops_ holds this, which is why copying is deleted.
fuse_volume::fuse_volume(std::string root, std::string kind, bool read_only)
    : root_(std::move(root)), kind_(std::move(kind)), read_only_(read_only), ops_(make_ops(this)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Files still open at destruction are closed, and failures among them are reported and counted.
fuse_volume::~fuse_volume() { close_all(); }

// Example: root "/v" and path "/a//b" give "/v/a/b", since empty names are skipped; root "/" adds
// no prefix, and path "/" under root "/" gives "/".
std::string fuse_volume::unified(const char* path) const {
  std::string out = root_ == "/" ? std::string() : root_;
  std::string_view rest(path);
  // One round per name of the path.
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) out += "/" + vufs_name_escape(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out.empty() ? "/" : out;
}

verr_t fuse_volume::code(verr_t rc) const {
  // Codes above -100 are already the framework's and pass unchanged; engine codes are mapped by
  // kind, and a kind with no table maps them all to VERR_IO.
  if (rc > -100) return rc;
  if (kind_ == "lfs") return littlefs_code(rc);
  if (kind_ == "fat") return fat_code(rc);
  return VERR_IO;
}

// Returns a copy of the shared_ptr, so the node outlives the release of the volume's lock.
std::shared_ptr<fuse_volume::node> fuse_volume::by_fh(uint64_t fh) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = ids_.find(fh);
  return it == ids_.end() ? nullptr : it->second;
}

std::shared_ptr<fuse_volume::node> fuse_volume::by_path(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = paths_.find(path);
  return it == paths_.end() ? nullptr : it->second;
}

verr_t fuse_volume::ensure_open(node& n, bool write, uint32_t create_mode) {
  // Nothing to do when a file is open and it is a writer or only reading is needed.
  if (n.file && (n.writable || !write)) return 0;
  // A removed node never reopens, so every transfer after removal fails with VERR_GONE.
  if (n.gone) return VERR_GONE;
  // Upgrade: the reader is closed before the file is opened again for writing; the position is
  // lost, which is harmless since every transfer seeks first.
  if (n.file) close_file(n, "close");
  const std::string& path = n.path;
  // create_mode only takes effect with write; a reading open takes its mode from place_read_mode.
  const uint32_t mode = write ? VUFS_READ | VUFS_WRITE | kShare | create_mode : place_read_mode(path);
  vhandle f = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!f) return code(verr_last_failure());
  n.file = f;
  n.writable = write;
  return 0;
}

// The fields are cleared before vufs_close, so the node counts as closed even when the close
// fails.
verr_t fuse_volume::close_file(node& n, const char* why) {
  if (!n.file) return 0;
  vhandle f = n.file;
  const bool writer = n.writable;
  n.file = nullptr;
  n.writable = false;
  const bool heard = n.heard;
  n.heard = false;
  // A reader's close failure is ignored: nothing written can be lost.
  if (vufs_close(f) || !writer) return 0;
  const verr_t rc = code(verr_last_failure());
  // The program heard of this failure at its close or fsync already.
  if (heard) return rc;
  vornfs_report(why, "::" + n.path, rc, kind_, "what was written may be lost");
  ++failures_;
  return rc;
}

verr_t fuse_volume::getattr(const char* path, uint64_t fh, pal_fuse_attr* out) {
  // With no handle (fh 0) the node is looked up by path; with one, the node's path is used, since
  // a rename may have moved it since the kernel's path was given.
  std::string p = unified(path);
  std::shared_ptr<node> n = fh ? by_fh(fh) : by_path(p);
  if (n) {
    std::lock_guard<std::mutex> hold(n->lock);
    p = n->path;
  }
  vufs_attr a{};
  if (verr_t rc = place_stat(place{true, p}, &a); rc != 0) return code(rc);
  *out = attr_of(a);
  if (n && !out->dir) {
    // The open file knows its size before the volume's entry does.
    std::lock_guard<std::mutex> hold(n->lock);
    // The seek is asked with -1, and the position it gives back, when not negative, becomes the
    // size, so data not yet written back still shows.
    int64_t end = -1;
    if (n->file && vufs_seek(n->file, &end) && end >= 0) out->size = static_cast<uint64_t>(end);
  }
  return 0;
}

verr_t fuse_volume::readdir(const char* path, pal_fuse_fill_fn fill, void* fill_ctx) {
  std::vector<place_entry> entries;
  if (verr_t rc = place_list(place{true, unified(path)}, &entries); rc != 0) return code(rc);
  for (const place_entry& e : entries)
    if (!fill(fill_ctx, vufs_name_unescape(e.name).c_str(), attr_of(e.attr))) break;
  return 0;
}

verr_t fuse_volume::open(const char* path, uint32_t flags, bool create, uint64_t* fh) {
  const bool write = (flags & PAL_FUSE_WRITE) != 0;
  // A write open on a read-only volume is refused before any node is made.
  if (write && read_only_) return VERR_ACCESS;
  const std::string p = unified(path);
  std::shared_ptr<node> n;
  {
    // The node is found or made and its opens counted under the volume's lock alone, which is
    // released before the node's lock is taken, so the lock order holds.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = paths_.find(p);
    if (it != paths_.end()) {
      n = it->second;
    } else {
      n = std::make_shared<node>();
      n->path = p;
      n->id = next_id_++;
      paths_[p] = n;
      ids_[n->id] = n;
    }
    ++n->opens;
  }
  std::lock_guard<std::mutex> hold(n->lock);
  uint32_t create_mode = 0;
  if (create) create_mode = VUFS_CREATE | ((flags & PAL_FUSE_EXCL) ? VUFS_EXCL : 0);
  // write || want_write keeps a node that some open writes from being reopened as a reader.
  verr_t rc = ensure_open(*n, write || n->want_write, create_mode);
  if (rc == 0) {
    n->want_write = n->want_write || write;
    *fh = n->id;
    return 0;
  }
  // Failure: the count is undone (node lock, then volume lock) and a node with no opens left
  // leaves both maps.
  std::lock_guard<std::mutex> hold_volume(lock_);
  if (--n->opens == 0) {
    ids_.erase(n->id);
    auto it = paths_.find(n->path);
    if (it != paths_.end() && it->second == n) paths_.erase(it);
  }
  return rc;
}

verr_t fuse_volume::read(uint64_t fh, void* buf, uint32_t* len, uint64_t off) {
  std::shared_ptr<node> n = by_fh(fh);
  if (!n) return VERR_NOTOPEN;
  std::lock_guard<std::mutex> hold(n->lock);
  // Opened in the node's current mode, so a read after a move reopens it as it was.
  if (verr_t rc = ensure_open(*n, n->want_write, 0); rc != 0) return rc;
  int64_t pos = static_cast<int64_t>(off);
  if (!vufs_seek(n->file, &pos)) return code(verr_last_failure());
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  // Each round reads bytes or ends at the end of the file.
  while (done < *len) {
    uint32_t n_read = *len - done;
    if (!vufs_read(n->file, p + done, &n_read, nullptr, nullptr)) return code(verr_last_failure());
    if (n_read == 0) break;
    done += n_read;
  }
  *len = done;
  return 0;
}

verr_t fuse_volume::write(uint64_t fh, const void* buf, uint32_t len, uint64_t off) {
  std::shared_ptr<node> n = by_fh(fh);
  if (!n) return VERR_NOTOPEN;
  std::lock_guard<std::mutex> hold(n->lock);
  if (verr_t rc = ensure_open(*n, true, 0); rc != 0) return rc;
  int64_t pos = static_cast<int64_t>(off);
  if (!vufs_seek(n->file, &pos)) return code(verr_last_failure());
  // A seek that does not land exactly at off is refused with VERR_RANGE rather than writing
  // elsewhere.
  if (pos != static_cast<int64_t>(off)) return VERR_RANGE;
  const auto* p = static_cast<const uint8_t*>(buf);
  uint32_t done = 0;
  // Each round writes bytes or fails.
  while (done < len) {
    uint32_t n_written = len - done;
    if (!vufs_write(n->file, p + done, &n_written, nullptr, nullptr)) return code(verr_last_failure());
    // A write that makes no progress ends the loop with VERR_IO instead of spinning.
    if (n_written == 0) return VERR_IO;
    done += n_written;
  }
  // A later write-back failure is news again, so close_file will report it.
  n->heard = false;
  return 0;
}

verr_t fuse_volume::truncate(const char* path, uint64_t fh, uint64_t size) {
  if (read_only_) return VERR_ACCESS;
  // With a node, the truncate goes through its file (upgraded to a writer); otherwise a handle of
  // its own is opened, and a close failure counts only when the truncate itself succeeded.
  std::shared_ptr<node> n = fh ? by_fh(fh) : by_path(unified(path));
  int64_t want = static_cast<int64_t>(size);
  if (n) {
    std::lock_guard<std::mutex> hold(n->lock);
    if (verr_t rc = ensure_open(*n, true, 0); rc != 0) return rc;
    return vufs_truncate(n->file, &want) ? 0 : code(verr_last_failure());
  }
  const std::string p = unified(path);
  vhandle f = vufs_open(p.c_str(), VUFS_READ | VUFS_WRITE | kShare, 0, nullptr, nullptr);
  if (!f) return code(verr_last_failure());
  verr_t rc = vufs_truncate(f, &want) ? 0 : code(verr_last_failure());
  if (!vufs_close(f) && rc == 0) rc = code(verr_last_failure());
  return rc;
}

verr_t fuse_volume::flush(uint64_t fh) {
  std::shared_ptr<node> n = by_fh(fh);
  if (!n) return VERR_NOTOPEN;
  std::lock_guard<std::mutex> hold(n->lock);
  // A reader or a node with no file has nothing to write back.
  if (!n->file || !n->writable) return 0;
  // A write of no bytes writes the file back.
  uint32_t zero = 0;
  const bool ok = vufs_write(n->file, nullptr, &zero, nullptr, nullptr);
  // Records whether the program was told, for close_file.
  n->heard = !ok;
  return ok ? 0 : code(verr_last_failure());
}

void fuse_volume::release(uint64_t fh) {
  std::shared_ptr<node> n = by_fh(fh);
  if (!n) return;
  // Node lock, then volume lock, as everywhere.
  std::lock_guard<std::mutex> hold(n->lock);
  std::lock_guard<std::mutex> hold_volume(lock_);
  if (--n->opens > 0) return;
  // Closed before a new open of the path can find the volume's lock free:
  // a FAT volume opens a file for writing only once.
  close_file(*n, "close");
  // The path entry goes only if it is still this node; after a remove or rename, another node may
  // own that path.
  ids_.erase(n->id);
  auto it = paths_.find(n->path);
  if (it != paths_.end() && it->second == n) paths_.erase(it);
}

verr_t fuse_volume::mkdir(const char* path) {
  if (read_only_) return VERR_ACCESS;
  return code(place_mkdir(place{true, unified(path)}));
}

verr_t fuse_volume::rmdir(const char* path) {
  if (read_only_) return VERR_ACCESS;
  const place p{true, unified(path)};
  std::vector<place_entry> entries;
  // Listing first makes a non-empty directory fail with VERR_NOTEMPTY whatever the engine would
  // return.
  if (verr_t rc = place_list(p, &entries); rc != 0) return code(rc);
  if (!entries.empty()) return VERR_NOTEMPTY;
  return code(place_remove(p));
}

// Removes a file, closing it first when it is open (it stays open for the
// programs that hold it, but its transfers fail from now on).
verr_t fuse_volume::remove_entry(const std::string& path) {
  std::shared_ptr<node> n = by_path(path);
  if (!n) return code(place_remove(place{true, path}));
  std::lock_guard<std::mutex> hold(n->lock);
  // The file is closed before the remove; gone is set only when the remove succeeds, so after a
  // failure the node reopens at its next transfer.
  close_file(*n, "close");
  const verr_t rc = code(place_remove(place{true, path}));
  if (rc != 0) return rc;
  n->gone = true;
  std::lock_guard<std::mutex> hold_volume(lock_);
  auto it = paths_.find(path);
  // The node stays in ids_, so its handles are still found and answer VERR_GONE until released.
  if (it != paths_.end() && it->second == n) paths_.erase(it);
  return 0;
}

verr_t fuse_volume::unlink(const char* path) {
  if (read_only_) return VERR_ACCESS;
  return remove_entry(unified(path));
}

verr_t fuse_volume::rename(const char* from, const char* to, bool noreplace) {
  if (read_only_) return VERR_ACCESS;
  const std::string a = unified(from), b = unified(to);
  if (a == b) return 0;
  vufs_attr from_attr{}, to_attr{};
  // The source must exist. An existing target is refused under noreplace; otherwise a directory
  // target needs a directory source and is removed with rmdir (so it must be empty), and a file
  // target goes through remove_entry.
  if (verr_t rc = place_stat(place{true, a}, &from_attr); rc != 0) return code(rc);
  const verr_t there = place_stat(place{true, b}, &to_attr);
  if (there == 0) {
    if (noreplace) return VERR_EXISTS;
    // Replacing: the volumes move only to free names, so the old entry goes first.
    if (to_attr.flags & VUFS_ATTR_DIR) {
      if (!(from_attr.flags & VUFS_ATTR_DIR)) return VERR_ISDIR;
      if (verr_t rc = rmdir(to); rc != 0) return rc;
    } else if (verr_t rc = remove_entry(b); rc != 0) {
      return rc;
    }
  } else if (code(there) != VERR_NOTFOUND) {
    return code(there);
  }
  // The open files at or below the old path close first, in one order.
  std::vector<std::shared_ptr<node>> moved;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [path, n] : paths_)
      if (within(path, a)) moved.push_back(n);
  }
  // Sorting the nodes by address gives every rename one lock order, so two renames over
  // overlapping trees cannot deadlock.
  std::sort(moved.begin(), moved.end());
  // The locks stay held until return, so no transfer reopens a file at the old path between its
  // close and the move.
  std::vector<std::unique_lock<std::mutex>> holds;
  for (auto& n : moved) {
    holds.emplace_back(n->lock);
    close_file(*n, "close");
  }
  // On failure the locks are dropped and the nodes reopen at their old paths.
  if (verr_t rc = place_rename(place{true, a}, place{true, b}); rc != 0) return code(rc);
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& n : moved) {
    auto it = paths_.find(n->path);
    if (it != paths_.end() && it->second == n) paths_.erase(it);
    // Example: a "/v/d", b "/v/e", node "/v/d/f" becomes "/v/e/f"; written under both locks, as
    // the field requires.
    n->path = b + n->path.substr(a.size());
    paths_[n->path] = n;
  }
  return 0;
}

verr_t fuse_volume::statfs(uint64_t* total, uint64_t* free) {
  *total = *free = 0;
  vufs_resolved r;
  // An unresolved root, or a mount type with no statfs, reports success with total and free at 0.
  if (vufs_resolve(root_.c_str(), &r) != 0 || !r.mount) return 0;
  vobj_ref mount(r.mount);
  const vufs_ops* ops = vufs_type_ops(vufs_mount_type(r.mount));
  if (!ops || !ops->statfs) return 0;
  vufs_mount_inst inst{vufs_mount_instance(r.mount), vufs_mount_arg(r.mount)};
  uint64_t used = 0;
  if (verr_t rc = ops->statfs(&inst, total, &used); rc != 0) return code(rc);
  *free = used < *total ? *total - used : 0;
  return 0;
}

verr_t fuse_volume::close_all() {
  std::vector<std::shared_ptr<node>> all;
  {
    // The maps are emptied under the volume's lock, then each node is closed under its own lock
    // only; the result is the first failure, and close_file reports each writer's failure.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [id, n] : ids_) all.push_back(n);
    ids_.clear();
    paths_.clear();
  }
  verr_t first = 0;
  for (auto& n : all) {
    std::lock_guard<std::mutex> hold(n->lock);
    if (verr_t rc = close_file(*n, "close"); rc != 0 && first == 0) first = rc;
  }
  return first;
}
