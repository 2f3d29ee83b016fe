// System start-up as this test program runs it: the first framework thread
// connects the devices, mounts "/host" on the program's own directory and
// installs the system clock; start-up runs once, and a step that failed is
// retried without redoing the steps before it.
//
// Nothing here writes to the process's clock device: its driver sets the
// machine's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/fsrtc.h"
#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "fs/vufs_internal.h"
#include "io/vboot.h"
#include "platform/module_path.h"
#include "platform/pal_time.h"
#include "tests/core/vthread_fixture.h"

namespace {

// The records of a directory listing as (name, flags), or a code on failure.
std::vector<std::pair<std::string, uint32_t>> list(const char* path, verr_t* err = nullptr) {
  std::vector<std::pair<std::string, uint32_t>> out;
  vhandle f = vufs_open(path, VUFS_READ, 0, nullptr, nullptr);
  if (err) *err = f ? 0 : verr_get();
  if (!f) return out;
  std::string text;
  char buf[512];
  for (;;) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    text.append(buf, len);
  }
  vufs_close(f);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find(';', pos);
    const std::string rec = text.substr(pos, end - pos);
    const size_t c1 = rec.find(',');
    out.emplace_back(rec.substr(0, c1), static_cast<uint32_t>(std::stoul(rec.substr(c1 + 1))));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

uint32_t flags_of(const std::vector<std::pair<std::string, uint32_t>>& l, const std::string& name, int* count) {
  uint32_t flags = 0;
  *count = 0;
  for (const auto& [n, f] : l)
    if (n == name) {
      flags = f;
      ++*count;
    }
  return flags;
}

// Mounts of "fshost" on the "/host" node of the mount tree. Read after the
// threads that might change them have finished.
int host_mounts() {
  vhandle type = vufs_find("fshost");
  if (!type) return -1;
  auto* body = vobj_body<vufs_fstype_body>(type);
  int n = 0;
  for (vlist* p = body->mounts.next; p != &body->mounts; p = p->next) {
    auto* m = vlist_entry(p, &vufs_mount_body::type_link);
    if (m->node && vufs_name_equal(m->node->name, "host") && m->node->parent && !m->node->parent->parent) ++n;
  }
  vobj_release(type);
  return n;
}

std::atomic<int> raise_calls{0};
bool raise_fails() {
  ++raise_calls;
  return false;
}
bool raise_works() {
  ++raise_calls;
  return true;
}

// Runs here first when the test runs alone (as CTest runs it), so the
// failing priority step is really the first start-up of the process.
TEST(Vboot, FailedStepIsRetriedWithoutRedoingTheOthers) {
  if (vboot_complete()) GTEST_SKIP() << "start-up already completed in this process";
  vboot_set_priority_raiser(raise_fails);
  std::vector<std::pair<std::string, uint32_t>> root;
  for (int i = 0; i < 3; ++i) run_on_vthread([&root, i] {
      if (i == 2) root = list("/");
    });
  EXPECT_EQ(raise_calls.load(), 3);  // each new thread tried the failed step again
  EXPECT_FALSE(vboot_complete());
  int n = 0;
  EXPECT_EQ(flags_of(root, "host", &n), 0xa000000u);
  EXPECT_EQ(n, 1);
  {
    std::vector<std::unique_ptr<framework_thread>> many;
    for (int i = 0; i < 4; ++i) many.push_back(std::make_unique<framework_thread>([] {}));
  }
  EXPECT_GE(raise_calls.load(), 4);
  EXPECT_EQ(host_mounts(), 1);

  vboot_set_priority_raiser(raise_works);
  run_on_vthread([] {});
  EXPECT_TRUE(vboot_complete());
  const int calls = raise_calls.load();
  run_on_vthread([] {});
  EXPECT_EQ(raise_calls.load(), calls);  // done for good
  EXPECT_EQ(host_mounts(), 1);
  vboot_set_priority_raiser(nullptr);
}

TEST(Vboot, StartUpMountsTheProgramsDirectoryAtHost) {
  run_on_vthread([] {
    std::string self;
    ASSERT_EQ(module_path(self), 0);
    const std::string name = self.substr(self.rfind('/') + 1);
    verr_t err = 0;
    const auto host = list("/host", &err);
    ASSERT_EQ(err, 0);
    int n = 0;
    EXPECT_EQ(flags_of(host, name, &n), VUFS_ATTR_FILE) << name;
    EXPECT_EQ(n, 1);
    vufs_attr a{};
    ASSERT_TRUE(vufs_stat(("/host/" + name).c_str(), &a));
    EXPECT_GT(a.size, 0u);
  });
  EXPECT_EQ(host_mounts(), 1);
}

// The folder "/host" stands for: the executable's path up to its last '/',
// which must not be the leading one (an executable in "/" would hand out the
// whole machine).
TEST(Vboot, HostFolderIsNeverTheMachinesRoot) {
  struct row {
    const char* exe;
    verr_t code;
    const char* dir;
  };
  const row rows[] = {
      {"/opt/tools/bin/wiredial", 0, "/opt/tools/bin/"},
      {"/bin/wiredial", 0, "/bin/"},
      {"//wiredial", VERR_SYSTEM, nullptr},
      {"/a//wiredial", 0, "/a//"},
      {"/wiredial", VERR_SYSTEM, nullptr},
      {"/", VERR_SYSTEM, nullptr},
      {"wiredial", VERR_SYSTEM, nullptr},
      {"", VERR_SYSTEM, nullptr},
  };
  for (const row& r : rows) {
    std::string dir = "untouched";
    EXPECT_EQ(module_dir_of(r.exe, dir), r.code) << "'" << r.exe << "'";
    EXPECT_EQ(dir, r.dir ? r.dir : "untouched") << "'" << r.exe << "'";
  }
}

TEST(Vboot, TreeAndDevicesAfterStartUp) {
  run_on_vthread([] {
    const auto root = list("/");
    for (size_t i = 1; i < root.size(); ++i) EXPECT_LT(vufs_name_compare(root[i - 1].first, root[i].first), 0);
    struct expect {
      const char* name;
      uint32_t flags;
    };
    for (const expect& e : {expect{"host", 0xa000000}, expect{"stub", 0xa000000}, expect{"sys", 0x2000000}}) {
      int n = 0;
      EXPECT_EQ(flags_of(root, e.name, &n), e.flags) << e.name;
      EXPECT_EQ(n, 1) << e.name;
    }
    const auto dev = list("/stub/dev/");
    int n = 0;
    EXPECT_EQ(flags_of(dev, "io", &n), VUFS_ATTR_DIR);
    EXPECT_EQ(n, 1);
    flags_of(dev, "rnd0", &n);
    EXPECT_EQ(n, 1);
    const auto io = list("/stub/dev/io/");
    for (const char* name : {"stdin", "stdout"}) {
      flags_of(io, name, &n);
      EXPECT_EQ(n, 1) << name;
    }

    // The console tables are installed; a zero-length write only flushes.
    vufs_devops ops{};
    uint32_t len = sizeof ops;
    ASSERT_TRUE(vufs_getopt(vstub_stdin_handle(), VSTUB_OPT_DEVOPS, &ops, &len));
    EXPECT_EQ(ops.read, vstub_console_stdin_ops().read);
    len = sizeof ops;
    ASSERT_TRUE(vufs_getopt(vstub_stdout_handle(), VSTUB_OPT_DEVOPS, &ops, &len));
    EXPECT_EQ(ops.write, vstub_console_stdout_ops().write);
    len = 0;
    EXPECT_TRUE(vufs_write(vstub_stdout_handle(), nullptr, &len, nullptr, nullptr));
    EXPECT_EQ(len, 0u);
  });
}

TEST(Vboot, ClockFollowsTheSystemClockAndZone) {
  run_on_vthread([] {
    vhandle clock = vrtc_handle();
    ASSERT_NE(clock, nullptr);
    const auto* drv = static_cast<const vrtc_driver*>(vufs_mount_arg(clock));
    ASSERT_NE(drv, nullptr);
    EXPECT_TRUE(drv->get && drv->set);
    EXPECT_EQ(drv->clock, nullptr);

    auto read = [&](uint32_t code) {
      uint32_t v[2] = {};
      uint32_t len = sizeof v;
      EXPECT_TRUE(vufs_getopt(clock, code, v, &len));
      return std::pair<uint32_t, uint32_t>{v[0], v[1]};
    };
    int64_t sys = 0;
    ASSERT_TRUE(pal_realtime(&sys, nullptr));
    const auto gmt = read(VRTC_OPT_GMT);
    EXPECT_LE(static_cast<int64_t>(gmt.first) - sys, 2);
    EXPECT_GE(static_cast<int64_t>(gmt.first) - sys, -2);
    EXPECT_EQ(read(VRTC_OPT_NTP).first - read(VRTC_OPT_GMT).first, VRTC_NTP_OFFSET);

    const auto t0 = read(VRTC_OPT_GMT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t1 = read(VRTC_OPT_GMT);
    const int64_t elapsed = (int64_t{t1.first} - t0.first) * 1000000000 + (int64_t{t1.second} - t0.second);
    EXPECT_GE(elapsed, 250000000);
    EXPECT_LT(elapsed, 3000000000);

    int32_t offset = 0;
    ASSERT_TRUE(pal_local_offset(sys, &offset));
    int32_t zone = 0;
    uint32_t len = 4;
    ASSERT_TRUE(vufs_getopt(clock, VRTC_OPT_ZONE, &zone, &len));
    EXPECT_EQ(zone, offset);
  });
}

}  // namespace
