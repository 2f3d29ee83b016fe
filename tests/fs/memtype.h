// A small in-memory file-system type for tests of the file-system core and of
// iocbs: named objects holding a string, with optional asynchronous reads
// that the test completes by hand.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "fs/vufs.h"
#include "fs/vufs_tree.h"
#include "io/viocb.h"

namespace memtype {

struct object {
  std::string name;
  std::string data;
};

inline void object_destroy(vhandle h) { vobj_free<object>(h); }

struct instance {
  std::mutex lock;
  std::map<std::string, vhandle, vufs_name_less> objects;  // each holds its own reference
  bool async_reads = false;
  bool slow_reads = false;         // a read pauses before it takes the position
  vhandle pending_iocb = nullptr;  // the last read left pending
};

inline verr_t create(void** out, const char*) {
  *out = new instance;
  return 0;
}
inline verr_t free_inst(void* p) {
  auto* in = static_cast<instance*>(p);
  for (auto& [n, h] : in->objects) {
    vufs_owner_forget_mount(h);  // the mount's memory goes next
    vobj_release(h);
  }
  delete in;
  return 0;
}
inline instance* inst_of(vufs_opctx* ctx) { return static_cast<instance*>(vufs_mount_instance(ctx->mount)); }

inline verr_t open(const char* path, uint32_t mode, uint32_t, vhandle* out, vufs_opctx* ctx) {
  instance* in = inst_of(ctx);
  std::lock_guard g(in->lock);
  auto it = in->objects.find(path);
  if (it != in->objects.end()) {
    if ((mode & VUFS_CREATE) && (mode & VUFS_EXCL)) return VERR_EXISTS;
    if (!vobj_retain(it->second)) return VERR_GONE;
    *out = it->second;
    return 0;
  }
  if (!(mode & VUFS_CREATE)) return VERR_NOTFOUND;
  vhandle h = vobj_make<object>(object_destroy);
  vobj_body<object>(h)->name = path;
  vufs_owner_set_mount(h, ctx->mount);
  in->objects.emplace(path, h);  // the list's reference doubles as the files' one
  vobj_retain(h);
  *out = h;
  return 0;
}

inline verr_t keep(vhandle) { return VERR_ACCESS; }

inline verr_t remove(const char* path, vufs_opctx* ctx) {
  instance* in = inst_of(ctx);
  vhandle h = nullptr;
  {
    std::lock_guard g(in->lock);
    auto it = in->objects.find(path);
    if (it == in->objects.end()) return VERR_NOTFOUND;
    h = it->second;
    in->objects.erase(it);
  }
  vufs_owner_retire(h);  // the list's reference, which stands for the open files
  return 0;
}

inline verr_t read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle iocb) {
  instance* in = inst_of(ctx);
  if (in->slow_reads) std::this_thread::sleep_for(std::chrono::microseconds(20));
  object* o = vobj_body<object>(obj);
  const uint64_t pos = vufs_file_position(ctx->file);
  const uint32_t n = pos >= o->data.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(*len, o->data.size() - pos));
  if (iocb && in->async_reads) {
    viocb* f = viocb_fields(iocb);
    std::memcpy(buf, o->data.data() + pos, n);
    f->out_buf = buf;
    f->out_len = n;
    std::lock_guard g(in->lock);
    in->pending_iocb = iocb;
    return VERR_PENDING;
  }
  std::memcpy(buf, o->data.data() + pos, n);
  *len = n;
  return 0;
}

inline verr_t write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  object* o = vobj_body<object>(obj);
  const uint64_t pos = vufs_file_position(ctx->file);
  if (o->data.size() < pos + *len) o->data.resize(pos + *len);
  if (*len) std::memcpy(o->data.data() + pos, buf, *len);
  return 0;
}

inline verr_t stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  instance* in = inst_of(ctx);
  std::lock_guard g(in->lock);
  auto it = in->objects.find(path);
  if (it == in->objects.end()) return VERR_NOTFOUND;
  *out = {VUFS_ATTR_FILE, 0, 0, 0, vobj_body<object>(it->second)->data.size()};
  return 0;
}

inline vufs_ops ops() {
  vufs_ops o{};
  o.create = create;
  o.free = free_inst;
  o.open = open;
  o.keep = keep;
  o.remove = remove;
  o.read = read;
  o.write = write;
  o.stat = stat;
  return o;
}

// Registers "fsmemtest" (once) and mounts it at path; the caller releases the
// mount to unmount.
inline vhandle mount(const char* path) {
  const vufs_ops o = ops();
  vhandle type = vufs_register("fsmemtest", &o);
  if (!type) return nullptr;
  vhandle m = nullptr;
  if (vufs_mount_at(&m, path, type, nullptr) != 0) {
    vobj_release(type);
    return nullptr;
  }
  return m;
}

inline instance* of_mount(vhandle m) { return static_cast<instance*>(vufs_mount_instance(m)); }

}  // namespace memtype
