// vwaitq: a blocking queue of linked objects. A node is any object's member
// link, so nodes are queued without allocation and without copying. The
// putter hands one counted reference of the node to the queue; the taker
// receives it. The queue can be bounded, paused for takers, closed for
// putters, drained in one step; it carries a state word threads can wait on
// and an owner slot by which one thread claims the consumer role.
// Destroying the queue leaves queued nodes alone: its owner drains them first.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vlist.h"
#include "core/vobj.h"
#include "core/vruntime.h"

constexpr uint32_t VWAITQ_UNBOUNDED = 0xFFFFFFFEu;
constexpr int VWAITQ_FLAG_CLOSED = 0;
constexpr int VWAITQ_FLAG_PAUSED = 1;

// 0 with an unbounded queue in out; -57 no out; -19; lock creation codes.
verr_t vwaitq_create(vhandle* out);
// Sets the limit that bounded puts respect. 0 or -57.
verr_t vwaitq_set_capacity(vhandle q, uint32_t capacity);
// Appends node (its reference passes to the queue). 0; -6 closed; -22 bounded
// and full; -57 (also for a node that is not a live object). claim, when
// given: the caller becomes owner and receives 1 when there was none, else
// receives 0. An unbounded put without claim takes no lock (any thread).
verr_t vwaitq_put(vhandle q, vhandle node, uint8_t* claim, bool bounded);
// Appends every node of list (member links), in order, leaving list empty.
// 0; -6; -22 bounded and count + n exceeds capacity (nothing moved); -57.
verr_t vwaitq_put_list(vhandle q, vlist* list, bool bounded);
// The oldest node in out (with the queue's reference), unlinked unless peek
// (then no reference passes). 0; -1 empty or paused with timeout 0; -3; -16;
// -57. With release_owner, a failed get by the owner clears the owner.
verr_t vwaitq_get(vhandle q, vhandle* out, uint32_t timeout, bool release_owner, bool peek);
// Moves every queued node, oldest first, to the end of list, waiting like
// vwaitq_get until there is one. honour_pause false ignores the pause.
verr_t vwaitq_drain(vhandle q, vlist* list, uint32_t timeout, bool honour_pause);
// The number of queued nodes, counted on the list; -98 when it disagrees
// with the stored count.
verr_t vwaitq_count(vhandle q, uint32_t* out);
// which: VWAITQ_FLAG_PAUSED or VWAITQ_FLAG_CLOSED. Clearing the pause wakes
// all takers. 0 or -57.
verr_t vwaitq_get_flag(vhandle q, uint8_t* out, int which);
verr_t vwaitq_set_flag(vhandle q, uint8_t value, int which);
// Stores the state word and wakes all its waiters. 0 or -57.
verr_t vwaitq_set_state(vhandle q, uint32_t value);
// Waits until, mode 0: state == *value; mode 1: state & *value != 0 (*value
// receives the shared bits); mode 2: all bits of *value set in state.
// -57 for other modes, no value, or *value 0 in modes 1 and 2; -1, -3, -16.
verr_t vwaitq_wait_state(vhandle q, int mode, uint32_t timeout, uint32_t* value);
// -26 when the caller is not the owner; else clears the owner, wakes the
// owner-free waiters, 0.
verr_t vwaitq_release_owner(vhandle q);
// Calls visit(node, ctx) for every queued node, oldest first, under the
// queue's lock: visit must not call into the queue, nor release anything.
// 0, -57 or the lock's code.
verr_t vwaitq_visit(vhandle q, void (*visit)(vhandle node, void* ctx), void* ctx);

// The handle whose member link is node.
inline vhandle vwaitq_node_handle(vlist* node) { return vlist_entry(node, &vobj::member); }
