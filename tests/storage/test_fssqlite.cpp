// The SQLite file system: attach arguments, the VFS methods SQLite relies
// on, SQL calls with cJSON rows, and the three storage arrangements.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/fsrtc.h"
#include "storage/fat/fat.h"
#include "storage/fsfat.h"
#include "storage/fslfs.h"
#include "tests/storage/flash_fixture.h"
#include "tests/storage/test_fssqlite_fixture.h"

namespace {

// Builds the table used by every round trip: the recursive CTE counts x from 1 to 3000, and row x
// gets key x, text 'row-x' and n = 7x. For example, row 12 holds 'row-12' and 84.
constexpr const char* kFill =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT, n INTEGER);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)"
    " INSERT INTO t SELECT x, printf('row-%d', x), x * 7 FROM c;";

// Every row of t back, in key order, with its values.
void expect_filled(sql_mount& db) {
  json_ptr r = db.rows("SELECT k, v, n FROM t ORDER BY k;");
  // An ASSERT in this helper returns only from the helper, so the caller carries on after a
  // failure here.
  ASSERT_EQ(cJSON_GetArraySize(r.get()), 3000);
  int k = 0;
  const cJSON* row;
  // k counts rows from 1 in key order, so a missing, duplicated or misplaced row shows up as a
  // mismatch at its position. Each value comes back as text, hence the to_string comparisons.
  cJSON_ArrayForEach(row, r.get()) {
    ++k;
    ASSERT_EQ(member(row, "k"), std::to_string(k));
    ASSERT_EQ(member(row, "v"), "row-" + std::to_string(k));
    ASSERT_EQ(member(row, "n"), std::to_string(k * 7));
  }
}

// Fills a database, detaches, attaches again on the same storage and finds
// every row.
void round_trip(const vsqlite_arg& arg, const std::string& path = "") {
  sql_mount db;
  ASSERT_EQ(db.mount(arg, path), 0);
  json_ptr er = json_array();
  // On failure, the text of the "er" item that exec appended to er is printed.
  ASSERT_EQ(db.exec(kFill, er.get()), 0) << member(er.get(), "er");
  expect_filled(db);
  // A rollback plays the journal back (its size found even on a RAM file).
  ASSERT_EQ(db.exec("BEGIN; DELETE FROM t; UPDATE t SET v = 'gone'; ROLLBACK;"), 0);
  // Detaching and attaching again with the same arg and path proves the rows were on the storage
  // and not only in the connection.
  db.unmount();
  ASSERT_EQ(db.mount(arg, path), 0);
  expect_filled(db);
  EXPECT_EQ(db.value("PRAGMA integrity_check;"), "ok");
  // A connection that was just attached reports truncate journal mode.
  EXPECT_EQ(db.value("PRAGMA journal_mode;"), "truncate");
}

// An open of name through the mount's VFS; the caller closes it.
struct vfs_file {
  sqlite3_vfs* vfs;
  // SQLite expects the caller to provide szOsFile bytes for the VFS's file object; the vector owns
  // that memory.
  std::vector<uint8_t> mem;
  int rc;
  vfs_file(sqlite3_vfs* v, const char* name, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
      : vfs(v), mem(static_cast<size_t>(v->szOsFile)) {
    // A null name is passed straight through. SQLite treats such an open as a temporary file.
    rc = vfs->xOpen(vfs, name, f(), flags, nullptr);
  }
  ~vfs_file() {
    // Closes only after a successful open, so a failed xOpen is never followed by xClose.
    if (rc == SQLITE_OK) f()->pMethods->xClose(f());
  }
  // The buffer starts with the sqlite3_file base, whose first member is the methods pointer.
  sqlite3_file* f() { return reinterpret_cast<sqlite3_file*>(mem.data()); }
  // The framework file behind it (after the methods pointer).
  vhandle file() {
    vhandle h;
    // Reads the vhandle that the mount's file object stores directly after the sqlite3_file base.
    // This depends on that layout.
    std::memcpy(&h, mem.data() + sizeof(void*), sizeof h);
    return h;
  }
};

// ---- attach ----------------------------------------------------------------------------

TEST(FsSqliteAttach, ArgumentsAndFlashGeometry) {
  ram_device raw(8, 0);
  ram_device rec4k(8, 4);
  ram_device rec8k(8, 4, 8192);
  flash_mount raw_m(&raw.drv), rec4k_m(&rec4k.drv), rec8k_m(&rec8k.drv);
  // A 31-character name attaches in path mode and a 32-character one is refused with VERR_INVAL.
  const std::string name31(31, 'a'), name32(32, 'a');
  host_dir host;
  struct row {
    const char* what;
    vsqlite_arg arg;
    bool path_mode;
    verr_t rc;
    int characteristics;
    int sector;
  } rows[] = {
      {"raw flash", {raw_m.file(), nullptr, nullptr}, false, VERR_NOTSUP, 0, 0},
      {"record flash 4096", {rec4k_m.file(), nullptr, nullptr}, false, 0, 0x201, 2048},
      {"record flash 8192", {rec8k_m.file(), nullptr, nullptr}, false, 0, 0x201, 4096},
      {"name of 31", {nullptr, name31.c_str(), nullptr}, true, 0, 0x200, 4096},
      {"name of 32", {nullptr, name32.c_str(), nullptr}, true, VERR_INVAL, 0, 0},
      {"neither", {nullptr, nullptr, nullptr}, false, VERR_INVAL, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sql_mount db;
    ASSERT_EQ(db.mount(r.arg, r.path_mode ? host.dir() : ""), r.rc);
    // A refused attach has no VFS to inspect.
    if (r.rc != 0) continue;
    // Single-file mounts serve the database under the name "MainDB"; path mode uses the directory
    // joined with the file name.
    const std::string name = r.path_mode ? host.dir() + "/" + name31 : "MainDB";
    vfs_file main(db.vfs(), name.c_str());
    ASSERT_EQ(main.rc, SQLITE_OK);
    EXPECT_EQ(main.f()->pMethods->xDeviceCharacteristics(main.f()), r.characteristics);
    EXPECT_EQ(main.f()->pMethods->xSectorSize(main.f()), r.sector);
  }
  sql_mount none;
  // The loop's mounts have already registered the built-in types, so the type can be found here. A
  // mount with no argument is then refused.
  vhandle type = vufs_find("fssqlite");
  vhandle m = nullptr;
  EXPECT_EQ(vufs_mount_at(&m, "/test_sqlite/noarg", type, nullptr), VERR_INVAL);
  // Drops the reference that vufs_find returned.
  vobj_release(type);
}

TEST(FsSqliteAttach, EachAttachNumbersItsVfsOnwards) {
  ram_device dev(8, 4);
  flash_mount fm(&dev.drv);
  const vsqlite_arg arg{fm.file(), nullptr, nullptr};
  unsigned first = 0;
  {
    sql_mount a;
    ASSERT_EQ(a.mount(arg), 0);
    // Reads the number that this attach appended to the VFS name.
    ASSERT_EQ(std::sscanf(fssqlite_vfs_name(a.mount_handle()), "sqlite3_vornvfs%u", &first), 1);
  }
  // Leaving the scope unmounted a, which took its VFS out of SQLite's registry.
  EXPECT_EQ(sqlite3_vfs_find(("sqlite3_vornvfs" + std::to_string(first)).c_str()), nullptr) << "unregistered";
  sql_mount b;
  ASSERT_EQ(b.mount(arg), 0);
  // Numbers are not reused: the next attach gets first + 1.
  EXPECT_EQ(std::string(fssqlite_vfs_name(b.mount_handle())), "sqlite3_vornvfs" + std::to_string(first + 1));
  EXPECT_NE(sqlite3_vfs_find(nullptr), b.vfs()) << "never the default VFS";
}

// A program that started SQLite before the framework keeps it as it was: the
// configuration fails with -98, and so does a mount. Runs in a child process
// of its own, where SQLite is still unused.
TEST(FsSqliteConfigDeathTest, SqliteInUseBeforeFailsCleanly) {
  // The threadsafe style re-executes the binary for the death test, so the child starts with
  // SQLite not yet initialized.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child first initializes SQLite itself. Then vsqlite_init and a path-mode mount must both
  // fail with VERR_UNSPECIFIED, while a private in-memory connection still works. Every check is
  // folded into ok, so any failure exits with code 1.
  EXPECT_EXIT(
      {
        int ok = sqlite3_initialize() == SQLITE_OK;
        ok &= vsqlite_init() == VERR_UNSPECIFIED && verr_get() == VERR_UNSPECIFIED;
        host_dir host;
        sql_mount db;
        ok &= db.mount({nullptr, "early.db", nullptr}, host.dir()) == VERR_UNSPECIFIED;
        sqlite3* own = nullptr;
        ok &= sqlite3_open(":memory:", &own) == SQLITE_OK;
        ok &= sqlite3_exec(own, "CREATE TABLE x(a); INSERT INTO x VALUES(1);", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(own);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- calls ------------------------------------------------------------------------------

class FsSqliteCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture sets up two rows: ('x', 1, NULL) and (NULL, 2, 2.5).
    ASSERT_EQ(db_.mount({fm_.file(), nullptr, nullptr}), 0);
    ASSERT_EQ(db_.exec("CREATE TABLE p(a TEXT, b INTEGER, c REAL);"
                       "INSERT INTO p VALUES('x', 1, NULL), (NULL, 2, 2.5);"),
              0);
  }
  // Members are declared in this order because fm_ needs dev_.drv. They are destroyed in reverse,
  // so db_ unmounts before the flash goes away.
  ram_device dev_{16, 8};
  flash_mount fm_{&dev_.drv};
  sql_mount db_;
};

TEST_F(FsSqliteCall, RowsAreObjectsWithoutNullColumns) {
  // Each row becomes an object with every value as text, for example 2.5 as "2.5". NULL columns
  // are left out, and so is the column named ''.
  json_ptr r = db_.rows("SELECT a, b, c, b AS '' FROM p ORDER BY b;");
  ASSERT_EQ(cJSON_GetArraySize(r.get()), 2);
  char* text = cJSON_PrintUnformatted(r.get());
  EXPECT_STREQ(text, R"([{"a":"x","b":"1"},{"b":"2","c":"2.5"}])");
  cJSON_free(text);
  // Rows are appended after what the container already holds.
  json_ptr again = json_array();
  cJSON_AddItemToArray(again.get(), cJSON_CreateString("before"));
  EXPECT_EQ(db_.exec("SELECT b FROM p;", again.get()), 0);
  // One item was already present and the two rows follow it, giving 3.
  EXPECT_EQ(cJSON_GetArraySize(again.get()), 3);
}

// Error codes are -100 minus the SQLite result code: a syntax error or missing table is -100 -
// SQLITE_ERROR = -101, and a UNIQUE violation is -100 - SQLITE_CONSTRAINT = -119. Code 1 is not a
// valid call and yields VERR_BADOP with no message.
TEST_F(FsSqliteCall, ErrorsGiveCodesAndAnErItem) {
  struct row {
    const char* sql;
    uint32_t code;
    verr_t rc;
    const char* er;  // text the "er" item holds, or none
  } rows[] = {
      {"SELECT 1;", 1, VERR_BADOP, nullptr},
      {"SELEC 1;", 0, -101, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing;", 0, -101, "no such table: missing"},
      {"INSERT INTO p(a) VALUES('y'); CREATE UNIQUE INDEX IF NOT EXISTS u ON p(b); INSERT INTO p(b) VALUES(1);", 0, -119,
       "UNIQUE constraint failed: p.b"},
  };
  // Each statement runs twice. The last row still fails at the same insert on its second run
  // because of IF NOT EXISTS and because a unique index allows repeated NULLs.
  for (const row& r : rows) {
    SCOPED_TRACE(r.sql);
    json_ptr out = json_array();
    EXPECT_EQ(db_.exec(r.sql, out.get(), r.code), r.rc);
    // The message is an item named "er" added to the array, so it is looked up by key.
    const cJSON* er = cJSON_GetObjectItemCaseSensitive(out.get(), "er");
    if (r.er) {
      ASSERT_TRUE(cJSON_IsString(er));
      EXPECT_STREQ(er->valuestring, r.er);
    } else {
      EXPECT_EQ(er, nullptr);
    }
    EXPECT_EQ(db_.exec(r.sql, nullptr, r.code), r.rc) << "without a container";
  }
}

// cJSON's allocator that refuses after a number of allocations.
int allocations_left = 0;
// Post-decrement means a budget of 3 lets exactly three allocations succeed; every later one
// returns null.
void* failing_malloc(size_t n) { return allocations_left-- > 0 ? std::malloc(n) : nullptr; }

TEST_F(FsSqliteCall, RowThatCannotBeBuiltStopsTheStatement) {
  json_ptr out = json_array();
  cJSON_Hooks hooks{failing_malloc, std::free};
  for (int budget : {0, 1, 3}) {
    SCOPED_TRACE(budget);
    allocations_left = budget;
    cJSON_InitHooks(&hooks);
    const verr_t rc = db_.exec("SELECT a, b FROM p ORDER BY b;", out.get());
    // The default allocator is restored before any check, so the assertions and later cJSON calls
    // are unaffected.
    cJSON_InitHooks(nullptr);
    // Whichever allocation fails, the statement stops with -100 - SQLITE_ABORT = -104.
    EXPECT_EQ(rc, -100 - SQLITE_ABORT);
  }
  // out collects across all three budgets, so the bound covers whatever the three runs left in it
  // together.
  EXPECT_LE(cJSON_GetArraySize(out.get()), 3) << "no row past the failure";
}

TEST_F(FsSqliteCall, StatOfTheMountOnly) {
  // The fields start nonzero so the check shows that stat overwrote them.
  vufs_attr a{1, 2, 3, 4, 5};
  ASSERT_TRUE(vufs_stat(db_.path().c_str(), &a)) << verr_get();
  EXPECT_EQ(a.flags, 0x9000000u);
  EXPECT_EQ(a.ctime + a.mtime + a.atime + a.size, 0u);
  // Only the mount point itself can be stat'ed; any path below it fails with VERR_NOTSUP.
  EXPECT_FALSE(vufs_stat((db_.path() + "/below").c_str(), &a));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
}

// Calls on one mount from several threads at once: every insert lands.
TEST_F(FsSqliteCall, ThreadsShareOneConnection) {
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<verr_t> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string sql = "INSERT INTO p VALUES('t" + std::to_string(t) + "', " + std::to_string(100 + i) + ", 0);";
        if (verr_t rc = db_.exec(sql); rc != 0) failures[t] = rc;
        json_ptr r = json_array();
        if (verr_t rc = db_.exec("SELECT count(*) AS n FROM p;", r.get()); rc != 0 || cJSON_GetArraySize(r.get()) != 1)
          failures[t] = rc ? rc : -1;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  // 2 rows from SetUp plus 4 × 150 inserts gives 602.
  EXPECT_EQ(db_.value("SELECT count(*) FROM p;"), std::to_string(2 + kThreads * kEach));
}

// ---- the VFS ------------------------------------------------------------------------------

TEST(FsSqliteVfs, SingleFileNamesAndShortReads) {
  ram_device dev(16, 8);
  flash_mount fm(&dev.drv);
  sql_mount db;
  ASSERT_EQ(db.mount({fm.file(), nullptr, nullptr}), 0);
  ASSERT_EQ(db.exec("CREATE TABLE x(a);"), 0);
  sqlite3_vfs* vfs = db.vfs();
  ASSERT_NE(vfs, nullptr);

  // Both opens of "MainDB" resolve to the mount's own flash file.
  vfs_file main(vfs, "MainDB"), again(vfs, "MainDB");
  ASSERT_EQ(main.rc, SQLITE_OK);
  ASSERT_EQ(again.rc, SQLITE_OK);
  EXPECT_EQ(main.file(), fm.file());
  EXPECT_EQ(again.file(), fm.file());
  struct name_row {
    const char* name;
    bool ram;
  } names[] = {{"MainDB-journal", true}, {"MainDB-JOURNAL", true}, {"MainDB-wal", true},
               {"MainDB-journalx", false}, {nullptr, true}};
  for (const name_row& n : names) {
    SCOPED_TRACE(n.name ? n.name : "(none)");
    vfs_file j(vfs, n.name);
    ASSERT_EQ(j.rc, SQLITE_OK);
    EXPECT_EQ(vufs_is_type(j.file(), "fsram"), n.ram);
    int exists = -1;
    if (n.name) {
      ASSERT_EQ(vfs->xAccess(vfs, n.name, SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
      // The RAM files report as absent even while one is open. The non-RAM name reports as
      // present.
      EXPECT_EQ(exists, n.ram ? 0 : 1);
    }
  }

  // A RAM file cannot seek to its end: its size is still found.
  for (int n : {0, 1, 2, 4097, 12000}) {
    SCOPED_TRACE(n);
    // Each pass opens a fresh journal, which starts empty. With n = 0 nothing is written and the
    // size is 0.
    vfs_file j(vfs, "MainDB-journal");
    const std::vector<uint8_t> data(static_cast<size_t>(n), 7);
    if (n) {
      ASSERT_EQ(j.f()->pMethods->xWrite(j.f(), data.data(), n, 0), SQLITE_OK);
    }
    sqlite3_int64 got = -1;
    ASSERT_EQ(j.f()->pMethods->xFileSize(j.f(), &got), SQLITE_OK);
    EXPECT_EQ(got, n);
  }

  sqlite3_int64 size = 0;
  ASSERT_EQ(main.f()->pMethods->xFileSize(main.f(), &size), SQLITE_OK);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> buf(100, 0xEE);
  // Reading 100 bytes at size - 40 yields 40 real bytes; the SQLite VFS contract requires the 60
  // unread bytes to be zero-filled.
  EXPECT_EQ(main.f()->pMethods->xRead(main.f(), buf.data(), 100, size - 40), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 40, buf.end()), std::vector<uint8_t>(60, 0));
  buf.assign(100, 0xEE);
  // A read wholly past the end zero-fills the entire buffer.
  EXPECT_EQ(main.f()->pMethods->xRead(main.f(), buf.data(), 100, size + 4000), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
  EXPECT_EQ(main.f()->pMethods->xRead(main.f(), buf.data(), 16, 0), SQLITE_OK);
  // Compares only 15 bytes because the 16th byte of the header is a NUL.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 15), "SQLite format 3");

  char full[300];
  EXPECT_EQ(vfs->xFullPathname(vfs, "MainDB", sizeof full, full), SQLITE_OK);
  EXPECT_STREQ(full, "MainDB");
  // "MainDB" plus its terminator needs 7 bytes, so a 6-byte buffer is refused.
  EXPECT_EQ(vfs->xFullPathname(vfs, "MainDB", 6, full), SQLITE_NOMEM);
  // An unhandled file control answers SQLITE_NOTFOUND, which SQLite treats as "not supported".
  EXPECT_EQ(main.f()->pMethods->xFileControl(main.f(), SQLITE_FCNTL_LOCKSTATE, nullptr), SQLITE_NOTFOUND);
  void volatile* shm = nullptr;
  EXPECT_EQ(main.f()->pMethods->xShmMap(main.f(), 0, 32768, 1, &shm), 22);
}

TEST(FsSqliteVfs, JournalFileServesJournalNames) {
  ram_device dev(16, 8), jdev(8, 4);
  flash_mount fm(&dev.drv), jm(&jdev.drv);
  sql_mount db;
  ASSERT_EQ(db.mount({fm.file(), nullptr, jm.file()}), 0);
  vfs_file j(db.vfs(), "MainDB-journal");
  ASSERT_EQ(j.rc, SQLITE_OK);
  EXPECT_EQ(j.file(), jm.file());
  struct row {
    const char* name;
    int exists;
  } rows[] = {{"MainDB-journal", 1}, {"MainDB-Journal", 1}, {"MainDB-wal", 0}, {"MainDB", 1}};
  for (const row& r : rows) {
    int exists = -1;
    ASSERT_EQ(db.vfs()->xAccess(db.vfs(), r.name, SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
    EXPECT_EQ(exists, r.exists) << r.name;
  }
}

TEST(FsSqliteVfs, PathModeNamesAndServices) {
  host_dir host;
  sql_mount db;
  ASSERT_EQ(db.mount({nullptr, "p.db", nullptr}, host.dir()), 0);
  ASSERT_EQ(db.exec("CREATE TABLE x(a); INSERT INTO x VALUES(1);"), 0);
  // The database file is created on the host inside the directory.
  EXPECT_TRUE(std::filesystem::exists(host.host_path() / "p.db"));
  sqlite3_vfs* vfs = db.vfs();
  char full[300];
  ASSERT_EQ(vfs->xFullPathname(vfs, "p.db", sizeof full, full), SQLITE_OK);
  // A relative name is joined onto the mount's directory.
  EXPECT_EQ(std::string(full), host.dir() + "/p.db");
  std::string upper = host.dir() + "/p.db";
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_EQ(vfs->xFullPathname(vfs, upper.c_str(), sizeof full, full), SQLITE_OK);
  // Upper-casing the whole path still counts as being under the directory, so the name is returned
  // unchanged.
  EXPECT_EQ(std::string(full), upper) << "already under the directory";

  int exists = -1;
  ASSERT_EQ(vfs->xAccess(vfs, (host.dir() + "/p.db").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  ASSERT_EQ(vfs->xAccess(vfs, (host.dir() + "/none.db").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);
  std::ofstream(host.host_path() / "empty.db-journal").close();
  ASSERT_EQ(vfs->xAccess(vfs, (host.dir() + "/empty.db-journal").c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0) << "an empty file counts as absent";
  {
    // Without SQLITE_OPEN_CREATE, opening a missing file fails.
    vfs_file missing(vfs, (host.dir() + "/none.db").c_str(), SQLITE_OPEN_READWRITE);
    EXPECT_EQ(missing.rc, SQLITE_CANTOPEN);
  }
  {
    // The block closes the file before xDelete runs.
    vfs_file made(vfs, (host.dir() + "/made.db").c_str());
    ASSERT_EQ(made.rc, SQLITE_OK);
  }
  EXPECT_EQ(vfs->xDelete(vfs, (host.dir() + "/made.db").c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(std::filesystem::exists(host.host_path() / "made.db"));

  char random[64] = {};
  // xRandomness returns the number of bytes it filled.
  EXPECT_EQ(vfs->xRandomness(vfs, sizeof random, random), 64);
  EXPECT_NE(std::string(random, 64), std::string(64, '\0'));

  // The clock instant lies between two reads of the clock device.
  auto clock_ms = [] {
    vhandle c = vufs_open("/sys/dev/rtc0", VUFS_READ | VUFS_SHARE_READ, 0, nullptr, nullptr);
    vrtc_time t{};
    uint32_t len = sizeof t;
    EXPECT_TRUE(vufs_read(c, &t, &len, nullptr, nullptr));
    vufs_close(c);
    // xCurrentTimeInt64 counts milliseconds on the Julian day scale. The added constant is
    // 2440587.5 days × 86,400,000 ms, which places the Unix epoch on that scale.
    return int64_t{t.sec} * 1000 + t.nsec / 1000000 + 210866760000000;
  };
  const int64_t before = clock_ms();
  sqlite3_int64 now = 0;
  double day = 0;
  ASSERT_EQ(vfs->xCurrentTimeInt64(vfs, &now), SQLITE_OK);
  ASSERT_EQ(vfs->xCurrentTime(vfs, &day), SQLITE_OK);
  const int64_t after = clock_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // xCurrentTime returns days; multiplied to milliseconds, it must be within 2 s of the integer
  // reading.
  EXPECT_NEAR(day * 86400000.0, static_cast<double>(now), 2000.0);
  // xSleep reports at least the number of microseconds requested.
  EXPECT_GE(vfs->xSleep(vfs, 1000), 1000);
}

// ---- arrangements ---------------------------------------------------------------------------

TEST(FsSqliteArrangements, RoundTripThroughEach) {
  {
    SCOPED_TRACE("single file, RAM journal");
    ram_device dev(64, 40);
    flash_mount fm(&dev.drv);
    // With no journal file, the journal lives in RAM.
    round_trip({fm.file(), nullptr, nullptr});
  }
  {
    SCOPED_TRACE("single file, journal file");
    ram_device dev(64, 40), jdev(64, 40);
    flash_mount fm(&dev.drv), jm(&jdev.drv);
    round_trip({fm.file(), nullptr, jm.file()});
  }
  {
    SCOPED_TRACE("path mode");
    host_dir host;
    round_trip({nullptr, "round.db", nullptr}, host.dir());
    // The host file stays behind after round_trip has unmounted.
    EXPECT_TRUE(std::filesystem::exists(host.host_path() / "round.db"));
  }
}

// Single-file mode on a file of a littlefs, FAT or exFAT volume on raw
// flash: the geometry comes from the flash below the volume, and the
// database round-trips. SQLite reads past the end of its files; such a read
// must leave the file as it is (a FAT seek past the end once grew it).
TEST(FsSqliteArrangements, FileOfEachVolume) {
  struct volume_case {
    const char* name;
    const char* type;
    uint32_t erase, blocks;
    uint8_t fat_types;
    int caps, sector;
  };
  const volume_case cases[] = {
      {"littlefs", "fslfs", 4096, 256, 0, SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_ATOMIC4K, 4096},
      {"fat", "fsfat", 4096, 512, FM_FAT, SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_ATOMIC4K, 4096},
      {"exfat", "fsfat", 512, 8192, FM_EXFAT, SQLITE_IOCAP_SAFE_APPEND, 512},
  };
  for (const volume_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case field sets the block count and the erase size.
    ram_device dev(c.blocks, 0, c.erase, c.erase < 4096 ? c.erase : 256);
    flash_mount flash(&dev.drv);
    fslfs_arg larg{flash.file(), 1};
    fsfat_arg farg{flash.file(), 1, 0, c.fat_types};
    vhandle type = vufs_find(c.type);
    ASSERT_NE(type, nullptr);
    vhandle vol = nullptr;
    const std::string at = std::string("/test_sqlite_vol/") + c.name;
    // Both FAT cases share farg; only the FAT type bits differ between them.
    void* arg = std::strcmp(c.type, "fslfs") == 0 ? static_cast<void*>(&larg) : static_cast<void*>(&farg);
    ASSERT_EQ(vufs_mount_at(&vol, at.c_str(), type, arg), 0);
    const std::string file = at + "/data/main.db";
    vhandle db_file = vufs_open(file.c_str(), VUFS_READ | VUFS_WRITE | VUFS_CREATE, 0, nullptr, nullptr);
    ASSERT_NE(db_file, nullptr) << verr_get();
    {
      sql_mount db;
      ASSERT_EQ(db.mount({db_file, nullptr, nullptr}), 0);
      vfs_file main(db.vfs(), "MainDB");
      ASSERT_EQ(main.rc, SQLITE_OK);
      // littlefs and FAT on 4096-byte erase blocks get SAFE_APPEND | ATOMIC4K with 4096-byte
      // sectors. exFAT on 512-byte blocks gets SAFE_APPEND only and 512-byte sectors.
      EXPECT_EQ(main.f()->pMethods->xDeviceCharacteristics(main.f()), c.caps);
      EXPECT_EQ(main.f()->pMethods->xSectorSize(main.f()), c.sector);
      // A read past the end of the empty file is short and changes nothing.
      char page[100];
      EXPECT_EQ(main.f()->pMethods->xRead(main.f(), page, sizeof page, 4096), SQLITE_IOERR_SHORT_READ);
      sqlite3_int64 size = -1;
      EXPECT_EQ(main.f()->pMethods->xFileSize(main.f(), &size), SQLITE_OK);
      EXPECT_EQ(size, 0);
    }
    // The inner mount has already detached, so round_trip attaches again to the same open volume
    // file.
    round_trip({db_file, nullptr, nullptr});
    vufs_close(db_file);
    // The file is closed before the volume it belongs to is released.
    vobj_release(vol);
  }
}

TEST(FsSqliteArrangements, TwoMountsAreTwoDatabases) {
  ram_device d1(16, 8), d2(16, 8);
  flash_mount f1(&d1.drv), f2(&d2.drv);
  sql_mount a, b;
  ASSERT_EQ(a.mount({f1.file(), nullptr, nullptr}), 0);
  ASSERT_EQ(b.mount({f2.file(), nullptr, nullptr}), 0);
  ASSERT_EQ(a.exec("CREATE TABLE t(v); INSERT INTO t VALUES('a');"), 0);
  ASSERT_EQ(b.exec("CREATE TABLE t(v); INSERT INTO t VALUES('b'), ('b');"), 0);
  // Each mount sees only its own rows: one 'a' for a, and two 'b' rows for b.
  EXPECT_EQ(a.value("SELECT group_concat(v) FROM t;"), "a");
  EXPECT_EQ(b.value("SELECT group_concat(v) FROM t;"), "b,b");
}

}  // namespace

// Two mounts on one database file are two connections to one database:
// while one holds a write transaction the other may read what was committed
// but not write (busy, -105), and each sees the other's commits.
TEST(FsSqliteArrangements, ConnectionsOnOneDatabaseTakeTurns) {
  ram_device dev(64, 40);
  flash_mount fm(&dev.drv);
  sql_mount a, b;
  ASSERT_EQ(a.mount({fm.file(), nullptr, nullptr}), 0);
  ASSERT_EQ(b.mount({fm.file(), nullptr, nullptr}), 0);
  ASSERT_EQ(a.exec("CREATE TABLE t(v);"), 0);
  // The write transaction stays open because the SQL has no COMMIT.
  ASSERT_EQ(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES('a');"), 0);
  // -105 is -100 - SQLITE_BUSY.
  EXPECT_EQ(b.exec("INSERT INTO t VALUES('b');"), -100 - SQLITE_BUSY);
  // The committed table is visible, but a's uncommitted row is not.
  EXPECT_EQ(b.value("SELECT count(*) FROM t;"), "0");
  // A reader keeps the writer from committing until it is done.
  ASSERT_EQ(b.exec("BEGIN; SELECT count(*) FROM t;"), 0);
  // A COMMIT that returns busy leaves a's transaction open, so it can be retried.
  EXPECT_EQ(a.exec("COMMIT;"), -100 - SQLITE_BUSY);
  ASSERT_EQ(b.exec("COMMIT;"), 0);
  ASSERT_EQ(a.exec("COMMIT;"), 0);
  // After a commits, b sees its row.
  EXPECT_EQ(b.value("SELECT count(*) FROM t;"), "1");
  ASSERT_EQ(b.exec("INSERT INTO t VALUES('b');"), 0);
  EXPECT_EQ(a.value("SELECT group_concat(v) FROM t;"), "a,b");
  EXPECT_EQ(a.value("PRAGMA integrity_check;"), "ok");
}
