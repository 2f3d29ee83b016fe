// The host file system "fshost" (contract in fs/fshost.h).
//
// Instance data (create/free): the owned mount path (none for an empty one)
// and the type's copy of the mount argument with its owned root string,
// filled by attach. Host file objects: the stream, the record that made it
// and a counted reference on the serving mount (also recorded in the vobj
// header's ctx word); the destroy function closes the stream and drops the
// mount. open returns a new object with two references, one for the caller
// and one for the object's open files.
#include "fs/fshost.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"

namespace {

struct host_instance {
  char* mount_path = nullptr;
  char* root = nullptr;
  fshost_arg arg{};  // ops and root (the owned copy above) once attached
};

struct host_file {
  vhost_stream* stream = nullptr;
  const vhost_ops* ops = nullptr;
  vhandle mount = nullptr;  // counted reference
};

void host_file_destroy(vhandle h) {
  host_file* f = vobj_body<host_file>(h);
  if (f->stream) f->ops->close(f->stream);
  if (f->mount) vobj_release(f->mount);
  vobj_free<host_file>(h);
}

host_file* file_of(vhandle h) { return vobj_valid(h, host_file_destroy) ? vobj_body<host_file>(h) : nullptr; }

host_instance* instance_of(const vufs_opctx* ctx) {
  if (!ctx) return nullptr;
  auto* in = static_cast<host_instance*>(vufs_mount_instance(ctx->mount));
  return in && in->arg.ops ? in : nullptr;
}

// A host path: root followed by the path below the mount point.
struct host_path {
  char text[FSHOST_PATH_MAX + 1];
  size_t len = 0;
  size_t root_len = 0;
  const char* rel() const { return text + root_len; }  // the part below the root
};

// True when path has a ".." component: such a path could leave the root.
bool climbs(std::string_view path) {
  while (!path.empty()) {
    const size_t cut = path.find('/');
    if (path.substr(0, cut) == "..") return true;
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return false;
}

verr_t make_path(const host_instance& in, const char* rel, host_path* out) {
  if (!rel) rel = "";
  if (climbs(rel)) return VERR_BADNAME;
  const size_t root_len = std::strlen(in.root);
  const size_t rel_len = std::strlen(rel);
  if (root_len + rel_len > FSHOST_PATH_MAX) return VERR_NAMETOOLONG;
  std::memcpy(out->text, in.root, root_len);
  std::memcpy(out->text + root_len, rel, rel_len + 1);
  out->len = root_len + rel_len;
  out->root_len = root_len;
  return 0;
}

// Creates the root's directory and every directory named on the path below
// it, left to right; the first failure ends the loop quietly (the open that
// follows reports what is wrong). Directories above the root are never made.
void make_dirs(const host_instance& in, host_path p) {
  const vhost_ops& ops = *in.arg.ops;
  if (ops.mkdir(in.root, "") != 0) return;
  for (size_t i = p.root_len; i < p.len; ++i) {
    if (p.text[i] != '/' || p.text[i - 1] == '/') continue;
    p.text[i] = '\0';
    const verr_t rc = ops.mkdir(in.root, p.rel());
    p.text[i] = '/';
    if (rc != 0) return;
  }
}

// Removes the directories on the path below the root that the removal left
// empty, deepest first; the first failure (a directory still in use) ends it.
void remove_empty_parents(const host_instance& in, host_path p) {
  size_t n = p.len;
  while (n > 0 && p.text[n - 1] == '/') --n;
  for (;;) {
    while (n > 0 && p.text[n - 1] != '/') --n;  // the last component
    while (n > 0 && p.text[n - 1] == '/') --n;  // and its run of '/'
    if (n <= p.root_len) return;
    p.text[n] = '\0';
    if (in.arg.ops->rmdir(in.root, p.rel()) != 0) return;
  }
}

struct listing_fill {
  vhandle listing;
};

verr_t add_entry(void* user, const char* name, const vufs_attr* attr) {
  auto* fill = static_cast<listing_fill*>(user);
  // Such a name would break the record format, and no path can reach it.
  if (std::strpbrk(name, ",;")) return 0;
  verr_set(0);
  switch (vufs_listing_add(fill->listing, name, *attr)) {
    case 1:
      return 0;
    case 0:
      return VERR_UNSPECIFIED;  // a record longer than the buffer
    default:
      return verr_last_failure();
  }
}

// Lists the host directory into a new RAM file and hands it back with -17.
verr_t open_listing(const host_instance& in, const host_path& p, bool at_root, vhandle* out) {
  const vhost_ops& ops = *in.arg.ops;
  if (!ops.list) return VERR_NOTSUP;
  vhandle listing = vufs_listing_open(at_root ? VUFS_ATTR_DIR | VUFS_ATTR_MOUNT : VUFS_ATTR_DIR);
  if (!listing) return verr_last_failure();
  listing_fill fill{listing};
  verr_t rc = ops.list(in.root, p.rel(), add_entry, &fill);
  if (rc == 0) rc = vufs_listing_rewind(listing);
  if (rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

// Opens the host file as a new object with two references.
verr_t open_file(const host_instance& in, const host_path& p, const char* stream_mode, vhandle mount,
                 vhandle* out) {
  const vhost_ops& ops = *in.arg.ops;
  if (!vobj_retain(mount)) return VERR_GONE;
  vobj_ref mount_ref(mount);
  vhost_stream* s = nullptr;
  if (verr_t rc = ops.open(in.root, p.rel(), stream_mode, &s); rc != 0) return rc;
  vhandle h = vobj_make<host_file>(host_file_destroy);
  if (!h) {
    ops.close(s);
    return VERR_NOMEM;
  }
  host_file* f = vobj_body<host_file>(h);
  f->stream = s;
  f->ops = &ops;
  f->mount = mount_ref.release();
  vufs_owner_set_mount(h, mount);
  vobj_retain(h);
  *out = h;
  return 0;
}

bool write_only(uint32_t mode) { return (mode & VUFS_WRITE) && !(mode & VUFS_READ); }

// ---- slots ----------------------------------------------------------------

verr_t host_open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  host_instance* in = instance_of(ctx);
  if (!in || !out) return VERR_INVAL;
  if (!path) path = "";
  host_path p;
  if (verr_t rc = make_path(*in, path, &p); rc != 0) return rc;
  const vhost_ops& ops = *in->arg.ops;
  const bool at_root = *path == '\0';
  const bool names_dir = at_root || p.text[p.len - 1] == '/';
  // A directory opens as a listing, which is never a place to write to.
  if (names_dir && (mode & VUFS_WRITE)) return VERR_ACCESS;
  vufs_attr a{};
  if (ops.stat && ops.stat(in->root, p.rel(), &a) == 0) {
    if (mode & VUFS_EXCL) return VERR_EXISTS;
    if (a.flags & VUFS_ATTR_DIR) return (mode & VUFS_WRITE) ? VERR_ACCESS : open_listing(*in, p, at_root, out);
    if (!(a.flags & VUFS_ATTR_FILE)) return VERR_NOTSUP;  // a FIFO, device or socket
    const char* sm = (mode & VUFS_TRUNC) ? (write_only(mode) ? "wb" : "wb+") : (!(mode & VUFS_WRITE) ? "rb" : "rb+");
    return open_file(*in, p, sm, ctx->mount, out);
  }
  if (!(mode & (VUFS_CREATE | VUFS_EXCL | VUFS_TRUNC))) return VERR_NOTFOUND;
  if (ops.mkdir) make_dirs(*in, p);
  if (names_dir) return open_listing(*in, p, at_root, out);
  return open_file(*in, p, write_only(mode) ? "wbx" : "wb+x", ctx->mount, out);
}

verr_t host_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  host_instance* in = instance_of(ctx);
  if (!in || !out) return VERR_INVAL;
  if (!path) path = "";
  const vhost_ops& ops = *in->arg.ops;
  if (!ops.stat) return VERR_NOTSUP;
  host_path p;
  if (verr_t rc = make_path(*in, path, &p); rc != 0) return rc;
  if (verr_t rc = ops.stat(in->root, p.rel(), out); rc != 0) return rc;
  if (*path == '\0') out->flags |= VUFS_ATTR_MOUNT;
  return 0;
}

verr_t host_remove(const char* path, vufs_opctx* ctx) {
  host_instance* in = instance_of(ctx);
  if (!in) return VERR_INVAL;
  if (!path || *path == '\0') return VERR_ACCESS;
  const vhost_ops& ops = *in->arg.ops;
  if (!ops.stat) return VERR_NOTSUP;
  host_path p;
  if (verr_t rc = make_path(*in, path, &p); rc != 0) return rc;
  vufs_attr a{};
  if (verr_t rc = ops.stat(in->root, p.rel(), &a); rc != 0) return rc;
  if (a.flags & VUFS_ATTR_DIR) {
    if (!ops.rmdir) return VERR_NOTSUP;
    if (verr_t rc = ops.rmdir(in->root, p.rel()); rc != 0) return rc;
  } else if (verr_t rc = ops.remove(in->root, p.rel()); rc != 0) {
    return rc;
  }
  if (ops.rmdir) remove_empty_parents(*in, p);
  return 0;
}

verr_t host_rename(const char* from, const char* to, vufs_opctx* ctx) {
  host_instance* in = instance_of(ctx);
  if (!in) return VERR_INVAL;
  host_path a;
  host_path b;
  if (verr_t rc = make_path(*in, from, &a); rc != 0) return rc;
  if (verr_t rc = make_path(*in, to, &b); rc != 0) return rc;
  return in->arg.ops->rename(in->root, a.rel(), b.rel());
}

verr_t host_seek(vhandle obj, int64_t* pos, vufs_opctx*) {
  host_file* f = file_of(obj);
  if (!f || !pos) return VERR_INVAL;
  if (!f->ops->seek) return VERR_NOTSUP;
  return f->ops->seek(f->stream, pos);
}

verr_t host_truncate(vhandle obj, int64_t* size, vufs_opctx*) {
  host_file* f = file_of(obj);
  if (!f || !size) return VERR_INVAL;
  if (!f->ops->truncate) return VERR_NOTSUP;
  return f->ops->truncate(f->stream, size);
}

verr_t host_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx*, void*, vhandle) {
  host_file* f = file_of(obj);
  if (!f || !buf || !len) return VERR_INVAL;
  return f->ops->read(f->stream, buf, len);
}

verr_t host_write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx*, void*, vhandle) {
  host_file* f = file_of(obj);
  if (!f || !len) return VERR_INVAL;
  if (*len == 0) return f->ops->flush(f->stream);
  if (!buf) return VERR_INVAL;
  return f->ops->write(f->stream, buf, len);
}

verr_t host_create(void** instance, const char* mount_path) {
  if (!instance) return VERR_INVAL;
  auto* in = new (std::nothrow) host_instance;
  if (!in) return VERR_NOMEM;
  if (mount_path && *mount_path && !(in->mount_path = strdup(mount_path))) {
    delete in;
    return VERR_NOMEM;
  }
  *instance = in;
  return 0;
}

verr_t host_free(void* instance) {
  auto* in = static_cast<host_instance*>(instance);
  if (!in) return 0;
  std::free(in->mount_path);
  std::free(in->root);
  delete in;
  return 0;
}

// Checks the argument and takes the type's own copy of it; the mount's
// argument then points at that copy.
verr_t host_attach(vufs_mount_inst* inst) {
  if (!inst || !inst->instance || !inst->arg) return VERR_INVAL;
  const auto* arg = static_cast<const fshost_arg*>(inst->arg);
  const vhost_ops* ops = arg->ops;
  if (!ops || !ops->open || !ops->read || !ops->write || !ops->flush || !ops->close || !ops->remove ||
      !ops->rename)
    return VERR_INVAL;
  const size_t n = arg->root ? std::strlen(arg->root) : 0;
  if (n == 0 || arg->root[n - 1] != '/') return VERR_INVAL;
  auto* in = static_cast<host_instance*>(inst->instance);
  char* root = strdup(arg->root);
  if (!root) return VERR_NOMEM;
  std::free(in->root);
  in->root = root;
  in->arg = fshost_arg{ops, root};
  inst->arg = &in->arg;
  return 0;
}

constexpr vufs_ops kOps = [] {
  vufs_ops o{};
  o.remove = host_remove;
  o.stat = host_stat;
  o.rename = host_rename;
  o.open = host_open;
  o.seek = host_seek;
  o.truncate = host_truncate;
  o.read = host_read;
  o.write = host_write;
  o.attach = host_attach;
  o.create = host_create;
  o.free = host_free;
  return o;
}();

}  // namespace

verr_t fshost_register() { return vufs_builtin_register("fshost", kOps, nullptr); }

verr_t fshost_mount(const char* path, const char* root, vhandle* out_mount) {
  if (!path || !root || !out_mount) return VERR_INVAL;
  vufs_builtin_types();  // "fshost" is among them; vufs_find answers for the outcome
  vhandle type = vufs_find("fshost");
  if (!type) return verr_last_failure();
  const fshost_arg arg{vhost_posix_ops(), root};
  if (verr_t rc = vufs_mount_at(out_mount, path, type, const_cast<fshost_arg*>(&arg)); rc != 0) {
    vobj_release(type);
    return rc;
  }
  return 0;
}
