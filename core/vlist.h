// Intrusive doubly linked ring. A vlist is both a list head and a member
// link; a detached link points at itself. Callers guard lists with their own
// locks: nothing here is thread-safe.
#pragma once

struct vlist {
  vlist* prev;
  vlist* next;
};

inline void vlist_init(vlist* l) { l->prev = l->next = l; }
inline bool vlist_empty(const vlist* l) { return l->next == l; }

// Links node just before head (at the tail of the ring).
inline void vlist_push_back(vlist* head, vlist* node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

// Unlinks node from whatever ring holds it and self-links it.
inline void vlist_unlink(vlist* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = node;
}

// Moves every node of from, in order, to the tail of to; from ends empty.
inline void vlist_splice_back(vlist* to, vlist* from) {
  if (vlist_empty(from)) return;
  vlist* first = from->next;
  vlist* last = from->prev;
  first->prev = to->prev;
  last->next = to;
  to->prev->next = first;
  to->prev = last;
  vlist_init(from);
}

// The structure whose member is node.
template <class T>
inline T* vlist_entry(vlist* node, vlist T::*member) {
  // The member's offset, measured on suitably aligned storage (no object is
  // built there, only an address is taken).
  alignas(T) static char probe[sizeof(T)];
  const auto offset = reinterpret_cast<char*>(&(reinterpret_cast<T*>(probe)->*member)) - probe;
  return reinterpret_cast<T*>(reinterpret_cast<char*>(node) - offset);
}
