// The service manager against a private store in a temporary folder: service
// life cycle and its error numbers, rights, atomic record writes, file
// copies, a user without root, and the executable's own path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/module_path.h"
#include "platform/svcmgr.h"
#include "tests/platform/svc_store_fixture.h"

namespace fs = std::filesystem;

namespace {

using svc_test::read_file;
using svc_test::write_file;

// Names in folder that are no service record: leftovers of an interrupted write.
std::vector<std::string> temp_files(const std::string& folder) {
  std::vector<std::string> found;
  // The error_code overload makes a missing or unreadable folder yield an empty list instead of
  // throwing, so a check for no leftovers also passes when the folder does not exist.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(".", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// Each test gets its own store below a fresh temporary folder; the system
// store is never touched.
class SvcTest : public svc_test::PrivateStoreTest {
 protected:
  SvcTest() : PrivateStoreTest("svcmgr") {}

  // Manager with every right; the test fails when it cannot be opened.
  svc_manager* manager() {
    // Each call opens a new manager and keeps it in managers_ so the fixture closes it at
    // teardown. EXPECT is used because ASSERT cannot return from a function with a value. A failed
    // open stores a null pointer, which unique_ptr's destructor never passes to the deleter.
    svc_manager* m = nullptr;
    EXPECT_EQ(svc_manager_open(SVC_MANAGER_ALL, &m), SVC_OK);
    managers_.emplace_back(m);
    return m;
  }
  // The service name doubles as its display name, with auto start and normal error control. The
  // handle is kept for closing at teardown.
  svc_service* create(const char* name, const std::string& image, uint32_t access = SVC_ACCESS_ALL) {
    svc_service* s = nullptr;
    EXPECT_EQ(svc_create_kernel_driver(manager(), name, name, access, SVC_START_AUTO, SVC_ERROR_NORMAL,
                                       image.c_str(), &s),
              SVC_OK);
    services_.emplace_back(s);
    return s;
  }
  svc_err_t open(const char* name, uint32_t access, svc_service** out) {
    // The handle is stored for closing whatever the result, so failing opens also go through
    // services_.
    svc_err_t err = svc_open(manager(), name, access, out);
    services_.emplace_back(*out);
    return err;
  }
  // Returns only the state field. A failed query fails the test through EXPECT rather than
  // stopping it.
  uint32_t state(svc_service* s) {
    svc_status st;
    EXPECT_EQ(svc_query_status(s, &st), SVC_OK);
    return st.state;
  }
  // Only the path is built here. Tests that need a successful start write the image file
  // themselves.
  std::string image() const { return svc_driver_path("npf.sys"); }

  // One deleter type serves both handle kinds. Overload resolution picks svc_close by pointer
  // type.
  struct closer {
    void operator()(svc_manager* m) const { svc_close(m); }
    void operator()(svc_service* s) const { svc_close(s); }
  };
  std::vector<std::unique_ptr<svc_manager, closer>> managers_;
  std::vector<std::unique_ptr<svc_service, closer>> services_;
};

TEST_F(SvcTest, ReadingAMissingStoreFindsNothingAndCreatesNothing) {
  svc_manager* m = nullptr;
  ASSERT_EQ(svc_manager_open(SVC_MANAGER_READ, &m), SVC_OK);
  managers_.emplace_back(m);
  svc_service* s = nullptr;
  EXPECT_EQ(svc_open(m, "npf", SVC_ACCESS_QUERY_STATUS, &s), SVC_ERR_NO_SUCH_SERVICE);
  EXPECT_EQ(open("npf", SVC_ACCESS_ALL, &s), SVC_ERR_NO_SUCH_SERVICE);
  // Neither the read manager nor the full-rights manager from open() brought the store folder into
  // existence.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SvcTest, LifeCycleOfAKernelDriver) {
  svc_service* s = create("npf", image());
  svc_status st;
  ASSERT_EQ(svc_query_status(s, &st), SVC_OK);
  EXPECT_EQ(st.type, SVC_TYPE_KERNEL_DRIVER);
  EXPECT_EQ(st.state, SVC_STATE_STOPPED);
  // Stopping a service that is already stopped is refused, not treated as a no-op.
  EXPECT_EQ(svc_stop_control(s, &st), SVC_ERR_NOT_ACTIVE);

  // A second service of the same name, in any case, is refused.
  svc_service* dup = nullptr;
  // "NPF" differs from the existing "npf" only in case, so names are compared without regard to
  // case.
  EXPECT_EQ(svc_create_kernel_driver(manager(), "NPF", "npf", SVC_ACCESS_ALL, SVC_START_AUTO, SVC_ERROR_NORMAL,
                                     image().c_str(), &dup),
            SVC_ERR_SERVICE_EXISTS);
  // A refused create leaves the output handle null.
  EXPECT_EQ(dup, nullptr);

  // Starting needs the image file.
  EXPECT_EQ(svc_start(s), SVC_ERR_FILE_NOT_FOUND);
  write_file(image(), "image");
  svc_service* same = nullptr;
  // A second handle with mixed-case name and only start and query rights reaches the same service.
  // Starting through it shows up as RUNNING through s.
  ASSERT_EQ(open("Npf", SVC_ACCESS_START | SVC_ACCESS_QUERY_STATUS, &same), SVC_OK);
  EXPECT_EQ(svc_start(same), SVC_OK);
  EXPECT_EQ(state(s), SVC_STATE_RUNNING);
  EXPECT_EQ(svc_start(s), SVC_ERR_ALREADY_RUNNING);

  ASSERT_EQ(svc_stop_control(s, &st), SVC_OK);
  EXPECT_EQ(st.state, SVC_STATE_STOPPED);
  // Deleting a stopped service removes its record file at once.
  ASSERT_EQ(svc_delete(s), SVC_OK);
  EXPECT_FALSE(fs::exists(svc_store_services_dir() + "/npf"));
  // The old handle stays valid but answers every query with MARKED_FOR_DELETE.
  EXPECT_EQ(svc_query_status(s, &st), SVC_ERR_MARKED_FOR_DELETE);
  svc_service* gone = nullptr;
  EXPECT_EQ(open("npf", SVC_ACCESS_QUERY_STATUS, &gone), SVC_ERR_NO_SUCH_SERVICE);
  // Record writes and the removal leave no dot-prefixed temporary files behind.
  EXPECT_TRUE(temp_files(svc_store_services_dir()).empty());
}

TEST_F(SvcTest, StartReportsAMissingImageFolderAsPathNotFound) {
  svc_service* s = create("npf", dir_ + "/nowhere/npf.sys");
  // The image's folder is missing, which is reported apart from a missing file (FILE_NOT_FOUND
  // above). The failed start leaves the state STOPPED.
  EXPECT_EQ(svc_start(s), SVC_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(state(s), SVC_STATE_STOPPED);
}

TEST_F(SvcTest, DeletingARunningServiceMarksItUntilItStops) {
  svc_service* s = create("npf", image());
  write_file(image(), "image");
  ASSERT_EQ(svc_start(s), SVC_OK);
  // Delete on a running service succeeds but only marks it. The record stays until the stop below
  // completes the removal.
  ASSERT_EQ(svc_delete(s), SVC_OK);

  svc_service* again = nullptr;
  ASSERT_EQ(open("npf", SVC_ACCESS_ALL, &again), SVC_OK);  // still there, marked
  EXPECT_EQ(svc_delete(again), SVC_ERR_MARKED_FOR_DELETE);
  EXPECT_EQ(svc_start(again), SVC_ERR_MARKED_FOR_DELETE);
  svc_service* twin = nullptr;
  EXPECT_EQ(svc_create_kernel_driver(manager(), "npf", "npf", SVC_ACCESS_ALL, SVC_START_AUTO, SVC_ERROR_NORMAL,
                                     image().c_str(), &twin),
            SVC_ERR_MARKED_FOR_DELETE);

  svc_status st;
  ASSERT_EQ(svc_stop_control(again, &st), SVC_OK);
  EXPECT_EQ(st.state, SVC_STATE_STOPPED);
  svc_service* gone = nullptr;
  EXPECT_EQ(open("npf", SVC_ACCESS_QUERY_STATUS, &gone), SVC_ERR_NO_SUCH_SERVICE);
}

TEST_F(SvcTest, AHeldStopStaysPending) {
  svc_service* s = create("npf", image());
  write_file(image(), "image");
  ASSERT_EQ(svc_start(s), SVC_OK);
  // Holds the stop so the service stays in STOP_PENDING, the state the following calls are checked
  // against.
  svc_hold_stop_for_test(true);
  svc_status st;
  ASSERT_EQ(svc_stop_control(s, &st), SVC_OK);
  EXPECT_EQ(st.state, SVC_STATE_STOP_PENDING);
  EXPECT_EQ(state(s), SVC_STATE_STOP_PENDING);
  // While the stop is pending, a second stop cannot be accepted, and a start still counts as
  // already running.
  EXPECT_EQ(svc_stop_control(s, &st), SVC_ERR_CANNOT_ACCEPT_CONTROL);
  EXPECT_EQ(svc_start(s), SVC_ERR_ALREADY_RUNNING);
}

TEST_F(SvcTest, EveryCallChecksItsRightsAndArguments) {
  create("npf", image());
  write_file(image(), "image");
  svc_status st;

  // Rows run in order on one service, and later rows rely on earlier ones. Row two starts it, so
  // row three's stop returns OK and its delete then removes a stopped service. Row one shows
  // rights are checked before state: its stop is ACCESS_DENIED, though a permitted stop of a
  // stopped service would give NOT_ACTIVE.
  struct {
    uint32_t access;
    svc_err_t start, stop, query, remove;
  } cases[] = {
      {SVC_ACCESS_QUERY_STATUS, SVC_ERR_ACCESS_DENIED, SVC_ERR_ACCESS_DENIED, SVC_OK, SVC_ERR_ACCESS_DENIED},
      {SVC_ACCESS_START, SVC_OK, SVC_ERR_ACCESS_DENIED, SVC_ERR_ACCESS_DENIED, SVC_ERR_ACCESS_DENIED},
      {SVC_ACCESS_STOP | SVC_ACCESS_DELETE, SVC_ERR_ACCESS_DENIED, SVC_OK, SVC_ERR_ACCESS_DENIED, SVC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    svc_service* s = nullptr;
    ASSERT_EQ(open("npf", c.access, &s), SVC_OK);
    EXPECT_EQ(svc_start(s), c.start);
    EXPECT_EQ(svc_query_status(s, &st), c.query);
    EXPECT_EQ(svc_stop_control(s, &st), c.stop);
    EXPECT_EQ(svc_delete(s), c.remove);
  }

  svc_manager* reader = nullptr;
  ASSERT_EQ(svc_manager_open(SVC_MANAGER_READ, &reader), SVC_OK);
  managers_.emplace_back(reader);
  svc_service* s = nullptr;
  // A read-only manager cannot create services.
  EXPECT_EQ(svc_create_kernel_driver(reader, "other", "other", SVC_ACCESS_ALL, SVC_START_AUTO, SVC_ERROR_NORMAL,
                                     image().c_str(), &s),
            SVC_ERR_ACCESS_DENIED);

  svc_manager* m = nullptr;
  EXPECT_EQ(svc_manager_open(0, &m), SVC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(svc_manager_open(0x10, &m), SVC_ERR_INVALID_PARAMETER);
  // Row three deleted npf, yet a zero access mask yields INVALID_PARAMETER rather than
  // NO_SUCH_SERVICE. The mask is therefore checked before the name is looked up.
  EXPECT_EQ(svc_open(manager(), "npf", 0, &s), SVC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(svc_open(nullptr, "npf", SVC_ACCESS_ALL, &s), SVC_ERR_INVALID_HANDLE);
  EXPECT_EQ(svc_start(nullptr), SVC_ERR_INVALID_HANDLE);
  // These names are refused by both open and create: empty, with a slash or backslash, "..", with
  // an embedded newline, and 257 characters long.
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\\b"), std::string(".."),
                                  std::string("a\nb"), std::string(257, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(svc_open(manager(), name.c_str(), SVC_ACCESS_ALL, &s), SVC_ERR_INVALID_NAME);
    EXPECT_EQ(svc_create_kernel_driver(manager(), name.c_str(), "x", SVC_ACCESS_ALL, SVC_START_AUTO,
                                       SVC_ERROR_NORMAL, image().c_str(), &s),
              SVC_ERR_INVALID_NAME);
  }
  // A start type of 5 is refused.
  EXPECT_EQ(svc_create_kernel_driver(manager(), "other", "x", SVC_ACCESS_ALL, 5, SVC_ERROR_NORMAL,
                                     image().c_str(), &s),
            SVC_ERR_INVALID_PARAMETER);
  // An image path containing a newline is refused.
  EXPECT_EQ(svc_create_kernel_driver(manager(), "other", "x", SVC_ACCESS_ALL, SVC_START_AUTO, SVC_ERROR_NORMAL,
                                     "/a\nb", &s),
            SVC_ERR_INVALID_PARAMETER);
  // After all these refusals s is still the null it was set to, and no record named other was
  // written.
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(fs::exists(svc_store_services_dir() + "/other"));
}

TEST_F(SvcTest, ADisabledServiceDoesNotStart) {
  svc_service* s = nullptr;
  // A null display name is accepted, and a disabled service refuses to start even though its image
  // is present.
  ASSERT_EQ(svc_create_kernel_driver(manager(), "npf", nullptr, SVC_ACCESS_ALL, SVC_START_DISABLED,
                                     SVC_ERROR_NORMAL, image().c_str(), &s),
            SVC_OK);
  services_.emplace_back(s);
  write_file(image(), "image");
  EXPECT_EQ(svc_start(s), SVC_ERR_DISABLED);
  svc_record rec;
  ASSERT_EQ(svc_store_read("npf", rec), SVC_OK);
  EXPECT_EQ(rec.display_name, "npf");  // no display name: the service name
}

TEST_F(SvcTest, ABrokenRecordIsReportedNotTrusted) {
  create("npf", image());
  const std::string record = svc_store_services_dir() + "/npf";
  const std::string whole = read_file(record);
  svc_service* s = nullptr;
  // Four corrupted records are tried: truncated halfway, a lone state line, the full record with a
  // duplicate state line appended, and text that is no record at all. Each must make open fail
  // with INVALID_DATA.
  for (const std::string& text : {whole.substr(0, whole.size() / 2), std::string("state=4\n"),
                                  whole + "state=4\n", std::string("garbage")}) {
    SCOPED_TRACE(text);
    write_file(record, text);
    EXPECT_EQ(open("npf", SVC_ACCESS_QUERY_STATUS, &s), SVC_ERR_INVALID_DATA);
  }
}

TEST_F(SvcTest, ConcurrentCreatorsOfOneNameHaveOneWinner) {
  // Creates the store folders before the threads start.
  ASSERT_EQ(svc_store_prepare(), SVC_OK);
  constexpr int kThreads = 8;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      svc_manager* m = nullptr;
      // A thread whose manager does not open counts as neither created nor refused, so the two
      // totals below catch it.
      if (svc_manager_open(SVC_MANAGER_ALL, &m) != SVC_OK) return;
      std::string display = "creator " + std::to_string(i);
      svc_service* s = nullptr;
      svc_err_t err = svc_create_kernel_driver(m, "npf", display.c_str(), SVC_ACCESS_ALL, SVC_START_AUTO,
                                               SVC_ERROR_NORMAL, "/x", &s);
      if (err == SVC_OK) ++created;
      if (err == SVC_ERR_SERVICE_EXISTS) ++refused;
      svc_close(s);
      svc_close(m);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  // Losing creators leave no temporary record files behind.
  EXPECT_TRUE(temp_files(svc_store_services_dir()).empty());
}

TEST_F(SvcTest, FileCopyFailuresAndReplacement) {
  const std::string src = dir_ + "/src.bin";
  const std::string dst_dir = dir_ + "/out";
  const std::string dst = dst_dir + "/copy.bin";
  write_file(src, "new content");
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  fs::create_directory(dst_dir);

  // Failures in order: a missing source, a source in a missing folder, a source that is a
  // directory, and a destination in a missing folder. None may create dst.
  struct {
    std::string from, to;
    svc_err_t err;
  } failures[] = {
      {dir_ + "/missing.bin", dst, SVC_ERR_FILE_NOT_FOUND},
      {dir_ + "/no-folder/src.bin", dst, SVC_ERR_PATH_NOT_FOUND},
      {dir_, dst, SVC_ERR_ACCESS_DENIED},
      {src, dir_ + "/no-folder/copy.bin", SVC_ERR_PATH_NOT_FOUND},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.from + " -> " + f.to);
    EXPECT_EQ(file_copy(f.from.c_str(), f.to.c_str(), true), f.err);
  }
  EXPECT_FALSE(fs::exists(dst));

  write_file(dst, "old");
  // With overwrite false, an existing destination is refused and its content is left untouched.
  EXPECT_EQ(file_copy(src.c_str(), dst.c_str(), false), SVC_ERR_FILE_EXISTS);
  EXPECT_EQ(read_file(dst), "old");
  ASSERT_EQ(file_copy(src.c_str(), dst.c_str(), true), SVC_OK);
  EXPECT_EQ(read_file(dst), "new content");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // The replaced copy takes the source's mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Replacement leaves no temporary file in the destination folder.
  EXPECT_TRUE(temp_files(dst_dir).empty());
}

// Runs fn as the user nobody in a child process and returns what it wrote.
template <typename Fn>
std::string run_as_nobody(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // The child closes its read end, drops supplementary groups and sets gid before uid. Once uid
    // is no longer root, setgid would fail.
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out = fn();
    ssize_t n = write(fds[1], out.data(), out.size());
    // _exit skips the test process's exit handlers and stdio flushing in the child. Exit codes 2
    // and 3 mark a failed switch of user and a short write.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  // The parent must close its write end, or read would never see end of file and the loop would
  // block.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The marker makes a failed child show up as a mismatch in the expected string.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

TEST_F(SvcTest, AUserWithoutRootIsDeniedEveryChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as the user nobody";
  svc_service* s = create("npf", image());
  write_file(image(), "image");
  ASSERT_EQ(svc_start(s), SVC_OK);
  const std::string src = dir_ + "/src.bin";
  write_file(src, "data");
  ASSERT_EQ(chmod(src.c_str(), 0644), 0);

  std::string seen = run_as_nobody([&] {
    std::string out;
    auto note = [&](svc_err_t err) { out += std::to_string(err) + " "; };
    svc_manager* m = nullptr;
    note(svc_manager_open(SVC_MANAGER_ALL, &m));
    note(svc_manager_open(SVC_MANAGER_READ, &m));
    svc_service* q = nullptr;
    note(svc_open(m, "npf", SVC_ACCESS_ALL, &q));
    note(svc_open(m, "npf", SVC_ACCESS_START, &q));
    note(svc_open(m, "npf", SVC_ACCESS_QUERY_STATUS, &q));
    svc_status st{};
    note(svc_query_status(q, &st));
    note(st.state);
    note(file_copy(src.c_str(), svc_driver_path("copy.sys").c_str(), true));
    note(svc_store_prepare() == SVC_OK ? 0 : 1);  // the folders exist already
    svc_close(q);
    svc_close(m);
    return out;
  });
  // The numbers are noted in call order: full manager, read manager, service opened with all
  // rights, with start, with query, the status query, the state, the copy and prepare.
  EXPECT_EQ(seen, "5 0 5 5 0 0 4 5 0 ");
  // The refused calls left the service running.
  EXPECT_EQ(state(s), SVC_STATE_RUNNING);
  EXPECT_FALSE(fs::exists(svc_driver_path("copy.sys")));
}

TEST_F(SvcTest, AUserWithoutRootMayNotCreateTheStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a check as the user nobody";
  std::string seen = run_as_nobody([] {
    svc_manager* m = nullptr;
    std::string out = std::to_string(svc_manager_open(SVC_MANAGER_ALL, &m)) + " ";
    out += std::to_string(svc_store_prepare());
    return out;
  });
  EXPECT_EQ(seen, "5 5");
  // The failed calls created no store folder.
  EXPECT_FALSE(fs::exists(root_));
}

TEST(ModulePath, NamesThisExecutableAndItsFolder) {
  std::string path, dir;
  // Preset to -1 so the check below proves module_path wrote 0.
  int os_error = -1;
  ASSERT_EQ(module_path(path, &os_error), VERR_OK);
  EXPECT_EQ(os_error, 0);
  ASSERT_EQ(module_dir(dir), VERR_OK);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  struct stat mine, named;
  ASSERT_EQ(stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(stat(path.c_str(), &named), 0);
  // Comparing inode and device accepts any spelling of the path, including one through links, that
  // names the same file.
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(path.rfind(dir, 0), 0u);
  // These checks require dir to end in '/', to be a prefix of path, and to have no '/' after it.
  // For example, path /opt/t/bin/test passes only with dir /opt/t/bin/.
  EXPECT_EQ(path.find('/', dir.size()), std::string::npos);
}

}  // namespace
