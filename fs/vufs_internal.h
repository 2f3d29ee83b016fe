// Internals shared by the files of the file-system core: the type and mount
// records, the registry and path resolution. Not for types.
#pragma once
#include <atomic>
#include <string>

#include "core/vlist.h"
#include "core/vobj.h"
#include "fs/vufs.h"
#include "fs/vufs_tree.h"

// A type's operations table: a private copy, never changed once published.
// Re-registering publishes a new one; the older ones stay (chained) until the
// type dies, since callers use a table without holding any lock.
struct vufs_ops_table {
  vufs_ops ops;
  const vufs_ops_table* older;
};

struct vufs_fstype_body {
  vlist link;                                 // in the registry's type list
  vlist mounts;                               // the type's mounts, newest first
  std::atomic<const vufs_ops_table*> table;   // the current table
  std::string name;                           // compared case-insensitively
};

struct mount_node;

struct vufs_mount_body {
  vufs_mount_inst inst{};          // instance data and mount argument
  vlist node_link;                 // in the node's mount list, newest first
  mount_node* node = nullptr;
  vlist type_link;                 // in the type's mount list
  vhandle type = nullptr;          // counted reference; cleared at unmount
};

// A node of the mount tree: its mounts, newest first.
struct mount_node : vufs_node {
  vlist mounts;
  mount_node() { vlist_init(&mounts); }
};

// Marks owner as holding no reference for open files yet (a new mount): the
// first file bound to it takes one.
void vufs_owner_unreferenced(vhandle owner);

// The mount serving file with a new reference (the owner itself when it is
// a mount); none when the file is unbound or the mount is gone.
vhandle vufs_file_mount(vhandle file);

// The ops table of a live type; none for an invalid handle.
const vufs_ops* vufs_type_ops(vhandle type);
// The type serving a mount; none when unmounted.
vhandle vufs_mount_type(vhandle mount);

// Result of path resolution.
struct vufs_resolved {
  vhandle mount = nullptr;     // the serving mount, retained; none when no mount
  const char* rest = nullptr;  // the path after the mount (or after the node reached)
  mount_node* node = nullptr;  // the node reached when no mount was found
};
// Resolves path under the shared registry lock. 0 or the walk's error.
verr_t vufs_resolve(const char* path, vufs_resolved* out);
// Writes the mount-tree listing of path's node into listing. 0 or an error.
verr_t vufs_list_mount_node(const char* path, vhandle listing);
