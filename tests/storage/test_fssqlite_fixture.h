// Helpers for tests of the SQLite file system: a mount of "fssqlite" with a
// handle for calls, SQL runs that collect rows, and a host directory of the
// test's own for path mode.
#pragma once
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fs/fshost.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/fssqlite.h"

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
inline json_ptr json_array() { return json_ptr(cJSON_CreateArray(), cJSON_Delete); }

// The text of member name of item, or "" when absent.
inline std::string member(const cJSON* item, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(item, name);
  return cJSON_IsString(m) ? m->valuestring : "";
}

// A mount of "fssqlite" at a path of the test's own, with a handle on it.
class sql_mount {
 public:
  sql_mount() = default;
  ~sql_mount() { unmount(); }
  sql_mount(const sql_mount&) = delete;
  sql_mount& operator=(const sql_mount&) = delete;

  // Mounts at path (a fresh one when empty). 0 or the mount's code.
  verr_t mount(const vsqlite_arg& arg, std::string path = "") {
    unmount();
    static int serial = 0;
    path_ = path.empty() ? "/test_sqlite/m" + std::to_string(++serial) : path;
    if (verr_t rc = vufs_builtin_types(); rc != 0) return rc;
    if (verr_t rc = vufs_builtin_devices(); rc != 0) return rc;
    vhandle type = vufs_find("fssqlite");
    if (!type) return verr_last_failure();
    if (verr_t rc = vufs_mount_at(&mount_, path_.c_str(), type, const_cast<vsqlite_arg*>(&arg)); rc != 0) {
      vobj_release(type);
      mount_ = nullptr;
      return rc;
    }
    EXPECT_EQ(vufs_mount_handle(mount_, &handle_), 0);
    return 0;
  }
  void unmount() {
    if (handle_) vufs_close(handle_);
    if (mount_) vobj_release(mount_);
    handle_ = mount_ = nullptr;
  }

  // The call's code (0 on success); rows and "er" items go to out.
  verr_t exec(const std::string& sql, cJSON* out = nullptr, uint32_t code = VSQLITE_CALL_EXEC) {
    uint32_t len = static_cast<uint32_t>(sql.size()) + 1;
    return vufs_call(handle_, code, const_cast<char*>(sql.c_str()), &len, len, out, nullptr) ? 0 : verr_get();
  }
  // The rows of a query that must succeed.
  json_ptr rows(const std::string& sql) {
    json_ptr out = json_array();
    EXPECT_EQ(exec(sql, out.get()), 0) << sql;
    return out;
  }
  // The single value of a one-row, one-column query ("" when none).
  std::string value(const std::string& sql) {
    json_ptr r = rows(sql);
    const cJSON* row = cJSON_GetArrayItem(r.get(), 0);
    return row && row->child && cJSON_IsString(row->child) ? row->child->valuestring : "";
  }

  const std::string& path() const { return path_; }
  vhandle handle() const { return handle_; }
  vhandle mount_handle() const { return mount_; }
  sqlite3_vfs* vfs() const { return sqlite3_vfs_find(fssqlite_vfs_name(mount_)); }

 private:
  std::string path_;
  vhandle mount_ = nullptr;
  vhandle handle_ = nullptr;
};

// A temporary host directory mounted with "fshost" at a path of its own;
// fssqlite mounts for path mode go to dir() below it.
class host_dir {
 public:
  host_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fssqlite_XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    host_ = tmpl;
    std::filesystem::create_directories(host_ / "db");
    static int serial = 0;
    path_ = "/test_sqlite_host/h" + std::to_string(++serial);
    EXPECT_EQ(vufs_builtin_types(), 0);
    EXPECT_EQ(fshost_mount(path_.c_str(), (tmpl + "/").c_str(), &mount_), 0);
  }
  ~host_dir() {
    if (mount_) vobj_release(mount_);
    std::error_code ec;
    std::filesystem::remove_all(host_, ec);
  }
  host_dir(const host_dir&) = delete;
  host_dir& operator=(const host_dir&) = delete;

  // The unified path of the database directory, and its host path.
  std::string dir() const { return path_ + "/db"; }
  std::filesystem::path host_path() const { return host_ / "db"; }

 private:
  std::filesystem::path host_;
  std::string path_;
  vhandle mount_ = nullptr;
};
