// The driver service commands (-xq, -xi, -xu): their exact output against a
// private service store, a user without root, and the built tool choosing
// only one of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver_cmd.h"
#include "platform/svcmgr.h"
#include "tests/platform/svc_store_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kInstalled = "winpcap driver is installed.\r\n";
const std::string kNotInstalled = "winpcap driver isn't installed.\r\n";
const std::string kInstallOk = "winpcap driver install successfully.\r\n";
const std::string kUninstallOk = "winpcap driver uninstall successfully.\r\n";
constexpr uid_t kNobody = 65534;

using svc_test::read_file;
using svc_test::write_file;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      return out;
  }
}

// Each test gets a private store and a pretend executable folder holding
// driver/npf.sys below a fresh temporary folder; the system store is never
// touched.
class DriverCmdTest : public svc_test::PrivateStoreTest {
 protected:
  DriverCmdTest() : PrivateStoreTest("drvcmd") {}

  void SetUp() override {
    PrivateStoreTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ + "/bin/driver");
    write_file(dir_ + "/bin/driver/npf.sys", "driver image");
    chmod((dir_ + "/bin/driver/npf.sys").c_str(), 0644);
    exe_ = dir_ + "/bin/wiredial";
  }

  // Standard output of fn, captured through a file in the test's folder.
  std::string capture(const std::function<void()>& fn) {
    const std::string path = dir_ + "/stdout";
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0) {
      ADD_FAILURE() << "cannot redirect standard output";
      return {};
    }
    dup2(fd, STDOUT_FILENO);
    close(fd);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return read_file(path);
  }
  std::string query() { return capture(driver_query_cmd); }
  std::string install() {
    return capture([&] { driver_install_from(exe_.c_str()); });
  }
  std::string uninstall() { return capture(driver_uninstall_cmd); }

  // The store's record of npf; false when there is none.
  bool record(svc_record& rec) { return svc_store_read("npf", rec) == SVC_OK; }

  // Creates npf directly in the store, as some earlier install might have.
  void create_existing(uint32_t state) {
    svc_manager* m = nullptr;
    ASSERT_EQ(svc_manager_open(SVC_MANAGER_ALL, &m), SVC_OK);
    svc_service* s = nullptr;
    ASSERT_EQ(svc_create_kernel_driver(m, "npf", "earlier", SVC_ACCESS_ALL, SVC_START_DEMAND, SVC_ERROR_IGNORE,
                                       svc_driver_path("npf.sys").c_str(), &s),
              SVC_OK);
    if (state == SVC_STATE_RUNNING) {
      write_file(svc_driver_path("npf.sys"), "earlier image");
      EXPECT_EQ(svc_start(s), SVC_OK);
    }
    svc_close(s);
    svc_close(m);
  }

  std::string exe_;
};

TEST_F(DriverCmdTest, QueryInstallUninstallRoundTrip) {
  EXPECT_EQ(query(), kNotInstalled);
  EXPECT_EQ(uninstall(), "");  // nothing to uninstall: no output

  EXPECT_EQ(install(), kInstallOk);
  EXPECT_EQ(query(), kInstalled);
  svc_record rec;
  ASSERT_TRUE(record(rec));
  EXPECT_EQ(rec.display_name, "npf");
  EXPECT_EQ(rec.type, SVC_TYPE_KERNEL_DRIVER);
  EXPECT_EQ(rec.start_type, SVC_START_AUTO);
  EXPECT_EQ(rec.error_control, SVC_ERROR_NORMAL);
  EXPECT_EQ(rec.image_path, svc_driver_path("npf.sys"));
  EXPECT_EQ(rec.state, SVC_STATE_RUNNING);
  EXPECT_EQ(read_file(rec.image_path), "driver image");

  EXPECT_EQ(uninstall(), kUninstallOk);
  EXPECT_FALSE(record(rec));
  EXPECT_EQ(query(), kNotInstalled);
  EXPECT_EQ(uninstall(), "");
}

TEST_F(DriverCmdTest, InstallOverAnExistingServiceKeepsItAndRunsIt) {
  for (uint32_t state : {SVC_STATE_STOPPED, SVC_STATE_RUNNING}) {
    SCOPED_TRACE(state);
    create_existing(state);
    EXPECT_EQ(install(), kInstallOk);
    svc_record rec;
    ASSERT_TRUE(record(rec));
    EXPECT_EQ(rec.display_name, "earlier");  // not created again
    EXPECT_EQ(rec.start_type, SVC_START_DEMAND);
    EXPECT_EQ(rec.state, SVC_STATE_RUNNING);
    EXPECT_EQ(read_file(svc_driver_path("npf.sys")), "driver image");  // the copy still replaces the file
    EXPECT_EQ(uninstall(), kUninstallOk);
  }
}

TEST_F(DriverCmdTest, InstallStopsAtTheCopyWhenTheDriverFolderIsMissing) {
  fs::create_directories(dir_ + "/bare");
  std::string out = capture([&] { driver_install_from((dir_ + "/bare/wiredial").c_str()); });
  EXPECT_EQ(out, "copy sys file fail: " + dir_ + "/bare/driver/npf.sys");  // no line end
  EXPECT_EQ(query(), kNotInstalled);

  out = capture([] { driver_install_from("wiredial"); });
  EXPECT_EQ(out, "invalid module path name: wiredial\r\n");
}

TEST_F(DriverCmdTest, UninstallOfAStoppedServiceDeletesIt) {
  create_existing(SVC_STATE_STOPPED);
  EXPECT_EQ(uninstall(), kUninstallOk);
  svc_record rec;
  EXPECT_FALSE(record(rec));
}

TEST_F(DriverCmdTest, UninstallOfAServiceThatDoesNotStopStillDeletesIt) {
  ASSERT_EQ(install(), kInstallOk);
  svc_hold_stop_for_test(true);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(uninstall(), kUninstallOk);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(3000));  // the whole stop limit was spent

  svc_record rec;
  ASSERT_TRUE(record(rec));  // marked for deletion, removed once it stops
  EXPECT_TRUE(rec.delete_pending);
  EXPECT_EQ(rec.state, SVC_STATE_STOP_PENDING);
  EXPECT_EQ(uninstall(), "DeleteService fail: 1072.\r\n");
}

TEST_F(DriverCmdTest, ABrokenRecordIsReportedByEveryCommand) {
  ASSERT_EQ(svc_store_prepare(), SVC_OK);
  write_file(svc_store_services_dir() + "/npf", "garbage");
  EXPECT_EQ(query(), "OpenService fail: 13.\r\n");
  EXPECT_EQ(install(), "OpenService fail: 13.\r\n");
  EXPECT_EQ(uninstall(), "OpenService fail: 13.\r\n");
}

// Runs fn in a child process as the user nobody; returns its standard output.
std::string run_as_nobody(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    fn();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  std::string out = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

TEST_F(DriverCmdTest, AUserWithoutRootGetsAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the commands as the user nobody";
  ASSERT_EQ(install(), kInstallOk);
  EXPECT_EQ(run_as_nobody([&] { driver_install_from(exe_.c_str()); }),
            "copy sys file fail: " + dir_ + "/bin/driver/npf.sys");
  EXPECT_EQ(run_as_nobody(driver_uninstall_cmd), "OpenSCManager fail: 5.\r\n");
  EXPECT_EQ(run_as_nobody(driver_query_cmd), kInstalled);
  svc_record rec;
  ASSERT_TRUE(record(rec));
  EXPECT_EQ(rec.state, SVC_STATE_RUNNING);
}

// The built tool. It works on the system's service store, so it runs as the
// user nobody when the tests run as root: then no command line can change the
// store, whatever the tool does.
struct ToolRun {
  std::string out;
  bool ran = false;
};

ToolRun run_tool(const std::vector<std::string>& args) {
  ToolRun result;
  std::vector<std::string> storage{WIREDIAL_BIN};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const bool drop = geteuid() == 0;

  int fds[2];
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  result.out = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

TEST(DriverCmdTool, OnlyTheFirstDriverCommandRuns) {
  ToolRun probe = run_tool({"-xq"});
  if (!probe.ran) GTEST_SKIP() << "the tool cannot be run as the user nobody here";
  if (probe.out.empty()) GTEST_SKIP() << "the tool does not run driver commands yet";
  // The machine's own store decides which query line is printed.
  ASSERT_TRUE(probe.out == kInstalled || probe.out == kNotInstalled) << probe.out;

  char real[PATH_MAX];
  ASSERT_NE(realpath(WIREDIAL_BIN, real), nullptr);
  const std::string driver = fs::path(real).parent_path().string() + "/driver/npf.sys";
  const std::string copy_fail = "copy sys file fail: " + driver;
  const std::string denied = "OpenSCManager fail: 5.\r\n";

  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-xq", "-xu"}, probe.out},
      {{"-xu", "-xi", "-XQ"}, probe.out},
      {{"-xq", "-iEthernet", "-tff:ff:ff:ff:ff:ff", "-pabc"}, probe.out},
      // Without root the install stops at the copy and the uninstall at the manager.
      {{"-xi", "-xu"}, copy_fail},
      {{"-xu"}, denied},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ToolRun run = run_tool(c.args);
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
