// SQLite file system throughput, measured against SQLite's own unix VFS in
// the same run:
// - path mode below a host file-system mount against the unix VFS on the
//   same directory, same pragmas (truncating journal): 100,000 rows inserted
//   in one transaction, then 100,000 point selects by primary key; target at
//   least 0.5 of the unix VFS's throughput for each;
// - single-file mode on a RAM record-mode flash (4096-byte erase blocks,
//   RAM journal): the same two figures, reported.
// Both sides run the same SQL text one statement per sqlite3_exec and collect
// result rows as cJSON objects, so the ratios measure the VFS and the call
// path. Each figure is the best of three runs.
#include <cjson/cJSON.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_common.h"
#include "fs/fshost.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "storage/flash_ram.h"
#include "storage/fsflash.h"
#include "storage/fssqlite.h"

namespace {

int kRows = 100000;  // the first argument overrides it (for profiling)
constexpr int kRuns = 3;
constexpr uint32_t kErase = 4096;

// Runs one statement; rows go to out as objects (like the fssqlite call).
using exec_fn = std::function<bool(const std::string& sql, cJSON* out)>;

int collect_row(void* user, int n, char** values, char** names) {
  cJSON* row = cJSON_CreateObject();
  for (int i = 0; i < n; ++i)
    if (names[i] && names[i][0] && values[i]) cJSON_AddStringToObject(row, names[i], values[i]);
  cJSON_AddItemToArray(static_cast<cJSON*>(user), row);
  return 0;
}

struct figures {
  double insert_per_s = 0;
  double select_per_s = 0;
};

double seconds_of(const std::function<bool()>& fn, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = fn() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run: a fresh table, the inserts in one transaction, the point selects.
figures run_workload(const exec_fn& exec, bool* ok) {
  figures f;
  *ok = exec("DROP TABLE IF EXISTS t;", nullptr) && exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);", nullptr);
  const double ins = seconds_of(
      [&] {
        if (!exec("BEGIN;", nullptr)) return false;
        for (int k = 0; k < kRows; ++k)
          if (!exec("INSERT INTO t VALUES(" + std::to_string(k) + ", 'value-" + std::to_string(k) + "');", nullptr))
            return false;
        return exec("COMMIT;", nullptr);
      },
      ok);
  const double sel = seconds_of(
      [&] {
        cJSON* rows = cJSON_CreateArray();
        bool good = true;
        for (int i = 0; i < kRows && good; ++i) {
          const int k = static_cast<int>((uint64_t{static_cast<uint32_t>(i)} * 7919u) % kRows);
          good = exec("SELECT v FROM t WHERE k = " + std::to_string(k) + ";", rows);
          if (i % 1000 == 999) {  // keeps the container small
            cJSON_Delete(rows);
            rows = cJSON_CreateArray();
          }
        }
        cJSON_Delete(rows);
        return good;
      },
      ok);
  f.insert_per_s = kRows / ins;
  f.select_per_s = kRows / sel;
  return f;
}

figures best_of(const exec_fn& exec, const char* what) {
  figures best;
  for (int r = 0; r < kRuns; ++r) {
    bool ok = true;
    const figures f = run_workload(exec, &ok);
    if (!ok) {
      std::printf("%s: the workload failed\n", what);
      return {};
    }
    best.insert_per_s = std::max(best.insert_per_s, f.insert_per_s);
    best.select_per_s = std::max(best.select_per_s, f.select_per_s);
  }
  std::printf("%-34s insert %9.0f rows/s   point select %9.0f rows/s\n", what, best.insert_per_s, best.select_per_s);
  return best;
}

// An fssqlite mount and its handle; exec goes through vufs_call.
struct sql_mount {
  vhandle mount = nullptr, handle = nullptr;
  bool open(const char* path, vsqlite_arg* arg) {
    vhandle type = vufs_find("fssqlite");
    if (!type) return false;
    if (vufs_mount_at(&mount, path, type, arg) != 0) {
      vobj_release(type);
      mount = nullptr;
      return false;
    }
    return vufs_mount_handle(mount, &handle) == 0;
  }
  ~sql_mount() {
    if (handle) vufs_close(handle);
    if (mount) vobj_release(mount);
  }
  exec_fn exec() {
    return [this](const std::string& sql, cJSON* out) {
      uint32_t len = static_cast<uint32_t>(sql.size()) + 1;
      return vufs_call(handle, VSQLITE_CALL_EXEC, const_cast<char*>(sql.c_str()), &len, len, out, nullptr);
    };
  }
};

}  // namespace

int run();

int main(int argc, char** argv) {
  if (argc > 1) kRows = std::max(1, std::atoi(argv[1]));
  int rc = 1;
  bench::on_vthread([&rc] { rc = run(); });
  return rc;
}

int run() {
  if (vufs_builtin_types() != 0 || vufs_builtin_devices() != 0 || vsqlite_init() != 0) {
    std::fprintf(stderr, "framework start failed\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = std::filesystem::path(tmpl) / "db";
  std::filesystem::create_directories(dir);
  int rc = 0;
  {
    // SQLite's own VFS on the same directory.
    sqlite3* db = nullptr;
    const std::string unix_path = (dir / "unix.db").string();
    if (sqlite3_open_v2(unix_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        "unix") != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA JOURNAL_MODE=TRUNCATE;", nullptr, nullptr, nullptr) != SQLITE_OK)
      return 1;
    const figures base = best_of(
        [db](const std::string& sql, cJSON* out) {
          return sqlite3_exec(db, sql.c_str(), out ? collect_row : nullptr, out, nullptr) == SQLITE_OK;
        },
        "unix VFS");
    sqlite3_close_v2(db);

    vhandle host = nullptr;
    if (fshost_mount("/bench_sqlite", (tmpl + "/").c_str(), &host) != 0) return 1;
    figures path_mode;
    {
      sql_mount m;
      vsqlite_arg arg{nullptr, "vorn.db", nullptr};
      if (!m.open("/bench_sqlite/db", &arg)) return 1;
      path_mode = best_of(m.exec(), "fssqlite path mode (host)");
    }
    vobj_release(host);

    // Single-file mode on a RAM record-mode flash.
    vflash_ram* ram = nullptr;
    constexpr uint32_t kStore = 2048, kBlocks = kStore + kStore / 8;
    if (vflash_ram_create(uint64_t{kBlocks} * kErase, kErase, &ram) != 0) return 1;
    vflash_driver drv{};
    vflash_ram_describe(ram, kErase, 0, &drv);
    drv.record = 1;
    drv.store_size = uint64_t{kStore} * kErase;
    vhandle flash = nullptr, file = nullptr;
    vhandle type = vufs_find("fsflash");
    if (!type || vufs_mount_at(&flash, "/bench_sqlite_flash", type, &drv) != 0) return 1;
    file = vufs_open("/bench_sqlite_flash", VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    figures single;
    {
      sql_mount m;
      vsqlite_arg arg{file, nullptr, nullptr};
      if (!file || !m.open("/bench_sqlite_single", &arg)) return 1;
      single = best_of(m.exec(), "fssqlite single file (RAM flash)");
    }
    vufs_close(file);
    vobj_release(flash);
    vflash_ram_free(ram);

    const auto detail = [&](double own, double b) { return bench::format("%.0f vs %.0f rows/s", own, b); };
    bool ok = bench::print_ratio("sqlite path mode insert throughput / unix VFS", path_mode.insert_per_s / base.insert_per_s,
                                 detail(path_mode.insert_per_s, base.insert_per_s), bench::target::at_least, 0.5);
    ok &= bench::print_ratio("sqlite path mode point-select throughput / unix VFS",
                             path_mode.select_per_s / base.select_per_s, detail(path_mode.select_per_s, base.select_per_s),
                             bench::target::at_least, 0.5);
    bench::print_ratio("sqlite single file on RAM flash insert throughput / unix VFS",
                       single.insert_per_s / base.insert_per_s, detail(single.insert_per_s, base.insert_per_s),
                       bench::target::none);
    bench::print_ratio("sqlite single file on RAM flash point-select throughput / unix VFS",
                       single.select_per_s / base.select_per_s, detail(single.select_per_s, base.select_per_s),
                       bench::target::none);
    if (!ok) rc = 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
