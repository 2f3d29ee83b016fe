// Test helper: a child program whose standard output is a pipe, of which
// the first line is read at start (the servers the tests run print where
// they listen). The child is stopped (SIGTERM) and reaped by stop() or at
// scope exit.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

class line_child {
 public:
  enum class started { ok, not_run, silent };

  line_child() = default;
  ~line_child() { stop(); }
  line_child(const line_child&) = delete;
  line_child& operator=(const line_child&) = delete;

  // Runs args (args[0] looked up on PATH unless it has a slash) and reads
  // its first line, of up to max_line bytes: not_run when no pipe or no
  // process, silent when the child ended or closed its output first.
  started start(std::vector<std::string> args, size_t max_line = 512) {
    int out[2];
    if (pipe(out) != 0) return started::not_run;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return started::not_run;
    }
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr) close(out[0]);
    std::vector<char> buf(max_line + 1, '\0');
    const bool got = f != nullptr && fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr;
    if (f != nullptr) fclose(f);
    line_ = got ? buf.data() : "";
    return got ? started::ok : started::silent;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};
