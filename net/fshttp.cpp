// The HTTP file system "fshttp" (contract in net/fshttp.h): the mount's list
// of open remote files, the listing, and one slot per file operation, each
// a request of the file agent protocol sent by fshttp_send.
//
// Objects and references:
// - The instance (made by create) is a vobj with a recursive vmutex, the
//   list of open remote files and the copy of the mount argument. The mount
//   holds one reference and every remote file one, so a file dying while its
//   mount is taken down can still take the instance lock.
// - An open remote file is a vobj holding its connection and its remote
//   path object (one reference each) and the instance. The list holds no
//   reference: open returns a new file with two (the caller's and the one
//   standing for its open files) or a listed one with one more, and the last
//   close destroys it, which unlinks it under the instance lock. detach
//   retires every listed file (its open files fail with -5 from then on).
// - The instance also keeps the connections its path operations (stat,
//   remove) used, at most kKeptConnections, so that a run of stats on one
//   host reuses one connection and an iocb form's connection outlives the
//   call; they go with detach.
// Locking: under the instance lock only the list, the kept connections and
// the client's accessors are touched (and the listing's RAM file written);
// connections are looked up, requests submitted and references that may be
// the last dropped outside it.
#include "net/fshttp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "core/vsync.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "io/viocb.h"
#include "net/fshttp_internal.h"
#include "net/vhttp.h"

namespace {

constexpr uint32_t kAttrSize = sizeof(vufs_attr);  // the 24-byte record a stat receives
constexpr size_t kKeptConnections = 64;
constexpr size_t kListingNameMax = 255;

struct http_instance {
  vhandle lock = nullptr;          // recursive vmutex: files, each file's linked mark, conns
  vlist files;                     // http_file::link, in opening order
  std::deque<vhandle> conns;       // connections of path operations, one reference each, oldest first
  fshttp_mount_arg arg{};          // copied by attach
};

struct http_file {
  vlist link;                  // in the instance's list while linked
  vhandle conn = nullptr;      // reference
  vhandle path = nullptr;      // reference: the remote path object
  vhandle instance = nullptr;  // reference
  bool linked = false;         // under the instance lock
};

void instance_destroy(vhandle h) {
  http_instance* inst = vobj_body<http_instance>(h);
  for (vhandle c : inst->conns) vobj_release(c);
  vobj_release(inst->lock);
  vobj_free<http_instance>(h);
}

void file_destroy(vhandle h);

http_instance* instance_of(vhandle h) {
  return vobj_valid(h, instance_destroy) ? vobj_body<http_instance>(h) : nullptr;
}
http_instance* instance_of(vufs_opctx* ctx) { return ctx ? instance_of(vufs_mount_instance(ctx->mount)) : nullptr; }
http_file* file_of(vhandle h) { return vobj_valid(h, file_destroy) ? vobj_body<http_file>(h) : nullptr; }

std::string_view path_text(vhandle path) {
  size_t len = 0;
  const char* text = vhttp_path_text(path, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

class instance_lock : public vmutex_hold {
 public:
  explicit instance_lock(http_instance* inst) : vmutex_hold(inst->lock) {}
};

void file_destroy(vhandle h) {
  http_file* f = vobj_body<http_file>(h);
  if (http_instance* inst = instance_of(f->instance)) {
    instance_lock g(inst);
    if (f->linked) {
      vlist_unlink(&f->link);
      f->linked = false;
    }
  }
  vobj_release(f->conn);
  vobj_release(f->path);
  vobj_release(f->instance);
  vobj_free<http_file>(h);
}

// The connection and remote path of path (a URL without or with scheme),
// with a reference each. 0, -57 (no host), -30 (no client), -19.
verr_t resolve(const http_instance* inst, const char* path, vobj_ref* conn, vobj_ref* remote) {
  const char* rest = nullptr;
  conn->reset(vhttp_conn_get(path, inst->arg.https_default != 0, &rest));
  if (!*conn) return verr_last_failure();
  remote->reset(vhttp_path_create(rest, std::strlen(rest)));
  if (!*remote) return verr_last_failure();
  return 0;
}

// Keeps one more reference to conn in the instance (once per connection).
void keep_connection(http_instance* inst, vhandle conn) {
  instance_lock g(inst);
  if (!g.locked()) return;
  for (vhandle c : inst->conns)
    if (c == conn) return;
  if (!vobj_retain(conn)) return;
  inst->conns.push_back(conn);
  if (inst->conns.size() > kKeptConnections) {
    vhandle oldest = inst->conns.front();
    inst->conns.pop_front();
    g.unlock();
    vobj_release(oldest);
  }
}

// The listed file of conn and remote path with a new reference, or none.
// Instance lock held.
vhandle find_file(http_instance* inst, vhandle conn, std::string_view remote) {
  for (vlist* p = inst->files.next; p != &inst->files; p = p->next) {
    http_file* f = vlist_entry(p, &http_file::link);
    if (f->conn == conn && path_text(f->path) == remote && vobj_retain(vobj_handle_of(f)))
      return vobj_handle_of(f);
  }
  return nullptr;
}

// A new file with two references (the caller's, the open files'), listed.
// Takes over conn and remote. Instance lock held.
verr_t make_file(vhandle inst_h, http_instance* inst, vobj_ref* conn, vobj_ref* remote, vhandle mount,
                 vhandle* out) {
  vhandle h = vobj_make<http_file>(file_destroy);
  if (!h) return VERR_NOMEM;
  http_file* f = vobj_body<http_file>(h);
  vlist_init(&f->link);
  f->conn = conn->release();
  f->path = remote->release();
  vobj_retain(inst_h);
  f->instance = inst_h;
  vufs_owner_set_mount(h, mount);
  vobj_retain(h);
  vlist_push_back(&inst->files, &f->link);
  f->linked = true;
  *out = h;
  return 0;
}

// The listing name of a file: host, ":port" unless the scheme's default,
// remote path; cut to 255 bytes.
void listing_name(const http_file* f, char (&name)[kListingNameMax + 1]) {
  const char* host = vhttp_conn_host(f->conn);
  const std::string_view remote = path_text(f->path);
  int n = vhttp_conn_default_port(f->conn)
              ? std::snprintf(name, sizeof name, "%s", host ? host : "")
              : std::snprintf(name, sizeof name, "%s:%u", host ? host : "", vhttp_conn_port(f->conn));
  if (n < 0) n = 0;
  const size_t at = std::min<size_t>(static_cast<size_t>(n), kListingNameMax);
  const size_t room = kListingNameMax - at;
  const size_t take = std::min(room, remote.size());
  std::memcpy(name + at, remote.data(), take);
  name[at + take] = '\0';
}

verr_t open_listing(http_instance* inst, vhandle* out) {
  vhandle listing = vufs_listing_open(VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
  if (!listing) return verr_last_failure();
  {
    instance_lock g(inst);
    if (!g.locked()) {
      vufs_close(listing);
      return g.rc();
    }
    for (vlist* p = inst->files.next; p != &inst->files; p = p->next) {
      char name[kListingNameMax + 1];
      listing_name(vlist_entry(p, &http_file::link), name);
      if (vufs_listing_add(listing, name, vufs_attr{VUFS_ATTR_FILE, 0, 0, 0, 0}) != 1) break;
    }
  }
  if (verr_t rc = vufs_listing_rewind(listing); rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return VERR_ISDIR;
}

// The iocb a slot was given, or none.
vhandle iocb_of(const vufs_opctx* ctx) { return ctx ? ctx->iocb : nullptr; }

uint32_t timeout_of(const http_instance* inst) { return inst->arg.default_timeout; }

// Sends req on file's connection for its remote path.
verr_t send_on_file(vhandle obj, const fshttp_request& req, vufs_opctx* ctx, fshttp_answer* out) {
  http_file* f = file_of(obj);
  http_instance* inst = f ? instance_of(f->instance) : nullptr;
  if (!inst) return VERR_INVAL;
  return fshttp_send(f->conn, f->path, req, iocb_of(ctx), timeout_of(inst), out);
}

// Sends req for a path of the mount (stat, remove), on a connection the
// instance keeps.
verr_t send_on_path(const char* path, const fshttp_request& req, vhandle iocb, vufs_opctx* ctx,
                    fshttp_answer* out) {
  http_instance* inst = instance_of(ctx);
  if (!inst || !path) return VERR_INVAL;
  vobj_ref conn, remote;
  if (verr_t rc = resolve(inst, path, &conn, &remote); rc != 0) return rc;
  keep_connection(inst, conn.get());
  return fshttp_send(conn.get(), remote.get(), req, iocb, timeout_of(inst), out);
}

// A request whose answer's body goes to buf (cap bytes at most).
fshttp_request receiving(uint8_t op, int64_t position, void* buf, uint32_t cap) {
  fshttp_request req;
  req.op = op;
  req.position = position;
  req.buf = buf;
  req.buf_len = cap;
  return req;
}

// A request that sends len bytes of data as its body.
fshttp_request sending(uint8_t op, int64_t position, const void* data, uint32_t len) {
  fshttp_request req;
  req.op = op;
  req.position = position;
  req.data = data;
  req.data_len = len;
  return req;
}

// Sends req on obj's file; on success *len becomes the bytes received, or
// with accepted the bytes the agent took ("Body-Accept:", else all).
verr_t exchange(vhandle obj, const fshttp_request& req, uint32_t* len, bool accepted, vufs_opctx* ctx) {
  fshttp_answer a;
  const verr_t rc = send_on_file(obj, req, ctx, &a);
  if (rc == 0) *len = accepted ? a.accepted : a.count;
  return rc;
}

// The file's position as a Range start; -1 without a file.
int64_t position_of(const vufs_opctx* ctx) {
  const uint64_t pos = vufs_file_position(ctx ? ctx->file : nullptr);
  return pos > uint64_t{INT64_MAX} ? -1 : static_cast<int64_t>(pos);
}

// ---- slots ----------------------------------------------------------------

verr_t http_remove(const char* path, vufs_opctx* ctx) {
  fshttp_request req;
  req.op = VHTTP_OP_REMOVE;
  fshttp_answer a;
  return send_on_path(path, req, iocb_of(ctx), ctx, &a);
}

verr_t http_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  fshttp_request req;
  req.op = VHTTP_OP_STAT;
  req.buf = out;
  req.buf_len = out ? kAttrSize : 0;
  fshttp_answer a;
  const verr_t rc = send_on_path(path, req, iocb_of(ctx), ctx, &a);
  if (rc == 0 && out && a.count != kAttrSize) return VERR_PROTOCOL;
  return rc;
}

verr_t http_open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  if (!out || !path) return VERR_INVAL;
  vhandle inst_h = ctx ? vufs_mount_instance(ctx->mount) : nullptr;
  http_instance* inst = instance_of(inst_h);
  if (!inst) return VERR_INVAL;
  if (*path == '\0') return open_listing(inst, out);
  vobj_ref conn, remote, found;  // dropped after the lock (each may be the last)
  if (verr_t rc = resolve(inst, path, &conn, &remote); rc != 0) return rc;
  instance_lock g(inst);
  if (!g.locked()) return g.rc();
  found.reset(find_file(inst, conn.get(), path_text(remote.get())));
  if (found) {
    if (mode & VUFS_EXCL) return VERR_EXISTS;
    *out = found.release();
    return 0;
  }
  if (!(mode & VUFS_CREATE)) return VERR_NOTFOUND;
  return make_file(inst_h, inst, &conn, &remote, ctx->mount, out);
}

verr_t http_wait(vhandle obj, int, uint32_t timeout, uint32_t*, vufs_opctx*) {
  http_file* f = file_of(obj);
  if (!f) return VERR_INVAL;
  return vhttp_conn_wait(f->conn, timeout);
}

verr_t http_call(vhandle obj, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx) {
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  fshttp_request req = sending(VHTTP_OP_CALL, -1, buf, *len);
  req.code = code;
  req.buf = buf;
  req.buf_len = buf ? cap : 0;
  return exchange(obj, req, len, false, ctx);
}

verr_t http_truncate(vhandle obj, int64_t* size, vufs_opctx* ctx) {
  if (!size) return VERR_INVAL;
  const int64_t want = *size == -1 ? position_of(ctx) : *size;
  if (want < 0) return VERR_INVAL;
  fshttp_request req;
  req.op = VHTTP_OP_TRUNCATE;
  req.position = want;
  fshttp_answer a;
  const verr_t rc = send_on_file(obj, req, ctx, &a);
  if (rc == 0) *size = a.position;
  return rc;
}

verr_t http_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  if (!buf || !len) return VERR_INVAL;
  const int64_t pos = position_of(ctx);
  return pos < 0 ? VERR_INVAL : exchange(obj, receiving(VHTTP_OP_READ, pos, buf, *len), len, false, ctx);
}

verr_t http_write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  const int64_t pos = position_of(ctx);
  return pos < 0 ? VERR_INVAL : exchange(obj, sending(VHTTP_OP_WRITE, pos, buf, *len), len, true, ctx);
}

verr_t http_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx) {
  if (!buf || !len) return VERR_INVAL;
  return exchange(obj, receiving(VHTTP_OP_GETOPT, code, buf, *len), len, false, ctx);
}

verr_t http_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx) {
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  return exchange(obj, sending(VHTTP_OP_SETOPT, code, buf, *len), len, true, ctx);
}

verr_t http_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  vhandle h = vobj_make<http_instance>(instance_destroy);
  if (!h) return VERR_NOMEM;
  http_instance* inst = vobj_body<http_instance>(h);
  vlist_init(&inst->files);
  if (verr_t rc = vmutex_create(&inst->lock); rc != 0) {
    vobj_release(h);
    return rc;
  }
  *instance = h;
  return 0;
}

verr_t http_free(void* instance) {
  vobj_release(instance);  // files still alive keep it until they go
  return 0;
}

verr_t http_attach(vufs_mount_inst* mi) {
  http_instance* inst = instance_of(mi ? mi->instance : nullptr);
  if (!inst || !mi->arg) return VERR_INVAL;
  inst->arg = *static_cast<const fshttp_mount_arg*>(mi->arg);
  return 0;
}

// Every listed file leaves the list, loses its open files and the mount;
// the kept connections go. Files and connections are let go outside the
// instance lock (a connection's end completes its requests).
verr_t http_detach(vufs_mount_inst* mi) {
  http_instance* inst = instance_of(mi ? mi->instance : nullptr);
  if (!inst) return 0;
  std::vector<vhandle> files;
  std::deque<vhandle> conns;
  {
    instance_lock g(inst);
    while (!vlist_empty(&inst->files)) {
      http_file* f = vlist_entry(inst->files.next, &http_file::link);
      vlist_unlink(&f->link);
      f->linked = false;
      vhandle h = vobj_handle_of(f);
      if (vobj_retain(h)) files.push_back(h);  // else dying on another thread
    }
    conns.swap(inst->conns);
  }
  for (vhandle h : files) {
    vufs_owner_retire(h);
    vobj_release(h);
  }
  for (vhandle c : conns) vobj_release(c);
  return 0;
}

vufs_ops http_ops() {
  vufs_ops ops{};
  ops.remove = http_remove;
  ops.stat = http_stat;
  ops.open = http_open;
  ops.wait = http_wait;
  ops.call = http_call;
  ops.truncate = http_truncate;
  ops.read = http_read;
  ops.write = http_write;
  ops.getopt = http_getopt;
  ops.setopt = http_setopt;
  ops.attach = http_attach;
  ops.detach = http_detach;
  ops.create = http_create;
  ops.free = http_free;
  return ops;
}

// Runs a path slot with the caller's iocb, armed here as vufs_read arms
// its iocb: completed here unless the request went out.
template <class Slot>
verr_t path_with_iocb(vhandle mount, const char* path, vhandle iocb, uint8_t kind, Slot slot) {
  if (!vufs_mount_valid(mount) || !instance_of(vufs_mount_instance(mount)) || !path || !viocb_valid(iocb))
    return VERR_INVAL;
  while (*path == '/') ++path;
  if (verr_t rc = viocb_arm(iocb, nullptr, kind, nullptr); rc != 0) return rc;
  vufs_opctx ctx{nullptr, iocb, mount, nullptr};
  const verr_t rc = slot(path, &ctx);
  if (rc != VERR_PENDING) viocb_complete_imp(iocb, rc, true);
  return rc;
}

}  // namespace

verr_t fshttp_register() { return vufs_builtin_register("fshttp", http_ops(), nullptr); }

verr_t fshttp_mount(const char* path, const fshttp_mount_arg* arg, vhandle* out) {
  if (!path || !arg || !out) return VERR_INVAL;
  *out = nullptr;
  vufs_builtin_types();  // registers the type unless a path operation did already
  vhandle type = vufs_find("fshttp");
  if (!type) return verr_last_failure();
  if (verr_t rc = vufs_mount_at(out, path, type, const_cast<fshttp_mount_arg*>(arg)); rc != 0) {
    vobj_release(type);
    *out = nullptr;
    return rc;
  }
  return 0;
}

verr_t fshttp_stat_iocb(vhandle mount, const char* path, vufs_attr* out, vhandle iocb) {
  return path_with_iocb(mount, path, iocb, VHTTP_OP_STAT,
                        [out](const char* p, vufs_opctx* ctx) { return http_stat(p, out, ctx); });
}

verr_t fshttp_remove_iocb(vhandle mount, const char* path, vhandle iocb) {
  return path_with_iocb(mount, path, iocb, VHTTP_OP_REMOVE,
                        [](const char* p, vufs_opctx* ctx) { return http_remove(p, ctx); });
}
