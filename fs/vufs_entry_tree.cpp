// Trees of entries that live while open (see vufs_entry_tree.h).
#include "fs/vufs_entry_tree.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/vsync.h"
#include "fs/vufs.h"

namespace {

struct entry_tree {
  vhandle lock = nullptr;  // vrwlock over the nodes and every entry's node field
  vufs_entry_node root;
};

void tree_destroy(vhandle h);

entry_tree* tree_of(vhandle h) { return vobj_valid(h, tree_destroy) ? vobj_body<entry_tree>(h) : nullptr; }
vufs_entry_node* as_entry_node(vufs_node* n) { return static_cast<vufs_entry_node*>(n); }

// Frees every node below n (their entries are already detached from them).
void free_below(vufs_node* n) {
  for (auto& [name, child] : n->children) {
    free_below(child);
    delete child;
  }
  n->children.clear();
}

void tree_destroy(vhandle h) {
  entry_tree* t = vobj_body<entry_tree>(h);
  free_below(&t->root);
  if (t->lock) vobj_release(t->lock);
  vobj_free<entry_tree>(h);
}

// Holds the tree lock for a scope.
class hold {
 public:
  hold(entry_tree* t, bool exclusive) : t_(t), rc_(exclusive ? vrwlock_write(t->lock) : vrwlock_read(t->lock)) {}
  ~hold() {
    if (rc_ == 0) vrwlock_unlock(t_->lock);
  }
  hold(const hold&) = delete;
  hold& operator=(const hold&) = delete;
  verr_t rc() const { return rc_; }

 private:
  entry_tree* t_;
  verr_t rc_;
};

bool inactive(void*, vufs_node* n) { return as_entry_node(n)->entry == nullptr; }
void delete_node(void*, vufs_node* n) { delete as_entry_node(n); }

vufs_node* make_node(void*, std::string_view, verr_t* err) {
  auto* n = new (std::nothrow) vufs_entry_node;
  if (!n) *err = VERR_NOMEM;
  return n;
}

// The live entry of n with one more reference, or none (inactive or dying).
vhandle retain_entry(vufs_entry_node* n) { return n->entry && vobj_retain(n->entry) ? n->entry : nullptr; }

// Separates n from its entry (live or dying). Lock held exclusively.
void detach_entry(vufs_entry_node* n) {
  if (n->body) n->body->node = nullptr;
  n->entry = nullptr;
  n->body = nullptr;
}

// Takes n out of the tree with its inactive ancestors that have no other
// children; the root only loses its entry. Lock held exclusively.
void prune(vufs_entry_node* n) {
  detach_entry(n);
  vufs_tree_prune(n, inactive, delete_node, nullptr);
}

verr_t lookup(entry_tree* t, const char* path, vufs_entry_node** out) {
  vufs_walk w;
  if (verr_t rc = vufs_tree_walk(&t->root, path, &w); rc != 0) return rc;
  *out = as_entry_node(w.node);
  return 0;
}

// Collects the live entries below n with a reference each and frees the
// nodes. Lock held exclusively.
void take_apart(vufs_node* n, std::vector<vhandle>* live) {
  for (auto& [name, child] : n->children) {
    take_apart(child, live);
    auto* c = as_entry_node(child);
    if (vhandle e = retain_entry(c)) live->push_back(e);
    detach_entry(c);
    delete c;
  }
  n->children.clear();
}

}  // namespace

verr_t vufs_entry_lock(vhandle tree, bool exclusive) {
  entry_tree* t = tree_of(tree);
  if (!t) return VERR_INVAL;
  return exclusive ? vrwlock_write(t->lock) : vrwlock_read(t->lock);
}

void vufs_entry_unlock(vhandle tree) {
  if (entry_tree* t = tree_of(tree)) vrwlock_unlock(t->lock);
}

verr_t vufs_entry_tree_create(vhandle* out) {
  if (!out) return VERR_INVAL;
  vhandle h = vobj_make<entry_tree>(tree_destroy);
  if (!h) return VERR_NOMEM;
  if (verr_t rc = vrwlock_create(&vobj_body<entry_tree>(h)->lock); rc != 0) {
    vobj_release(h);
    return rc;
  }
  *out = h;
  return 0;
}

void vufs_entry_tree_release(vhandle tree) { vobj_release(tree); }

verr_t vufs_entry_open_create(vhandle tree, const char* path, bool excl, vhandle mount, vufs_entry_make_fn make,
                              vhandle* out) {
  entry_tree* t = tree_of(tree);
  if (!t || !make || !out) return VERR_INVAL;
  hold g(t, true);
  if (g.rc() != 0) return g.rc();
  vufs_walk w;
  w.mode = vufs_walk_mode::create;
  w.make = make_node;
  w.destroy = delete_node;
  if (verr_t rc = vufs_tree_walk(&t->root, path ? path : "", &w); rc != 0) return rc;
  auto* n = as_entry_node(w.node);
  if (vhandle e = retain_entry(n)) {
    if (excl) {
      vobj_release(e);  // the node holds another: never the last here
      return VERR_EXISTS;
    }
    *out = e;
    return 0;
  }
  // Inactive, or its entry is dying (its destroy, waiting for this lock,
  // then finds itself out of the node).
  detach_entry(n);
  vufs_entry* body = nullptr;
  vhandle e = make(&body);
  if (!e || !body) {
    if (n != &t->root && n->children.empty()) prune(n);
    return VERR_NOMEM;
  }
  vobj_retain(tree);
  body->tree = tree;
  body->node = n;
  n->entry = e;
  n->body = body;
  vufs_owner_set_mount(e, mount);
  vobj_retain(e);  // the caller's; the first stands for the open files
  *out = e;
  return 0;
}

verr_t vufs_entry_find(vhandle tree, const char* path, vhandle* out) {
  entry_tree* t = tree_of(tree);
  if (!t || !out) return VERR_INVAL;
  hold g(t, false);
  if (g.rc() != 0) return g.rc();
  vufs_entry_node* n;
  if (verr_t rc = lookup(t, path ? path : "", &n); rc != 0) return rc;
  vhandle e = retain_entry(n);
  if (!e) return VERR_NOTFOUND;
  *out = e;
  return 0;
}

bool vufs_entry_exists(vhandle tree, const char* path) {
  vhandle e;
  if (vufs_entry_find(tree, path, &e) != 0) return false;
  vobj_release(e);
  return true;
}

verr_t vufs_entry_scan(vhandle tree, const char* path, vufs_entry_pick_fn pick, vhandle* out, const char** rest) {
  entry_tree* t = tree_of(tree);
  if (!t || !pick || !out || !rest) return VERR_INVAL;
  struct scan {
    vufs_entry_pick_fn pick;
    vhandle found = nullptr;
  } s{pick};
  hold g(t, false);
  if (g.rc() != 0) return g.rc();
  vufs_walk w;
  w.mode = vufs_walk_mode::scan;
  w.user = &s;
  w.visit = [](void* user, vufs_node* node, const char*) {
    auto* sc = static_cast<scan*>(user);
    auto* n = as_entry_node(node);
    if (!n->body || !sc->pick(n->body)) return true;
    sc->found = retain_entry(n);
    return sc->found == nullptr;  // a dying entry is passed over
  };
  if (verr_t rc = vufs_tree_walk(&t->root, path ? path : "", &w); rc != 0) return rc;
  if (!s.found) return VERR_NOTFOUND;
  *out = s.found;
  *rest = w.rest;
  return 0;
}

verr_t vufs_entry_remove(vhandle tree, const char* path) {
  entry_tree* t = tree_of(tree);
  if (!t) return VERR_INVAL;
  vhandle e = nullptr;
  {
    hold g(t, true);
    if (g.rc() != 0) return g.rc();
    vufs_entry_node* n;
    if (verr_t rc = lookup(t, path ? path : "", &n); rc != 0) return rc;
    e = retain_entry(n);
    if (!e) return VERR_NOTFOUND;
    // Out of the tree at once, so that no open finds it any more.
    prune(n);
  }
  vufs_owner_retire(e);  // unbinds its files, drops the reference standing for them
  vobj_release(e);       // ours; normally destroys the entry here
  return 0;
}

verr_t vufs_entry_list(vhandle tree, const char* path, uint32_t listing_flags, uint32_t child_flags, vhandle* out) {
  entry_tree* t = tree_of(tree);
  if (!t || !out) return VERR_INVAL;
  vhandle listing = vufs_listing_open(listing_flags);
  if (!listing) return verr_code_or_unspecified(verr_get());
  verr_t rc;
  {
    hold g(t, false);
    rc = g.rc();
    vufs_entry_node* n = nullptr;
    if (rc == 0) rc = lookup(t, path ? path : "", &n);
    const vufs_attr a{child_flags, 0, 0, 0, 0};
    if (rc == 0) {
      for (auto& [name, child] : n->children)
        if (vufs_listing_add(listing, name.c_str(), a) < 0) break;  // too long: left out; short: ends
    }
  }
  if (rc == 0) rc = vufs_listing_rewind(listing);
  if (rc != 0) {
    vufs_close(listing);
    return rc;
  }
  *out = listing;
  return 0;
}

void vufs_entry_unlink(vufs_entry* e) {
  if (!e) return;
  vhandle tree = std::exchange(e->tree, nullptr);
  entry_tree* t = tree_of(tree);
  if (!t) return;
  {
    // Taken again when remove or detach holds it and drops the last
    // reference; a node still carrying the entry is pruned whatever the lock
    // says, since nobody can reach the dying entry any more.
    hold g(t, true);
    if (e->node) prune(e->node);
  }
  vobj_release(tree);
}

void vufs_entry_detach(vhandle tree) {
  entry_tree* t = tree_of(tree);
  if (!t) return;
  std::vector<vhandle> live;
  {
    hold g(t, true);
    take_apart(&t->root, &live);
    if (vhandle e = retain_entry(&t->root)) live.push_back(e);
    detach_entry(&t->root);
  }
  for (vhandle e : live) {
    vufs_owner_retire(e);
    vobj_release(e);  // ours
  }
}
