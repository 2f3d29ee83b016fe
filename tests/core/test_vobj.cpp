/*
 * Tests the reference-counted object base: strong counts and a single run of the destroy function,
 * unlinking from a list on the last release, weak references that empty themselves when their
 * target dies, retains and releases from several threads, and the answer every public sync, queue,
 * wait-queue and thread operation gives to a bad handle. A probe type reports its destroy calls
 * through a counter the test owns, and it can set a weak reference from inside its own destroy
 * function. After the last release, a handle is only passed to calls that the tests expect to see
 * it as dead.
 */
#include "core/vobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/vqueue.h"
#include "core/vsync.h"
#include "core/vthread.h"
#include "core/vwaitq.h"
#include "tests/core/vthread_fixture.h"

namespace {

// A small object type whose destroy function counts its calls.
struct probe_body {
  // Points at a counter owned by the test, so the count can still be read after the object's
  // memory is freed.
  std::atomic<int>* destroyed;
  // Lets a test check what happens when a weak reference is set while its target is in its last
  // release.
  vobj_weakref* late_ref;  // set by the destroy function when given
};

// Runs on the last release. The weak reference is set and the counter bumped before vobj_free,
// because the body cannot be touched once it is freed.
void probe_destroy(vhandle h) {
  probe_body* b = vobj_body<probe_body>(h);
  if (b->late_ref) vobj_weakref_set(b->late_ref, h);  // the object is dying
  b->destroyed->fetch_add(1);
  vobj_free<probe_body>(h);
}

// A second destroy function gives a second object type with the same body layout; vobj_valid tells
// the two apart by destroy function, as ValidRejectsWrongHandles shows.
void other_destroy(vhandle h) { vobj_free<probe_body>(h); }

// The new object starts with a count of 1, which belongs to the caller.
vhandle make_probe(std::atomic<int>* destroyed, vobj_weakref* late_ref = nullptr) {
  vhandle h = vobj_make<probe_body>(probe_destroy);
  vobj_body<probe_body>(h)->destroyed = destroyed;
  vobj_body<probe_body>(h)->late_ref = late_ref;
  return h;
}

TEST(Vobj, CountsAndDestroyOnce) {
  std::atomic<int> destroyed{0};
  vhandle h = make_probe(&destroyed);
  EXPECT_TRUE(vobj_valid(h, probe_destroy));
  EXPECT_EQ(vobj_header(h)->count.load(), 1);
  EXPECT_TRUE(vobj_retain(h));
  // Release answers the count that is left: 1 here because of the retain, and 0 on the release
  // that destroys.
  EXPECT_EQ(vobj_release(h), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(vobj_release(h), 0);
  EXPECT_EQ(destroyed.load(), 1);
  // Dead: nothing more happens.
  EXPECT_FALSE(vobj_valid(h, probe_destroy));
  EXPECT_FALSE(vobj_retain(h));
  // A dead or null handle answers INT64_MIN, and destroy is not called again.
  EXPECT_EQ(vobj_release(h), INT64_MIN);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(vobj_release(nullptr), INT64_MIN);
}

TEST(Vobj, ValidRejectsWrongHandles) {
  std::atomic<int> destroyed{0};
  vhandle h = make_probe(&destroyed);
  vhandle other = vobj_make<probe_body>(other_destroy);
  EXPECT_TRUE(vobj_valid(h, probe_destroy));
  EXPECT_FALSE(vobj_valid(nullptr, probe_destroy));
  // An all-ones pointer is rejected rather than followed.
  EXPECT_FALSE(vobj_valid(reinterpret_cast<vhandle>(~uintptr_t{0}), probe_destroy));
  EXPECT_FALSE(vobj_valid(other, probe_destroy));  // alive, count 1, other type
  // A null type never matches, even for a live object.
  EXPECT_FALSE(vobj_valid(h, nullptr));
  vobj_release(other);
  vobj_release(h);
}

// The last release takes the object out of the list it is a member of.
TEST(Vobj, LastReleaseUnlinksMember) {
  std::atomic<int> destroyed{0};
  vhandle a = make_probe(&destroyed);
  vhandle b = make_probe(&destroyed);
  vlist list;
  vlist_init(&list);
  // Objects join a list through the member link in their header.
  vlist_push_back(&list, &vobj_header(a)->member);
  vlist_push_back(&list, &vobj_header(b)->member);
  // The last release of a unlinks its member, which leaves b as the only entry, so both list.next
  // and list.prev point at it.
  vobj_release(a);
  ASSERT_EQ(list.next, &vobj_header(b)->member);
  EXPECT_EQ(list.prev, &vobj_header(b)->member);
  vobj_release(b);
  EXPECT_TRUE(vlist_empty(&list));
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(Vobj, WeakReferencesEmptyThemselves) {
  std::atomic<int> destroyed{0};
  vhandle h = make_probe(&destroyed);
  vobj_weakref r1, r2, r3;
  // Each reference is initialised before its first set, so its link starts empty.
  for (vobj_weakref* r : {&r1, &r2, &r3}) vobj_weakref_init(r);
  vobj_weakref_set(&r1, h);
  vobj_weakref_set(&r2, h);
  vobj_weakref_set(&r3, h);
  // Setting null takes the reference out of the target's list, which leaves its link empty.
  vobj_weakref_set(&r3, nullptr);  // detached again
  EXPECT_EQ(r3.target, nullptr);
  EXPECT_TRUE(vlist_empty(&r3.link));

  // Get answers a retained handle, so the caller must release it.
  vhandle got = vobj_weakref_get(&r1);
  EXPECT_EQ(got, h);
  EXPECT_EQ(vobj_release(got), 1);  // get took a reference of its own

  vobj_weakref_set(nullptr, h);  // ignored
  // The last release clears every reference still attached: each target becomes null and each link
  // empty.
  EXPECT_EQ(vobj_release(h), 0);
  for (vobj_weakref* r : {&r1, &r2}) {
    EXPECT_EQ(r->target, nullptr);
    EXPECT_TRUE(vlist_empty(&r->link));
  }
  EXPECT_EQ(vobj_weakref_get(&r1), nullptr);
  // Setting to a dead object leaves the reference detached.
  vobj_weakref_set(&r1, h);
  EXPECT_EQ(r1.target, nullptr);
}

// A weak reference set while the target is in its last release stays empty.
TEST(Vobj, WeakReferenceToDyingObjectStaysDetached) {
  std::atomic<int> destroyed{0};
  vobj_weakref late;
  vobj_weakref_init(&late);
  vhandle h = make_probe(&destroyed, &late);
  // The destroy function sets late while the object is in its last release; the reference stays
  // empty and is not left pointing at the freed object.
  EXPECT_EQ(vobj_release(h), 0);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(late.target, nullptr);
  EXPECT_TRUE(vlist_empty(&late.link));
}

// Retains and releases from many threads at once; weak references are set
// and cleared meanwhile. The object dies exactly once, after the last release.
TEST(Vobj, ConcurrentRetainRelease) {
  std::atomic<int> destroyed{0};
  vhandle h = make_probe(&destroyed);
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([h] {
      vobj_weakref r;
      vobj_weakref_init(&r);
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(vobj_retain(h));
        // Odd rounds attach and even rounds detach, so the object's list of weak references
        // changes while other threads retain and release.
        vobj_weakref_set(&r, (i & 1) ? h : nullptr);
        EXPECT_GE(vobj_release(h), 1);
      }
      // The last round (19999) is odd and leaves r attached, so r is detached here before it goes
      // out of scope on this thread's stack.
      vobj_weakref_set(&r, nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(destroyed.load(), 0);
  // Only the test's own reference is left, so this release destroys the object.
  EXPECT_EQ(vobj_release(h), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

// Every public operation answers a bad handle with -57: none, all ones, a
// live object of another type, an object that has been released.
TEST(Vobj, EveryOperationRejectsInvalidHandles) {
  run_on_vthread([] {
    vhandle mutex, cond, rwlock, queue, waitq, thread;
    ASSERT_EQ(vmutex_create(&mutex), 0);
    ASSERT_EQ(vcond_create(mutex, &cond), 0);
    ASSERT_EQ(vrwlock_create(&rwlock), 0);
    ASSERT_EQ(vqueue_create(4, 8, &queue), 0);
    ASSERT_EQ(vwaitq_create(&waitq), 0);
    ASSERT_EQ(vthread_create(&thread, [](void*) -> void* { return nullptr; }, nullptr, 0, 0, 16, "t"), 0);
    ASSERT_EQ(vthread_join(thread), 0);

    std::atomic<int> destroyed{0};
    vhandle node = make_probe(&destroyed);

    // Objects of each kind, then released.
    vhandle dead_mutex, dead_cond, dead_rwlock, dead_queue, dead_waitq, dead_thread;
    ASSERT_EQ(vmutex_create(&dead_mutex), 0);
    ASSERT_EQ(vcond_create(mutex, &dead_cond), 0);
    ASSERT_EQ(vrwlock_create(&dead_rwlock), 0);
    ASSERT_EQ(vqueue_create(4, 8, &dead_queue), 0);
    ASSERT_EQ(vwaitq_create(&dead_waitq), 0);
    ASSERT_EQ(vthread_create(&dead_thread, [](void*) -> void* { return nullptr; }, nullptr, 0, 0, 16, "d"), 0);
    ASSERT_EQ(vthread_join(dead_thread), 0);
    // Each dead_* handle loses its only reference held by the test here, so it can serve as a
    // released object of its own type.
    for (vhandle h : {dead_mutex, dead_cond, dead_rwlock, dead_queue, dead_waitq, dead_thread}) vobj_release(h);
    // The thread drops its own reference just after it reports finished.
    for (int i = 0; i < 1000 && vthread_valid(dead_thread); ++i) vsleep(10);
    ASSERT_FALSE(vthread_valid(dead_thread));

    // 16 bytes cover the 8-byte elements of the queues made above.
    uint8_t buf[16] = {};
    using op = std::function<verr_t(vhandle)>;
    // Each row pairs an operation with a live object of another type and a released object of its
    // own type. The lambda supplies valid values for the other arguments, so only the handle can
    // cause VERR_INVAL.
    struct Row {
      const char* name;
      vhandle other_type, dead;
      op call;
    } const rows[] = {
        {"vmutex_lock", cond, dead_mutex, [](vhandle h) { return vmutex_lock(h, 0); }},
        {"vmutex_unlock", cond, dead_mutex, [](vhandle h) { return vmutex_unlock(h); }},
        {"vcond_create", rwlock, dead_mutex,
         [](vhandle h) {
           // The handle vcond_create checks is the mutex, so its released case is a dead mutex and
           // its other type is a read-write lock.
           vhandle c = nullptr;
           return vcond_create(h, &c);
         }},
        {"vcond_wait", mutex, dead_cond, [](vhandle h) { return vcond_wait(h, 0, nullptr); }},
        {"vcond_signal", mutex, dead_cond, [](vhandle h) { return vcond_signal(h, 1); }},
        {"vcond_arm", mutex, dead_cond, [](vhandle h) { return vcond_arm(h); }},
        {"vrwlock_read", mutex, dead_rwlock, [](vhandle h) { return vrwlock_read(h); }},
        {"vrwlock_write", mutex, dead_rwlock, [](vhandle h) { return vrwlock_write(h); }},
        {"vrwlock_unlock", mutex, dead_rwlock, [](vhandle h) { return vrwlock_unlock(h); }},
        {"vthread_join", mutex, dead_thread, [](vhandle h) { return vthread_join(h); }},
        {"vthread_wake", mutex, dead_thread, [](vhandle h) { return vthread_wake(h); }},
        {"vthread_request_stop", mutex, dead_thread,
         [](vhandle h) { return vthread_request_stop(h, 0x00010000); }},
        {"vqueue_close", waitq, dead_queue, [](vhandle h) { return vqueue_close(h); }},
        {"vqueue_put", waitq, dead_queue, [&buf](vhandle h) { return vqueue_put(h, buf); }},
        {"vqueue_get", waitq, dead_queue, [&buf](vhandle h) { return vqueue_get(h, buf, 0); }},
        {"vwaitq_set_capacity", queue, dead_waitq, [](vhandle h) { return vwaitq_set_capacity(h, 1); }},
        {"vwaitq_put", queue, dead_waitq, [node](vhandle h) { return vwaitq_put(h, node, nullptr, false); }},
        {"vwaitq_put bounded", queue, dead_waitq, [node](vhandle h) { return vwaitq_put(h, node, nullptr, true); }},
        {"vwaitq_put_list", queue, dead_waitq,
         [](vhandle h) {
           vlist l;
           vlist_init(&l);
           return vwaitq_put_list(h, &l, false);
         }},
        {"vwaitq_get", queue, dead_waitq,
         [](vhandle h) {
           vhandle out;
           return vwaitq_get(h, &out, 0, false, false);
         }},
        {"vwaitq_drain", queue, dead_waitq,
         [](vhandle h) {
           vlist l;
           vlist_init(&l);
           return vwaitq_drain(h, &l, 0, true);
         }},
        {"vwaitq_count", queue, dead_waitq,
         [](vhandle h) {
           uint32_t n;
           return vwaitq_count(h, &n);
         }},
        {"vwaitq_get_flag", queue, dead_waitq,
         [](vhandle h) {
           uint8_t f;
           return vwaitq_get_flag(h, &f, VWAITQ_FLAG_PAUSED);
         }},
        {"vwaitq_set_flag", queue, dead_waitq, [](vhandle h) { return vwaitq_set_flag(h, 1, VWAITQ_FLAG_CLOSED); }},
        {"vwaitq_set_state", queue, dead_waitq, [](vhandle h) { return vwaitq_set_state(h, 1); }},
        {"vwaitq_wait_state", queue, dead_waitq,
         [](vhandle h) {
           uint32_t v = 1;
           return vwaitq_wait_state(h, 0, 0, &v);
         }},
        {"vwaitq_release_owner", queue, dead_waitq, [](vhandle h) { return vwaitq_release_owner(h); }},
    };
    const vhandle all_ones = reinterpret_cast<vhandle>(~uintptr_t{0});
    for (const Row& r : rows) {
      // Each operation is tried with all four bad forms: null, all ones, another type and a
      // released object.
      EXPECT_EQ(r.call(nullptr), VERR_INVAL) << r.name << " with 0";
      EXPECT_EQ(r.call(all_ones), VERR_INVAL) << r.name << " with all ones";
      EXPECT_EQ(r.call(r.other_type), VERR_INVAL) << r.name << " with another type";
      EXPECT_EQ(r.call(r.dead), VERR_INVAL) << r.name << " with a released object";
    }
    // Arguments that must be present.
    EXPECT_EQ(vqueue_put(queue, nullptr), VERR_INVAL);
    EXPECT_EQ(vqueue_get(queue, nullptr, 0), VERR_INVAL);
    EXPECT_EQ(vwaitq_put(waitq, nullptr, nullptr, false), VERR_INVAL);
    // A node handle that is not a live object is refused, just as null is.
    EXPECT_EQ(vwaitq_put(waitq, all_ones, nullptr, false), VERR_INVAL);
    EXPECT_EQ(vmutex_create(nullptr), VERR_INVAL);
    EXPECT_EQ(vcond_create(mutex, nullptr), VERR_INVAL);
    EXPECT_EQ(vqueue_create(4, 8, nullptr), VERR_INVAL);
    EXPECT_EQ(vwaitq_create(nullptr), VERR_INVAL);
    // vthread_result signals a handle of the wrong type with null, not with an error code.
    EXPECT_EQ(vthread_result(mutex), nullptr);

    // node is released only after the table, whose lambdas copied it.
    vobj_release(node);
    for (vhandle h : {cond, mutex, rwlock, queue, waitq, thread}) vobj_release(h);
  });
}

}  // namespace
