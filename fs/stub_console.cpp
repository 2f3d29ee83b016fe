// The console devices "/stub/dev/io/stdin" and "/stub/dev/io/stdout" and the
// tables start-up installs on them. Both handles are opened by the built-in
// device table and held for the life of the process.
//
// The tables use the C runtime's standard streams. A process without
// standard input reads 0 bytes (end of input); one without standard output
// reports 0 bytes written.
#include <atomic>
#include <cstdio>

#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"

namespace {

std::atomic<vhandle> stdin_file{nullptr};
std::atomic<vhandle> stdout_file{nullptr};

verr_t console_read(vhandle, void* buf, uint32_t* len, vufs_opctx*, void*) {
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  *len = *len != 0 ? static_cast<uint32_t>(std::fread(buf, 1, *len, stdin)) : 0;
  return 0;
}

verr_t console_write(vhandle, const void* buf, uint32_t* len, vufs_opctx*, void*) {
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  *len = *len != 0 ? static_cast<uint32_t>(std::fwrite(buf, 1, *len, stdout)) : 0;
  if (*len == 0) std::fflush(stdout);
  return 0;
}

}  // namespace

vufs_devops vstub_console_stdin_ops() {
  vufs_devops ops{};
  ops.read = console_read;
  return ops;
}

vufs_devops vstub_console_stdout_ops() {
  vufs_devops ops{};
  ops.write = console_write;
  return ops;
}

vhandle vstub_stdin_handle() { return stdin_file.load(std::memory_order_acquire); }
vhandle vstub_stdout_handle() { return stdout_file.load(std::memory_order_acquire); }

verr_t fsstub_create_console() {
  vhandle in = vufs_open(VSTUB_STDIN_PATH, VSTUB_STDIN_MODE, 0, nullptr, nullptr);
  if (!in) return verr_last_failure();
  vhandle out = vufs_open(VSTUB_STDOUT_PATH, VSTUB_STDOUT_MODE, 0, nullptr, nullptr);
  if (!out) {
    const verr_t rc = verr_last_failure();
    vufs_close(in);
    return rc;
  }
  stdin_file.store(in, std::memory_order_release);
  stdout_file.store(out, std::memory_order_release);
  return 0;
}
