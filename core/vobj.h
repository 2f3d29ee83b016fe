// Reference-counted objects behind handles.
//
// A handle is the address of a vobj header; the type's own fields (its body)
// lie immediately before the header in the same block, so a type reaches its
// body at a fixed distance below the handle. The destroy function identifies
// the type: vobj_valid() checks a handle against it.
//
// Ownership: the creator holds one reference; every vobj_retain() is paired
// with a vobj_release(). The last release unlinks the member link, clears
// every weak reference and calls destroy, on whichever thread released.
//
// Object memory is type-stable: a destroyed block goes to a free list of its
// size and keeps a header whose destroy field is 0, so checking a stale
// handle reads memory that is still ours and fails cleanly with -57.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "core/verr.h"
#include "core/vlist.h"

using vhandle = void*;
using vobj_destroy_fn = void (*)(vhandle);

struct vobj {
  std::atomic<int64_t> count;  // alive while > 0; changed only by CAS
  std::atomic<void*> ctx;      // the type's context word, 0 at construction
  vlist member;                // link into at most one list owned by another
  vlist weak;                  // ring of vobj_weakref records aimed here
  std::atomic<vobj_destroy_fn> destroy;  // identifies the type
  uintptr_t holders;           // VOBJ_HOLDERS_* marks; under the weak-reference lock
};

// Marks for objects whose holders of weak references together own one
// reference (open files and the object that serves them): who gives that
// reference up, and whether holders may still attach. Read and changed only
// under the weak-reference lock; 0 at construction.
constexpr uintptr_t VOBJ_HOLDERS_UNREFERENCED = 0x1;  // the shared reference is not held
constexpr uintptr_t VOBJ_HOLDERS_CLOSED = 0x2;        // no holder may attach any more

// A weak reference: holds no count; target becomes 0 when the target dies.
// All links and targets are guarded by the process-wide weak-reference lock.
struct vobj_weakref {
  vlist link;
  vhandle target;
  uintptr_t tag;  // the holder's own mark (for example "an open file's owner link")
};

inline vobj* vobj_header(vhandle h) { return static_cast<vobj*>(h); }

// True when h is neither 0 nor all ones, its destroy field equals destroy and
// its count is positive.
inline bool vobj_valid(vhandle h, vobj_destroy_fn destroy) {
  if (h == nullptr || h == reinterpret_cast<vhandle>(~uintptr_t{0}) || destroy == nullptr) return false;
  const vobj* o = vobj_header(h);
  return o->destroy.load(std::memory_order_acquire) == destroy && o->count.load(std::memory_order_acquire) > 0;
}
// Adds a reference if the object is still alive (count > 0); false otherwise.
bool vobj_retain(vhandle h);
// Drops a reference and returns what remains; 0 after destroying the object.
// INT64_MIN for handle 0 or an object whose count was already 0 or less.
int64_t vobj_release(vhandle h);
// Points ref at h, or detaches it when h is 0 or not alive. Null ref ignored.
// A record must be detached (vobj_weakref_set(ref, 0)) before its memory
// goes, also when its target is dying: until the target's last release has
// emptied its weak list, the record is still linked there.
void vobj_weakref_init(vobj_weakref* ref);
void vobj_weakref_set(vobj_weakref* ref, vhandle h);
// The current target of ref with a new reference, or none when it is gone or
// dying (a failed get leaves the record where it is).
vhandle vobj_weakref_get(vobj_weakref* ref);

// The process-wide weak-reference lock, for holders that walk an object's
// weak list (its tags tell who points at it). Never held while calling out.
std::mutex& vobj_weak_lock();

// Raw blocks of the type-stable object heap.
void* vobj_block_alloc(size_t size);
void vobj_block_free(void* block, size_t size);

// Body size rounded so that the header that follows it stays aligned.
template <class T>
constexpr size_t vobj_body_size = (sizeof(T) + alignof(vobj) - 1) / alignof(vobj) * alignof(vobj);

template <class T>
inline T* vobj_body(vhandle h) {
  return reinterpret_cast<T*>(static_cast<char*>(h) - vobj_body_size<T>);
}
template <class T>
inline vhandle vobj_handle_of(T* body) {
  return reinterpret_cast<char*>(body) + vobj_body_size<T>;
}

// Constructs an object whose body is T: one zeroed block, T built in place,
// count 1. Returns the handle, or none (with -19 in the error slot).
template <class T, class... Args>
vhandle vobj_make(vobj_destroy_fn destroy, Args&&... args) {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  void* block = vobj_block_alloc(vobj_body_size<T> + sizeof(vobj));
  if (!block) {
    verr_set(VERR_NOMEM);
    return nullptr;
  }
  new (block) T(std::forward<Args>(args)...);
  auto* hdr = reinterpret_cast<vobj*>(static_cast<char*>(block) + vobj_body_size<T>);
  hdr->count.store(1, std::memory_order_relaxed);
  hdr->ctx.store(nullptr, std::memory_order_relaxed);
  vlist_init(&hdr->member);
  vlist_init(&hdr->weak);
  hdr->holders = 0;
  hdr->destroy.store(destroy, std::memory_order_release);
  return hdr;
}

// Ends the body's life and returns the block: for use by destroy functions.
template <class T>
void vobj_free(vhandle h) {
  T* body = vobj_body<T>(h);
  body->~T();
  vobj_block_free(body, vobj_body_size<T> + sizeof(vobj));
}

// Scoped reference: releases on scope exit.
class vobj_ref {
 public:
  vobj_ref() = default;
  explicit vobj_ref(vhandle h) : h_(h) {}  // adopts an existing reference
  vobj_ref(const vobj_ref&) = delete;
  vobj_ref& operator=(const vobj_ref&) = delete;
  vobj_ref(vobj_ref&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  vobj_ref& operator=(vobj_ref&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~vobj_ref() { reset(); }
  void reset(vhandle h = nullptr) {
    if (h_) vobj_release(h_);
    h_ = h;
  }
  vhandle get() const { return h_; }
  vhandle release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  vhandle h_ = nullptr;
};
