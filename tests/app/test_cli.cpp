// The built tool run as a process with hostile command lines: exact standard
// output and exit code 0 in every case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

// Passed to posix_spawn so the tool runs with the test's own environment.
extern char** environ;

namespace {

// The exact help text, every line ending in "\r\n"; the tests compare output with it byte for
// byte.
const std::string kUsage =
    "Usage: wiredial.exe -iXXX -tXX:XX:XX:XX:XX:XX -sX -cX -p(du)XXX -kXXX -h -v\r\n"
    "-i: local ethernet interface name(can be empty, then we will choose the first active interface).\r\n"
    "-t: target mac address(can be a singlecast or a broadcast address).\r\n"
    "-s: target service index, default is 0\r\n"
    "-c: target service command, default is 0\r\n"
    "-p: target service parameter(can be empty if not need).\r\n"
    "-d: target file path name to download.\r\n"
    "-u: target file path name to upload.\r\n"
    "-k: target service key(can be empty if not need).\r\n"
    "-xq: query winpcap driver.\r\n"
    "-xi: install winpcap driver(need admin).\r\n"
    "-xu: uninstall winpcap driver(need admin).\r\n"
    "-h: show help.\r\n"
    "-v: show version.\r\n"
    "Sample to list all interfaces in LAN: wiredial.exe -tff:ff:ff:ff:ff:ff\r\n";

const std::string kVersion = "Version: 1.2.0-0\r\n";

// The line the tool prints for a rejected argument, with the whole argument echoed, so a
// 10,000-character argument comes back in full.
std::string invalid(const std::string& arg) { return "invalid parameter: " + arg + "\r\n"; }

struct RunResult {
  std::string out;
  int exit_code = -1;  // -1 when the process did not exit normally
};

// Runs the tool with args (no shell involved) and collects its standard output.
RunResult run_tool(const std::vector<std::string>& args) {
  RunResult result;
  int fds[2];
  // Both ends close on exec, so the tool inherits only the standard output copy that the dup2
  // action makes.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the pipe; standard error stays on the test's own and is never
  // compared.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

  // The binary path serves both as argv[0] and as the program spawned; storage must outlive argv,
  // whose pointers point into its strings.
  std::vector<std::string> storage{WIREDIAL_BIN};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, WIREDIAL_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end at once: while it held one, read below would never see end of
  // file.
  close(fds[1]);
  // posix_spawn returns its error number instead of setting errno, hence rc is reported.
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "posix_spawn: " << rc;
    return result;
  }
  char buf[4096];
  // Reads to end of file, retrying reads cut short by a signal; any other error ends the loop with
  // the output read so far.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal leaves exit_code at -1, which fails the zero-exit check.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

struct CliCase {
  std::vector<std::string> args;
  std::string expected;
};

TEST(Cli, HostileCommandLinesPrintExactlyAndExitZero) {
  // Values of 10,000 characters, far longer than any sensible option value.
  const std::string huge(10000, 'A');
  const std::string nines(10000, '9');
  // Bytes above 0x7F, where a lone 0x80 and 0xFF are not valid UTF-8.
  const std::string high = "\x80\xC3\xA9\xFF";
  // Each case gives the exact expected output; an invalid line names the offending argument even
  // when -h or -v came first.
  const std::vector<CliCase> cases = {
      // Help and version, and which wins.
      {{"-h"}, kUsage},
      {{"-H", "-V", "-xq", "-tff:ff:ff:ff:ff:ff", "-pabc"}, kUsage},
      {{"-v"}, kVersion},
      {{"-V", "-xu", "-s1"}, kVersion},
      {{"-h", "-pabc", "-dfile"}, invalid("-dfile")},
      {{"-v", "-q"}, invalid("-q")},
      // 10,000-character values: text options are cut, numbers saturate.
      {{"-i" + huge, "-h"}, kUsage},
      {{"-p" + huge, "-h"}, kUsage},
      {{"-d" + huge, "-h"}, kUsage},
      {{"-u" + huge, "-h"}, kUsage},
      {{"-k" + huge, "-h"}, kUsage},
      {{"-s" + nines, "-v"}, kVersion},
      {{"-c" + nines, "-v"}, kVersion},
      {{"-c0x" + std::string(10000, 'f'), "-v"}, kVersion},
      {{"-c-" + nines, "-v"}, kVersion},
      {{"-t" + std::string(10000, '0') + ":0:0:0:0:0", "-v"}, kVersion},
      {{"-t" + std::string(10000, 'F') + ":0:0:0:0:0"}, invalid("-t" + std::string(10000, 'F') + ":0:0:0:0:0")},
      {{"-t" + huge}, invalid("-t" + huge)},
      {{"-s" + huge}, invalid("-s" + huge)},
      {{"-c" + huge}, invalid("-c" + huge)},
      {{"-h" + huge}, invalid("-h" + huge)},
      {{"-v" + huge}, invalid("-v" + huge)},
      {{"-x" + huge}, invalid("-x" + huge)},
      {{"-" + huge}, invalid("-" + huge)},
      // Degenerate arguments and bytes above 0x7F.
      {{"-"}, invalid("-")},
      {{""}, invalid("")},
      {{"--"}, invalid("--")},
      {{"-" + high}, invalid("-" + high)},
      {{"-i" + high, "-k" + high, "-p" + high, "-h"}, kUsage},
      {{"-x\xD1"}, invalid("-x\xD1")},
      // Negative and huge numbers.
      {{"-t-1:00:00:00:00:00"}, invalid("-t-1:00:00:00:00:00")},
      {{"-t00:00:00:00:00:-FF"}, invalid("-t00:00:00:00:00:-FF")},
      {{"-t18446744073709551616:0:0:0:0:0"}, invalid("-t18446744073709551616:0:0:0:0:0")},
      {{"-t100:00:00:00:00:00"}, invalid("-t100:00:00:00:00:00")},
      {{"-s-1", "-c-99999999999999999999999", "-v"}, kVersion},
      {{"-s18446744073709551616", "-c0xFFFFFFFFFFFFFFFFFFFF", "-v"}, kVersion},
      {{"-c0x"}, invalid("-c0x")},
      {{"-s1x"}, invalid("-s1x")},
  };
  for (const CliCase& c : cases) {
    std::string shown;
    // The trace keeps only the first 24 characters of each argument so the 10,000-character cases
    // stay readable.
    for (const std::string& a : c.args) shown += a.substr(0, 24) + " ";
    SCOPED_TRACE(shown);
    RunResult r = run_tool(c.args);
    // Every case, rejected ones included, must exit with 0.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST(Cli, ManyArgumentsBeforeHelp) {
  // 2000 repeated -k options ahead of -h: the help text must still be printed in full.
  std::vector<std::string> args(2000, "-kKEY");
  args.push_back("-h");
  RunResult r = run_tool(args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kUsage);
}

}  // namespace
