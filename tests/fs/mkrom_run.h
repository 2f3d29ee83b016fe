// Runs the wiredial-mkrom binary of this build for tests.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace mkrom {

struct result {
  int status = -1;     // exit status
  std::string output;  // standard output and standard error together
};

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the tool with args (each quoted for the shell).
inline result run(std::initializer_list<std::string> args) {
  std::string cmd = quote(WIREDIAL_BUILD_DIR "/tools/wiredial-mkrom");
  for (const std::string& a : args) cmd += " " + quote(a);
  cmd += " 2>&1";
  result r;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace mkrom
