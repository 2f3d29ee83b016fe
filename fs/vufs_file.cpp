// Open files: the vufs_file object, binding to owners under the sharing rule,
// the file operations that go through a type's slots, close and file destroy.
//
// A file's owner link is a tagged weak reference, so an owner's weak list
// tells which open files are bound to it. The position is not locked beyond
// each load and store being atomic: a file whose position matters is used by
// one thread at a time. The owner link's target is written atomically under
// the weak-reference lock, so a run can check it without the lock.
//
// The reference an owner holds for its open files has exactly one owner at a
// time. Its state is kept in the owner's vobj header (holders marks), and
// every change happens under the weak-reference lock together with the
// binding or unbinding that causes it:
// - A type's open hands out a new object holding that reference, or an
//   existing one that holds it while files are bound. A mount starts without
//   it (VOBJ_HOLDERS_UNREFERENCED).
// - The last unbinding (file destroy) gives it up and marks the owner
//   unreferenced, unless the type keeps the object; a bind that finds the
//   owner unreferenced takes a reference again, so an open that raced with
//   the last close keeps a working file.
// - Retiring an owner (remove, unmount) unbinds every file, refuses later
//   binds (VOBJ_HOLDERS_CLOSED) and gives the reference up unless the last
//   close already did.
// An owner's mount word (its vobj header's ctx) is written by the type's
// open before the owner is published and cleared under the weak-reference
// lock when the owner is retired or forgets its mount, which every detach
// does before the mount's memory can go. Readers load it and retain the
// mount under that lock too (retain_owner_mount): a word they see still
// names the mount it was set to, never a block reused for a newer mount,
// and a mount whose last reference has gone fails the retain.
//
// Every operation holds references on the file, its owner and the mount for
// its whole length (one reference when the owner is the mount), so a close
// or remove on another thread cannot end any of them under a running slot. A
// run (vufs_run_*) holds the same references from its begin to its end and
// checks before each transfer that the file is still bound to its owner.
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

bool fail(verr_t code) {
  verr_set(code);
  return false;
}

// Whether any file is bound to owner. Weak lock held.
bool files_bound(vhandle owner) {
  vlist* head = &vobj_header(owner)->weak;
  for (vlist* p = head->next; p != head; p = p->next) {
    if (vlist_entry(p, &vobj_weakref::link)->tag == kFileTag) return true;
  }
  return false;
}

// Points the owner link's target at owner (atomically, see above).
void set_owner_target(vufs_file_body* f, vhandle owner) {
  std::atomic_ref(f->owner.target).store(owner, std::memory_order_release);
}

// Detaches a bound file from its owner. Weak lock held.
void unlink_owner(vufs_file_body* f) {
  vlist_unlink(&f->owner.link);
  set_owner_target(f, nullptr);
}

// Clears owner's mount word. Weak lock held.
void forget_mount(vhandle owner) { vobj_header(owner)->ctx.store(nullptr, std::memory_order_release); }

// The mount recorded by owner (alive, held by the caller) with a new
// reference, or none when it has forgotten it or the mount is dying.
vhandle retain_owner_mount(vhandle owner) {
  std::lock_guard g(vobj_weak_lock());
  auto m = static_cast<vhandle>(vobj_header(owner)->ctx.load(std::memory_order_acquire));
  return m && vobj_retain(m) ? m : nullptr;
}

// The mount serving owner with a new reference: the owner itself when it is
// the mount.
vhandle retain_owner_mount_or_self(vhandle owner, bool is_mount) {
  if (is_mount) return vobj_retain(owner) ? owner : nullptr;
  return retain_owner_mount(owner);
}

// Gives up the reference standing for owner's open files unless it is
// already given up: true when the caller is to drop it. Weak lock held.
bool take_files_reference(vhandle owner) {
  uintptr_t& marks = vobj_header(owner)->holders;
  if (marks & VOBJ_HOLDERS_UNREFERENCED) return false;
  marks |= VOBJ_HOLDERS_UNREFERENCED;
  return true;
}

// What one operation works on: the serving mount, the owner object handed
// to the slots (none when the owner is the mount) and the type's table.
struct op_view {
  vhandle mount = nullptr;
  vhandle obj = nullptr;
  const vufs_ops* ops = nullptr;

  // Fills the view for owner served by m (both retained by the caller, one
  // reference when the owner is the mount). The table is looked up now: a
  // type re-registered meanwhile serves with its new table.
  verr_t resolve(vhandle owner, vhandle m, bool is_mount) {
    mount = m;
    if (!mount || !vufs_mount_valid(mount)) return VERR_GONE;
    ops = vufs_type_ops(vufs_mount_type(mount));
    if (!ops) return VERR_GONE;
    obj = is_mount ? nullptr : owner;
    return 0;
  }
  vufs_opctx ctx(vhandle file, vhandle iocb, void* user) const { return {file, iocb, mount, user}; }
};

// The file, its owner, the mount and the type's table for one operation;
// holds references on all three objects for its life (the file's is dropped
// last). An owner that is the mount is held once: its reference covers both.
struct op_target : op_view {
  vobj_ref file;
  vobj_ref owner;
  vobj_ref mount_ref;  // only when the owner is not the mount

  verr_t prepare(vhandle h) {
    if (!vobj_retain(h)) return VERR_INVAL;
    file.reset(h);
    vufs_file_body* f = vobj_body<vufs_file_body>(h);
    bool is_mount = false;
    {
      // The owner and its mount word in one hold of the lock (see above).
      std::lock_guard g(vobj_weak_lock());
      is_mount = f->owner_is_mount != 0;
      vhandle o = f->owner.target;
      if (!o || !vobj_retain(o)) return VERR_GONE;
      owner.reset(o);
      if (!is_mount) {
        auto m = static_cast<vhandle>(vobj_header(o)->ctx.load(std::memory_order_acquire));
        if (!m || !vobj_retain(m)) return VERR_GONE;
        mount_ref.reset(m);
      }
    }
    return resolve(owner.get(), is_mount ? owner.get() : mount_ref.get(), is_mount);
  }
};

// The last reference of a bound file: unbinds it; the last file of an owner
// gives up the owner's reference for its open files (unless the type keeps
// the object) and runs the type's close when may_close allows.
void unbind_at_destroy(vhandle h, vufs_file_body* f, vhandle owner) {
  vobj_ref owner_hold(owner);
  const bool is_mount = f->owner_is_mount;
  vobj_ref mount_hold(retain_owner_mount_or_self(owner, is_mount));
  vhandle mount = mount_hold.get();
  const vufs_ops* ops = mount_hold ? vufs_type_ops(vufs_mount_type(mount)) : nullptr;
  vhandle obj = is_mount ? nullptr : owner;
  const bool keep = obj && ops && ops->keep && ops->keep(obj) != 0;
  bool last = false;
  bool drop = false;
  {
    std::lock_guard g(vobj_weak_lock());
    if (f->owner.target != owner) return;  // a retire unbound it meanwhile
    unlink_owner(f);
    last = !files_bound(owner);
    drop = last && !keep && take_files_reference(owner);
  }
  if (drop) vobj_release(owner);
  if (last && ops && ops->close && ops->may_close && ops->may_close(obj) == 0) {
    vufs_opctx ctx{h, nullptr, mount, nullptr};
    ops->close(obj, &ctx);
  }
}

void file_destroy(vhandle h) {
  vufs_file_body* f = vobj_body<vufs_file_body>(h);
  if (vhandle owner = vobj_weakref_get(&f->owner)) {
    unbind_at_destroy(h, f, owner);
  } else {
    // Gone, or dying on another thread: a dying owner has not necessarily
    // emptied its weak list yet, so the link must leave it before the
    // memory goes.
    vobj_weakref_set(&f->owner, nullptr);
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

verr_t vufs_file_bind(vhandle file, vhandle owner, bool owner_is_mount) {
  vufs_file_body* f = file_body(file);
  if (!f || !owner) return VERR_INVAL;
  const uint32_t access = f->mode & VUFS_ACCESS_MASK;
  const uint32_t share = (f->mode >> 4) & VUFS_ACCESS_MASK;
  std::lock_guard g(vobj_weak_lock());
  vobj* o = vobj_header(owner);
  if (o->count.load(std::memory_order_acquire) <= 0 || (o->holders & VOBJ_HOLDERS_CLOSED)) return VERR_GONE;
  bool any = false;
  vlist* head = &o->weak;
  for (vlist* p = head->next; p != head; p = p->next) {
    auto* ref = vlist_entry(p, &vobj_weakref::link);
    if (ref == &f->owner || ref->tag != kFileTag) continue;
    const uint32_t other = file_of_link(p)->mode;
    if (access & ~((other >> 4) & VUFS_ACCESS_MASK)) return VERR_ACCESS;
    if ((other & VUFS_ACCESS_MASK) & ~share) return VERR_BUSY;
    any = true;
  }
  // The first file of an owner whose reference for its open files was given
  // up takes one again (the caller's reference keeps the count above 0).
  if (!any && (o->holders & VOBJ_HOLDERS_UNREFERENCED)) {
    if (!vobj_retain(owner)) return VERR_GONE;
    o->holders &= ~VOBJ_HOLDERS_UNREFERENCED;
  }
  vlist_unlink(&f->owner.link);
  vlist_push_back(head, &f->owner.link);
  set_owner_target(f, owner);
  f->owner_is_mount = owner_is_mount ? 1 : 0;
  return 0;
}

void vufs_owner_unreferenced(vhandle owner) {
  std::lock_guard g(vobj_weak_lock());
  vobj_header(owner)->holders |= VOBJ_HOLDERS_UNREFERENCED;
}

void vufs_owner_retire(vhandle owner) {
  if (!owner) return;
  bool drop = false;
  {
    std::lock_guard g(vobj_weak_lock());
    vobj* o = vobj_header(owner);
    if (o->holders & VOBJ_HOLDERS_CLOSED) return;
    o->holders |= VOBJ_HOLDERS_CLOSED;
    vlist* head = &o->weak;
    for (vlist* p = head->next, *next; p != head; p = next) {
      next = p->next;
      if (vlist_entry(p, &vobj_weakref::link)->tag == kFileTag) unlink_owner(file_of_link(p));
    }
    forget_mount(owner);
    drop = take_files_reference(owner);
  }
  if (drop) vobj_release(owner);
}

void vufs_owner_set_mount(vhandle obj, vhandle mount) {
  if (obj) vobj_header(obj)->ctx.store(mount, std::memory_order_release);
}

void vufs_owner_forget_mount(vhandle obj) {
  if (!obj) return;
  std::lock_guard g(vobj_weak_lock());
  forget_mount(obj);
}

vhandle vufs_file_mount(vhandle file) {
  bool is_mount = false;
  vobj_ref owner(vufs_file_owner(file, &is_mount));
  return owner ? retain_owner_mount_or_self(owner.get(), is_mount) : nullptr;
}

vhandle vufs_file_owner(vhandle file, bool* is_mount) {
  vufs_file_body* f = file_body(file);
  if (!f) return nullptr;
  if (is_mount) *is_mount = f->owner_is_mount;
  return vobj_weakref_get(&f->owner);
}

namespace {

// The argument checks of read and write, made before the target is taken;
// a read without a buffer takes the iocb's own. The file's body, or none
// with the code in *rc.
vufs_file_body* transfer_checks(vhandle file, bool write, void*& buf, uint32_t* len, vhandle iocb, verr_t* rc) {
  vufs_file_body* f = file_body(file);
  *rc = VERR_INVAL;
  if (!f || !len || (write ? (*len != 0 && !buf) : *len == 0)) return nullptr;
  *rc = VERR_ACCESS;
  if (!(f->mode & (write ? VUFS_WRITE : VUFS_READ))) return nullptr;
  *rc = VERR_INVAL;
  viocb* io = iocb_or_null<viocb>(iocb);
  if (iocb && !io) return nullptr;
  if (!write && !buf && io && io->out_buf && io->out_len != UINT32_MAX) buf = io->out_buf;
  if (!write && !buf) return nullptr;
  *rc = 0;
  return f;
}

// The type's read or write slot on view t, and what the core does with its
// result: the iocb's completion, or the position moved on success.
verr_t transfer(const op_view& t, vufs_file_body* f, vhandle file, bool write, void* buf, uint32_t* len,
                void* user, vhandle iocb) {
  if (!(write ? t.ops->write != nullptr : t.ops->read != nullptr)) return VERR_NOTSUP;
  viocb* io = iocb_or_null<viocb>(iocb);
  vufs_opctx ctx = t.ctx(file, iocb, user);
  if (io) {
    const uint64_t arg = reinterpret_cast<uintptr_t>(user);
    if (verr_t rc = viocb_arm(iocb, file, write ? VIOCB_KIND_WRITE : VIOCB_KIND_READ, &arg); rc != 0) return rc;
  }
  const verr_t rc =
      write ? t.ops->write(t.obj, buf, len, &ctx, user, iocb) : t.ops->read(t.obj, buf, len, &ctx, user, iocb);
  if (io) {
    if (rc == VERR_PENDING) return rc;
    if (rc == 0) {
      (write ? io->in_buf : io->out_buf) = buf;
      (write ? io->in_len : io->out_len) = *len;
    }
    viocb_complete_imp(iocb, rc, true);
  } else if (rc == 0) {
    // Not an atomic addition: the position is a single thread's (above).
    f->position.store(f->position.load(std::memory_order_relaxed) + *len, std::memory_order_relaxed);
  }
  return rc;
}

bool transfer_call(vhandle file, bool write, void* buf, uint32_t* len, void* user, vhandle iocb) {
  verr_t rc;
  vufs_file_body* f = transfer_checks(file, write, buf, len, iocb, &rc);
  if (!f) return fail(rc);
  op_target t;
  if (rc = t.prepare(file); rc == 0) rc = transfer(t, f, file, write, buf, len, user, iocb);
  return rc == 0 ? true : fail(rc);
}

}  // namespace

bool vufs_read(vhandle file, void* buf, uint32_t* len, void* user, vhandle iocb) {
  return transfer_call(file, false, buf, len, user, iocb);
}

bool vufs_write(vhandle file, const void* buf, uint32_t* len, void* user, vhandle iocb) {
  return transfer_call(file, true, const_cast<void*>(buf), len, user, iocb);
}

verr_t vufs_run_begin(vufs_run* run, vhandle file) {
  if (!run) return VERR_INVAL;
  *run = vufs_run{};
  op_target t;
  if (!file_body(file)) return VERR_INVAL;
  if (verr_t rc = t.prepare(file); rc != 0) return rc;
  run->mount = t.mount_ref.release();
  run->owner = t.owner.release();
  run->file = t.file.release();
  return 0;
}

void vufs_run_end(vufs_run* run) {
  if (!run || !run->file) return;
  if (run->mount) vobj_release(run->mount);
  vobj_release(run->owner);
  vobj_release(run->file);
  *run = vufs_run{};
}

namespace {

bool run_call(vufs_run* run, bool write, void* buf, uint32_t* len, void* user) {
  if (!run || !run->file) return fail(VERR_INVAL);
  verr_t rc;
  vufs_file_body* f = transfer_checks(run->file, write, buf, len, nullptr, &rc);
  if (!f) return fail(rc);
  // Unbound since the run began (a retire): gone, as for a single call.
  if (std::atomic_ref(f->owner.target).load(std::memory_order_acquire) != run->owner) return fail(VERR_GONE);
  op_view t;
  const bool is_mount = f->owner_is_mount != 0;
  if (rc = t.resolve(run->owner, is_mount ? run->owner : run->mount, is_mount); rc == 0)
    rc = transfer(t, f, run->file, write, buf, len, user, nullptr);
  return rc == 0 ? true : fail(rc);
}

}  // namespace

bool vufs_run_read(vufs_run* run, void* buf, uint32_t* len, void* user) {
  return run_call(run, false, buf, len, user);
}

bool vufs_run_write(vufs_run* run, const void* buf, uint32_t* len, void* user) {
  return run_call(run, true, const_cast<void*>(buf), len, user);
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
  const char* type = vufs_type_name(vufs_mount_type(t.mount));
  return type && vufs_name_equal(type, name);
}
