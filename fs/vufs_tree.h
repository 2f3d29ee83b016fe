// The ordered, case-insensitive name tree used by the mount tree and by
// device and link trees. Children of a node are kept in name order (letters
// A..Z folded, signed bytes, a prefix first).
//
// A strict tree makes intermediate path components plain nodes itself and
// lets the caller make the last component (an object node); in a non-strict
// tree every node is an object node made by the caller. Object nodes are the
// caller's records deriving from vufs_node; the tree never frees them
// itself but hands them to the destroy callback.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "core/verr.h"

struct vufs_node;

struct vufs_name_less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct vufs_node {
  virtual ~vufs_node() = default;
  std::string name;            // empty for a root
  bool plain = false;          // an intermediate directory made by the tree
  bool strict = false;         // on a root: the tree is strict
  vufs_node* parent = nullptr;
  std::map<std::string, vufs_node*, vufs_name_less> children;
};

enum class vufs_walk_mode { lookup, create, scan };

struct vufs_walk {
  vufs_walk_mode mode = vufs_walk_mode::lookup;
  void* user = nullptr;
  // create: makes the object node for a component (none with *err set).
  vufs_node* (*make)(void* user, std::string_view name, verr_t* err) = nullptr;
  // scan: called with the root and each object node reached, with the path
  // remaining after it; false stops the walk there.
  bool (*visit)(void* user, vufs_node* node, const char* rest) = nullptr;
  // frees an object node (undoing a partly created path, pruning).
  void (*destroy)(void* user, vufs_node* node) = nullptr;
  // results
  vufs_node* node = nullptr;   // the node reached
  const char* rest = nullptr;  // the path after it
};

// Walks path from root (see vufs_walk). 0, -27 (missing component in lookup
// or scan mode, or plain/object mismatch in a strict tree on lookup), -11
// (mismatch on create), -19, or the make callback's error.
verr_t vufs_tree_walk(vufs_node* root, const char* path, vufs_walk* walk);
// Visits the children of node in name order; cb is called for object nodes
// only; with recursive it descends into every child after visiting it.
// False as soon as cb returns false.
bool vufs_tree_foreach(vufs_node* node, bool (*cb)(void* user, vufs_node* node), void* user, bool recursive);
// Removes node, then each ancestor in turn, stopping at a node that still
// has children, the root, or a node may_go refuses. Plain nodes are freed
// here; object nodes go to destroy.
void vufs_tree_prune(vufs_node* node, bool (*may_go)(void* user, vufs_node* node),
                     void (*destroy)(void* user, vufs_node* node), void* user);
