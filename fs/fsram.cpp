// The RAM file system "fsram", mounted at "/sys/dev/ram/": one flat level of
// named files plus unnamed files (the directory listings of every other
// type), all kept in memory.
//
// Objects and references:
// - The instance (made by create) is a vobj with a recursive vmutex and the
//   list of its files in creation order. The mount holds one reference and
//   every file holds one until it is destroyed, so a file that dies while its
//   mount is being taken down can still take the instance lock.
// - A RAM file is a vobj; its header's ctx word records the serving mount
//   (cleared by detach). open returns a new file with two references and an
//   existing one with one more. A named file's first reference is its own
//   place in the list and also stands for its open files (keep reports it),
//   so it outlives its handles until remove; an unnamed file's first
//   reference stands for its open files, so its last handle destroys it.
//   remove and detach give that reference up through vufs_owner_retire,
//   which also unbinds the open files (they fail with -5 from then on).
// - The instance lock guards the list and each file's "linked" mark; each
//   file's own vmutex guards its buffer, size, maximum and times. Lock order:
//   instance lock, then one file lock at a time.
//
// Flags: the attributes given to open with the file bit added, except for
// attributes that name a directory: a listing file made by another type
// stands for the directory it lists (0xa000000 for a mount root, 0x2000000
// for a directory), as the RAM file system's own listing does.
//
// Content rules: the capacity is a multiple of 4096 (at least 4096) and never
// exceeds the maximum size, which is also a multiple of 4096. A write stores
// what fits below the maximum and reports the count stored (a short write,
// never an error). Bytes between the old end and a later write or a growing
// truncate read as zeros. Times are runtime ticks (vtick), not seconds.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/vruntime.h"
#include "core/vsync.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kDefaultMax = 0x400000;      // 4 MiB
constexpr uint64_t kLargestMax = 0xFFFFF000u;   // the largest multiple of 4096 in 32 bits
constexpr uint32_t kWrapFlag = 0x8000;          // positions wrap modulo the maximum
constexpr uint32_t kListingFlags = VUFS_ATTR_DIR | VUFS_ATTR_MOUNT;
constexpr uint32_t kOptMaxSize = 0;
constexpr char kOptMaxSizeName[] = "max size";
constexpr verr_t kKeep = VERR_ACCESS;           // keep's answer for a named file

struct ram_instance {
  vhandle lock = nullptr;  // recursive vmutex
  vlist files;             // ram_file::link, in creation order
};

struct ram_file {
  vlist link;                    // in the instance's list while linked
  vhandle lock = nullptr;        // vmutex guarding the fields below
  uint8_t* data = nullptr;
  uint32_t capacity = 0;         // bytes allocated
  uint32_t max_size = kDefaultMax;
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t ctime = 0;
  uint32_t mtime = 0;
  uint32_t atime = 0;
  char* name = nullptr;          // none for an unnamed file; never changes
  vhandle instance = nullptr;    // counted reference
  bool linked = false;           // guarded by the instance lock
};

void instance_destroy(vhandle h) {
  vobj_release(vobj_body<ram_instance>(h)->lock);
  vobj_free<ram_instance>(h);
}

void file_destroy(vhandle h);

ram_instance* instance_of(void* h) {
  return vobj_valid(h, instance_destroy) ? vobj_body<ram_instance>(h) : nullptr;
}
ram_file* file_of(vhandle h) { return vobj_valid(h, file_destroy) ? vobj_body<ram_file>(h) : nullptr; }
vhandle handle_of(ram_file* f) { return vobj_handle_of(f); }

uint32_t now() { return static_cast<uint32_t>(vtick()); }

// n rounded up to a multiple of 4096, at least 4096 (64-bit: no overflow).
uint64_t round_page(uint64_t n) { return std::max<uint64_t>(kPage, (n + kPage - 1) / kPage * kPage); }

// Holds a vmutex for a scope (without limit).
class hold {
 public:
  explicit hold(vhandle m) : m_(m), rc_(vmutex_lock(m, VTIMEOUT_INFINITE)) {}
  ~hold() {
    if (rc_ == 0) vmutex_unlock(m_);
  }
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;
  verr_t rc() const { return rc_; }

 private:
  vhandle m_;
  verr_t rc_;
};

// Reallocates the buffer to cap bytes. False (buffer unchanged) on failure.
bool set_capacity(ram_file* f, uint32_t cap) {
  void* p = std::realloc(f->data, cap);
  if (!p) return false;
  f->data = static_cast<uint8_t*>(p);
  f->capacity = cap;
  return true;
}

// Zero-fills the gap between the current end and to, then moves the end
// there. to must not exceed the capacity.
void extend_to(ram_file* f, uint32_t to) {
  if (to > f->size) {
    std::memset(f->data + f->size, 0, to - f->size);
    f->size = to;
  }
}

// Stores up to n bytes at pos; returns the count stored. Nothing is stored
// at or past the maximum. File lock held.
uint32_t store_at(ram_file* f, uint64_t at, const void* src, uint32_t n) {
  if (n == 0 || at >= f->max_size) return 0;
  const auto pos = static_cast<uint32_t>(at);  // below the maximum: fits
  const uint64_t end = uint64_t{pos} + n;
  if (f->capacity < end) {
    const uint64_t want = std::min<uint64_t>(f->max_size, round_page(end));
    if (want > f->capacity) set_capacity(f, static_cast<uint32_t>(want));  // failure: keep the old buffer
  }
  if (pos >= f->capacity) return 0;
  const uint32_t stored = std::min(n, f->capacity - pos);
  extend_to(f, pos);
  std::memcpy(f->data + pos, src, stored);
  f->size = std::max(f->size, pos + stored);
  return stored;
}

// The handle's position, all 64 bits (all ones without a handle), wrapped
// modulo the maximum when the file asks for it. A position at or past the
// maximum stores and reads nothing. File lock held.
uint64_t position_of(const vufs_opctx* ctx, const ram_file* f) {
  uint64_t pos = vufs_file_position(ctx ? ctx->file : nullptr);
  if (f->flags & kWrapFlag) pos %= f->max_size;
  return pos;
}

// The live named file called name (case-insensitive) with a new reference,
// or none. Instance lock held.
vhandle find_named(ram_instance* inst, const char* name) {
  for (vlist* p = inst->files.next; p != &inst->files; p = p->next) {
    ram_file* f = vlist_entry(p, &ram_file::link);
    if (f->name && vufs_name_equal(f->name, name) && vobj_retain(handle_of(f))) return handle_of(f);
  }
  return nullptr;
}

void file_destroy(vhandle h) {
  ram_file* f = vobj_body<ram_file>(h);
  if (ram_instance* inst = f->instance ? vobj_body<ram_instance>(f->instance) : nullptr) {
    {
      hold g(inst->lock);
      if (f->linked) {
        vlist_unlink(&f->link);
        f->linked = false;
      }
    }
    vobj_release(f->instance);
  }
  if (f->lock) vobj_release(f->lock);
  std::free(f->data);
  std::free(f->name);
  vobj_free<ram_file>(h);
}

// A new file with one reference, not yet in the list. 0 or -19 / the lock's
// code; on failure nothing is left behind.
verr_t make_file(vhandle inst_h, const char* name, uint32_t attrs, vhandle mount, vhandle* out) {
  vhandle h = vobj_make<ram_file>(file_destroy);
  if (!h) return VERR_NOMEM;
  ram_file* f = vobj_body<ram_file>(h);
  vlist_init(&f->link);
  verr_t rc = vmutex_create(&f->lock);
  if (rc == 0) {
    f->data = static_cast<uint8_t*>(std::malloc(kPage));
    f->name = name ? strdup(name) : nullptr;
    if (!f->data || (name && !f->name)) rc = VERR_NOMEM;
  }
  if (rc != 0) {
    vobj_release(h);
    return rc;
  }
  f->capacity = kPage;
  // A directory listing says what it lists and carries no file bit.
  f->flags = (attrs & VUFS_ATTR_DIR) ? attrs : attrs | VUFS_ATTR_FILE;
  f->ctime = f->mtime = f->atime = now();
  vobj_retain(inst_h);
  f->instance = inst_h;
  vufs_owner_set_mount(h, mount);
  *out = h;
  return 0;
}

// Appends one listing record for every file of the instance (listing
// included) to listing. Ends at the first record that is too long, a file
// that cannot be locked, or a record that does not fit whole. Instance lock
// held.
void fill_listing(ram_instance* inst, ram_file* listing) {
  for (vlist* p = inst->files.next; p != &inst->files; p = p->next) {
    ram_file* f = vlist_entry(p, &ram_file::link);
    char rec[VUFS_LIST_RECORD_MAX];
    int n;
    {
      hold g(f->lock);
      if (g.rc() != 0) return;
      n = vufs_listing_format(rec, f->name ? f->name : ".", vufs_attr{f->flags, f->ctime, f->mtime, f->atime, f->size});
    }
    if (n < 0) return;
    hold g(listing->lock);
    if (g.rc() != 0) return;
    const uint32_t end = listing->size;
    if (uint64_t{end} + static_cast<uint32_t>(n) > listing->max_size) return;
    if (store_at(listing, end, rec, static_cast<uint32_t>(n)) != static_cast<uint32_t>(n)) {
      listing->size = end;  // no partial record
      return;
    }
  }
}

// ---- slots ----------------------------------------------------------------

verr_t ram_open(const char* path, uint32_t mode, uint32_t attrs, vhandle* out, vufs_opctx* ctx) {
  if (!out || !ctx) return VERR_INVAL;
  if (!path) path = "";
  if (std::strchr(path, '/')) return VERR_BADNAME;
  vhandle inst_h = vufs_mount_instance(ctx->mount);
  ram_instance* inst = instance_of(inst_h);
  if (!inst) return VERR_INVAL;
  const bool named = *path != '\0' && *path != '.';

  hold g(inst->lock);
  if (g.rc() != 0) return g.rc();
  if (named) {
    if (vhandle h = find_named(inst, path)) {
      if (mode & VUFS_EXCL) {
        vobj_release(h);
        return VERR_EXISTS;
      }
      *out = h;
      return 0;
    }
  }
  if (*path != '\0' && !(mode & VUFS_CREATE)) return VERR_NOTFOUND;

  vhandle h;
  if (verr_t rc = make_file(inst_h, named ? path : nullptr, attrs, ctx->mount, &h); rc != 0) return rc;
  ram_file* f = vobj_body<ram_file>(h);
  vobj_retain(h);  // the caller's reference
  vlist_push_back(&inst->files, &f->link);
  f->linked = true;
  if (*path == '\0') {
    {
      hold fg(f->lock);
      f->flags = kListingFlags;
    }
    fill_listing(inst, f);
  }
  *out = h;
  return 0;
}

verr_t ram_read(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  ram_file* f = file_of(obj);
  if (!f || !len || !buf) return VERR_INVAL;
  hold g(f->lock);
  if (g.rc() != 0) return g.rc();
  f->atime = now();
  const uint64_t pos = position_of(ctx, f);
  const uint32_t n = pos < f->size ? std::min(static_cast<uint32_t>(f->size - pos), *len) : 0;
  if (n != 0) std::memcpy(buf, f->data + pos, n);
  *len = n;
  return 0;
}

verr_t ram_write(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void*, vhandle) {
  ram_file* f = file_of(obj);
  if (!f || !len || (*len != 0 && !buf)) return VERR_INVAL;
  hold g(f->lock);
  if (g.rc() != 0) return g.rc();
  const uint32_t t = now();
  f->atime = t;
  *len = store_at(f, position_of(ctx, f), buf, *len);
  if (*len != 0) f->mtime = t;
  return 0;
}

verr_t ram_truncate(vhandle obj, int64_t* size, vufs_opctx* ctx) {
  ram_file* f = file_of(obj);
  if (!f || !size) return VERR_INVAL;
  uint64_t want;
  if (*size == -1) {
    want = vufs_file_position(ctx ? ctx->file : nullptr);  // all ones without a handle
    if (want == ~uint64_t{0}) return VERR_INVAL;
  } else if (*size < 0) {
    return VERR_INVAL;
  } else {
    want = static_cast<uint64_t>(*size);
  }
  hold g(f->lock);
  if (g.rc() != 0) return g.rc();
  f->atime = now();
  const uint32_t old = f->size;
  if (want < f->size) {
    f->size = static_cast<uint32_t>(want);
    const uint64_t cap = round_page(want);
    if (cap < f->capacity) set_capacity(f, static_cast<uint32_t>(cap));  // a failed shrink is harmless
  } else if (want > f->size) {
    if (want > f->capacity) {
      // Grown towards the new size, never beyond the maximum; a size the
      // buffer cannot reach leaves everything as it was.
      const uint64_t cap = std::min<uint64_t>(round_page(want), f->max_size);
      if (cap < want || !set_capacity(f, static_cast<uint32_t>(cap))) return VERR_NOMEM;
    }
    extend_to(f, static_cast<uint32_t>(want));
  }
  if (f->size != old) f->mtime = now();
  *size = f->size;
  return 0;
}

verr_t ram_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx*) {
  ram_file* f = file_of(obj);
  if (!f || !len || !buf) return VERR_INVAL;
  if (code == (VUFS_OPT_NAME | kOptMaxSize)) {
    const uint32_t n = std::min<uint32_t>(*len, sizeof kOptMaxSizeName - 1);
    std::memcpy(buf, kOptMaxSizeName, n);
    *len = n;
    return 0;
  }
  if (code != kOptMaxSize) return VERR_NOTFOUND;
  if (*len < sizeof(uint32_t)) return VERR_TOOSMALL;
  hold g(f->lock);
  if (g.rc() != 0) return g.rc();
  std::memcpy(buf, &f->max_size, sizeof(uint32_t));
  *len = sizeof(uint32_t);
  return 0;
}

verr_t ram_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx*) {
  ram_file* f = file_of(obj);
  if (!f || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return VERR_NOTSUP;
  if (code != kOptMaxSize) return VERR_NOTFOUND;
  if (*len < sizeof(uint32_t) || !buf) return VERR_INVAL;
  uint32_t v;
  std::memcpy(&v, buf, sizeof v);
  const auto max = static_cast<uint32_t>(std::min(round_page(v), kLargestMax));
  hold g(f->lock);
  if (g.rc() != 0) return g.rc();
  if (max < f->capacity) {
    const uint32_t old_size = f->size;
    f->size = std::min(f->size, max);
    const auto cap = static_cast<uint32_t>(round_page(f->size));
    if (cap < f->capacity) set_capacity(f, cap);
    if (f->capacity > max) {
      f->size = old_size;
      return VERR_NOMEM;
    }
  }
  f->max_size = max;
  *len = sizeof(uint32_t);
  return 0;
}

verr_t ram_stat(const char* path, vufs_attr* out, vufs_opctx* ctx) {
  if (!out) return VERR_INVAL;
  if (!path || *path == '\0') {
    *out = vufs_attr{kListingFlags, 0, 0, 0, 0};
    return 0;
  }
  if (*path == '.') return VERR_NOTSUP;
  ram_instance* inst = instance_of(vufs_mount_instance(ctx ? ctx->mount : nullptr));
  if (!inst) return VERR_INVAL;
  vobj_ref file;
  {
    hold g(inst->lock);
    if (g.rc() != 0) return g.rc();
    file.reset(find_named(inst, path));
  }
  if (!file) return VERR_NOTFOUND;
  ram_file* f = vobj_body<ram_file>(file.get());
  hold g(f->lock);
  if (g.rc() != 0) return g.rc();
  f->atime = now();
  *out = vufs_attr{f->flags, f->ctime, f->mtime, f->atime, f->size};
  return 0;
}

verr_t ram_remove(const char* path, vufs_opctx* ctx) {
  if (!path || *path == '\0' || *path == '.') return VERR_NOTSUP;
  ram_instance* inst = instance_of(vufs_mount_instance(ctx ? ctx->mount : nullptr));
  if (!inst) return VERR_INVAL;
  vobj_ref file;
  {
    hold g(inst->lock);
    if (g.rc() != 0) return g.rc();
    file.reset(find_named(inst, path));
    if (!file) return 0;
    ram_file* f = vobj_body<ram_file>(file.get());
    // Out of the list at once, so that no later lookup finds it.
    vlist_unlink(&f->link);
    f->linked = false;
  }
  // Its own reference (which stands for its open files) goes, and the files
  // are unbound; the lookup's reference goes with `file`.
  vufs_owner_retire(file.get());
  return 0;
}

verr_t ram_keep(vhandle obj) {
  ram_file* f = file_of(obj);
  return f && f->name ? kKeep : 0;
}

verr_t ram_create(void** instance, const char*) {
  if (!instance) return VERR_INVAL;
  if (verr_t rc = vruntime_init(); rc != 0) return rc;
  vhandle h = vobj_make<ram_instance>(instance_destroy);
  if (!h) return VERR_NOMEM;
  ram_instance* inst = vobj_body<ram_instance>(h);
  vlist_init(&inst->files);
  if (verr_t rc = vmutex_create(&inst->lock); rc != 0) {
    vobj_release(h);
    return rc;
  }
  *instance = h;
  return 0;
}

verr_t ram_free(void* instance) {
  vobj_release(instance);  // files still alive keep it until they go
  return 0;
}

// Every file is taken out of the list, loses its mount and its files, and
// the reference standing for them (a named file's own, an unnamed file's
// open-files reference) goes. A file already dying on another thread
// finishes on its own.
verr_t ram_detach(vufs_mount_inst* mi) {
  ram_instance* inst = instance_of(mi ? mi->instance : nullptr);
  if (!inst) return 0;
  hold g(inst->lock);  // recursive: a file destroyed here takes it again
  while (!vlist_empty(&inst->files)) {
    ram_file* f = vlist_entry(inst->files.next, &ram_file::link);
    vlist_unlink(&f->link);
    f->linked = false;
    vhandle h = handle_of(f);
    if (!vobj_retain(h)) continue;
    vufs_owner_retire(h);
    vobj_release(h);
  }
  return 0;
}

}  // namespace

verr_t fsram_register() {
  vufs_ops ops{};
  ops.remove = ram_remove;
  ops.stat = ram_stat;
  ops.open = ram_open;
  ops.truncate = ram_truncate;
  ops.read = ram_read;
  ops.write = ram_write;
  ops.getopt = ram_getopt;
  ops.setopt = ram_setopt;
  ops.keep = ram_keep;
  ops.detach = ram_detach;
  ops.create = ram_create;
  ops.free = ram_free;
  return vufs_builtin_register("fsram", ops, VUFS_RAM_PREFIX);
}
