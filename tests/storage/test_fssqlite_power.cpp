// Crash safety of a database in single-file mode with its journal on a
// second record-mode flash file: both files share one fault-injecting flash,
// and the power is cut after every program or erase call of a workload of
// transactions in turn. After each cut the database must open, pass the
// integrity check and hold exactly the transactions committed before the
// cut (the one in flight may have landed or not, but whole).
#include <gtest/gtest.h>

#include <string>

#include "storage/flash_fault.h"
#include "tests/storage/flash_fixture.h"
#include "tests/storage/test_fssqlite_fixture.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kDbBlocks = 24, kDbStore = 14;        // region 0: the database
constexpr uint32_t kJournalBlocks = 16, kJournalStore = 8;  // region 1: the journal
constexpr int kTxns = 5;

// Transaction i (from 1) adds three rows and rewrites a row of the one before.
std::string txn_sql(int i) {
  std::string s = "BEGIN;";
  for (int j = 0; j < 3; ++j)
    s += "INSERT INTO t VALUES(" + std::to_string(i) + ", " + std::to_string(i * 10 + j) +
         ", printf('%0900d', " + std::to_string(i * 10 + j) + "));";
  if (i > 1) s += "UPDATE t SET v = printf('u%d-%0900d', " + std::to_string(i) + ", 0) WHERE k = " + std::to_string((i - 1) * 10) + ";";
  return s + "COMMIT;";
}

// What "SELECT group_concat(...)" gives after the first n transactions.
std::string state_after(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    for (int j = 0; j < 3; ++j) {
      const int k = i * 10 + j;
      const bool updated = j == 0 && i < n;
      std::string v = std::to_string(k);
      v = updated ? "u" + std::to_string(i + 1) + "-" + std::string(900, '0') : std::string(900 - v.size(), '0') + v;
      if (!s.empty()) s += ",";
      s += std::to_string(k) + ":" + v.substr(0, 12);
    }
  return s;
}
constexpr const char* kStateQuery = "SELECT group_concat(k || ':' || substr(v, 1, 12), ',') FROM (SELECT * FROM t ORDER BY k);";

// One RAM flash with two record-mode regions behind one fault wrapper.
struct two_region_flash {
  ram_device ram{kDbBlocks + kJournalBlocks, 0, kBlock, kBlock};
  vflash_fault* fault = nullptr;
  vflash_driver db{}, journal{};          // through the wrapper
  vflash_driver db_raw{}, journal_raw{};  // straight to the RAM flash

  two_region_flash() {
    EXPECT_EQ(vflash_fault_create(&ram.drv, &fault), 0);
    vflash_driver wrapped{};
    vflash_fault_describe(fault, &wrapped);
    split(wrapped, &db, &journal);
    split(ram.drv, &db_raw, &journal_raw);
  }
  ~two_region_flash() { vflash_fault_free(fault); }
  two_region_flash(const two_region_flash&) = delete;
  two_region_flash& operator=(const two_region_flash&) = delete;

  static void split(const vflash_driver& whole, vflash_driver* a, vflash_driver* b) {
    *a = *b = whole;
    a->record = b->record = 1;
    a->device_size = uint64_t{kDbBlocks} * kBlock;
    a->store_size = uint64_t{kDbStore} * kBlock;
    b->base = a->device_size;
    b->device_size = uint64_t{kJournalBlocks} * kBlock;
    b->store_size = uint64_t{kJournalStore} * kBlock;
  }
};

// The database on the two regions, mounted for as long as it lives.
struct mounted_db {
  flash_mount db_file, journal_file;
  sql_mount sql;
  mounted_db(vflash_driver* db, vflash_driver* journal) : db_file(db), journal_file(journal) {
    EXPECT_EQ(sql.mount({db_file.file(), nullptr, journal_file.file()}), 0);
  }
};

// Runs the workload; the number of transactions whose call succeeded.
int run_workload(sql_mount& sql) {
  for (int i = 1; i <= kTxns; ++i)
    if (sql.exec(txn_sql(i)) != 0) return i - 1;
  return kTxns;
}

TEST(FsSqlitePowerLoss, EveryCutKeepsExactlyTheCommittedTransactions) {
  uint64_t total = 0;
  {
    two_region_flash flash;
    mounted_db m(&flash.db, &flash.journal);
    ASSERT_EQ(m.sql.exec("CREATE TABLE t(txn INTEGER, k INTEGER PRIMARY KEY, v TEXT);"), 0);
    vflash_fault_reset_counts(flash.fault);
    ASSERT_EQ(run_workload(m.sql), kTxns);
    total = vflash_fault_writes(flash.fault);
    EXPECT_EQ(m.sql.value(kStateQuery), state_after(kTxns));
  }
  ASSERT_GT(total, uint64_t{kTxns} * 4);
  // Block choice is random: cuts run a little past the measured total.
  for (uint64_t n = 1; n <= total + 8; ++n) {
    SCOPED_TRACE("cut after write call " + std::to_string(n));
    two_region_flash flash;
    int committed = 0;
    {
      mounted_db m(&flash.db, &flash.journal);
      ASSERT_EQ(m.sql.exec("CREATE TABLE t(txn INTEGER, k INTEGER PRIMARY KEY, v TEXT);"), 0);
      vflash_fault_cut_after(flash.fault, n, n % 2 == 0);
      committed = run_workload(m.sql);
    }
    vflash_fault_restore(flash.fault);
    mounted_db after(&flash.db_raw, &flash.journal_raw);
    ASSERT_EQ(after.sql.value("PRAGMA integrity_check;"), "ok");
    const std::string state = after.sql.value(kStateQuery);
    const bool exact = state == state_after(committed);
    const bool in_flight_landed = committed < kTxns && state == state_after(committed + 1);
    ASSERT_TRUE(exact || in_flight_landed) << committed << " committed; found " << state;
  }
}

}  // namespace
