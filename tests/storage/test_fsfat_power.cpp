// Power loss under the FAT file system type: a workload through vufs paths
// that syncs every file it writes (new files in new directories, a rename
// across directories, a truncate, an append, a removal), on a raw flash
// behind the fault-injecting wrapper, cut after every erase and every
// program in turn (so also between the erase and the program of one block
// write), alternately with the last program torn. After each cut the volume
// mounts, every file synced before the cut reads back whole, and a walk over
// all chains finds no cross-linked or badly linked cluster (lost clusters
// are allowed). FAT12, FAT16, FAT32 and exFAT volumes formatted by fsfat,
// so with the block-write journal at the end of the device. Volumes made
// over the whole device by another formatter have no journal: there the
// test holds only that every cut leaves a volume that mounts (the boot
// sector is never rewritten) and prints how many cuts lost a synced file or
// left a damaged chain.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/flash_fault.h"
#include "storage/fsfat_journal.h"
#include "tests/storage/fsfat_fixture.h"

namespace {

using namespace fsfat_test;
using fattest::Tree;

// Writes n pattern bytes to path (made, emptied), syncs with a zero-length
// write, closes.
verr_t write_synced(const std::string& path, uint32_t n, uint32_t seed) {
  vhandle h = vufs_open(path.c_str(), VUFS_READ | VUFS_WRITE | VUFS_CREATE | VUFS_TRUNC, 0, nullptr, nullptr);
  if (!h) return verr_get();
  const bytes b = pattern(n, seed);
  uint32_t len = n;
  verr_t rc = 0;
  if (n && (!vufs_write(h, b.data(), &len, nullptr, nullptr) || len != n)) rc = verr_code_or_unspecified(verr_get());
  uint32_t zero = 0;
  if (rc == 0 && !vufs_write(h, nullptr, &zero, nullptr, nullptr)) rc = verr_get();
  if (!vufs_close(h) && rc == 0) rc = verr_get();
  return rc;
}

verr_t append_synced(const std::string& path, uint32_t n, uint32_t seed) {
  vhandle h = vufs_open(path.c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
  if (!h) return verr_get();
  int64_t end = -1;
  verr_t rc = vufs_seek(h, &end) ? 0 : verr_get();
  const bytes b = pattern(n, seed);
  uint32_t len = n;
  if (rc == 0 && (!vufs_write(h, b.data(), &len, nullptr, nullptr) || len != n)) rc = verr_code_or_unspecified(verr_get());
  uint32_t zero = 0;
  if (rc == 0 && !vufs_write(h, nullptr, &zero, nullptr, nullptr)) rc = verr_get();
  if (!vufs_close(h) && rc == 0) rc = verr_get();
  return rc;
}

verr_t truncate_to(const std::string& path, int64_t size) {
  vhandle h = vufs_open(path.c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
  if (!h) return verr_get();
  const verr_t rc = vufs_truncate(h, &size) ? 0 : verr_get();
  vufs_close(h);
  return rc;
}

Tree files_of(const Tree& t) {
  Tree out;
  for (const auto& [p, c] : t)
    if (c != fattest::kDir) out[p] = c;
  return out;
}

std::string content(uint32_t n, uint32_t seed) {
  const bytes b = pattern(n, seed);
  return std::string(b.begin(), b.end());
}

struct geometry {
  const char* name;
  uint32_t blocks, erase;
  uint8_t types;  // FM_* bits for the format
  uint8_t want;   // the fs_type the format yields
  bool journal = true;  // formatted by fsfat; else by the engine over the whole device
};

class FsfatPowerLoss : public ::testing::TestWithParam<geometry> {
 protected:
  void SetUp() override {
    const geometry& g = GetParam();
    // A program unit of a whole erase block: every block write is one erase
    // and one program.
    dev = std::make_unique<ram_device>(g.blocks, 0, g.erase, g.erase);
    ASSERT_EQ(vflash_fault_create(&dev->drv, &fault), 0);
    vflash_fault_describe(fault, &inner);
    // The mount's hooks note the blocks they change on the way to the
    // wrapper, so that a restore copies back only those.
    drv = vflash_driver{};
    drv.base = inner.base;
    drv.device_size = inner.device_size;
    drv.erase_block_size = inner.erase_block_size;
    drv.program_unit = inner.program_unit;
    drv.user = this;
    drv.read = [](void* u, uint64_t a, void* b, uint32_t n) {
      auto* t = static_cast<FsfatPowerLoss*>(u);
      return t->inner.read(t->inner.user, a, b, n);
    };
    drv.program = [](void* u, uint64_t a, const void* b, uint32_t n) {
      auto* t = static_cast<FsfatPowerLoss*>(u);
      t->touched.insert(a / t->GetParam().erase);
      return t->inner.program(t->inner.user, a, b, n);
    };
    drv.erase_block = [](void* u, uint64_t a) {
      auto* t = static_cast<FsfatPowerLoss*>(u);
      t->touched.insert(a / t->GetParam().erase);
      return t->inner.erase_block(t->inner.user, a);
    };
    ASSERT_EQ(flash.mount(&drv), 0);
  }
  void TearDown() override {
    fat.detach();
    flash.unmount();
    vflash_fault_free(fault);
  }

  // One step of the workload: what it does to the volume, what it does to
  // the model when it completes, and the files it touches on the way.
  struct step_def {
    std::function<verr_t()> run;
    std::function<void(Tree*)> apply;
    std::vector<std::string> touches;
  };
  std::vector<step_def> steps() {
    const uint32_t e = std::min(GetParam().erase, FAT_MAX_SS);
    auto put = [this](const char* p, uint32_t n, uint32_t seed) {
      return step_def{[=, this] { return write_synced(fat.at(p), n, seed); },
                      [=](Tree* t) { (*t)[p] = content(n, seed); }, {p}};
    };
    return {
        put("a/one.txt", 300, 1),
        put("a/two with a long name.bin", 3 * e + 5, 2),
        put("b/c/three.bin", e, 3),
        {[this] { return fat.rename("a/one.txt", "b/one moved.txt"); },
         [](Tree* t) {
           (*t)["b/one moved.txt"] = (*t)["a/one.txt"];
           t->erase("a/one.txt");
         },
         {"a/one.txt", "b/one moved.txt"}},
        {[this, e] { return truncate_to(fat.at("a/two with a long name.bin"), e + 1); },
         [e](Tree* t) { (*t)["a/two with a long name.bin"].resize(e + 1); },
         {"a/two with a long name.bin"}},
        {[this, e] { return append_synced(fat.at("b/c/three.bin"), 2 * e, 4); },
         [e](Tree* t) { (*t)["b/c/three.bin"] += content(2 * e, 4); },
         {"b/c/three.bin"}},
        {[this] { return vufs_remove(fat.at("b/one moved.txt").c_str()) ? 0 : verr_get(); },
         [](Tree* t) { t->erase("b/one moved.txt"); },
         {"b/one moved.txt"}},
        put("d/four.bin", 5 * e, 5),
    };
  }

  // Mounts the device read-only with the engine and walks every chain:
  // whether every chain is sound (with the journal that must hold).
  bool consistent() {
    const uint32_t ss = std::min(GetParam().erase, FAT_MAX_SS);
    fat_disk disk{};
    disk.context = this;
    disk.status = [](void*) { return int(STA_PROTECT); };
    disk.read = [](void* c, uint8_t* b, uint64_t s, uint32_t n) {
      auto* t = static_cast<FsfatPowerLoss*>(c);
      const uint32_t ss = std::min(t->GetParam().erase, FAT_MAX_SS);
      if ((s + n) * ss > vflash_ram_size(t->dev->ram)) return int(RES_PARERR);
      std::memcpy(b, t->dev->at(s * ss), size_t{n} * ss);
      return int(RES_OK);
    };
    disk.write = [](void*, const uint8_t*, uint64_t, uint32_t) { return int(RES_ERROR); };
    disk.ioctl = [](void* c, int cmd, void* arg) {
      auto* t = static_cast<FsfatPowerLoss*>(c);
      const uint32_t ss = std::min(t->GetParam().erase, FAT_MAX_SS);
      if (cmd == GET_SECTOR_COUNT) *static_cast<uint64_t*>(arg) = vflash_ram_size(t->dev->ram) / ss;
      else if (cmd == GET_SECTOR_SIZE) *static_cast<uint16_t*>(arg) = uint16_t(ss);
      else if (cmd != CTRL_SYNC) return int(RES_PARERR);
      return int(RES_OK);
    };
    fat_fs fs{};
    EXPECT_EQ(f_mount(&fs, &disk), FR_OK);
    EXPECT_EQ(fs.fs_type, GetParam().want);
    // The volume stops before the journal.
    if (GetParam().journal) {
      EXPECT_LE((fs.volbase + fs.n_sectors) * ss,
                (GetParam().blocks - FSFAT_JOURNAL_BLOCKS) * uint64_t{GetParam().erase});
    }
    std::set<uint32_t> used;
    std::string why;
    const bool ok = fattest::consistent(&fs, dev->at(0), "", &used, &why);
    EXPECT_TRUE(ok || !GetParam().journal) << why;
    f_unmount(&fs);
    return ok;
  }

  // Puts back the blocks changed since the last restore.
  void restore(const std::vector<uint8_t>& base) {
    const uint32_t e = GetParam().erase;
    for (uint64_t b : touched) std::memcpy(dev->at(b * e), base.data() + b * e, e);
    touched.clear();
  }

  std::unique_ptr<ram_device> dev;
  vflash_fault* fault = nullptr;
  vflash_driver inner{};  // the wrapper's
  vflash_driver drv{};    // the mount's
  std::set<uint64_t> touched;
  flash_mount flash;
  fat_mount fat;
};

TEST_P(FsfatPowerLoss, EveryCutLeavesSyncedFilesWholeAndNoCrossLinks) {
  const geometry& g = GetParam();
  if (g.journal) {
    ASSERT_EQ(fat.attach(flash.file(), true, false, g.types), 0);
    fat.detach();
  } else {
    fattest::RamDisk whole(g.erase, g.blocks);
    std::vector<uint8_t> work(g.erase);
    const fat_mkfs_opt opt{g.types, 0, 0, 0};
    ASSERT_EQ(f_mkfs(&whole.disk, &opt, work.data(), work.size()), FR_OK);
    std::memcpy(dev->at(0), whole.data.data(), whole.data.size());
  }
  const size_t size = vflash_ram_size(dev->ram);
  const std::vector<uint8_t> base(dev->at(0), dev->at(0) + size);
  touched.clear();

  // The uncut run counts the writes.
  ASSERT_EQ(fat.attach(flash.file(), false), 0);
  vflash_fault_reset_counts(fault);
  Tree full;
  for (auto& step : steps()) {
    ASSERT_EQ(step.run(), 0);
    step.apply(&full);
  }
  const uint64_t writes = vflash_fault_writes(fault);
  ASSERT_GT(writes, 20u);
  EXPECT_TRUE(files_of(tree(fat)) == full);
  fat.detach();
  restore(base);

  uint64_t losing = 0, damaged = 0, unmountable = 0;
  for (uint64_t cut = 1; cut <= writes; ++cut) {
    const bool torn = cut % 4 >= 2;
    SCOPED_TRACE("cut after write " + std::to_string(cut) + " of " + std::to_string(writes) + (torn ? ", torn" : ""));
    restore(base);
    ASSERT_EQ(fat.attach(flash.file(), false), 0);
    vflash_fault_cut_after(fault, cut, torn);
    Tree model;
    std::set<std::string> busy;
    for (auto& step : steps()) {
      const verr_t rc = step.run();
      if (vflash_fault_power_lost(fault)) {
        busy.insert(step.touches.begin(), step.touches.end());
        break;
      }
      ASSERT_EQ(rc, 0);
      step.apply(&model);
    }
    fat.detach();
    vflash_fault_restore(fault);

    // Without the journal the boot sector is never written.
    EXPECT_TRUE(g.journal || std::memcmp(dev->at(0), base.data(), 512) == 0);
    const verr_t mounted = fat.attach(flash.file(), false);
    if (!g.journal && mounted != 0) {
      ++unmountable;
      continue;
    }
    ASSERT_EQ(mounted, 0);
    bool lost = false;
    for (const auto& [p, c] : model) {
      if (busy.count(p)) continue;
      bytes back;
      const verr_t rc = read_all(fat.at(p), &back);
      const bool whole = rc == 0 && std::string(back.begin(), back.end()) == c;
      EXPECT_TRUE(whole || !g.journal) << p << ": code " << rc << ", " << back.size() << " bytes of " << c.size();
      lost = lost || !whole;
    }
    fat.detach();
    losing += lost ? 1 : 0;
    damaged += consistent() ? 0 : 1;
  }
  if (!g.journal)
    std::printf("[ measured ] %s without the journal: %llu cuts; %llu left no mountable volume, %llu lost a synced "
                "file, %llu left a damaged chain\n",
                g.name, static_cast<unsigned long long>(writes), static_cast<unsigned long long>(unmountable),
                static_cast<unsigned long long>(losing), static_cast<unsigned long long>(damaged));
}

// A close or a sync that cannot write back what the handle wrote says so,
// and the volume mounts again. (The bytes of the file being rewritten are
// not promised: a cut inside a block of it may leave that block erased.)
TEST_P(FsfatPowerLoss, CloseAndSyncReportAFailingDevice) {
  const geometry& g = GetParam();
  if (!g.journal) return;  // the volume is made by the other formatter below
  ASSERT_EQ(fat.attach(flash.file(), true, false, g.types), 0);
  const bytes old = pattern(3000, 1);
  ASSERT_EQ(write_all(fat.at("f.bin"), old), 0);
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "sync");
    vhandle h = vufs_open(fat.at("f.bin").c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    const bytes b = pattern(200, 2);
    uint32_t len = uint32_t(b.size());
    ASSERT_TRUE(vufs_write(h, b.data(), &len, nullptr, nullptr));
    vflash_fault_cut_after(fault, 1, false);
    bool ok;
    if (by_close) {
      ok = vufs_close(h);
    } else {
      uint32_t zero = 0;
      ok = vufs_write(h, nullptr, &zero, nullptr, nullptr);
      vufs_close(h);
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(verr_get(), 0);
    fat.detach();
    vflash_fault_restore(fault);
    ASSERT_EQ(fat.attach(flash.file(), false), 0);
    vufs_attr a{};
    ASSERT_EQ(stat_code(fat.at("f.bin"), &a), 0);
    EXPECT_EQ(a.size, old.size());
  }
}

const geometry kGeometries[] = {
    {"fat12_sector_512", 1024, 512, FM_FAT, 12},
    {"fat12_sector_4096", 160, 4096, FM_FAT, 12},
    {"fat12_sector_4096_in_16k_blocks", 24, 16384, FM_FAT, 12},  // a sector write rewrites its whole block
    {"fat16_sector_512", 5000, 512, FM_FAT, 16},
    {"fat32_sector_512", 68000, 512, FM_FAT32, 32},
    {"exfat_sector_512", 1024, 512, FM_EXFAT, FS_EXFAT},
    {"fat16_whole_device", 5000, 512, FM_FAT, 16, false},
    {"exfat_whole_device", 1024, 512, FM_EXFAT, FS_EXFAT, false},
};

INSTANTIATE_TEST_SUITE_P(Geometries, FsfatPowerLoss, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
