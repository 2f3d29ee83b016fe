// A tree of named entries that live while they are open: the common part of
// the link file system and the executable-entry file system.
//
// The tree is a non-strict name tree (every node is an entry_node) guarded by
// one shared/exclusive lock. A node is *active* while it carries a live entry
// object; nodes made only as intermediate components of a longer path, and
// nodes whose entry has died, are inactive. Opening a path with create makes
// its missing nodes and activates the last one with a new entry object.
//
// Objects and references:
// - The tree is a vobj (the mount's instance data). The mount holds one
//   reference and every entry object holds one, so an entry that dies after
//   its mount went can still take the tree lock.
// - An entry object is a vobj whose body derives from vufs_entry (the type
//   adds its payload: a link target, parameter words). Its header's ctx word
//   records the serving mount (cleared by detach). One reference stands for
//   all its open files: a create-open returns a new entry with two
//   references and an existing one with one more. That reference is given up
//   by the file-system core at the last close, or by remove and detach
//   through vufs_owner_retire, never twice.
// - When an entry's last reference goes, the type's destroy function calls
//   vufs_entry_unlink: the node becomes inactive and leaves the tree with
//   every inactive ancestor that has no other children (the root stays).
//   Until then a dying entry (count 0) counts as absent: lookups skip it and
//   a create-open activates the node with a new entry.
//
// Locking: the tree lock is exclusive for create, remove, unlink and detach
// and shared for lookups, scans and listings. A type reads an entry's
// payload while holding a reference on the entry, or under the tree lock
// while the node holds it. No reference is dropped under the lock.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_tree.h"

struct vufs_entry_node;

// The body every entry object starts with; guarded by the tree lock.
struct vufs_entry {
  virtual ~vufs_entry() = default;
  vhandle tree = nullptr;           // counted reference on the tree
  vufs_entry_node* node = nullptr;  // the node carrying it; none once out of the tree
};

// A node of the tree: its live entry and that entry's body, or none while
// inactive.
struct vufs_entry_node : vufs_node {
  vhandle entry = nullptr;
  vufs_entry* body = nullptr;
};

// Makes a new entry object for a type (count 1, body derived from
// vufs_entry, stored in *body); none with -19 in the error slot.
using vufs_entry_make_fn = vhandle (*)(vufs_entry** body);
// Picks an entry during a scan; called under the shared tree lock with the
// body of a live entry.
using vufs_entry_pick_fn = bool (*)(const vufs_entry* body);

// 0 with a new empty tree (one reference) in out, or -19 / the lock's code.
verr_t vufs_entry_tree_create(vhandle* out);

// Opens path with create (exclusive lock): an active entry gets one more
// reference (-18 with excl, nothing taken); a missing node is made (with any
// missing ancestors) and an inactive one activated with a new entry from
// make recording mount, returned with two references. 0 with the entry in
// out, -19, or the walk's code.
verr_t vufs_entry_open_create(vhandle tree, const char* path, bool excl, vhandle mount, vufs_entry_make_fn make,
                              vhandle* out);
// The live entry at path with one more reference: -27 when a component is
// missing or the last node is inactive.
verr_t vufs_entry_find(vhandle tree, const char* path, vhandle* out);
// Walks path from the root (shared lock) and stops at the first node,
// the root included, whose live entry pick accepts: that entry with one more
// reference, and in rest the part of path after the node (leading slashes
// skipped). -27 when no node on the way is picked or a component is missing
// before one is.
verr_t vufs_entry_scan(vhandle tree, const char* path, vufs_entry_pick_fn pick, vhandle* out, const char** rest);
// True when path names an active node.
bool vufs_entry_exists(vhandle tree, const char* path);
// Takes the entry at path out of the tree at once (exclusive lock): its open
// files fail with -5 from then on, and it dies. 0 or -27 (missing or
// inactive).
verr_t vufs_entry_remove(vhandle tree, const char* path);
// Lists the children of path's node (shared lock) into a new RAM file with
// attributes listing_flags, one record per child in name order with flags
// child_flags and zero size and times; a record too long is left out, a
// short write ends the listing. The file, rewound, in out: 0, the walk's
// code, or the listing's.
verr_t vufs_entry_list(vhandle tree, const char* path, uint32_t listing_flags, uint32_t child_flags, vhandle* out);
// For a type's destroy function: takes the dying entry out of its node and
// prunes the node with its inactive ancestors, then drops the entry's
// reference on the tree.
void vufs_entry_unlink(vufs_entry* e);
// Unmount: every node leaves the tree; each live entry loses its mount, its
// files and the reference standing for them.
void vufs_entry_detach(vhandle tree);
// Drops the mount's reference on the tree.
void vufs_entry_tree_release(vhandle tree);

// Runs fn under the tree lock (exclusive or shared); its result, or the
// lock's code.
template <class F>
verr_t vufs_entry_locked(vhandle tree, bool exclusive, F&& fn);

// ---- implementation of the template ----
verr_t vufs_entry_lock(vhandle tree, bool exclusive);
void vufs_entry_unlock(vhandle tree);

template <class F>
verr_t vufs_entry_locked(vhandle tree, bool exclusive, F&& fn) {
  if (verr_t rc = vufs_entry_lock(tree, exclusive); rc != 0) return rc;
  const verr_t rc = fn();
  vufs_entry_unlock(tree);
  return rc;
}
