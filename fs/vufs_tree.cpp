/*
 * Walks, grows and prunes the name tree declared in vufs_tree.h, comparing names byte by byte with
 * only A..Z folded to lowercase. vufs_tree_walk splits a path at slashes, skipping runs of them,
 * and in create mode records each node it adds so that a failure partway removes them again
 * through vufs_tree_prune. Plain nodes belong to the tree: prune frees them with delete, and
 * foreach and scan never pass them to a callback.
 */
#include "fs/vufs_tree.h"

#include "fs/vufs.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* skip_slashes(const char* p) {
  while (*p == '/') ++p;
  return p;
}

void unlink_from_parent(vufs_node* n) {
  if (n->parent) n->parent->children.erase(n->name);
  n->parent = nullptr;
}

}  // namespace

// Bytes are compared signed, so bytes 0x80 and up sort before every ASCII byte; past the common
// part the shorter name comes first, so "a" equals "A" and "ab" sorts before "AbC".
int vufs_name_compare(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const signed char x = static_cast<signed char>(fold(a[i]));
    const signed char y = static_cast<signed char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Transparent, so children.find can take the string_view component without building a std::string.
bool vufs_name_less::operator()(std::string_view a, std::string_view b) const { return vufs_name_compare(a, b) < 0; }

verr_t vufs_tree_walk(vufs_node* root, const char* path, vufs_walk* w) {
  if (!root || !w) return VERR_INVAL;
  const bool strict = root->strict;
  const char* p = skip_slashes(path ? path : "");
  vufs_node* cur = root;
  std::vector<vufs_node*> made;  // created by this walk, oldest first
  // Prunes upward from the newest node this walk made, so the chain it added goes with it; object
  // nodes go to the destroy callback and plain ones are deleted.
  auto undo = [&](verr_t rc) {
    if (!made.empty()) vufs_tree_prune(made.back(), nullptr, w->destroy, w->user);
    return rc;
  };
  // Scan visits the root first with the whole path; a false there stops the walk at the root.
  if (w->mode == vufs_walk_mode::scan && w->visit && !w->visit(w->user, root, p)) {
    w->node = root;
    w->rest = p;
    return 0;
  }
  while (*p) {
    const char* end = std::strchr(p, '/');
    const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    const std::string_view comp(p, len);
    const char* after = skip_slashes(p + len);
    const bool more = *after != 0;
    // A trailing slash names a directory in a strict tree.
    const bool dir_form = more || (end != nullptr);
    auto it = cur->children.find(comp);
    vufs_node* next;
    if (it != cur->children.end()) {
      next = it->second;
      // In a strict tree a component in directory form must be a plain node and the last one an
      // object node; a mismatch fails with VERR_BUSY on create and VERR_NOTFOUND on lookup, while
      // scan ignores it.
      if (strict && w->mode != vufs_walk_mode::scan && next->plain != dir_form)
        return undo(w->mode == vufs_walk_mode::create ? VERR_BUSY : VERR_NOTFOUND);
    } else {
      if (w->mode != vufs_walk_mode::create) return VERR_NOTFOUND;
      verr_t err = 0;
      if (strict && dir_form) {
        next = new (std::nothrow) vufs_node;
        if (!next) return undo(VERR_NOMEM);
        next->plain = true;
      } else {
        next = w->make ? w->make(w->user, comp, &err) : nullptr;
        if (!next) return undo(err ? err : VERR_NOMEM);
      }
      next->name.assign(comp);
      next->parent = cur;
      cur->children.emplace(next->name, next);
      made.push_back(next);
    }
    cur = next;
    p = after;
    // Only object nodes are visited, after p has moved past the component, so rest excludes it.
    if (w->mode == vufs_walk_mode::scan && !cur->plain && w->visit && !w->visit(w->user, cur, p)) break;
  }
  w->node = cur;
  w->rest = p;
  return 0;
}

bool vufs_tree_foreach(vufs_node* node, bool (*cb)(void* user, vufs_node* node), void* user, bool recursive) {
  if (!node) return true;
  for (auto& [name, child] : node->children) {
    if (!child->plain && !cb(user, child)) return false;
    if (recursive && !vufs_tree_foreach(child, cb, user, true)) return false;
  }
  return true;
}

void vufs_tree_prune(vufs_node* node, bool (*may_go)(void* user, vufs_node* node),
                     void (*destroy)(void* user, vufs_node* node), void* user) {
  // The root has no parent and is never removed, and a node that still has children stops the
  // climb.
  while (node && node->parent && node->children.empty()) {
    if (may_go && !may_go(user, node)) return;
    vufs_node* parent = node->parent;
    unlink_from_parent(node);
    if (node->plain)
      delete node;
    else if (destroy)
      destroy(user, node);
    node = parent;
  }
}
