// Test support for vornfs: a temporary working directory per test, runs of
// the built binary in it (standard output and error kept apart, exit code),
// and host trees in manifest form ("dir/" lines, "file size crc32" lines).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/storage/flash_fixture.h"
#include "tests/storage/lfs_fixture.h"

extern char** environ;

namespace vornfs_test {

namespace fs = std::filesystem;

inline std::string vornfs_path() { return std::string(WIREDIAL_BUILD_DIR) + "/tools/vornfs"; }

struct run_result {
  std::string out;
  std::string err;
  int code = -1;  // -1 when the process did not exit normally
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// n bytes that differ with seed and position, as text.
inline std::string pattern_text(size_t n, uint32_t seed) {
  const bytes b = pattern(n, seed);
  return std::string(b.begin(), b.end());
}

// Where a started vornfs writes: standard output onto out_fd and standard
// error onto the file at err_path when given, else into files of its
// directory that finish() reads back.
struct spawn_io {
  int out_fd = -1;
  std::string err_path;
};

// A temporary directory that vornfs runs in.
class work_dir {
 public:
  work_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vornfs_XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  ~work_dir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  work_dir(const work_dir&) = delete;
  work_dir& operator=(const work_dir&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }

  // Starts vornfs with args in the directory (no shell), behind prefix (a
  // program and its arguments that run it, such as setpriv) when given.
  // Its pid, or -1.
  pid_t start(const std::vector<std::string>& args, const spawn_io& io = {},
              const std::vector<std::string>& prefix = {}) const {
    const std::string out = (dir_ / ".out").string(), err = (dir_ / ".err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    if (io.out_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, io.out_fd, STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!io.err_path.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, io.err_path.c_str(), O_RDWR | O_NOCTTY, 0);
    else
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> storage = prefix;
    storage.push_back(vornfs_path());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The signals the tool handles start at their defaults, whatever the
    // test runner ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = prefix.empty() ? posix_spawn(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ)
                                     : posix_spawnp(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      return -1;
    }
    return pid;
  }

  // Waits for a started vornfs; what it wrote into the directory's files.
  run_result finish(pid_t pid) const {
    run_result r;
    if (pid < 0) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    const fs::path out = dir_ / ".out", err = dir_ / ".err";
    r.out = slurp(out);
    r.err = slurp(err);
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    return r;
  }

  // Runs vornfs with args in the directory (no shell).
  run_result run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) const {
    return finish(start(args, {}, prefix));
  }

  // A run that must succeed; its standard output.
  std::string ok(const std::vector<std::string>& args) const {
    const run_result r = run(args);
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(r.code, 0) << shown << "\n" << r.err;
    EXPECT_EQ(r.err, "") << shown;
    return r.out;
  }

 private:
  fs::path dir_;
};

// The tree below root in manifest form, lines sorted by path.
inline std::string host_manifest(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      lines.push_back(rel + "/");
      continue;
    }
    const std::string bytes = slurp(it->path());
    char tail[64];
    std::snprintf(tail, sizeof tail, " %zu %08x", bytes.size(),
                  unsigned(lfstest::crc32_ieee(bytes.data(), bytes.size())));
    lines.push_back(rel + tail);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The lines of text, sorted.
inline std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A manifest's paths only (what ls -R prints), sorted.
inline std::string manifest_paths(const std::string& manifest) {
  std::string out;
  std::istringstream in(manifest);
  for (std::string l; std::getline(in, l);) {
    if (l.ends_with('/')) {
      out += l + "\n";
      continue;
    }
    // "path size crc": the path may hold spaces, the last two fields do not.
    const size_t crc = l.rfind(' ');
    const size_t size = l.rfind(' ', crc - 1);
    out += l.substr(0, size) + "\n";
  }
  return sorted_lines(out);
}

// The host tool's path when it is installed (the sbin directories too),
// else empty.
inline std::string host_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
  return {};
}

// Skips the test when one of the host's tools is missing.
#define NEED_HOST_TOOLS(...)                                                                      \
  for (const char* tool_ : {__VA_ARGS__})                                                         \
    if (host_tool(tool_).empty())                                                                 \
      GTEST_SKIP() << tool_ << " is not installed (scripts/deps.sh installs dosfstools, mtools and exfatprogs)"

// Runs a host command line in dir; its exit status.
inline int host_run(const fs::path& dir, const std::string& line) {
  const std::string cmd = "cd '" + dir.string() + "' && MTOOLS_SKIP_CHECK=1 " + line + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vornfs_test
