// The command table, argument checks, and the commands that read: ls, cat,
// stat, df, sql.
#include "tools/vornfs/commands.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/vtime.h"
#include "fs/vufs.h"
#include "fs/vufs_internal.h"
#include "platform/pal_signal.h"
#include "storage/fsflash.h"
#include "storage/fssqlite.h"
#include "tools/vornfs/mount_command.h"
#include "tools/vornfs/report.h"

namespace {

// One row of the command table: the function that runs the command, the flag letters vornfs_run
// accepts for it, and the inclusive range of operand counts it needs.
struct command_entry {
  const char* name;
  verr_t (*run)(const command_call&);
  const char* flags;  // the flag letters it takes
  size_t min_operands;
  size_t max_operands;
};

// Upper operand bound that stands for no limit.
constexpr size_t kMany = SIZE_MAX;
// ls_dir refuses a level deeper than this, so a very deep or cyclic tree ends in an error instead
// of unbounded recursion.
constexpr int kDepthMax = 64;  // directory levels walked below a path

// Looked up by name with a linear scan. "mount" is absent because vornfs_run hands it to cmd_mount
// before the table is consulted.
constexpr command_entry kCommands[] = {
    {"ls", cmd_ls, "lR", 1, 1},     {"cat", cmd_cat, "", 1, kMany}, {"cp", cmd_cp, "r", 2, kMany},
    {"mv", cmd_mv, "", 2, 2},       {"rm", cmd_rm, "r", 1, kMany},  {"mkdir", cmd_mkdir, "p", 1, kMany},
    {"stat", cmd_stat, "", 1, 1},   {"df", cmd_df, "", 1, 1},       {"sql", cmd_sql, "", 2, 2},
};

const command_entry* find_command(std::string_view name) {
  for (const command_entry& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Writes raw bytes to stdout with no newline added. Write failures are caught once, by the flush
// check in vornfs_run.
void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string time_text(uint32_t seconds) {
  // A zero timestamp is shown as "-" rather than converted.
  if (seconds == 0) return "-";
  vtime_tm tm{};
  vtime_to_tm(&seconds, &tm);
  char buf[96];
  // The struct tm convention counts tm_year from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

char type_letter(uint32_t flags) {
  if (flags & VUFS_ATTR_DIR) return 'd';
  if (flags & VUFS_ATTR_FILE) return 'f';
  return '-';
}

// One line of ls: the name (directories end in '/'), or with -l the type,
// size and modification time before it.
void ls_line(const command_call& c, const std::string& name, const vufs_attr& a) {
  // Appends '/' to directories unless the name already ends in one, so an operand given as "::/t/"
  // is not shown with two slashes.
  const std::string shown = (a.flags & VUFS_ATTR_DIR) && !name.ends_with('/') ? name + "/" : name;
  if (!c.flag('l')) {
    out(shown + "\n");
    return;
  }
  char head[64];
  // The size is right-aligned in twelve columns. A 4096-byte file gives "f", a space, eight
  // spaces, "4096" and a space before the time.
  std::snprintf(head, sizeof head, "%c %12" PRIu64 " ", type_letter(a.flags), a.size);
  out(head + time_text(a.mtime) + " " + shown + "\n");
}

// Lists one directory and, with -R, recurses into each subdirectory right after printing its line,
// so children follow their parent. prefix is the path relative to the ls operand, e.g. "a/b/" two
// levels down. Depth 0 is the operand itself, so levels down to 64 are listed and the 65th fails.
verr_t ls_dir(const command_call& c, const place& dir, const std::string& prefix, int depth) {
  if (depth > kDepthMax) return c.fail(dir, VERR_RANGE, "too many directory levels");
  // Checked once per directory, so Ctrl-C stops a long recursive listing between directories.
  if (verr_t rc = c.check_interrupt(dir); rc != 0) return rc;
  std::vector<place_entry> entries;
  if (verr_t rc = place_list(dir, &entries); rc != 0) return c.fail(dir, rc);
  for (const place_entry& e : entries) {
    ls_line(c, prefix + e.name, e.attr);
    if (c.flag('R') && (e.attr.flags & VUFS_ATTR_DIR)) {
      if (verr_t rc = ls_dir(c, place_child(dir, e.name), prefix + e.name + "/", depth + 1); rc != 0) return rc;
    }
  }
  return 0;
}

}  // namespace

// Builds the detail of the error line from the mount serving p when the caller gave none. Each
// hint tests detail.empty(), so the first hint that applies wins and a caller's detail is never
// replaced. The mount's kind goes to the report as well.
verr_t command_call::fail(const place& p, verr_t code, std::string_view detail) const {
  // Host places, and calls without mounts, have no mount, so only the no-mount hint can apply to
  // them.
  const vornfs_mounted* m = p.unified && mounts ? mounts->find(p.path) : nullptr;
  if (code == VERR_NOMOUNT && detail.empty()) detail = "no mount serves the path";
  // The ROM test comes before the generic read-only hint, so a refused write to a ROM reads "a ROM
  // image is read-only".
  if (m && m->kind == "rom" && (code == VERR_ACCESS || code == VERR_NOTSUP) && detail.empty())
    detail = "a ROM image is read-only";
  if (m && m->read_only && code == VERR_ACCESS && detail.empty()) detail = "the mount is read-only";
  if (m && m->kind == "http" && detail.empty()) {
    if (code == VERR_ISDIR) detail = "remote directories are not listed";
    if (code == VERR_NOTSUP)
      detail = p.path.find("https://") != std::string::npos ? "https:// needs a mount with https,ca=PEMFILE"
                                                            : "the file agent makes no directories";
  }
  vornfs_report(name, p.shown(), code, m ? std::string_view(m->kind) : std::string_view{}, detail);
  return code;
}

verr_t command_call::check_interrupt(const place& p) const {
  // pal_interrupted is polled, not waited on. The interrupt is reported like any other failure, so
  // the run unmounts through the usual path.
  return pal_interrupted() ? fail(p, VERR_INTERRUPTED, "interrupted") : 0;
}

bool vornfs_is_command(std::string_view name) { return name == "mount" || find_command(name) != nullptr; }

// Flags may appear anywhere among the arguments until "--". For example "ls ::/t -lR" sets both l
// and R and leaves one operand. A lone "-" counts as an operand. A flag letter outside the entry's
// list stops the command before it runs.
verr_t vornfs_run(const vornfs_mounts& mounts, const std::string& name, const std::vector<std::string>& args) {
  // Its own options (-o takes a value): it parses them itself.
  if (name == "mount") return cmd_mount(mounts, args);
  const command_entry* e = find_command(name);
  if (!e) {
    vornfs_report(name, {}, VERR_INVAL, {}, "unknown command (see --help)");
    return VERR_INVAL;
  }
  command_call c;
  c.name = name;
  c.mounts = &mounts;
  // Once "--" is seen, every later argument is an operand, even one starting with '-'.
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      for (char f : a.substr(1)) {
        if (!std::strchr(e->flags, f)) {
          vornfs_report(name, {}, VERR_INVAL, {}, std::string("unknown flag -") + f);
          return VERR_INVAL;
        }
        // Repeated letters are simply appended, since flag() only asks whether a letter is
        // present.
        c.flags += f;
      }
    } else {
      c.operands.push_back(a);
    }
  }
  // Counts operands only, after flags were removed, so cp with a single operand is refused here.
  if (c.operands.size() < e->min_operands || c.operands.size() > e->max_operands) {
    vornfs_report(name, {}, VERR_INVAL, {}, "wrong number of operands (see --help)");
    return VERR_INVAL;
  }
  const verr_t rc = e->run(c);
  // The flush catches write errors still held in stdout's buffer. They are reported only when the
  // command otherwise succeeded, so a command's own error stays the one returned.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && rc == 0) {
    vornfs_report(name, {}, VERR_SYSTEM, {}, "cannot write the output");
    return VERR_SYSTEM;
  }
  return rc;
}

verr_t cmd_ls(const command_call& c) {
  // Exactly one operand is guaranteed by the table's 1..1 range.
  const place p = place_of(c.operands[0]);
  vufs_attr a{};
  if (verr_t rc = place_stat(p, &a); rc != 0) return c.fail(p, rc);
  // A non-directory gives one line named by its last path component. A directory lists its
  // contents, not itself.
  if (!(a.flags & VUFS_ATTR_DIR)) {
    ls_line(c, place_name(p), a);
    return 0;
  }
  return ls_dir(c, p, "", 0);
}

verr_t cmd_cat(const command_call& c) {
  // One 64 KiB buffer is reused for every file and every chunk.
  std::vector<uint8_t> buf(64 * 1024);
  for (const std::string& operand : c.operands) {
    const place p = place_of(operand);
    vufs_attr a{};
    // Directories are refused before opening. Files are copied in order, so when one fails, the
    // earlier files are already on stdout.
    if (verr_t rc = place_stat(p, &a); rc != 0) return c.fail(p, rc);
    if (a.flags & VUFS_ATTR_DIR) return c.fail(p, VERR_ISDIR);
    place_file f;
    if (verr_t rc = f.open_read(p); rc != 0) return c.fail(p, rc);
    // Bounded by the file: every round but the last reads bytes.
    for (;;) {
      if (verr_t rc = c.check_interrupt(p); rc != 0) return rc;
      // len goes in as the buffer size and comes back as the number of bytes read; 0 means end of
      // file.
      uint32_t len = static_cast<uint32_t>(buf.size());
      if (verr_t rc = f.read(buf.data(), &len); rc != 0) return c.fail(p, rc);
      if (len == 0) break;
      if (std::fwrite(buf.data(), 1, len, stdout) != len) return c.fail(p, VERR_SYSTEM, "cannot write the output");
    }
  }
  return 0;
}

verr_t cmd_stat(const command_call& c) {
  const place p = place_of(c.operands[0]);
  vufs_attr a{};
  if (verr_t rc = place_stat(p, &a); rc != 0) return c.fail(p, rc);
  // The derived type name is printed beside the full flags word in hexadecimal.
  const char* type = (a.flags & VUFS_ATTR_DIR) ? "directory" : (a.flags & VUFS_ATTR_FILE) ? "file" : "other";
  char text[512];
  std::snprintf(text, sizeof text, "path: %s\ntype: %s%s\nsize: %" PRIu64 "\nflags: 0x%08x\n", p.shown().c_str(), type,
                (a.flags & VUFS_ATTR_MOUNT) ? " (mount)" : "", a.size, a.flags);
  out(text);
  out("ctime: " + time_text(a.ctime) + "\nmtime: " + time_text(a.mtime) + "\natime: " + time_text(a.atime) + "\n");
  return 0;
}

verr_t cmd_df(const command_call& c) {
  const place p = place_of(c.operands[0]);
  // Capacity belongs to a mount, so host paths are refused.
  if (!p.unified) return c.fail(p, VERR_NOTSUP, "df reports mounts of the unified file system (::/PATH)");
  vufs_resolved r;
  // Resolving must land on a mount. Either failure is reported as no mount serving the path.
  if (verr_t rc = vufs_resolve(p.path.c_str(), &r); rc != 0 || !r.mount) return c.fail(p, VERR_NOMOUNT);
  vobj_ref mount(r.mount);
  const vufs_ops* ops = vufs_type_ops(vufs_mount_type(r.mount));
  const char* type = vufs_type_name(vufs_mount_type(r.mount));
  uint64_t total = 0, used = 0;
  const vornfs_mounted* m = c.mounts->find(p.path);
  // A recorded mount with a backing image file is sized from that file. Otherwise the type's
  // statfs is tried, then fsflash's own geometry, in that order.
  if (m && m->mount == r.mount && !m->image.empty()) {
    // A ROM image is full: its every byte is in use.
    vufs_attr a{};
    if (!vufs_stat(m->image.c_str(), &a)) return c.fail(p, verr_last_failure());
    total = used = a.size;
  } else if (ops && ops->statfs) {
    vufs_mount_inst inst{vufs_mount_instance(r.mount), vufs_mount_arg(r.mount)};
    if (verr_t rc = ops->statfs(&inst, &total, &used); rc != 0) return c.fail(p, rc);
  } else if (type && vufs_name_equal(type, "fsflash")) {
    // The flash file: its capacity, and its length as the bytes in use.
    const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(r.mount));
    if (!drv) return c.fail(p, VERR_GONE);
    // In record mode, capacity counts the data the records hold: store_size in erase blocks, times
    // the 4096-byte pieces per block, times VFLASH_DATA_PER_4K. A raw flash simply reports its
    // device size.
    total = drv->record ? drv->store_size / drv->erase_block_size * (drv->erase_block_size / 4096) * VFLASH_DATA_PER_4K
                        : drv->device_size;
    vufs_attr a{};
    if (verr_t rc = place_stat(p, &a); rc != 0) return c.fail(p, rc);
    // Used is the length of the flash file as stat sees it.
    used = a.size;
  } else {
    return c.fail(p, VERR_NOTSUP, "this mount reports no capacity");
  }
  char text[160];
  // Free is clamped at zero when used reaches or passes total, so the subtraction never wraps
  // around.
  std::snprintf(text, sizeof text, "total: %" PRIu64 "\nused: %" PRIu64 "\nfree: %" PRIu64 "\n", total, used,
                used < total ? total - used : 0);
  out(text);
  return 0;
}

verr_t cmd_sql(const command_call& c) {
  // Trailing slashes are dropped so "::/db/" names the same mount as "::/db". The size above 1
  // keeps a bare "/".
  place p = place_of(c.operands[0]);
  while (p.path.size() > 1 && p.path.back() == '/') p.path.pop_back();
  const vornfs_mounted* m = p.unified ? c.mounts->find(p.path) : nullptr;
  // The path must be exactly a sqlite mount's path, not a file below it and not a path under
  // another kind of mount.
  if (!m || m->kind != "sqlite" || !vufs_name_equal(m->path, p.path))
    return c.fail(p, VERR_NOTSUP, "not the path of a sqlite mount");
  vhandle handle = nullptr;
  // From here on the handle must be closed on every path, and each branch below closes it before
  // returning.
  if (verr_t rc = vufs_mount_handle(m->mount, &handle); rc != 0) return c.fail(p, rc);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> rows(cJSON_CreateArray(), cJSON_Delete);
  if (!rows) {
    vufs_close(handle);
    return c.fail(p, VERR_NOMEM);
  }
  std::string sql = c.operands[1];
  // The length passed includes the terminating NUL that std::string keeps after its data.
  uint32_t len = static_cast<uint32_t>(sql.size()) + 1;
  // vufs_call returns true on success, and on failure the code comes from verr_last_failure.
  // Result rows are appended to rows.
  const verr_t rc = vufs_call(handle, VSQLITE_CALL_EXEC, sql.data(), &len, len, rows.get(), nullptr)
                        ? 0
                        : verr_last_failure();
  vufs_close(handle);
  // SQLite's message arrives as an "er" item among the rows.
  std::string message;
  // Only the last array item can carry the message. On an empty array the index is -1 and cJSON
  // detaches nothing. An item not named "er" is a real row, so it goes back to the end, where it
  // was.
  if (cJSON* er = cJSON_DetachItemFromArray(rows.get(), cJSON_GetArraySize(rows.get()) - 1);
      er && er->string && std::strcmp(er->string, "er") == 0) {
    if (cJSON_IsString(er)) message = er->valuestring;
    cJSON_Delete(er);
  } else if (er) {
    cJSON_AddItemToArray(rows.get(), er);
  }
  // SQLite says "disk I/O error" when a write meets the read-only image.
  constexpr verr_t kSqliteIoError = -110;
  // Only the code kSqliteIoError on a read-only mount gains this hint, which is appended to
  // SQLite's message.
  if (rc == kSqliteIoError && m->read_only) message += " (the database is on a read-only mount)";
  if (rc != 0) return c.fail(p, rc, message);
  // The rows are printed as one compact JSON array on a single line. The string comes from cJSON
  // and is freed with cJSON_free.
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(rows.get()), cJSON_free);
  if (!text) return c.fail(p, VERR_NOMEM);
  out(std::string(text.get()) + "\n");
  return 0;
}
