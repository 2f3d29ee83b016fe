// I/O control blocks: arming, completion routes, waiting, cancelling,
// position effects and recycling through pools.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/vqueue.h"
#include "core/vsync.h"
#include "core/vthread.h"
#include "tests/fs/memtype.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "tests/core/vthread_fixture.h"

namespace {

std::atomic<int> completions{0};
verr_t count_completion(vhandle) {
  ++completions;
  return 0;
}

TEST(Viocb, CompletesOnceAndReportsThroughWait) {
  run_on_vthread([] {
    vhandle io = viocb_create();
    ASSERT_NE(io, nullptr);
    verr_t result = 1;
    EXPECT_EQ(viocb_wait(io, 0, &result), 0);  // fresh: idle
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(viocb_begin(io, nullptr));
    EXPECT_FALSE(viocb_begin(io, nullptr));
    EXPECT_EQ(verr_get(), VERR_BUSY);
    EXPECT_EQ(viocb_wait(io, 0, &result), VERR_PENDING);
    EXPECT_EQ(viocb_wait(io, 50, &result), VERR_TIMEOUT);
    ASSERT_TRUE(viocb_complete(io, -27));
    ASSERT_TRUE(viocb_complete(io, -5));  // ignored
    EXPECT_EQ(viocb_wait(io, 0, &result), 0);
    EXPECT_EQ(result, -27);
    EXPECT_FALSE(viocb_complete(nullptr, 0));
    EXPECT_EQ(verr_get(), VERR_INVAL);
    vobj_release(io);
  });
}

TEST(Viocb, CompletionFromAnotherThreadWakesTheWaiter) {
  run_on_vthread([] {
    vhandle io = viocb_create();
    ASSERT_TRUE(viocb_begin(io, nullptr));
    framework_thread other([io] {
      vsleep(50);
      viocb_complete(io, 0);
    });
    verr_t result = 1;
    EXPECT_EQ(viocb_wait(io, VTIMEOUT_INFINITE, &result), 0);
    EXPECT_EQ(result, 0);
    other.join();
    vobj_release(io);
  });
}

TEST(Viocb, SynchronousFailureOnlyWakesWaiters) {
  run_on_vthread([] {
    vhandle io = viocb_create();
    viocb_fields(io)->on_complete = count_completion;
    completions = 0;
    ASSERT_TRUE(viocb_begin(io, nullptr));
    viocb_complete_imp(io, -39, true);
    EXPECT_EQ(completions, 0);
    ASSERT_TRUE(viocb_begin(io, nullptr));
    viocb_complete_imp(io, 0, true);
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(viocb_begin(io, nullptr));
    viocb_complete_imp(io, -39, false);  // asynchronous failures are delivered
    EXPECT_EQ(completions, 2);
    vobj_release(io);
  });
}

TEST(Viocb, CancelBeforeAndAfterTheExecutorStarts) {
  run_on_vthread([] {
    vhandle io = viocb_create();
    ASSERT_TRUE(viocb_begin(io, nullptr));
    EXPECT_EQ(viocb_cancel(io), 0);
    EXPECT_EQ(viocb_start(io), VERR_CANCELED);
    ASSERT_TRUE(viocb_complete(io, VERR_CANCELED));
    ASSERT_TRUE(viocb_begin(io, nullptr));
    EXPECT_EQ(viocb_start(io), 0);
    EXPECT_EQ(viocb_cancel(io), VERR_CLOSED);
    vobj_release(io);
  });
}

TEST(Viocb, ReadPositionMovesOnlyOnSuccess) {
  run_on_vthread([] {
    vhandle m = memtype::mount("/iocbpos/");
    ASSERT_NE(m, nullptr);
    vhandle f = vufs_open("/iocbpos/o", VUFS_READ | VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
    std::string data(600, 'x');
    uint32_t len = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(vufs_write(f, data.data(), &len, nullptr, nullptr));
    int64_t pos = 0;
    ASSERT_TRUE(vufs_seek(f, &pos));

    memtype::of_mount(m)->async_reads = true;
    vhandle io = viocb_create();
    char buf[512];
    len = sizeof buf;
    EXPECT_FALSE(vufs_read(f, buf, &len, nullptr, io));
    EXPECT_EQ(verr_get(), VERR_PENDING);
    ASSERT_TRUE(viocb_complete(io, 0));
    EXPECT_EQ(vufs_file_position(f), 512u);

    EXPECT_FALSE(vufs_read(f, buf, &len, nullptr, io));
    ASSERT_TRUE(viocb_complete(io, -24));
    EXPECT_EQ(vufs_file_position(f), 512u);
    vobj_release(io);
    vufs_close(f);
    vobj_release(m);
  });
}

TEST(Viocb, PooledIocbsReturnFreshAndAFullPoolFreesThem) {
  run_on_vthread([] {
    vhandle pool;
    ASSERT_EQ(vqueue_create(1, sizeof(vhandle), &pool), 0);
    vhandle a = viocb_acquire(pool);
    vhandle b = viocb_acquire(pool);
    ASSERT_TRUE(a && b && a != b);
    viocb_fields(a)->user_data = &pool;
    ASSERT_TRUE(viocb_begin(a, nullptr));
    vobj_release(a);  // pending: ends with -14, then goes home
    vobj_release(b);  // the pool is full: freed
    EXPECT_FALSE(viocb_valid(b));
    vhandle again = viocb_acquire(pool);
    EXPECT_EQ(again, a);
    viocb* f = viocb_fields(again);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->user_data, nullptr);
    EXPECT_EQ(f->pending, 0);
    EXPECT_EQ(f->out_len, UINT32_MAX);
    vobj_release(again);
    vhandle h;
    while (vqueue_get(pool, &h, 0) == 0) {
      viocb_fields(h)->home = nullptr;  // let it go for good
      vobj_release(pool);
      vobj_release(h);
    }
    vobj_release(pool);
  });
}

// The number of callers inside viocb_wait on io.
uint32_t waiters_of(vhandle io) {
  viocb* f = viocb_fields(io);
  vmutex_hold g(f->lock);
  return f->waiters;
}

// An iocb that dies while pending, with a waiter that holds no reference of
// its own: the waiter wakes with -14 and the iocb is recycled or freed only
// after it has left (a pooled one does not report the reset state, a plain
// one is not freed under it). Waiters on plain and framework threads.
TEST(Viocb, WaiterWithoutReferenceSeesAbandonedIocb) {
  for (const bool pooled : {false, true}) {
    for (const bool plain_waiter : {false, true}) {
      SCOPED_TRACE(std::string(pooled ? "pooled" : "plain") + (plain_waiter ? ", std::thread" : ", vthread"));
      vhandle pool = nullptr;
      if (pooled) {
        ASSERT_EQ(vqueue_create(4, sizeof(vhandle), &pool), 0);
      }
      vhandle io = viocb_acquire(pool);
      ASSERT_NE(io, nullptr);
      ASSERT_TRUE(viocb_begin(io, nullptr));
      verr_t rc = 1, result = 1;
      auto wait = [&] { rc = viocb_wait(io, VTIMEOUT_INFINITE, &result); };
      std::thread plain;
      std::unique_ptr<framework_thread> framework;
      if (plain_waiter)
        plain = std::thread(wait);
      else
        framework = std::make_unique<framework_thread>(wait);
      ASSERT_TRUE(eventually([&] { return waiters_of(io) == 1; }));
      vobj_release(io);  // the only reference
      if (plain_waiter)
        plain.join();
      else
        framework->join();
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(result, VERR_ABANDONED);
      if (pooled) {
        vhandle h = nullptr;
        ASSERT_EQ(vqueue_get(pool, &h, 0), 0);
        EXPECT_EQ(h, io);
        viocb_fields(h)->home = nullptr;  // let it go for good
        vobj_release(pool);
        vobj_release(h);
        vobj_release(pool);
      }
    }
  }
}

// A wait without limit sees a stop request while the operation runs; a stop
// that comes together with the completion loses nothing: the wait returns the
// result. The waiter sleeps all the while: the stop request wakes it, no
// polling.
TEST(Viocb, UnlimitedWaitSeesStopAndKeepsACompletedResult) {
  vhandle io = viocb_create();
  ASSERT_TRUE(viocb_begin(io, nullptr));
  std::atomic<verr_t> rc{1};
  verr_t result = 1;
  {
    framework_thread waiter([&] { rc = viocb_wait(io, VTIMEOUT_INFINITE, &result); }, "iocb.sleeper");
    ASSERT_TRUE(eventually([&] { return waiters_of(io) == 1; }));
    const long tid = thread_named("iocb.sleeper");
    ASSERT_GT(tid, 0);
    EXPECT_LE(wakeups_while_idle(tid, 300), 2);
    ASSERT_EQ(vthread_request_stop(waiter.handle(), 0x00010000), 0);
    const bool returned = eventually([&] { return rc.load() != 1; });
    if (!returned) viocb_complete(io, 0);  // let the test end
    EXPECT_TRUE(returned);
    EXPECT_EQ(rc.load(), VERR_INTERRUPTED);
  }
  rc = 1;
  {
    framework_thread waiter([&] { rc = viocb_wait(io, VTIMEOUT_INFINITE, &result); });
    ASSERT_TRUE(eventually([&] { return waiters_of(io) == 1; }));
    {
      // The waiter sleeps and cannot take the lock back before both arrive.
      vmutex_hold g(viocb_fields(io)->lock);
      ASSERT_EQ(vthread_request_stop(waiter.handle(), 0x00010000), 0);
      ASSERT_TRUE(viocb_complete(io, -27));
    }
    EXPECT_EQ(waiter.join(), 0);
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(result, -27);
  }
  vobj_release(io);
}

}  // namespace
