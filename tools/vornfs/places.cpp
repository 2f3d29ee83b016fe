// Host and unified sides of the place operations.
#include "tools/vornfs/places.h"

#include <algorithm>
#include <cstdio>

#include "fs/fshost.h"
#include "fs/vufs.h"
#include "fs/vufs_escape.h"
#include "fs/vufs_internal.h"
#include "platform/pal_hostfs.h"
#include "storage/fsflash.h"

namespace {

// The mounts that may only be read (compared by identity, never used).
std::vector<const void*> g_read_only;

// -39 when the unified place lies on a read-only mount, else 0.
verr_t writable(const place& p) { return p.unified && place_read_only(p.path) ? VERR_ACCESS : 0; }

// 64 MiB: unified_list stops reading once the text passes this and then fails with -25.
constexpr uint64_t kListingMax = 64u << 20;  // bytes of one directory listing
// 1,048,576 entries. The unified listing stops parsing at this count and still returns 0, while
// the host listing callback returns -25.
constexpr size_t kEntriesMax = 1u << 20;    // entries of one directory

// Host places use the platform's POSIX host operations, always called with a null root.
const vhost_ops& host() { return *vhost_posix_ops(); }

// A lone "/" is kept, so the root stays "/"; "a//" becomes "a".
std::string trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// ---- unified side ---------------------------------------------------------------

// Whether path names a node of the mount tree that no mount serves.
bool tree_node(const std::string& path) {
  // A path counts as a bare tree node only when it resolves, no mount serves it, and nothing of it
  // is left over.
  vufs_resolved r;
  if (vufs_resolve(path.c_str(), &r) != 0) return false;
  // The resolve's mount reference is released on every path out.
  if (r.mount) {
    vobj_release(r.mount);
    return false;
  }
  return r.rest == nullptr || *r.rest == '\0';
}

// The mount serving path, when its type is named type_name.
bool served_by(const std::string& path, const char* type_name, bool* root = nullptr) {
  // The type name is compared with vufs_name_equal. *root is set only when a mount serves the
  // path, and it is true when nothing is left past the mount path.
  vufs_resolved r;
  if (vufs_resolve(path.c_str(), &r) != 0 || !r.mount) return false;
  const char* name = vufs_type_name(vufs_mount_type(r.mount));
  const bool match = name && vufs_name_equal(name, type_name);
  if (root) *root = r.rest == nullptr || r.rest[0] == '\0';
  vobj_release(r.mount);
  return match;
}

// The HTTP file system opens only files it was asked to create (the open
// sends nothing; the create makes the pair of host and remote path), and
// its mount root names no host to ask.
bool remote(const std::string& path, bool* root = nullptr) { return served_by(path, "fshttp", root); }

// The HTTP mount root is answered here as a directory and a mount, because that type has no host
// to ask.
verr_t unified_stat(const std::string& path, vufs_attr* out) {
  bool root = false;
  if (remote(path, &root) && root) {
    *out = vufs_attr{VUFS_ATTR_DIR | VUFS_ATTR_MOUNT, 0, 0, 0, 0};
    return 0;
  }
  if (vufs_stat(path.c_str(), out)) return 0;
  const verr_t rc = verr_last_failure();
  // Only "no mount" and "not found" may still be a bare tree node (for example "::/", with mounts
  // below it). Any other code is returned as it is.
  if (rc != VERR_NOMOUNT && rc != VERR_NOTFOUND) return rc;
  if (tree_node(path)) {
    *out = vufs_attr{VUFS_ATTR_DIR, 0, 0, 0, 0};
    return 0;
  }
  // A path that leaves the mount tree before any mount serves it.
  return place_served(path) ? rc : VERR_NOMOUNT;
}

// Parses one record "name,flags,size,ctime,mtime,atime" (without ';'); the
// name stays escaped, as unified paths spell it.
bool parse_record(std::string_view rec, place_entry* out) {
  // The name must not be empty. For example, "notes,0,42,10,20,30" gives the name "notes", flags
  // 0, size 42, ctime 10, mtime 20 and atime 30.
  const size_t comma = rec.find(',');
  if (comma == std::string_view::npos || comma == 0) return false;
  out->name = std::string(rec.substr(0, comma));
  const std::string nums(rec.substr(comma + 1));
  unsigned flags = 0, ct = 0, mt = 0, at = 0;
  unsigned long long size = 0;
  int used = 0;
  // All five numbers must convert; %n is not counted in the result and records how many characters
  // were consumed.
  if (std::sscanf(nums.c_str(), "%u,%llu,%u,%u,%u%n", &flags, &size, &ct, &mt, &at, &used) != 5) return false;
  // Text after the fifth number ("…,30z") makes the record invalid.
  if (static_cast<size_t>(used) != nums.size()) return false;
  // Built in the same field order used elsewhere in this file: flags, the three times, then size.
  out->attr = vufs_attr{flags, ct, mt, at, size};
  return true;
}

// A stat first, so a file gives -40 before anything is opened. A directory opened for reading
// yields its entries as ';'-terminated text records.
verr_t unified_list(const std::string& path, std::vector<place_entry>* out) {
  vufs_attr a{};
  if (verr_t rc = unified_stat(path, &a); rc != 0) return rc;
  if (!(a.flags & VUFS_ATTR_DIR)) return VERR_NOTSUP;
  vhandle listing = vufs_open(path.c_str(), place_read_mode(path), 0, nullptr, nullptr);
  if (!listing) return verr_last_failure();
  std::string text;
  char buf[4096];
  verr_t rc = 0;
  // Reads until a zero-length read, a failure, or the text passes kListingMax. The handle is
  // closed before any of these codes is returned.
  while (text.size() <= kListingMax) {
    uint32_t len = sizeof buf;
    if (!vufs_read(listing, buf, &len, nullptr, nullptr)) {
      rc = verr_last_failure();
      break;
    }
    if (len == 0) break;
    text.append(buf, len);
  }
  vufs_close(listing);
  if (rc != 0) return rc;
  if (text.size() > kListingMax) return VERR_RANGE;
  size_t start = 0;
  // Only text ended by ';' is parsed; anything after the last ';' is ignored. One malformed record
  // fails the whole listing with -99.
  for (size_t end; (end = text.find(';', start)) != std::string::npos && out->size() < kEntriesMax; start = end + 1) {
    place_entry e;
    if (!parse_record(std::string_view(text).substr(start, end - start), &e)) return VERR_PROTOCOL;
    if (e.name != "." && e.name != "..") out->push_back(std::move(e));
  }
  return 0;
}

// Makes the directory at path (and any missing parents).
verr_t unified_make_dir(const std::string& path) {
  // The trailing '/' together with VUFS_CREATE makes the open create a directory; for example,
  // "/lfs/a" is opened as "/lfs/a/".
  const std::string p = trimmed(path) + "/";
  vhandle listing = vufs_open(p.c_str(), VUFS_READ | VUFS_CREATE, 0, nullptr, nullptr);
  if (!listing) return verr_last_failure();
  vufs_close(listing);
  return 0;
}

// After the remove, the parent is recreated only when its stat reports "not found". Any other stat
// result is ignored and the remove still returns 0.
verr_t unified_remove(const place& p) {
  if (!vufs_remove(p.path.c_str())) return verr_last_failure();
  // Types may take a parent left empty along; the command removed one entry.
  const place parent = place_parent(p);
  vufs_attr a{};
  if (unified_stat(parent.path, &a) == VERR_NOTFOUND) return unified_make_dir(parent.path);
  return 0;
}

// The type's rename is reached only when both paths resolve to the same mount, both lie below its
// root, and the type has a rename. Every other case gives -40. Both mount references are released
// on each path out.
verr_t unified_rename(const place& from, const place& to) {
  vufs_resolved a, b;
  if (verr_t rc = vufs_resolve(from.path.c_str(), &a); rc != 0) return rc;
  if (verr_t rc = vufs_resolve(to.path.c_str(), &b); rc != 0) {
    if (a.mount) vobj_release(a.mount);
    return rc;
  }
  verr_t rc = VERR_NOTSUP;
  if (a.mount && a.mount == b.mount) {
    const vufs_ops* ops = vufs_type_ops(vufs_mount_type(a.mount));
    if (ops && ops->rename && *a.rest && *b.rest) {
      // The operation context carries only the mount.
      vufs_opctx ctx{nullptr, nullptr, a.mount, nullptr};
      rc = ops->rename(a.rest, b.rest, &ctx);
    }
  }
  if (a.mount) vobj_release(a.mount);
  if (b.mount) vobj_release(b.mount);
  return rc;
}

// ---- host side ---------------------------------------------------------------------

struct host_listing {
  std::vector<place_entry>* out;
};

// The listing callback refuses entries with -25 once kEntriesMax entries are held.
verr_t add_host_entry(void* user, const char* name, const vufs_attr* attr) {
  auto* l = static_cast<host_listing*>(user);
  if (l->out->size() >= kEntriesMax) return VERR_RANGE;
  l->out->push_back(place_entry{name, *attr});
  return 0;
}

// A flash file hides device failures in its sticky error flags: they become
// -24 here (and are cleared, having been reported).
verr_t flash_errors(vhandle file) {
  // Only files of the "fsflash" type carry the error byte. If the option cannot be read, or the
  // byte is zero, the result is 0.
  if (!vufs_is_type(file, "fsflash")) return 0;
  uint8_t flags = 0;
  uint32_t len = 1;
  if (!vufs_getopt(file, VFLASH_OPT_ERROR, &flags, &len) || flags == 0) return 0;
  uint8_t none = 0;
  len = 1;
  // Clearing the byte is done regardless of its result, so the same failure is not reported twice.
  vufs_setopt(file, VFLASH_OPT_ERROR, &none, &len);
  return VERR_IO;
}

// The stat decides between rmdir and remove; a failed stat is returned as it is.
verr_t host_remove(const std::string& path) {
  vufs_attr a{};
  if (verr_t rc = host().stat(nullptr, path.c_str(), &a); rc != 0) return rc;
  return (a.flags & VUFS_ATTR_DIR) ? host().rmdir(nullptr, path.c_str()) : host().remove(nullptr, path.c_str());
}

}  // namespace

// Reading an HTTP file needs VUFS_CREATE, because that type opens only files it was asked to
// create.
uint32_t place_read_mode(const std::string& path) {
  return VUFS_READ | VUFS_SHARE_READ | (remote(path) ? VUFS_CREATE : 0);
}

// True only when resolution found a mount; the reference is released at once.
bool place_served(const std::string& path) {
  vufs_resolved r;
  if (vufs_resolve(path.c_str(), &r) != 0 || !r.mount) return false;
  vobj_release(r.mount);
  return true;
}

// Host places compare by text, so "a" and "./a" differ. Unified places must resolve to the same
// mount with equal rests after trimming: "/lfs/a/" equals "/lfs/a". A path that no mount serves is
// never the same as another.
bool place_same(const place& a, const place& b) {
  if (a.unified != b.unified) return false;
  if (!a.unified) return a.path == b.path;
  vufs_resolved ra, rb;
  if (vufs_resolve(a.path.c_str(), &ra) != 0) return false;
  bool same = false;
  if (vufs_resolve(b.path.c_str(), &rb) == 0) {
    same = ra.mount && ra.mount == rb.mount && trimmed(ra.rest ? ra.rest : "") == trimmed(rb.rest ? rb.rest : "");
    if (rb.mount) vobj_release(rb.mount);
  }
  if (ra.mount) vobj_release(ra.mount);
  return same;
}

// "::lfs/a" becomes "/lfs/a", and a bare "::" becomes "/".
place place_of(std::string_view arg) {
  place p;
  if (arg.starts_with("::")) {
    p.unified = true;
    p.path = std::string(arg.substr(2));
    if (p.path.empty() || p.path[0] != '/') p.path.insert(0, "/");
  } else {
    p.path = std::string(arg);
  }
  return p;
}

// "a/b/c" gives "a/b/" and "c"; "c" gives "./" and "c"; "/c" gives "/" and "c".
void host_dir_split(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  *dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/lfs" with "x" gives "/lfs/x", and "/" with "x" gives "/x". The name is added as given, with no
// escaping.
place place_child(const place& dir, std::string_view name) {
  place p = dir;
  if (p.path.empty() || p.path.back() != '/') p.path += '/';
  p.path += name;
  return p;
}

// A name moving from unified to host is unescaped, and one moving from host to unified is escaped.
// On the same side it is unchanged.
std::string place_name_across(std::string_view name, const place& from, const place& to) {
  if (from.unified == to.unified) return std::string(name);
  return from.unified ? vufs_name_unescape(name) : vufs_name_escape(name);
}

// "/lfs/a/" gives "a", a bare "a" gives "a", and "/" gives an empty name.
std::string place_name(const place& p) {
  const std::string t = trimmed(p.path);
  const size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// "/lfs/a" gives "/lfs", "/lfs" gives "/", host "dir/a/" gives "dir", host "a" gives ".", and "/"
// stays "/".
place place_parent(const place& p) {
  place q = p;
  const std::string t = trimmed(p.path);
  const size_t slash = t.rfind('/');
  if (slash == std::string::npos)
    q.path = p.unified ? "/" : ".";
  else
    q.path = slash == 0 ? "/" : t.substr(0, slash);
  return q;
}

verr_t place_stat(const place& p, vufs_attr* out) {
  return p.unified ? unified_stat(p.path, out) : host().stat(nullptr, p.path.c_str(), out);
}

// out is cleared first, and it is sorted even on failure, so a host listing cut short by -25 comes
// back sorted too. Sorting is by byte order, and unified names stay escaped.
verr_t place_list(const place& p, std::vector<place_entry>* out) {
  out->clear();
  verr_t rc = 0;
  if (p.unified) {
    rc = unified_list(p.path, out);
  } else {
    vufs_attr a{};
    rc = host().stat(nullptr, p.path.c_str(), &a);
    if (rc == 0 && !(a.flags & VUFS_ATTR_DIR)) rc = VERR_NOTSUP;
    host_listing l{out};
    if (rc == 0) rc = host().list(nullptr, p.path.c_str(), add_host_entry, &l);
  }
  std::sort(out->begin(), out->end(), [](const place_entry& a, const place_entry& b) { return a.name < b.name; });
  return rc;
}

bool place_free_bytes(const place& p, uint64_t* free) {
  if (!p.unified) return false;
  vufs_resolved r;
  if (vufs_resolve(p.path.c_str(), &r) != 0 || !r.mount) return false;
  vobj_ref mount(r.mount);
  const vufs_ops* ops = vufs_type_ops(vufs_mount_type(r.mount));
  if (!ops || !ops->statfs) return false;
  vufs_mount_inst inst{vufs_mount_instance(r.mount), vufs_mount_arg(r.mount)};
  uint64_t total = 0, used = 0;
  if (ops->statfs(&inst, &total, &used) != 0) return false;
  *free = used < total ? total - used : 0;
  return true;
}

// Only the mount's address is kept and the reference is released at once, so the list is compared
// by identity. Marks are never removed.
void place_mark_read_only(const std::string& path) {
  vufs_resolved r;
  if (vufs_resolve(path.c_str(), &r) != 0 || !r.mount) return;
  g_read_only.push_back(r.mount);
  vobj_release(r.mount);
}

bool place_read_only(const std::string& path) {
  vufs_resolved r;
  if (vufs_resolve(path.c_str(), &r) != 0 || !r.mount) return false;
  const bool ro = std::find(g_read_only.begin(), g_read_only.end(), r.mount) != g_read_only.end();
  vobj_release(r.mount);
  return ro;
}

// The read-only check comes first. An existing place gives -18, and only "not found" goes on to
// the create.
verr_t place_mkdir(const place& p) {
  if (verr_t rc = writable(p); rc != 0) return rc;
  // An open with create would only make the pair of host and path.
  if (p.unified && remote(p.path)) return VERR_NOTSUP;
  vufs_attr a{};
  const verr_t rc = place_stat(p, &a);
  if (rc == 0) return VERR_EXISTS;
  if (rc != VERR_NOTFOUND) return rc;
  return p.unified ? unified_make_dir(p.path) : host().mkdir(nullptr, p.path.c_str());
}

verr_t place_remove(const place& p) {
  if (verr_t rc = writable(p); rc != 0) return rc;
  return p.unified ? unified_remove(p) : host_remove(p.path);
}

verr_t place_rename(const place& from, const place& to) {
  // Places on different sides get -40 before any read-only check.
  if (from.unified != to.unified) return VERR_NOTSUP;
  if (verr_t rc = writable(from); rc != 0) return rc;
  if (verr_t rc = writable(to); rc != 0) return rc;
  return from.unified ? unified_rename(from, to) : host().rename(nullptr, from.path.c_str(), to.path.c_str());
}

// ---- files -----------------------------------------------------------------------

verr_t place_file::open_read(const place& p) {
  // Any earlier file is closed first. On the host side the file is opened in "rb" mode.
  close();
  unified_ = p.unified;
  writer_ = false;
  if (p.unified) {
    file_ = vufs_open(p.path.c_str(), place_read_mode(p.path), 0, nullptr, nullptr);
    return file_ ? 0 : verr_last_failure();
  }
  return host().open(nullptr, p.path.c_str(), "rb", &host_);
}

// The object is closed before the read-only check, so a refused open leaves nothing open. written_
// restarts at 0 for finish().
verr_t place_file::open_write(const place& p) {
  close();
  if (verr_t rc = writable(p); rc != 0) return rc;
  unified_ = p.unified;
  writer_ = true;
  written_ = 0;
  if (p.unified) {
    file_ = vufs_open(p.path.c_str(), VUFS_WRITE | VUFS_CREATE | VUFS_TRUNC, 0, nullptr, nullptr);
    return file_ ? 0 : verr_last_failure();
  }
  return host().open(nullptr, p.path.c_str(), "wb", &host_);
}

verr_t place_file::read(void* buf, uint32_t* len) {
  if (!unified_) return host().read(host_, buf, len);
  if (!vufs_read(file_, buf, len, nullptr, nullptr)) return verr_last_failure();
  // The end of a unified read also collects a flash file's error flags, so a read cut short by
  // device failures ends in -24 rather than a clean end.
  return *len == 0 ? flash_errors(file_) : 0;
}

verr_t place_file::write(const void* buf, uint32_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  // Each round writes at least one byte or fails.
  while (len > 0) {
    uint32_t n = len;
    const verr_t rc = unified_ ? (vufs_write(file_, p, &n, nullptr, nullptr) ? 0 : verr_last_failure())
                               : host().write(host_, p, &n);
    if (rc != 0) return rc;
    if (n == 0 || n > len) return VERR_IO;
    p += n;
    len -= n;
    written_ += n;
  }
  return 0;
}

// Unified writer: cut at written_ (-40 is tolerated), then a zero-length write with no buffer,
// then the flash error check, then the close; the first failure is kept. Host writer: flush, then
// close() below.
verr_t place_file::finish() {
  verr_t rc = 0;
  if (writer_ && unified_ && file_) {
    // A device file (a flash) keeps its old length unless cut.
    int64_t size = static_cast<int64_t>(written_);
    if (!vufs_truncate(file_, &size) && verr_last_failure() != VERR_NOTSUP) rc = verr_last_failure();
    uint32_t zero = 0;
    if (rc == 0 && !vufs_write(file_, nullptr, &zero, nullptr, nullptr)) rc = verr_last_failure();
    if (rc == 0) rc = flash_errors(file_);
    if (!vufs_close(file_) && rc == 0) rc = verr_last_failure();
    file_ = nullptr;
  } else if (writer_ && host_) {
    rc = host().flush(host_);
  }
  close();
  return rc;
}

// Works on either side or on neither, and ignores the close results.
void place_file::close() {
  if (file_) vufs_close(file_);
  if (host_) host().close(host_);
  file_ = nullptr;
  host_ = nullptr;
}
