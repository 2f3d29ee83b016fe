// vornfs mount: arguments, checks, the FUSE session and its end.
#include "tools/vornfs/mount_command.h"

#include <sstream>

#include "fs/vufs_types.h"
#include "platform/pal_fuse.h"
#include "platform/pal_signal.h"
#include "tools/vornfs/fuse_ops.h"
#include "tools/vornfs/places.h"
#include "tools/vornfs/report.h"

namespace {

// Items are read left to right and the last "ro" or "rw" decides, so "ro,rw" gives false and
// "rw,ro" gives true. Other items leave the answer as it is, and an empty text gives false.
bool has_ro(const std::string& options) {
  std::istringstream in(options);
  bool ro = false;
  for (std::string o; std::getline(in, o, ',');) {
    if (o == "ro") ro = true;
    if (o == "rw") ro = false;
  }
  return ro;
}

// Matches the callback shape that session.run polls: the loop ends once the platform reports an
// interrupt. The context pointer is ignored.
bool interrupted(void*) { return pal_interrupted(); }

}  // namespace

// Flags are recognised only until "--". After it every argument is an operand, so "-- -f /d"
// leaves "-f" as the source operand.
verr_t mount_command_parse(const std::vector<std::string>& args, mount_command_args* out, std::string* why) {
  *out = mount_command_args{};
  std::vector<std::string> operands;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-f") {
      out->foreground = true;
    } else if (options && a == "-d") {
      out->debug = out->foreground = true;
    } else if (options && (a == "-o" || (a.starts_with("-o") && a.size() > 2))) {
      std::string text = a.substr(2);
      if (text.empty()) {
        if (i + 1 >= args.size()) {
          *why = "-o needs OPTIONS";
          return VERR_INVAL;
        }
        text = args[++i];
      }
      if (has_ro(text)) out->read_only = true;
      out->options.push_back(text);
    } else if (options && a.size() > 1 && a[0] == '-') {
      *why = "unknown flag " + a + " (see --help)";
      return VERR_INVAL;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 2) {
    *why = "needs FRAMEWORK_PATH DIRECTORY (see --help)";
    return VERR_INVAL;
  }
  std::string source = operands[0];
  // "::/a" and "/a" both give "/a". "::a" becomes "a" and is refused, and so are "" and "::".
  if (source.starts_with("::")) source = source.substr(2);
  if (source.empty() || source[0] != '/') {
    *why = "the framework path begins with ::/ (::/PATH)";
    return VERR_INVAL;
  }
  out->source = source;
  out->dir = operands[1];
  return 0;
}

// A mount command that fails to parse answers false, so the error is left to cmd_mount, which
// parses again and reports it.
bool mount_command_detaches(const std::string& command, const std::vector<std::string>& args) {
  if (command != "mount") return false;
  mount_command_args a;
  std::string why;
  return mount_command_parse(args, &a, &why) == 0 && !a.foreground;
}

verr_t cmd_mount(const vornfs_mounts& mounts, const std::vector<std::string>& args) {
  mount_command_args a;
  std::string why;
  // Each early exit reports the failure once and signals a failed start with
  // pal_daemon_ready(false) before returning its code.
  const auto fail = [](const std::string& path, verr_t rc, std::string_view kind, std::string_view detail) {
    vornfs_report("mount", path, rc, kind, detail);
    pal_daemon_ready(false);
    return rc;
  };
  if (verr_t rc = mount_command_parse(args, &a, &why); rc != 0) return fail({}, rc, {}, why);
  const place source{true, a.source};
  const vornfs_mounted* m = mounts.find(a.source);
  // The kind is empty when find returns null. It only feeds the reports and the read-only choice
  // below.
  const std::string kind = m ? m->kind : std::string();
  vufs_attr attr{};
  if (verr_t rc = place_stat(source, &attr); rc != 0) return fail(source.shown(), rc, kind, {});
  if (!(attr.flags & VUFS_ATTR_DIR)) return fail(source.shown(), VERR_NOTSUP, kind, "not a directory");
  if (verr_t rc = pal_fuse_available(&why); rc != 0) return fail(a.dir, rc, {}, why);
  // Maps the directory check's known codes to reasons. Any other nonzero code is reported without
  // detail.
  switch (const verr_t rc = pal_fuse_dir_check(a.dir)) {
    case 0:
      break;
    case VERR_NOTFOUND:
      return fail(a.dir, rc, {}, "no such directory");
    case VERR_NOTSUP:
      return fail(a.dir, rc, {}, "not a directory");
    case VERR_NOTEMPTY:
      return fail(a.dir, rc, {}, "the directory is not empty");
    default:
      return fail(a.dir, rc, {}, {});
  }
  // The mount is read-only if any of three holds: -o ro, a read-only place, or kind "rom". The
  // same value goes to both the volume and the FUSE config.
  const bool read_only = a.read_only || place_read_only(a.source) || kind == "rom";
  fuse_volume volume(a.source, kind, read_only);
  pal_fuse_config cfg;
  cfg.dir = a.dir;
  cfg.fsname = "::" + a.source;
  cfg.read_only = read_only;
  cfg.debug = a.debug;
  cfg.options = a.options;
  pal_fuse_session session;
  if (verr_t rc = session.mount(cfg, volume.ops(), &why); rc != 0) return fail(a.dir, rc, {}, why);
  // Readiness is signalled only after session.mount succeeded.
  pal_daemon_ready(true);
  // Blocks until the loop ends, by unmount or interrupt. A loop failure is reported, but unmount
  // and close still follow.
  verr_t rc = session.run(interrupted, nullptr);
  if (rc != 0) vornfs_report("mount", a.dir, rc, {}, "the FUSE loop failed");
  session.unmount();
  // Files the kernel never released (an aborted connection) close here.
  if (verr_t closed = volume.close_all(); closed != 0 && rc == 0) rc = closed;
  // The first nonzero code wins: a loop failure, then close_all's code, then VERR_IO when the
  // volume counted any failure. An interrupted session therefore returns 0 only when nothing
  // failed.
  if (rc == 0 && volume.failures() > 0) rc = VERR_IO;
  return rc;
}
