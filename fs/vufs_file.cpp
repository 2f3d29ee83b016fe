// Open files: the vufs_file object, binding to owners under the sharing rule,
// the file operations that go through a type's slots, close and file destroy.
//
// A file's owner link is a tagged weak reference, so an owner's weak list
// tells which open files are bound to it. The position is not locked beyond
// being atomic: a file whose position matters is used by one thread at a time.
#include <atomic>
#include <mutex>

#include "core/vruntime.h"
#include "fs/vufs_internal.h"
#include "io/viocb.h"

namespace {

constexpr uintptr_t kFileTag = 0x656c6966;  // marks a file's owner link

struct vufs_file_body {
  vobj_weakref owner;  // first: an owner's weak list leads back to the file
  uint8_t owner_is_mount = 0;
  uint32_t mode = 0;
  std::atomic<uint64_t> position{0};
};

void file_destroy(vhandle h);

vufs_file_body* file_body(vhandle h) {
  return vobj_valid(h, file_destroy) ? vobj_body<vufs_file_body>(h) : nullptr;
}

vufs_file_body* file_of_link(vlist* link) {
  return reinterpret_cast<vufs_file_body*>(vlist_entry(link, &vobj_weakref::link));
}

std::mutex& share_lock() {
  static auto* m = new std::mutex;
  return *m;
}

bool fail(verr_t code) {
  verr_set(code);
  return false;
}

// Whether any file other than self is bound to owner. Weak lock held.
bool other_files_bound(vhandle owner, const vobj_weakref* self) {
  vlist* head = &vobj_header(owner)->weak;
  for (vlist* p = head->next; p != head; p = p->next) {
    auto* ref = vlist_entry(p, &vobj_weakref::link);
    if (ref != self && ref->tag == kFileTag) return true;
  }
  return false;
}

// The owner, its mount and the type's table for one operation; holds
// references on owner and mount for its life.
struct op_target {
  vobj_ref owner;
  vobj_ref mount;
  vhandle obj = nullptr;  // none when the owner is the mount
  const vufs_ops* ops = nullptr;

  verr_t prepare(vhandle file) {
    bool is_mount = false;
    owner.reset(vufs_file_owner(file, &is_mount));
    if (!owner) return VERR_GONE;
    vhandle m = is_mount ? owner.get() : static_cast<vhandle>(vobj_header(owner.get())->ctx);
    if (!m || !vufs_mount_valid(m) || !vobj_retain(m)) return VERR_GONE;
    mount.reset(m);
    ops = vufs_type_ops(vufs_mount_type(m));
    if (!ops) return VERR_GONE;
    obj = is_mount ? nullptr : owner.get();
    return 0;
  }
  vufs_opctx ctx(vhandle file, vhandle iocb, void* user) const { return {file, iocb, mount.get(), user}; }
};

void file_destroy(vhandle h) {
  vufs_file_body* f = vobj_body<vufs_file_body>(h);
  const bool is_mount = f->owner_is_mount;
  vhandle owner = vobj_weakref_get(&f->owner);
  if (owner) {
    bool last;
    {
      std::lock_guard g(vobj_weak_lock());
      vlist_unlink(&f->owner.link);
      f->owner.target = nullptr;
      last = !other_files_bound(owner, &f->owner);
    }
    if (last) {
      vhandle mount = is_mount ? owner : static_cast<vhandle>(vobj_header(owner)->ctx);
      vobj_ref mount_hold(mount && vobj_retain(mount) ? mount : nullptr);
      const vufs_ops* ops = mount_hold ? vufs_type_ops(vufs_mount_type(mount)) : nullptr;
      vhandle obj = is_mount ? nullptr : owner;
      const bool keep = obj && ops && ops->keep && ops->keep(obj) != 0;
      if (!keep) vobj_release(owner);  // the reference standing for the open files
      if (ops && ops->close && ops->may_close && ops->may_close(obj) == 0) {
        vufs_opctx ctx{h, nullptr, mount, nullptr};
        ops->close(obj, &ctx);
      }
    }
    vobj_release(owner);
  }
  vobj_free<vufs_file_body>(h);
}

template <class T>
T* iocb_or_null(vhandle iocb) {
  return iocb ? viocb_fields(iocb) : nullptr;
}

}  // namespace

bool vufs_file_valid(vhandle h) { return file_body(h) != nullptr; }

uint32_t vufs_file_mode(vhandle file) {
  vufs_file_body* f = file_body(file);
  return f ? f->mode : 0;
}

uint64_t vufs_file_position(vhandle file) {
  vufs_file_body* f = file_body(file);
  return f ? f->position.load(std::memory_order_relaxed) : ~uint64_t{0};
}

void vufs_file_set_position(vhandle file, uint64_t pos) {
  if (vufs_file_body* f = file_body(file)) f->position.store(pos, std::memory_order_relaxed);
}

verr_t vufs_file_create(uint32_t mode, vhandle* out) {
  if (!out) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  vhandle h = vobj_make<vufs_file_body>(file_destroy);
  if (!h) return VERR_NOMEM;
  vufs_file_body* f = vobj_body<vufs_file_body>(h);
  vobj_weakref_init(&f->owner);
  f->owner.tag = kFileTag;
  f->mode = mode;
  *out = h;
  return 0;
}

verr_t vufs_file_bind(vhandle file, vhandle owner, bool owner_is_mount, bool* first) {
  vufs_file_body* f = file_body(file);
  if (!f || !owner) return VERR_INVAL;
  const uint32_t access = f->mode & VUFS_ACCESS_MASK;
  const uint32_t share = (f->mode >> 4) & VUFS_ACCESS_MASK;
  std::lock_guard s(share_lock());
  bool any = false;
  {
    std::lock_guard g(vobj_weak_lock());
    vlist* head = &vobj_header(owner)->weak;
    for (vlist* p = head->next; p != head; p = p->next) {
      auto* ref = vlist_entry(p, &vobj_weakref::link);
      if (ref == &f->owner || ref->tag != kFileTag) continue;
      const uint32_t other = file_of_link(p)->mode;
      if (access & ~((other >> 4) & VUFS_ACCESS_MASK)) return VERR_ACCESS;
      if ((other & VUFS_ACCESS_MASK) & ~share) return VERR_BUSY;
      any = true;
    }
  }
  vobj_weakref_set(&f->owner, owner);
  if (!f->owner.target) return VERR_GONE;
  f->owner_is_mount = owner_is_mount ? 1 : 0;
  if (first) *first = !any;
  return 0;
}

vhandle vufs_file_owner(vhandle file, bool* is_mount) {
  vufs_file_body* f = file_body(file);
  if (!f) return nullptr;
  if (is_mount) *is_mount = f->owner_is_mount;
  return vobj_weakref_get(&f->owner);
}

bool vufs_read(vhandle file, void* buf, uint32_t* len, void* user, vhandle iocb) {
  vufs_file_body* f = file_body(file);
  if (!f || !len || *len == 0) return fail(VERR_INVAL);
  if (!(f->mode & VUFS_READ)) return fail(VERR_ACCESS);
  viocb* io = iocb_or_null<viocb>(iocb);
  if (iocb && !io) return fail(VERR_INVAL);
  if (!buf && io && io->out_buf && io->out_len != UINT32_MAX) buf = io->out_buf;
  if (!buf) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->read) return fail(VERR_NOTSUP);
  vufs_opctx ctx = t.ctx(file, iocb, user);
  if (io) {
    const uint64_t arg = reinterpret_cast<uintptr_t>(user);
    if (verr_t rc = viocb_arm(iocb, file, VIOCB_KIND_READ, &arg); rc != 0) return fail(rc);
  }
  const verr_t rc = t.ops->read(t.obj, buf, len, &ctx, user, iocb);
  if (io) {
    if (rc == VERR_PENDING) return fail(rc);
    if (rc == 0) {
      io->out_buf = buf;
      io->out_len = *len;
    }
    viocb_complete_imp(iocb, rc, true);
  } else if (rc == 0) {
    f->position.fetch_add(*len, std::memory_order_relaxed);
  }
  return rc == 0 ? true : fail(rc);
}

bool vufs_write(vhandle file, const void* buf, uint32_t* len, void* user, vhandle iocb) {
  vufs_file_body* f = file_body(file);
  if (!f || !len || (*len != 0 && !buf)) return fail(VERR_INVAL);
  if (!(f->mode & VUFS_WRITE)) return fail(VERR_ACCESS);
  viocb* io = iocb_or_null<viocb>(iocb);
  if (iocb && !io) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->write) return fail(VERR_NOTSUP);
  vufs_opctx ctx = t.ctx(file, iocb, user);
  if (io) {
    const uint64_t arg = reinterpret_cast<uintptr_t>(user);
    if (verr_t rc = viocb_arm(iocb, file, VIOCB_KIND_WRITE, &arg); rc != 0) return fail(rc);
  }
  const verr_t rc = t.ops->write(t.obj, buf, len, &ctx, user, iocb);
  if (io) {
    if (rc == VERR_PENDING) return fail(rc);
    if (rc == 0) {
      io->in_buf = const_cast<void*>(buf);
      io->in_len = *len;
    }
    viocb_complete_imp(iocb, rc, true);
  } else if (rc == 0) {
    f->position.fetch_add(*len, std::memory_order_relaxed);
  }
  return rc == 0 ? true : fail(rc);
}

bool vufs_call(vhandle file, uint32_t code, void* buf, uint32_t* len, uint32_t cap, void* user, vhandle iocb) {
  vufs_file_body* f = file_body(file);
  if (!f) return fail(VERR_INVAL);
  if (!(f->mode & VUFS_CALL)) return fail(VERR_ACCESS);
  viocb* io = iocb_or_null<viocb>(iocb);
  if (iocb && !io) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->call) return fail(VERR_NOTSUP);
  vufs_opctx ctx = t.ctx(file, iocb, user);
  if (io) {
    if (verr_t rc = viocb_arm(iocb, file, VIOCB_KIND_CALL, nullptr); rc != 0) return fail(rc);
    io->position = code;
  }
  const verr_t rc = t.ops->call(t.obj, code, buf, len, cap, &ctx);
  if (io) {
    if (rc == VERR_PENDING) return fail(rc);
    if (rc == 0) {
      io->out_buf = buf;
      io->out_len = len ? *len : 0;
    }
    viocb_complete_imp(iocb, rc, true);
  }
  return rc == 0 ? true : fail(rc);
}

bool vufs_seek(vhandle file, int64_t* pos) {
  vufs_file_body* f = file_body(file);
  if (!f || !pos) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->seek) {
    if (*pos == -1) return fail(VERR_NOTSUP);
  } else {
    vufs_opctx ctx = t.ctx(file, nullptr, nullptr);
    if (verr_t rc = t.ops->seek(t.obj, pos, &ctx); rc != 0) return fail(rc);
  }
  f->position.store(static_cast<uint64_t>(*pos), std::memory_order_relaxed);
  return true;
}

bool vufs_truncate(vhandle file, int64_t* size) {
  vufs_file_body* f = file_body(file);
  if (!f || !size) return fail(VERR_INVAL);
  if (!(f->mode & VUFS_WRITE)) return fail(VERR_ACCESS);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->truncate) return fail(VERR_NOTSUP);
  vufs_opctx ctx = t.ctx(file, nullptr, nullptr);
  if (verr_t rc = t.ops->truncate(t.obj, size, &ctx); rc != 0) return fail(rc);
  f->position.store(static_cast<uint64_t>(*size), std::memory_order_relaxed);
  return true;
}

bool vufs_wait(vhandle file, void*, void*, uint32_t* bits) {
  if (!file_body(file)) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->wait) return fail(VERR_NOTSUP);
  vufs_opctx ctx = t.ctx(file, nullptr, nullptr);
  const verr_t rc = t.ops->wait(t.obj, 1, 0, bits, &ctx);
  return rc == 0 ? true : fail(rc);
}

bool vufs_getopt(vhandle file, uint32_t code, void* buf, uint32_t* len) {
  if (!file_body(file) || !len || *len == 0) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->getopt) return fail(VERR_NOTSUP);
  if (!buf) return fail(VERR_INVAL);
  vufs_opctx ctx = t.ctx(file, nullptr, nullptr);
  const verr_t rc = t.ops->getopt(t.obj, code, buf, len, &ctx);
  return rc == 0 ? true : fail(rc);
}

bool vufs_setopt(vhandle file, uint32_t code, const void* buf, uint32_t* len) {
  if (!file_body(file) || !len || (*len != 0 && !buf)) return fail(VERR_INVAL);
  op_target t;
  if (verr_t rc = t.prepare(file); rc != 0) return fail(rc);
  if (!t.ops->setopt) return fail(VERR_NOTSUP);
  vufs_opctx ctx = t.ctx(file, nullptr, nullptr);
  const verr_t rc = t.ops->setopt(t.obj, code, buf, len, &ctx);
  return rc == 0 ? true : fail(rc);
}

bool vufs_close(vhandle file) {
  if (!file_body(file)) return fail(VERR_INVAL);
  verr_t rc = 0;
  {
    op_target t;
    if (t.prepare(file) == 0 && t.ops->close) {
      vufs_opctx ctx = t.ctx(file, nullptr, nullptr);
      rc = t.ops->close(t.obj, &ctx);
    }
  }
  vobj_release(file);
  return rc == 0 ? true : fail(rc);
}

bool vufs_is_type(vhandle file, const char* name) {
  if (!name || !file_body(file)) return false;
  op_target t;
  if (t.prepare(file) != 0) return false;
  const char* type = vufs_type_name(vufs_mount_type(t.mount.get()));
  return type && vufs_name_equal(type, name);
}
