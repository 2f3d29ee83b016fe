// vornfs: mounts what its --mount options name on the unified file system,
// performs one command and exits. See vornfs_help_text for the command line.
//
// Threads: the entry thread parses the command line and starts the
// framework worker "vornfs", which makes the mounts, runs the command and
// unmounts (always, also after a failure) before it hands the exit code
// back. The process then ends without running static destructors.
// An interrupt request (Ctrl-C) stops the command between steps, so the
// images are still unmounted; a closed standard output fails the command
// instead of ending the process.
#include <cstdio>
#include <future>

#include "core/vruntime.h"
#include "io/vworker.h"
#include "platform/pal_fuse.h"
#include "platform/pal_process.h"
#include "platform/pal_signal.h"
#include "tools/vornfs/cmdline.h"
#include "tools/vornfs/commands.h"
#include "tools/vornfs/mount_command.h"
#include "tools/vornfs/mounts.h"
#include "tools/vornfs/report.h"

namespace {

vornfs_args g_args;
std::promise<int> g_verdict;  // the exit code, set once by the worker

verr_t vornfs_main(void*) {
  vornfs_mounts mounts;
  verr_t rc = 0;
  for (const mount_text& m : g_args.mounts) {
    if (pal_interrupted()) {
      rc = VERR_INTERRUPTED;
      vornfs_report("mount", m.path, rc, {}, "interrupted");
      break;
    }
    rc = mounts.mount(m);
    if (rc != 0) break;
  }
  if (rc == 0) rc = vornfs_run(mounts, g_args.command, g_args.args);
  const verr_t down = mounts.unmount_all();
  g_verdict.set_value(rc == 0 && down == 0 ? 0 : 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_args = vornfs_parse_args(argc, argv);
  switch (g_args.what) {
    case vornfs_args::action::help:
      std::fputs(vornfs_help_text(), stdout);
      return 0;
    case vornfs_args::action::version:
      std::printf("vornfs %s\n", VORNFS_VERSION);
      return 0;
    case vornfs_args::action::fail:
      return 1;
    case vornfs_args::action::run:
      break;
  }
  // A mount served in the background detaches before any thread starts.
  if (mount_command_detaches(g_args.command, g_args.args) && !pal_daemon_begin()) {
    vornfs_report("mount", {}, VERR_SYSTEM, {}, "cannot start in the background");
    return 1;
  }
  // Before any thread starts (and in the process that runs): the runtime's
  // set-up is cheaper then.
  (void)vruntime_init();
  // Without the handlers an interrupt still ends the run, only not cleanly.
  pal_interrupts_watch();
  std::future<int> verdict = g_verdict.get_future();
  vhandle worker = vworker_create(vornfs_main, nullptr, "vornfs");
  if (!worker) {
    vornfs_report("start", {}, verr_code_or_unspecified(verr_get()), {}, "cannot start the framework worker");
    return 1;
  }
  pal_process_exit(verdict.get());
}
