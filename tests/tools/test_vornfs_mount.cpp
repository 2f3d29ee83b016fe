// vornfs mount: FAT32, exFAT and littlefs volumes served as Linux
// directories and used by ordinary programs (cp -a, diff, find, mv, rm,
// stat, fio, sqlite3, two writers at once), with the errno values programs
// act on, read-only mounts, start failures, the background start, and an
// interrupt in the middle of a copy. Each volume is checked afterwards by
// the host's own tools and read back through vornfs without FUSE.
//
// Needs /dev/fuse and fusermount3 (skips with a message without them).
// Every mount point is a directory of the test's own temporary folder with
// the pid in its name, and is unmounted in teardown, also after a failure.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/tools/vornfs_fixture.h"
#include "tools/vornfs/mount_command.h"

namespace vornfs_test {
namespace {

std::string probe_mount();

// Why FUSE cannot be used here, or empty.
std::string fuse_missing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable here";
  if (host_tool("fusermount3").empty()) return "fusermount3 (fuse3) is not installed";
  // A device and the tool, but a container may still refuse mounts.
  static const std::string refused = probe_mount();
  return refused;
}

#define SKIP_WITHOUT_FUSE()                                                         \
  do {                                                                              \
    if (const std::string why = fuse_missing(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Runs a shell command line in dir: its exit status, output and errors in *out.
int sh(const fs::path& dir, const std::string& line, std::string* out = nullptr) {
  const std::string cmd = "cd '" + dir.string() + "' && (" + line + ") 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether path is a mount point in this process's mount table.
bool mounted(const fs::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = " " + path.string() + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find(want) != std::string::npos) return true;
  return false;
}

// One `vornfs ... mount -f SOURCE DIR` in the foreground, as a child.
class served {
 public:
  served(const work_dir& w, const std::vector<std::string>& mounts, const std::string& source,
         const std::vector<std::string>& flags = {})
      : w_(w), dir_(w / ("mnt-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);  // as the mount table spells it
    std::vector<std::string> args = mounts;
    args.push_back("mount");
    args.push_back("-f");
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(source);
    args.push_back(dir_.string());
    pid_ = w.start(args);
    // Until the directory is served, or the server ended.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (mounted(dir_)) return;
      if (reap(false)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~served() { stop(); }
  served(const served&) = delete;
  served& operator=(const served&) = delete;

  const fs::path& dir() const { return dir_; }
  bool ok() const { return pid_ > 0 && mounted(dir_); }
  pid_t pid() const { return pid_; }

  // Ends the server (fusermount3 -u, then signals if it lingers) and
  // gives what it wrote and its exit status.
  run_result stop() {
    if (pid_ > 0 && mounted(dir_)) sh(w_.dir(), "fusermount3 -u '" + dir_.string() + "'");
    for (int i = 0; i < 2000 && pid_ > 0; ++i) {
      if (reap(false)) break;
      if (i == 1000) kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap(true);
    }
    if (mounted(dir_)) sh(w_.dir(), "umount -l '" + dir_.string() + "'");
    return result_;
  }

  // Waits for the server after an interrupt it was sent.
  run_result wait() {
    for (int i = 0; i < 2000 && pid_ > 0; ++i) {
      if (reap(false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stop();
  }

 private:
  bool reap(bool block) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    pid_ = -1;
    result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.out = slurp(w_ / ".out");
    result_.err = slurp(w_ / ".err");
    return true;
  }

  const work_dir& w_;
  fs::path dir_;
  pid_t pid_ = -1;
  run_result result_;
};

// Empty when a mount can be served here, else why not.
std::string probe_mount() {
  work_dir w;
  served s(w, {"--mount", "/t=fat:probe.img,size=1048576,format"}, "::/t");
  if (s.ok()) return {};
  return "FUSE mounts are refused here: " + s.stop().err;
}

struct volume_kind {
  const char* name;
  std::string mount;  // the --mount text that makes the volume
  std::string again;  // the --mount text that opens it again
  std::string fsck;   // the host's checker ("" for none), run on img
};

const volume_kind kKinds[] = {
    {"fat32", "/t=fat:img,size=37748736,format,fat32", "/t=fat:img", "fsck.fat -n img"},
    {"exfat", "/t=fat:img,size=16777216,format,exfat", "/t=fat:img", "fsck.exfat -n img"},
    {"littlefs", "/t=lfs:img,size=16777216,format", "/t=lfs:img", ""},
};

// A tree of a few hundred files: many small ones over ten directories, an
// empty one, a large one, names with spaces and with the characters the
// framework escapes in paths.
size_t make_big_tree(const fs::path& root) {
  size_t files = 0;
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 30; ++f, ++files)
      write_file(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                 pattern_text(static_cast<size_t>((d * 30 + f) * 97 % 9000), d * 100 + f));
  write_file(root / "empty", "");
  write_file(root / "big.bin", pattern_text(1 << 20, 7));
  write_file(root / "name with spaces.txt", "spaces\n");
  write_file(root / "odd,name;100%.txt", "odd\n");
  fs::create_directories(root / "emptydir/inner");
  return files + 4;
}

TEST(VornfsMount, ParsesItsArguments) {
  struct row {
    std::vector<std::string> args;
    bool ok;
    bool fg, ro;
    std::string source;
  };
  const row rows[] = {
      {{"::/t", "m"}, true, false, false, "/t"},
      {{"-f", "-o", "ro,allow_other", "/t", "m"}, true, true, true, "/t"},
      {{"-d", "-oro", "-o", "rw", "::/t/sub", "m"}, true, true, true, "/t/sub"},
      {{"-o", "ro", "-o", "rw", "--", "::/t", "m"}, true, false, true, "/t"},
      {{"::/t"}, false, false, false, ""},
      {{"-o"}, false, false, false, ""},
      {{"-x", "::/t", "m"}, false, false, false, ""},
      {{"t", "m"}, false, false, false, ""},
  };
  for (const row& r : rows) {
    mount_command_args a;
    std::string why;
    const verr_t rc = mount_command_parse(r.args, &a, &why);
    EXPECT_EQ(rc == 0, r.ok) << r.args[0] << " " << why;
    if (rc != 0) continue;
    EXPECT_EQ(a.foreground, r.fg) << r.args[0];
    EXPECT_EQ(a.read_only, r.ro) << r.args[0];
    EXPECT_EQ(a.source, r.source);
    EXPECT_EQ(a.dir, "m");
  }
  EXPECT_TRUE(mount_command_detaches("mount", {"::/t", "m"}));
  EXPECT_FALSE(mount_command_detaches("mount", {"-f", "::/t", "m"}));
  EXPECT_FALSE(mount_command_detaches("ls", {"::/t"}));
}

TEST(VornfsMount, OrdinaryToolsWorkOnEveryKind) {
  SKIP_WITHOUT_FUSE();
  for (const volume_kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    work_dir w;
    const size_t files = make_big_tree(w / "tree");
    std::string out;
    {
      served s(w, {"--mount", k.mount}, "::/t");
      ASSERT_TRUE(s.ok()) << s.stop().err;
      const std::string m = s.dir().string();
      ASSERT_EQ(sh(w.dir(), "cp -a tree '" + m + "/tree'", &out), 0) << out;
      EXPECT_EQ(sh(w.dir(), "diff -r tree '" + m + "/tree'", &out), 0) << out;
      EXPECT_EQ(sh(w.dir(), "find '" + m + "/tree' -type f | wc -l", &out), 0);
      EXPECT_EQ(std::stoul(out), files);
      EXPECT_EQ(sh(w.dir(), "stat -c '%s %F' '" + m + "/tree/big.bin' '" + m + "/tree/emptydir'", &out), 0);
      EXPECT_EQ(out, "1048576 regular file\n0 directory\n");
      ASSERT_EQ(sh(w.dir(), "cp -a '" + m + "/tree' out", &out), 0) << out;
      EXPECT_EQ(sh(w.dir(), "diff -r tree out", &out), 0) << out;
      // Moves of a directory and a file, one over an existing file, and removals.
      EXPECT_EQ(sh(w.dir(), "mv '" + m + "/tree/d0' '" + m + "/tree/moved' && mv '" + m + "/tree/d2/f1.txt' '" + m +
                                "/tree/d3/f1.txt' && rm -r '" + m + "/tree/d1' && rm '" + m + "/tree/empty'",
                   &out),
                0)
          << out;
      EXPECT_EQ(sh(w.dir(), "df -k '" + m + "' | tail -1 | awk '{print ($2 > 0)}'", &out), 0);
      EXPECT_EQ(out, "1\n");
      const run_result r = s.stop();
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    fs::rename(w / "tree/d0", w / "tree/moved");
    fs::rename(w / "tree/d2/f1.txt", w / "tree/d3/f1.txt");
    fs::remove_all(w / "tree/d1");
    fs::remove(w / "tree/empty");
    if (!k.fsck.empty()) {
      const std::string tool = host_tool(k.fsck.substr(0, k.fsck.find(' ')));
      if (tool.empty())
        ADD_FAILURE() << k.fsck << ": checker not installed";
      else
        EXPECT_EQ(sh(w.dir(), k.fsck, &out), 0) << out;
    }
    // Read back by the tool's own engines, without FUSE.
    w.ok({"--mount", k.again, "cp", "-r", "::/t/tree", "back"});
    EXPECT_EQ(host_manifest(w / "back"), host_manifest(w / "tree"));
  }
}

TEST(VornfsMount, FioVerifiesSequentialAndRandomWrites) {
  SKIP_WITHOUT_FUSE();
  if (host_tool("fio").empty()) GTEST_SKIP() << "fio is not installed";
  struct row {
    const volume_kind& kind;
    const char* rw;
    const char* size;  // littlefs rewrites a file's tail on each write inside it: small
  };
  // FAT32 and exFAT share the engine's sequential path: one sequential row for both.
  const row rows[] = {
      {kKinds[0], "write", "8M"},     {kKinds[0], "randwrite", "8M"}, {kKinds[1], "randwrite", "8M"},
      {kKinds[2], "write", "8M"},     {kKinds[2], "randwrite", "512K"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.kind.name) + " " + r.rw);
    work_dir w;
    served s(w, {"--mount", r.kind.mount}, "::/t");
    ASSERT_TRUE(s.ok()) << s.stop().err;
    std::string out;
    const std::string cmd = std::string("fio --name=job --filename='") + s.dir().string() + "/data' --size=" + r.size +
                            " --rw=" + r.rw + " --bs=4k --verify=crc32c --fallocate=none --verify_state_save=0";
    EXPECT_EQ(sh(w.dir(), cmd, &out), 0) << out;
    EXPECT_NE(out.find("err= 0"), std::string::npos) << out;
    const run_result done = s.stop();
    EXPECT_EQ(done.code, 0) << done.err;
  }
}

TEST(VornfsMount, TwoWritersAtOnceThenSqlite) {
  SKIP_WITHOUT_FUSE();
  for (const volume_kind& k : {kKinds[0], kKinds[2]}) {
    SCOPED_TRACE(k.name);
    work_dir w;
    write_file(w / "a.bin", pattern_text(3 << 20, 1));
    write_file(w / "b.bin", pattern_text(3 << 20, 2));
    {
      served s(w, {"--mount", k.mount}, "::/t");
      ASSERT_TRUE(s.ok()) << s.stop().err;
      const std::string m = s.dir().string();
      std::string out;
      EXPECT_EQ(sh(w.dir(), "dd if=a.bin of='" + m + "/a.bin' bs=4k status=none & dd if=b.bin of='" + m +
                                "/b.bin' bs=8k status=none & wait %1 && wait %2",
                   &out),
                0)
          << out;
      EXPECT_EQ(sh(w.dir(), "cmp a.bin '" + m + "/a.bin' && cmp b.bin '" + m + "/b.bin'", &out), 0) << out;
      if (!host_tool("sqlite3").empty()) {
        EXPECT_EQ(sh(w.dir(),
                     "sqlite3 '" + m +
                         "/app.db' 'CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); "
                         "INSERT INTO t SELECT a + 1, b FROM t; SELECT count(*) FROM t; PRAGMA integrity_check;'",
                     &out),
                  0)
            << out;
        EXPECT_EQ(out, "2\nok\n");
      }
      const run_result r = s.stop();
      EXPECT_EQ(r.code, 0) << r.err;
    }
    if (!host_tool("sqlite3").empty()) {
      EXPECT_EQ(w.ok({"--mount", k.again, "--mount", "/db=sqlite:::/t/app.db", "sql", "::/db",
                      "SELECT sum(a) AS s FROM t"}),
                "[{\"s\":\"3\"}]\n");
    }
    EXPECT_EQ(w.ok({"--mount", k.again, "cat", "::/t/b.bin"}), slurp(w / "b.bin"));
  }
}

// What a system call gives: 0, or its errno.
int errno_of(int rc) { return rc < 0 ? errno : 0; }

TEST(VornfsMount, ProgramsSeeTheErrnoValuesTheyActOn) {
  SKIP_WITHOUT_FUSE();
  const volume_kind small[] = {
      {"fat12", "/t=fat:img,size=1048576,format", "", ""},
      {"littlefs", "/t=lfs:img,size=1048576,format", "", ""},
  };
  for (const volume_kind& k : small) {
    SCOPED_TRACE(k.name);
    work_dir w;
    served s(w, {"--mount", k.mount}, "::/t");
    ASSERT_TRUE(s.ok()) << s.stop().err;
    const fs::path m = s.dir();
    ASSERT_EQ(mkdir((m / "d").c_str(), 0755), 0);
    write_file(m / "d/f", "x");
    write_file(m / "g", "from g");
    EXPECT_EQ(errno_of(mkdir((m / "d").c_str(), 0755)), EEXIST);
    EXPECT_EQ(errno_of(rmdir((m / "d").c_str())), ENOTEMPTY);
    EXPECT_EQ(errno_of(open((m / "none").c_str(), O_RDONLY)), ENOENT);
    EXPECT_EQ(errno_of(open((m / "g").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)), EEXIST);
    // A rename over a file replaces it.
    EXPECT_EQ(rename((m / "g").c_str(), (m / "d/f").c_str()), 0);
    EXPECT_EQ(slurp(m / "d/f"), "from g");
    EXPECT_FALSE(fs::exists(m / "g"));
    // Writing past what the volume holds: ENOSPC at a write or at the close.
    const int fd = open((m / "fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk = pattern_text(64 * 1024, 3);
    int failure = 0;
    for (int i = 0; i < 64 && failure == 0; ++i)
      failure = errno_of(static_cast<int>(write(fd, chunk.data(), chunk.size())));
    const int closed = errno_of(close(fd));
    EXPECT_EQ(failure ? failure : closed, ENOSPC);
    // Space comes back with the file.
    EXPECT_EQ(unlink((m / "fill").c_str()), 0);
    write_file(m / "after", chunk);
    EXPECT_EQ(slurp(m / "after"), chunk);
    const run_result r = s.stop();
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

TEST(VornfsMount, ReadOnlyMountsAndStartFailures) {
  SKIP_WITHOUT_FUSE();
  work_dir w;
  write_file(w / "f.txt", "kept\n");
  w.ok({"--mount", kKinds[0].mount, "cp", "f.txt", "::/t/f.txt"});
  {
    served s(w, {"--mount", kKinds[0].again}, "::/t", {"-o", "ro"});
    ASSERT_TRUE(s.ok()) << s.stop().err;
    EXPECT_EQ(slurp(s.dir() / "f.txt"), "kept\n");
    EXPECT_EQ(errno_of(open((s.dir() / "new").c_str(), O_WRONLY | O_CREAT, 0644)), EROFS);
    EXPECT_EQ(errno_of(unlink((s.dir() / "f.txt").c_str())), EROFS);
    EXPECT_EQ(s.stop().code, 0);
  }
  // Failures to start: each its line and status 1.
  write_file(w / "full/x", "");
  fs::create_directories(w / "mnt");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"mount", "-f", "::/t", "full"}, "vornfs: mount full: verr_notempty (-33): the directory is not empty\n"},
      {{"mount", "-f", "::/t", "nodir"}, "vornfs: mount nodir: verr_notfound (-27): no such directory\n"},
      {{"mount", "-f", "::/t/f.txt", "mnt"}, "vornfs: mount ::/t/f.txt: verr_notsup (-40): not a directory\n"},
      {{"mount", "::/t"}, "vornfs: mount: verr_inval (-57): needs FRAMEWORK_PATH DIRECTORY (see --help)\n"},
  };
  for (const auto& f : failures) {
    std::vector<std::string> args = {"--mount", kKinds[0].again};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const run_result r = w.run(args);
    EXPECT_EQ(r.code, 1) << f.args[f.args.size() - 1];
    EXPECT_EQ(r.err, f.err);
  }
  // In the background: the start returns once served; fusermount3 -u ends it.
  fs::create_directories(w / ("bg-" + std::to_string(getpid())));
  const fs::path dir = fs::canonical(w / ("bg-" + std::to_string(getpid())));
  const run_result started = w.run({"--mount", kKinds[0].again, "mount", "::/t", dir.string()});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.err, "");
  ASSERT_TRUE(mounted(dir));
  EXPECT_EQ(slurp(dir / "f.txt"), "kept\n");
  EXPECT_EQ(sh(w.dir(), "fusermount3 -u '" + dir.string() + "'"), 0);
  // The server writes back and lets go of the image.
  run_result again;
  for (int i = 0; i < 500; ++i) {
    again = w.run({"--mount", kKinds[0].again, "ls", "::/t"});
    if (again.code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.out, "f.txt\n") << again.err;
}

TEST(VornfsMount, AnInterruptDuringACopyLeavesAConsistentImage) {
  SKIP_WITHOUT_FUSE();
  work_dir w;
  for (int i = 0; i < 16; ++i) write_file(w / "src" / ("f" + std::to_string(i)), pattern_text(2 << 20, i));
  served s(w, {"--mount", "/t=fat:img,size=67108864,format,fat32"}, "::/t");
  ASSERT_TRUE(s.ok()) << s.stop().err;
  const std::string cmd = "cp -r src '" + s.dir().string() + "/src'";
  FILE* copy = popen(("cd '" + w.dir().string() + "' && " + cmd + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(copy, nullptr);
  // Once the copy has begun its second file (so one is whole).
  const auto begun = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator(s.dir() / "src", ec);
    return !ec && std::distance(it, fs::directory_iterator()) >= 2;
  };
  for (int i = 0; i < 2000 && !begun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(s.pid(), SIGINT);
  const run_result r = s.wait();
  pclose(copy);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(mounted(s.dir()));
  std::string out;
  if (!host_tool("fsck.fat").empty()) {
    EXPECT_EQ(sh(w.dir(), "fsck.fat -n img", &out), 0) << out;
  }
  // The files copied whole are whole; the one cut short is shorter.
  w.ok({"--mount", "/t=fat:img", "cp", "-r", "::/t/src", "back"});
  int whole = 0;
  for (const auto& e : fs::directory_iterator(w / "back")) {
    const std::string bytes = slurp(e.path());
    if (bytes.size() == (2u << 20)) {
      EXPECT_EQ(bytes, slurp(w / "src" / e.path().filename())) << e.path();
      ++whole;
    }
  }
  EXPECT_GE(whole, 1);
  EXPECT_LT(whole, 16);
}

}  // namespace
}  // namespace vornfs_test
