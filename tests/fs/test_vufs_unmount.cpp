// Unmounting while files of the mount are in use, for every kind of type
// that records its mount in the objects it serves: operations running on
// another thread meet the unmount cleanly, and afterwards fail with -5, also
// once a new mount of the same type has taken the old mount's memory. The
// operation is a seek to 0, which reaches the type (a type without a seek
// slot answers from the core, a device without a driver with its own code).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/fsexe.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "tests/core/vthread_fixture.h"
#include "tests/fs/rom_image.h"
#include "tests/net/fake_driver.h"

namespace {

constexpr uint32_t kShares = VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_SHARE_CALL;

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 30;
#else
constexpr int kRounds = 200;
#endif

verr_t seek0(vhandle f) {
  int64_t pos = 0;
  return vufs_seek(f, &pos) ? 0 : verr_get();
}

verr_t exec_nothing(fsexe_params*, uint32_t, void*, uint32_t*, uint32_t, vufs_opctx*) { return 0; }

vhandle mount_type(const char* type_name, const char* path, void* arg) {
  vufs_builtin_types();
  vhandle type = vufs_find(type_name);
  if (!type) return nullptr;
  vhandle m = nullptr;
  if (vufs_mount_at(&m, path, type, arg) != 0) {
    vobj_release(type);
    return nullptr;
  }
  return m;
}

// The image a ROM row mounts, in an unnamed RAM file.
vhandle rom_image_file() {
  using namespace rom_image;
  const std::vector<uint8_t> img = build(dir("vromfs", {file("f", "data")}));
  vhandle f = vufs_open("/sys/dev/ram/.", 259, 0, nullptr, nullptr);
  uint32_t len = static_cast<uint32_t>(img.size());
  EXPECT_TRUE(f && vufs_write(f, img.data(), &len, nullptr, nullptr));
  return f;
}

struct row {
  const char* what;
  std::function<vhandle(const char* path)> mount;  // a new mount at path
  const char* file;                                // opened below the mount point
  uint32_t mode;
  void* user = nullptr;                            // the open's user argument
};

const fsexe_arg exe_arg{exec_nothing};

std::vector<row> rows(vhandle image, fake_driver* drv) {
  return {
      {"ram", [](const char* p) { return mount_type("fsram", p, nullptr); }, "x",
       VUFS_READ | VUFS_WRITE | VUFS_CREATE | kShares},
      {"link", [](const char* p) { return mount_type("fslink", p, nullptr); }, "a",
       VUFS_READ | VUFS_NOFOLLOW | VUFS_CREATE | kShares, const_cast<char*>("/sys/dev/ram/x")},
      {"exe", [](const char* p) { return mount_type("fsexe", p, const_cast<fsexe_arg*>(&exe_arg)); }, "e",
       VUFS_CALL | VUFS_CREATE | kShares},
      {"rom",
       [image](const char* p) {
         vhandle m = nullptr;
         return fsrom_mount(p, image, &m) == 0 ? m : nullptr;
       },
       "f", VUFS_READ | kShares},
      {"stub", [](const char* p) { return mount_type("fsstub", p, nullptr); }, "dev/x",
       VUFS_READ | VUFS_WRITE | VUFS_CREATE | kShares},
      {"iocp", [](const char* p) { return mount_type("fsiocp", p, nullptr); }, ".p",
       VUFS_READ | VUFS_WRITE | VUFS_CREATE | kShares},
      {"socket", [drv](const char* p) { return mount_type("fssocket", p, &drv->d); }, ".",
       VUFS_READ | VUFS_WRITE | VUFS_CALL | VUFS_CREATE | kShares},
  };
}

vhandle open_on(const std::string& dir, const row& r) {
  return vufs_open((dir + r.file).c_str(), r.mode, 0, r.user, nullptr);
}

TEST(VufsUnmount, OperationsMeetTheUnmountAndFailWithGoneAfterIt) {
  fake_driver drv("/test/unmount/drv/");  // only its driver record is used
  run_on_vthread([&] {
    vhandle image = rom_image_file();
    ASSERT_NE(image, nullptr);
    for (const row& r : rows(image, &drv)) {
      const std::string dir = std::string("/test/unmount/") + r.what + "/";
      for (int round = 0; round < kRounds; ++round) {
        vhandle m = r.mount(dir.c_str());
        ASSERT_NE(m, nullptr) << r.what;
        vhandle f = open_on(dir, r);
        ASSERT_NE(f, nullptr) << r.what << " " << verr_get();
        ASSERT_NE(seek0(f), VERR_GONE) << r.what;
        // Another thread runs operations until the unmount reaches them.
        std::atomic<bool> started{false};
        std::atomic<verr_t> last{0};
        framework_thread user([&] {
          started.store(true);
          const auto t0 = std::chrono::steady_clock::now();
          while (last.load() != VERR_GONE && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
            last.store(seek0(f));
        });
        while (!started.load()) std::this_thread::yield();
        vobj_release(m);
        ASSERT_EQ(user.join(), 0);
        EXPECT_EQ(last.load(), VERR_GONE) << r.what;

        // A new mount of the type, likely in the old one's memory, never
        // serves the old file.
        vhandle again = r.mount(dir.c_str());
        ASSERT_NE(again, nullptr) << r.what;
        EXPECT_EQ(seek0(f), VERR_GONE) << r.what;
        vufs_close(f);
        vhandle g = open_on(dir, r);
        ASSERT_NE(g, nullptr) << r.what;
        EXPECT_NE(seek0(g), VERR_GONE) << r.what;
        vufs_close(g);
        vobj_release(again);
      }
    }
    vufs_close(image);
  });
}

}  // namespace
