// The flash file system on the RAM flash: attach validation, raw mode,
// record mode through the cache, remounts, truncation, positions and
// control values, and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "storage/flash_crypto.h"
#include "storage/flash_store.h"
#include "tests/core/vthread_fixture.h"
#include "tests/storage/flash_fixture.h"

namespace {

// Read and write flags together; used only to show that a path below the mount cannot be opened.
constexpr uint32_t kRW = VUFS_READ | VUFS_WRITE;

// ---- attach ---------------------------------------------------------------------

struct attach_case {
  const char* name;
  // Edits the default descriptor of a 16-block device with an 8-block store before the mount; raw
  // and record hold the expected result for each mode, so one case covers both.
  void (*change)(vflash_driver&);
  verr_t raw;     // result with record 0
  verr_t record;  // result with record 1 (store size 8 blocks)
};

// Only the presence of this hook matters in the case that uses it; the value it returns is never
// checked here.
uint32_t fixed_key(void*) { return 7; }

// Per the table, record mode refuses erase blocks of 2048 and 6144 but takes 4096 and 8192, while
// raw takes all three. The store-size and alignment rules are refused only in record mode: raw
// ignores the store, and a partial last block is simply not used.
const attach_case kAttachCases[] = {
    {"valid", [](vflash_driver&) {}, 0, 0},
    {"erase block 2048", [](vflash_driver& d) { d.erase_block_size = 2048; }, 0, VERR_INVAL},
    {"erase block 6144", [](vflash_driver& d) { d.erase_block_size = 6144; }, 0, VERR_INVAL},
    {"erase block 8192", [](vflash_driver& d) { d.erase_block_size = 8192; }, 0, 0},
    {"no read hook", [](vflash_driver& d) { d.read = nullptr; }, VERR_INVAL, VERR_INVAL},
    {"no program hook", [](vflash_driver& d) { d.program = nullptr; }, VERR_INVAL, VERR_INVAL},
    {"no erase hook", [](vflash_driver& d) { d.erase_block = nullptr; }, VERR_INVAL, VERR_INVAL},
    {"no device size", [](vflash_driver& d) { d.device_size = 0; }, VERR_INVAL, VERR_INVAL},
    {"erase block 0", [](vflash_driver& d) { d.erase_block_size = 0; }, VERR_INVAL, VERR_INVAL},
    {"program unit 0", [](vflash_driver& d) { d.program_unit = 0; }, VERR_INVAL, VERR_INVAL},
    {"program unit above the erase block", [](vflash_driver& d) { d.program_unit = 8192; }, VERR_INVAL, VERR_INVAL},
    {"program unit not dividing", [](vflash_driver& d) { d.program_unit = 3000; }, VERR_INVAL, VERR_INVAL},
    {"store size 0", [](vflash_driver& d) { d.store_size = 0; }, 0, VERR_INVAL},
    {"store above the device", [](vflash_driver& d) { d.store_size = d.device_size + 4096; }, 0, VERR_INVAL},
    {"store not whole blocks", [](vflash_driver& d) { d.store_size = 4096 * 3 + 100; }, 0, VERR_INVAL},
    {"device not whole blocks", [](vflash_driver& d) { d.device_size -= 100; }, 0, VERR_INVAL},
    {"device below one block", [](vflash_driver& d) { d.device_size = 4000, d.store_size = 4000; }, 0, VERR_INVAL},
    {"base not block aligned", [](vflash_driver& d) { d.base = 512; }, 0, VERR_INVAL},
    {"region wraps the address space", [](vflash_driver& d) { d.base = UINT64_MAX - 4096; }, VERR_INVAL,
     VERR_INVAL},
    // A key hook turns record mode on, so the record rules apply.
    {"key hook without a store size", [](vflash_driver& d) { d.get_key = fixed_key, d.store_size = 0; }, VERR_INVAL,
     VERR_INVAL},
};

TEST(FsFlash, AttachValidatesTheDescriptor) {
  for (const attach_case& c : kAttachCases) {
    // Each case runs twice on a fresh device, once with record 0 and once with record 1, so no
    // state carries over between modes.
    for (int record = 0; record < 2; ++record) {
      SCOPED_TRACE(std::string(c.name) + (record ? " (record)" : " (raw)"));
      ram_device dev(16, 8);
      dev.drv.record = static_cast<uint8_t>(record);
      // Preset flags, so that a successful attach is seen to clear them.
      dev.drv.error_flags = 7;
      c.change(dev.drv);
      flash_mount m;
      const verr_t want = record ? c.record : c.raw;
      ASSERT_EQ(m.mount(&dev.drv), want);
      if (want == 0) {
        EXPECT_EQ(dev.drv.error_flags, 0);  // cleared at attach
      }
    }
  }
}

TEST(FsFlash, KeyHookForcesRecordModeAndSecondAttachIsRefused) {
  ram_device dev(16, 8, 4096, 256, 1234);
  // Record is cleared on purpose: the key given as the device's last argument must turn it back on
  // at attach.
  dev.drv.record = 0;
  vflash_store* s = nullptr;
  ASSERT_EQ(vflash_store_create(&s), 0);
  EXPECT_EQ(vflash_store_attach(s, &dev.drv), 0);
  EXPECT_EQ(dev.drv.record, 1);
  EXPECT_TRUE(s->sealed);
  // A store handle takes one attach; the second is refused even with the same descriptor.
  EXPECT_EQ(vflash_store_attach(s, &dev.drv), VERR_EXISTS);
  vflash_store_destroy(s);
}

TEST(FsFlash, RecordModeCarries4000BytesPer4096) {
  for (uint32_t erase : {4096u, 8192u}) {
    SCOPED_TRACE(erase);
    // Logical bytes per erase block: 4000 for 4096 and 8000 for 8192. Four store blocks give 16000
    // or 32000 bytes, and the 10 extra bytes of the write are dropped.
    const uint32_t d = erase / 4096 * 4000;
    ram_device dev(8, 4, erase);
    flash_mount m(&dev.drv);
    const bytes all = pattern(4 * d + 10, erase);
    EXPECT_EQ(m.write(0, all), 4 * d);  // writes stop at the logical capacity
    EXPECT_EQ(m.size(), 4 * d);
    // Remounting rereads the size from the device, which shows the length was stored, not only
    // held in memory.
    m.mount(&dev.drv);
    EXPECT_EQ(m.size(), 4 * d);
    EXPECT_EQ(m.read(0, 4 * d + 10), bytes(all.begin(), all.begin() + 4 * d));
  }
}

// ---- raw mode -----------------------------------------------------------------------

TEST(FsFlash, RawWriteErasesEachBlockItEntersAndStopsAtTheDeviceEnd) {
  // No store blocks, so the mount runs in raw mode over all 4 blocks.
  ram_device dev(4, 0);
  std::memset(dev.at(0), 0, 2 * 4096);  // blocks 0 and 1 programmed, 2 and 3 erased
  flash_mount m(&dev.drv);
  EXPECT_EQ(m.size(), 4u * 4096);
  const bytes a = pattern(100, 1);
  EXPECT_EQ(m.write(0, a), 100u);
  EXPECT_EQ(m.read(0, 100), a);
  EXPECT_EQ(m.read(100, 1), bytes{0xFF});      // the rest of block 0 was erased
  EXPECT_EQ(m.read(4096, 1), bytes{0x00});     // block 1 was not entered
  // A write that starts inside a block programs without erasing: the
  // bytes stored are the AND of old and new.
  EXPECT_EQ(m.write(50, bytes(10, 0x0F)), 10u);
  bytes want(a.begin() + 50, a.begin() + 60);
  for (auto& c : want) c &= 0x0F;
  EXPECT_EQ(m.read(50, 10), want);
  const bytes tail = pattern(300, 2);
  // Worked case: 300 bytes at 16384 - 100 store only the 100 that fit before the device end, and a
  // read at the end returns nothing.
  EXPECT_EQ(m.write(4 * 4096 - 100, tail), 100u);
  EXPECT_EQ(m.read(4 * 4096 - 100, 300), bytes(tail.begin(), tail.begin() + 100));
  EXPECT_TRUE(m.read(4 * 4096, 10).empty());
  EXPECT_EQ(m.flags(), 0);
  int64_t size = 10;
  // Raw mode keeps no length, so truncation is refused.
  EXPECT_FALSE(vufs_truncate(m.file(), &size));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
}

// Fails every read, whatever the address.
verr_t failing_read(void*, uint64_t, void*, uint32_t) { return VERR_IO; }

TEST(FsFlash, RawReadFailureSetsTheReadFlagAndGivesNothing) {
  ram_device dev(4, 0);
  dev.drv.read = failing_read;
  flash_mount m(&dev.drv);
  EXPECT_TRUE(m.read(0, 100).empty());
  EXPECT_EQ(m.flags(), VFLASH_ERR_READ);
  // Writing a one-byte 0 to the error control value clears the flags.
  uint8_t clear = 0;
  uint32_t len = 1;
  EXPECT_EQ(m.set(VFLASH_OPT_ERROR, &clear, &len), 0);
  EXPECT_EQ(m.flags(), 0);
}

// A region that ends inside an erase block: the partial block is never
// erased, so writes stop before it.
TEST(FsFlash, RawWriteNeverErasesPastTheRegion) {
  ram_device dev(4, 0);
  // The region ends 1000 bytes into block 3. A 100-byte write at 3*4096 - 10 stores only 10 bytes,
  // and the 0x11 filler shows block 3 was never erased.
  dev.drv.device_size = 3 * 4096 + 1000;
  std::memset(dev.at(3 * 4096), 0x11, 4096);
  flash_mount m(&dev.drv);
  EXPECT_EQ(m.write(3 * 4096 - 10, bytes(100, 0)), 10u);
  EXPECT_EQ(*dev.at(3 * 4096 + 2000), 0x11);
}

// ---- record mode ----------------------------------------------------------------------

TEST(FsFlash, PartialWritesMergeInTheCacheAcrossBlocks) {
  // Logical blocks hold 4000 bytes, so 10 bytes at 3995 span blocks 0 and 1. The size becomes 4005
  // with zeros before them, and a read of 8000 returns only those 4005.
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  const bytes a = pattern(10, 3);
  EXPECT_EQ(m.write(3995, a), 10u);
  EXPECT_EQ(m.size(), 4005u);
  bytes want(4005, 0);
  std::memcpy(want.data() + 3995, a.data(), 10);
  EXPECT_EQ(m.read(0, 8000), want);
  // A second piece beyond the cached length leaves a zero gap.
  EXPECT_EQ(m.write(4100, bytes(5, 0xAB)), 5u);
  // The 95 bytes from 4005 to 4099 are the zero gap; the next 5 are 0xAB.
  want.resize(4105, 0);
  std::fill(want.begin() + 4100, want.end(), 0xAB);
  m.mount(&dev.drv);  // unmount writes the cache back
  EXPECT_EQ(m.size(), 4105u);
  EXPECT_EQ(m.read(0, 8000), want);
  EXPECT_EQ(m.flags(), 0);
}

// After a 100-byte write at 6000 the handle sits at 6100, so a plain handle write lands there and
// the size grows to 6150.
TEST(FsFlash, FileHandlePositionFollowsTheUserPosition) {
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  EXPECT_EQ(m.write(6000, pattern(100, 4)), 100u);
  EXPECT_EQ(vufs_file_position(m.file()), 6100u);
  uint32_t len = 50;
  bytes b(50);
  EXPECT_TRUE(vufs_write(m.file(), pattern(50, 5).data(), &len, nullptr, nullptr));  // at the file position
  EXPECT_EQ(m.size(), 6150u);
  int64_t pos = 6100;
  ASSERT_TRUE(vufs_seek(m.file(), &pos));
  len = 50;
  ASSERT_TRUE(vufs_read(m.file(), b.data(), &len, nullptr, nullptr));
  EXPECT_EQ(b, pattern(50, 5));
}

struct seek_case {
  bool record;
  int64_t ask;
  int64_t want;
};

// Record capacity is 8 × 4000 = 32000 and raw is 16 × 4096 = 65536. In record mode -1 gives the
// stored length (1000); in raw mode, which has no length, it gives the capacity. Positions past
// capacity, even 32768, clamp to it.
TEST(FsFlash, SeekClampsToTheCapacityAndMinusOneIsTheEnd) {
  // Record: 8 blocks of 4000 bytes; raw: 16 blocks of 4096. 1000 bytes written.
  const seek_case cases[] = {
      {true, -1, 1000}, {true, 500, 500}, {true, 40000, 32000}, {true, 32768, 32000},
      {false, -1, 65536}, {false, 70000, 65536}, {false, 10, 10},
  };
  for (const seek_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " " + std::to_string(c.ask));
    ram_device dev(16, c.record ? 8 : 0);
    flash_mount m(&dev.drv);
    m.write(0, pattern(1000, 6));
    int64_t pos = c.ask;
    ASSERT_TRUE(vufs_seek(m.file(), &pos));
    EXPECT_EQ(pos, c.want);
    EXPECT_EQ(vufs_file_position(m.file()), static_cast<uint64_t>(c.want));
  }
}

TEST(FsFlash, WriteThroughMakesPartialWritesDurableAtOnce) {
  for (uint8_t through : {0, 1}) {
    SCOPED_TRACE(int{through});
    ram_device dev(16, 8);
    dev.drv.write_through = through;
    flash_mount m(&dev.drv);
    m.write(10, pattern(20, 7));
    // A copy of the descriptor mounted beside the first one reads the device directly. The size it
    // sees is 30 only if the 20 bytes at 10 were written through; otherwise they still sit in the
    // first mount's cache.
    vflash_driver second = dev.drv;  // a second mount sees only what reached the device
    flash_mount other(&second);
    EXPECT_EQ(other.size(), through ? 30u : 0u);
  }
}

// A device whose block 2 cannot be read: the scan reports it (the flags
// are cleared before the scan, not after it) and never reuses the block,
// which may hold the only copy of some data.
struct unreadable_block {
  // The RAM flash the hooks work on, and the one block number whose reads fail.
  vflash_ram* ram;
  uint64_t bad;
};
// Any address inside the bad block fails with VERR_IO; every other read copies straight from the
// RAM.
verr_t read_unless_bad(void* u, uint64_t addr, void* buf, uint32_t len) {
  auto* d = static_cast<unreadable_block*>(u);
  if (addr / 4096 == d->bad) return VERR_IO;
  std::memcpy(buf, vflash_ram_bytes(d->ram) + addr, len);
  return 0;
}
// Programming ANDs the new bytes into the old ones, as flash does.
verr_t program_through(void* u, uint64_t addr, const void* buf, uint32_t len) {
  auto* d = static_cast<unreadable_block*>(u);
  for (uint32_t i = 0; i < len; ++i) vflash_ram_bytes(d->ram)[addr + i] &= static_cast<const uint8_t*>(buf)[i];
  return 0;
}
// Erases the 4096 bytes from addr, so addr must be a block start.
verr_t erase_through(void* u, uint64_t addr) {
  std::memset(vflash_ram_bytes(static_cast<unreadable_block*>(u)->ram) + addr, 0xFF, 4096);
  return 0;
}

// Four blocks with a 2-block store, and block 2 filled with 0x5A. Twenty rewrites of 8000 bytes
// fill both logical blocks each time and need blocks to put new copies in; block 2 still holding
// 0x5A shows it was never picked.
TEST(FsFlash, ScanReportsUnreadableBlocksAndLeavesThemAlone) {
  ram_device dev(4, 2);
  std::memset(dev.at(2 * 4096), 0x5A, 4096);
  unreadable_block ub{dev.ram, 2};
  vflash_driver drv = dev.drv;
  drv.read = read_unless_bad;
  drv.program = program_through;
  drv.erase_block = erase_through;
  drv.user = &ub;
  flash_mount m(&drv);
  EXPECT_EQ(m.flags(), VFLASH_ERR_READ);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(m.write(0, pattern(8000, i)), 8000u);
  EXPECT_EQ(*dev.at(2 * 4096 + 100), 0x5A);
}

// ---- truncation -------------------------------------------------------------------------

TEST(FsFlash, TruncateCutsGrowsAndReachesTheEndOfTheStore) {
  // Worked sequence: 12000 written, cut to 5000, -1 returns the size unchanged, growth to 9000
  // fills with zeros, and 32999 clamps to the 32000 capacity. Each remount confirms the result
  // reached the device.
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  const bytes all = pattern(12000, 8);
  m.write(0, all);
  EXPECT_EQ(m.truncate(5000), 5000);
  EXPECT_EQ(m.truncate(-1), 5000);  // keeps the size
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 5000u);
  EXPECT_EQ(m.read(0, 12000), bytes(all.begin(), all.begin() + 5000));
  EXPECT_EQ(m.truncate(9000), 9000);
  bytes grown(all.begin(), all.begin() + 5000);
  grown.resize(9000, 0);
  m.mount(&dev.drv);
  EXPECT_EQ(m.read(0, 12000), grown);
  EXPECT_EQ(m.truncate(8 * 4000 + 999), 32000);
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 32000u);
  EXPECT_EQ(m.truncate(0), 0);
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.flags(), 0);
}

// Rewrites leave older copies of a block in free blocks. A truncate must
// take them too, or the next attach finds the newest of them again; and a
// block written after the truncate must win over them.
TEST(FsFlash, OlderCopiesNeverComeBackAfterATruncate) {
  // A 4-block store on 16 blocks: logical block 1 is rewritten six times, leaving older copies
  // behind. Cutting to 3000 removes block 1 entirely, so a remount must report 3000, not 8000.
  // After the fresh 100-byte write the size is 4100, and a 4000-byte read returns only those 100
  // bytes.
  ram_device dev(16, 4);
  flash_mount m(&dev.drv);
  m.write(0, pattern(4000, 100));
  for (uint32_t v = 0; v < 6; ++v) m.write(4000, pattern(4000, v));  // block 1, six versions
  EXPECT_EQ(m.truncate(3000), 3000);
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 3000u);
  const bytes fresh = pattern(100, 99);
  m.write(4000, fresh);
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 4100u);
  EXPECT_EQ(m.read(4000, 4000), fresh);
}

// ---- control values ----------------------------------------------------------------------

TEST(FsFlash, ControlValueNamesAndRanges) {
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  // Name queries use VUFS_OPT_NAME with an index; indices 0 to 3 are defined and 4 is not found.
  const char* names[] = {"error flag", "serial number", "erase block", "erase chip"};
  for (uint32_t n = 0; n < 4; ++n) {
    char buf[32] = {};
    uint32_t len = sizeof buf;
    ASSERT_EQ(m.get(VUFS_OPT_NAME | n, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), names[n]);
  }
  char buf[16];
  uint32_t len = sizeof buf;
  EXPECT_EQ(m.get(VUFS_OPT_NAME | 4, buf, &len), VERR_NOTFOUND);
  struct code_case {
    uint32_t code;
    uint32_t len;
    verr_t get, set;
  };
  // Erase values can be set but not read, and take an 8-byte argument (4 bytes gives VERR_INVAL).
  // Codes 4 and 9 are unknown. Block values exist for indices 0 to 7, the 8 store blocks, so index
  // 8 is not found.
  const code_case cases[] = {
      {VFLASH_OPT_SERIAL, 8, VERR_NOTSUP, VERR_NOTSUP},       // the RAM flash has no serial hooks
      {VFLASH_OPT_ERASE_BLOCK, 8, VERR_NOTSUP, 0},
      {VFLASH_OPT_ERASE_BLOCK, 4, VERR_NOTSUP, VERR_INVAL},
      {VFLASH_OPT_ERASE_CHIP, 8, VERR_NOTSUP, 0},
      {4, 8, VERR_NOTFOUND, VERR_NOTFOUND},
      {9, 8, VERR_NOTFOUND, VERR_NOTFOUND},
      {VFLASH_OPT_BLOCK + 7, 8, 0, 0},
      {VFLASH_OPT_BLOCK + 8, 8, VERR_NOTFOUND, VERR_NOTFOUND},
  };
  for (const code_case& c : cases) {
    SCOPED_TRACE(c.code);
    uint64_t v = 0;
    uint32_t l = c.len;
    EXPECT_EQ(m.get(c.code, &v, &l), c.get);
    l = c.len;
    EXPECT_EQ(m.set(c.code, &v, &l), c.set);
  }
}

// A raw device of no content with serial-number hooks.
struct serial_device {
  // A failing result makes both hooks return it instead of doing their work.
  uint8_t serial[4] = {1, 2, 3, 4};
  verr_t result = 0;
};
verr_t blank_read(void*, uint64_t, void* buf, uint32_t len) {
  std::memset(buf, 0xFF, len);
  return 0;
}
verr_t blank_program(void*, uint64_t, const void*, uint32_t) { return 0; }
verr_t blank_erase(void*, uint64_t) { return 0; }
// Copies at most 4 bytes and reports the count back through len.
verr_t serial_get(void* u, void* buf, uint32_t* len) {
  auto* d = static_cast<serial_device*>(u);
  if (d->result != 0) return d->result;
  *len = std::min<uint32_t>(*len, 4);
  std::memcpy(buf, d->serial, *len);
  return 0;
}
verr_t serial_set(void* u, const void* buf, uint32_t* len) {
  auto* d = static_cast<serial_device*>(u);
  if (d->result != 0) return d->result;
  *len = std::min<uint32_t>(*len, 4);
  std::memcpy(d->serial, buf, *len);
  return 0;
}

// A raw device of a single 4096-byte block that reads as all 0xFF and ignores programs and erases.
TEST(FsFlash, SerialNumberGoesToItsHooksAndFailuresSetFlags) {
  serial_device sd;
  vflash_driver drv{};
  drv.device_size = 4096;
  drv.erase_block_size = 4096;
  drv.program_unit = 4096;
  drv.read = blank_read;
  drv.program = blank_program;
  drv.erase_block = blank_erase;
  drv.get_serial = serial_get;
  drv.set_serial = serial_set;
  drv.user = &sd;
  flash_mount m(&drv);
  uint8_t buf[8] = {};
  uint32_t len = sizeof buf;
  ASSERT_EQ(m.get(VFLASH_OPT_SERIAL, buf, &len), 0);
  // The buffer holds 8 bytes, but the hook reports the 4 it copied.
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(buf[3], 4);
  const uint8_t next[4] = {9, 8, 7, 6};
  len = 4;
  ASSERT_EQ(m.set(VFLASH_OPT_SERIAL, next, &len), 0);
  EXPECT_EQ(sd.serial[0], 9);
  EXPECT_EQ(m.flags(), 0);
  struct failure_case {
    verr_t hook, reported;
  };
  // A hook returning -1 is reported as VERR_IO, while a VERR_INVAL result passes through as is. A
  // failed get sets the read flag and a failed set adds the program flag; clearing at the end lets
  // the second case start from zero.
  for (const failure_case c : {failure_case{-1, VERR_IO}, failure_case{VERR_INVAL, VERR_INVAL}}) {
    SCOPED_TRACE(c.hook);
    sd.result = c.hook;
    len = 4;
    EXPECT_EQ(m.get(VFLASH_OPT_SERIAL, buf, &len), c.reported);
    EXPECT_EQ(m.flags(), VFLASH_ERR_READ);
    len = 4;
    EXPECT_EQ(m.set(VFLASH_OPT_SERIAL, next, &len), c.reported);
    EXPECT_EQ(m.flags(), VFLASH_ERR_READ | VFLASH_ERR_PROGRAM);
    uint8_t clear = 0;
    len = 1;
    EXPECT_EQ(m.set(VFLASH_OPT_ERROR, &clear, &len), 0);
  }
}

TEST(FsFlash, BlockControlValuesReadAndWriteWholeBlocks) {
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  const bytes b2 = pattern(4000, 9);
  uint32_t len = 4000;
  // Setting logical block 2 implies blocks 0 and 1 before it, so the size becomes 3 × 4000 =
  // 12000.
  ASSERT_EQ(m.set(VFLASH_OPT_BLOCK + 2, b2.data(), &len), 0);
  EXPECT_EQ(len, 4000u);
  EXPECT_EQ(m.size(), 12000u);
  len = 10;
  // A 10-byte set shortens the last block: 2 × 4000 + 10 = 8010.
  ASSERT_EQ(m.set(VFLASH_OPT_BLOCK + 2, b2.data(), &len), 0);  // the last block gets shorter
  EXPECT_EQ(m.size(), 8010u);
  bytes got(4000);
  len = 4000;
  ASSERT_EQ(m.get(VFLASH_OPT_BLOCK + 2, got.data(), &len), 0);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(bytes(got.begin(), got.begin() + 10), bytes(b2.begin(), b2.begin() + 10));
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 8010u);
  // Raw mode has no blocks.
  ram_device raw(16, 0);
  flash_mount r(&raw.drv);
  len = 4;
  // Without a store, block values are not supported at all.
  EXPECT_EQ(r.get(VFLASH_OPT_BLOCK, got.data(), &len), VERR_NOTSUP);
}

// The physical block that holds logical block k's mapped copy (the newest
// record with that index).
uint64_t block_holding(ram_device& dev, uint32_t blocks, uint32_t k) {
  // Reads three 4-byte header fields of each block, at offsets 0, 4 and 12, and keeps the block
  // with the highest value at 12. Because of >=, a later block wins a tie; UINT64_MAX means no
  // block matched.
  uint64_t found = UINT64_MAX;
  uint32_t best = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t magic, index, seq;
    std::memcpy(&magic, dev.at(uint64_t{b} * 4096), 4);
    std::memcpy(&index, dev.at(uint64_t{b} * 4096 + 4), 4);
    std::memcpy(&seq, dev.at(uint64_t{b} * 4096 + 12), 4);
    if (magic == 0xA5A54B4Bu && index == k && seq >= best) found = uint64_t{b} * 4096, best = seq;
  }
  return found;
}

// 8000 bytes fill logical blocks 0 and 1. Erasing the physical copy of block 1 leaves 4000 bytes,
// and an offset one past the block start is refused.
TEST(FsFlash, EraseControlValuesEraseTheDeviceAndTheStoreForgetsIt) {
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  m.write(0, pattern(8000, 10));
  uint64_t off = block_holding(dev, 16, 1);
  ASSERT_NE(off, UINT64_MAX);
  uint32_t len = 8;
  off += 1;
  EXPECT_EQ(m.set(VFLASH_OPT_ERASE_BLOCK, &off, &len), VERR_INVAL);  // not a block start
  off -= 1;
  len = 8;
  ASSERT_EQ(m.set(VFLASH_OPT_ERASE_BLOCK, &off, &len), 0);
  EXPECT_EQ(*dev.at(off + 4), 0xFF);
  EXPECT_EQ(m.size(), 4000u);
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 4000u);
  len = 0;
  // A chip erase wipes all 16 blocks to 0xFF and the size drops to 0, also after a remount.
  EXPECT_EQ(m.set(VFLASH_OPT_ERASE_CHIP, nullptr, &len), 0);
  EXPECT_EQ(m.size(), 0u);
  for (uint64_t i = 0; i < 16 * 4096; ++i) ASSERT_EQ(*dev.at(i), 0xFF);
  m.mount(&dev.drv);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.flags(), 0);
}

// The mount path itself stats as a file of the written 123 bytes with zero times, but any path
// below it is refused.
TEST(FsFlash, StatOfTheMountReportsAFileAndRefusesPaths) {
  ram_device dev(16, 8);
  flash_mount m(&dev.drv);
  m.write(0, pattern(123, 11));
  vufs_attr a{};
  ASSERT_TRUE(vufs_stat(m.path().c_str(), &a));
  EXPECT_EQ(a.flags, 0x9000000u);
  EXPECT_EQ(a.size, 123u);
  EXPECT_EQ(a.ctime + a.mtime + a.atime, 0u);
  EXPECT_FALSE(vufs_stat((m.path() + "/x").c_str(), &a));
  EXPECT_EQ(verr_get(), VERR_NOTSUP);
  EXPECT_EQ(vufs_open((m.path() + "/x").c_str(), kRW, 0, nullptr, nullptr), nullptr);
}

// ---- threads ----------------------------------------------------------------------------

// Writers and readers of one mount, and a sealed mount beside it: every
// read of a whole block sees one complete version.
TEST(FsFlashThreads, WholeBlockReadsSeeCompleteVersions) {
  // Only the first key byte is nonzero. The imported key handle is used by the sealed device and
  // released after the thread work ends.
  uint8_t k[16] = {4};
  uint32_t key = 0;
  ASSERT_EQ(vflash_key_import(k, sizeof k, &key), 0);
  run_on_vthread([&] {
    ram_device dev(16, 4);
    ram_device sealed_dev(8, 2, 4096, 256, key);
    flash_mount m(&dev.drv);
    flash_mount sealed(&sealed_dev.drv);
    // Whole blocks of all 0x11 or all 0x22, so a read mixing the two shows a torn version. All 4
    // blocks are written first, so every read finds 4000 bytes.
    const bytes versions[2] = {bytes(4000, 0x11), bytes(4000, 0x22)};
    for (uint64_t b = 0; b < 4; ++b) m.write(b * 4000, versions[0]);
    constexpr int kRounds = 200;
    framework_thread writer([&] {
      for (int i = 0; i < kRounds; ++i) m.write((i % 4) * 4000, versions[i % 2]);
    });
    framework_thread reader([&] {
      for (int i = 0; i < kRounds; ++i) {
        const bytes got = m.read((i % 4) * 4000, 4000);
        ASSERT_TRUE(got == versions[0] || got == versions[1]) << "round " << i;
      }
    });
    // The sealed mount sits on its own device and runs concurrently; each of its writes must read
    // back unchanged.
    framework_thread other([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        sealed.write(0, pattern(4000, i));
        ASSERT_EQ(sealed.read(0, 4000), pattern(4000, i));
      }
    });
    // All three threads are joined before the flags are checked, and before the devices go out of
    // scope.
    writer.join();
    reader.join();
    other.join();
    EXPECT_EQ(m.flags(), 0);
    EXPECT_EQ(sealed.flags(), 0);
  });
  vflash_key_destroy(key);
}

}  // namespace
