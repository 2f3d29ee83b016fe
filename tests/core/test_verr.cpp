#include "core/verr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/vsync.h"
#include "core/vthread.h"
#include "tests/core/vthread_fixture.h"

namespace {

// Statuses from outside the framework, folded where they arrive.
TEST(Verr, FoldingRules) {
  struct Case {
    const char* what;
    verr_t got, want;
  } const cases[] = {
      {"errno ENOENT", verr_from_errno(ENOENT), -27},
      {"errno ENOTEMPTY", verr_from_errno(ENOTEMPTY), -33},
      {"errno EACCES", verr_from_errno(EACCES), -23},
      {"errno EEXIST", verr_from_errno(EEXIST), -23},
      {"FAT ok", verr_from_storage(0, true), 0},
      {"FAT no file", verr_from_storage(4, true), -27},
      {"FAT no path", verr_from_storage(5, true), -27},
      {"FAT status 9", verr_from_storage(9, true), -109},
      {"FAT status 1", verr_from_storage(1, true), -101},
      {"SQLite ok", verr_from_storage(0, false), 0},
      {"SQLite busy (5)", verr_from_storage(5, false), -105},
      {"SQLite 4", verr_from_storage(4, false), -104},
      {"littlefs ok", verr_from_littlefs(0), 0},
      {"littlefs no entry", verr_from_littlefs(-2), -27},
      {"littlefs -84", verr_from_littlefs(-84), -184},
      {"littlefs -5", verr_from_littlefs(-5), -105},
      {"HTTP 200", verr_from_http(200), 0},
      {"HTTP 299", verr_from_http(299), 0},
      {"HTTP 300", verr_from_http(300), -99},
      {"HTTP 301", verr_from_http(301), -99},
      {"HTTP 302", verr_from_http(302), -18},
      {"HTTP 304", verr_from_http(304), -35},
      {"HTTP 400", verr_from_http(400), -57},
      {"HTTP 403", verr_from_http(403), -39},
      {"HTTP 404", verr_from_http(404), -27},
      {"HTTP 405", verr_from_http(405), -52},
      {"HTTP 416", verr_from_http(416), -25},
      {"HTTP 500", verr_from_http(500), -99},
      {"HTTP 503", verr_from_http(503), -37},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Every thread has its own slot: a framework thread's is in its record; a
// plain thread's is a per-thread value, which the record it is given later
// takes over. Neither sees the other's, and success leaves a code alone.
TEST(Verr, SlotPerThreadKind) {
  verr_set(-27);
  EXPECT_EQ(verr_get(), -27);

  run_on_vthread([] {
    ASSERT_NE(vthread_self(), nullptr);
    EXPECT_EQ(verr_get(), 0);  // a fresh record
    verr_set(-27);
    EXPECT_EQ(vthread_self()->error, -27);
    EXPECT_EQ(verr_get(), -27);
    // A successful operation does not clear the slot.
    vhandle m = nullptr;
    ASSERT_EQ(vmutex_create(&m), 0);
    ASSERT_EQ(vmutex_lock(m, VTIMEOUT_INFINITE), 0);
    ASSERT_EQ(vmutex_unlock(m), 0);
    vobj_release(m);
    EXPECT_EQ(verr_get(), -27);
  });

  std::thread plain([] {
    EXPECT_EQ(verr_get(), 0);
    verr_set(-3);
    EXPECT_EQ(verr_get(), -3);
    ASSERT_NE(vthread_self(), nullptr);  // made now
    EXPECT_EQ(verr_get(), -3);
  });
  plain.join();
  EXPECT_EQ(verr_get(), -27);
  verr_set(0);
}

// A caller converting a failed value-returning call never reports 0.
TEST(Verr, ConversionNeverGivesZero) {
  EXPECT_EQ(verr_code_or_unspecified(0), VERR_UNSPECIFIED);
  EXPECT_EQ(verr_code_or_unspecified(-27), -27);
  run_on_vthread([] {
    EXPECT_EQ(verr_last_failure(), -98);
    verr_set(-19);
    EXPECT_EQ(verr_last_failure(), -19);
  });
}

}  // namespace
