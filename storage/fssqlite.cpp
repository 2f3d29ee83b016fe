// The SQLite file system type "fssqlite" (see fssqlite.h): attach opens the
// database through a VFS of the mount's own, call runs SQL and hands rows
// back as cJSON objects, detach closes the connection and unregisters the
// VFS.
//
// The instance belongs to the mount: create makes it, free frees it; the
// connection and the VFS live from a successful attach to detach.
#include "storage/fssqlite.h"

#include <cjson/cJSON.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/fsflash.h"
#include "storage/sqlite_vfs.h"

namespace {

constexpr size_t kNameMax = 31;
constexpr uint32_t kMountFlags = VUFS_ATTR_FILE | VUFS_ATTR_MOUNT;  // 0x9000000
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;  // 0x10006
constexpr const char* kSingleFileName = "MainDB";
constexpr const char* kJournalPragma = "PRAGMA JOURNAL_MODE=TRUNCATE;";

// Numbers the VFS of every attach in the process.
std::atomic<uint32_t> vfs_counter{0};

struct instance {
  std::string path;         // the mount path
  sqlite3* db = nullptr;    // the connection, while attached
  char db_name[kNameMax + 1] = {};
  char vfs_name[kNameMax + 1] = {};
};

instance* instance_of(void* p) { return static_cast<instance*>(p); }

verr_t sqlite_code(int s) { return -100 - s; }

// ---- rows ---------------------------------------------------------------------------

// One row as an object of string members; NULL values and unnamed columns
// are left out. Non-zero stops the statement.
int add_row(void* user, int n, char** values, char** names) {
  auto* container = static_cast<cJSON*>(user);
  cJSON* row = cJSON_CreateObject();
  if (!row) return 1;
  for (int i = 0; i < n; ++i) {
    if (!names[i] || !names[i][0] || !values[i]) continue;
    if (!cJSON_AddStringToObject(row, names[i], values[i])) {
      cJSON_Delete(row);
      return 1;
    }
  }
  if (!cJSON_AddItemToArray(container, row)) {
    cJSON_Delete(row);
    return 1;
  }
  return 0;
}

// ---- operations -----------------------------------------------------------------------

verr_t sq_create(void** out, const char* mount_path) {
  auto* in = new (std::nothrow) instance;
  if (!in) return VERR_NOMEM;
  try {
    in->path = mount_path ? mount_path : "";
  } catch (const std::bad_alloc&) {
    delete in;
    return VERR_NOMEM;
  }
  *out = in;
  return 0;
}

verr_t sq_free(void* p) {
  delete instance_of(p);
  return 0;
}

// Picks the arrangement: the database name and the VFS backing.
verr_t choose_backing(instance* in, const vsqlite_arg& arg, vsqlite_backing* backing) {
  if (arg.file) {
    if (!vufs_file_valid(arg.file)) return VERR_INVAL;
    if (vufs_is_type(arg.file, "fsflash")) {
      const auto* drv = static_cast<const vflash_driver*>(vufs_mount_arg(arg.file));
      if (!drv || !drv->record) return VERR_NOTSUP;
    }
    std::snprintf(in->db_name, sizeof in->db_name, "%s", kSingleFileName);
    *backing = {arg.file, nullptr, arg.journal};
    return 0;
  }
  if (!arg.name || std::strlen(arg.name) > kNameMax) return VERR_INVAL;
  std::snprintf(in->db_name, sizeof in->db_name, "%s", arg.name);
  *backing = {nullptr, in->path.c_str(), nullptr};
  return 0;
}

verr_t sq_attach(vufs_mount_inst* mi) {
  instance* in = instance_of(mi->instance);
  const auto* arg = static_cast<const vsqlite_arg*>(mi->arg);
  if (!arg) return VERR_INVAL;
  vsqlite_backing backing{};
  if (verr_t rc = choose_backing(in, *arg, &backing); rc != 0) return rc;
  if (verr_t rc = vsqlite_init(); rc != 0) return rc;
  std::snprintf(in->vfs_name, sizeof in->vfs_name, "sqlite3_vornvfs%u", vfs_counter.fetch_add(1));
  if (verr_t rc = vsqlite_vfs_register(in->vfs_name, backing); rc != 0) return rc;
  int s = sqlite3_open_v2(in->db_name, &in->db, kOpenFlags, in->vfs_name);
  if (s == SQLITE_OK) s = sqlite3_exec(in->db, kJournalPragma, nullptr, nullptr, nullptr);
  if (s != SQLITE_OK) {
    sqlite3_close_v2(in->db);  // also frees a connection that failed to open
    in->db = nullptr;
    vsqlite_vfs_unregister(in->vfs_name);
    return sqlite_code(s);
  }
  return 0;
}

verr_t sq_detach(vufs_mount_inst* mi) {
  instance* in = instance_of(mi->instance);
  sqlite3_close_v2(in->db);
  in->db = nullptr;
  vsqlite_vfs_unregister(in->vfs_name);
  return 0;
}

verr_t sq_stat(const char* path, vufs_attr* out, vufs_opctx*) {
  if (path && *path) return VERR_NOTSUP;
  if (!out) return VERR_INVAL;
  *out = vufs_attr{kMountFlags, 0, 0, 0, 0};
  return 0;
}

verr_t sq_call(vhandle, uint32_t code, void* buf, uint32_t* len, uint32_t, vufs_opctx* ctx) {
  if (code != VSQLITE_CALL_EXEC) return VERR_BADOP;
  instance* in = instance_of(vufs_mount_instance(ctx->mount));
  if (!in || !in->db || !buf || !len) return VERR_INVAL;
  const auto* text = static_cast<const char*>(buf);
  std::string sql;
  try {
    sql.assign(text, strnlen(text, *len));
  } catch (const std::bad_alloc&) {
    return VERR_NOMEM;
  }
  auto* container = static_cast<cJSON*>(ctx->user);
  char* message = nullptr;
  const int s = sqlite3_exec(in->db, sql.c_str(), container ? add_row : nullptr, container, &message);
  if (message) {
    if (container) cJSON_AddStringToObject(container, "er", message);
    sqlite3_free(message);
  }
  return s == SQLITE_OK ? 0 : sqlite_code(s);
}

}  // namespace

const char* fssqlite_vfs_name(vhandle mount) {
  instance* in = vufs_mount_valid(mount) ? instance_of(vufs_mount_instance(mount)) : nullptr;
  return in ? in->vfs_name : "";
}

verr_t fssqlite_register() {
  vufs_ops ops{};
  ops.stat = sq_stat;
  ops.call = sq_call;
  ops.attach = sq_attach;
  ops.detach = sq_detach;
  ops.create = sq_create;
  ops.free = sq_free;
  return vufs_builtin_register("fssqlite", ops, nullptr);
}
