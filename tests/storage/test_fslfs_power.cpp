// Power loss under the littlefs file system type: a scripted workload
// through vufs paths (files in new directories, appends with syncs, a
// rename across directories, a truncate, removals) on a raw flash behind
// the fault-injecting wrapper, cut after every program or erase in turn.
// After each cut the volume mounts, its files are those of the step before
// or of the interrupted step, never a mixture, and it takes new writes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/flash_fault.h"
#include "tests/storage/fslfs_fixture.h"

namespace {

using namespace fslfs_test;

constexpr uint32_t kBlocks = 24;
constexpr uint32_t kErase = 4096;
constexpr uint32_t kUnit = 256;

// Appends n pattern bytes to the file at path and syncs with a zero-length
// write before closing.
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

verr_t remove_path(const std::string& path) { return vufs_remove(path.c_str()) ? 0 : verr_get(); }

class FslfsPowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vflash_fault_create(&dev.drv, &fault), 0);
    vflash_fault_describe(fault, &drv);
    drv.record = 0;
    ASSERT_EQ(flash.mount(&drv), 0);
  }
  void TearDown() override {
    lfs.detach();
    flash.unmount();
    vflash_fault_free(fault);
  }

  // One step of the workload: what it does, and the file it creates (a new
  // file is committed empty when it is opened, before its data).
  struct step_def {
    std::function<verr_t()> run;
    const char* creates;
  };
  std::vector<step_def> steps() {
    return {
        {[&] { return write_all(lfs.at("a/one.txt"), pattern(300, 1)); }, "a/one.txt"},
        {[&] { return write_all(lfs.at("a/two.bin"), pattern(9000, 2)); }, "a/two.bin"},
        {[&] { return append_synced(lfs.at("a/one.txt"), 5000, 3); }, nullptr},
        {[&] { return write_all(lfs.at("b/keep"), pattern(10, 4)); }, "b/keep"},
        {[&] { return lfs.rename("a/two.bin", "b/two.bin"); }, nullptr},
        {[&] { return truncate_to(lfs.at("a/one.txt"), 1000); }, nullptr},
        {[&] { return remove_path(lfs.at("b/keep")); }, nullptr},
        {[&] { return write_all(lfs.at("c/d/three.bin"), pattern(20000, 5)); }, "c/d/three.bin"},
        {[&] { return remove_path(lfs.at("a/one.txt")); }, nullptr},
        {[&] { return append_synced(lfs.at("c/d/three.bin"), 3000, 6); }, nullptr},
    };
  }

  // The files of the volume as a sorted set of manifest lines.
  std::set<std::string> files() {
    std::set<std::string> out;
    std::istringstream in(tree(lfs, true));
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }

  ram_device dev{kBlocks, 0, kErase, kUnit};
  vflash_fault* fault = nullptr;
  vflash_driver drv{};
  flash_mount flash;
  fslfs_mount lfs;
};

TEST_F(FslfsPowerLoss, EveryCutLeavesTheStepBeforeOrAfterAndAWritableVolume) {
  ASSERT_EQ(lfs.attach(flash.file(), true), 0);
  const std::vector<uint8_t> base(dev.at(0), dev.at(0) + kBlocks * kErase);

  // The uncut run gives the files after each step and the number of writes.
  std::vector<std::set<std::string>> after{files()};
  vflash_fault_reset_counts(fault);
  for (auto& step : steps()) {
    ASSERT_EQ(step.run(), 0) << after.size();
    after.push_back(files());
  }
  const uint64_t writes = vflash_fault_writes(fault);
  ASSERT_GT(writes, 100u);
  RecordProperty("cuts", std::to_string(writes));
  lfs.detach();

  uint64_t before_states = 0;
  for (uint64_t cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("cut after write " + std::to_string(cut));
    std::memcpy(dev.at(0), base.data(), base.size());
    ASSERT_EQ(lfs.attach(flash.file(), false), 0);
    vflash_fault_cut_after(fault, cut, cut % 2 == 0);
    const std::vector<step_def> script = steps();
    size_t k = 0;  // the step the power went out in, from 1
    while (k < script.size()) {
      const verr_t rc = script[k++].run();
      if (vflash_fault_power_lost(fault)) break;
      ASSERT_EQ(rc, 0) << "step " << k;
    }
    ASSERT_TRUE(vflash_fault_power_lost(fault));
    lfs.detach();
    vflash_fault_restore(fault);

    ASSERT_EQ(lfs.attach(flash.file(), false), 0);
    const std::set<std::string> now = files();
    std::set<std::string> created = after[k - 1];
    if (script[k - 1].creates) created.insert(std::string(script[k - 1].creates) + " 0 00000000");
    ASSERT_TRUE(now == after[k - 1] || now == after[k] || now == created) << "step " << k;
    if (now != after[k]) ++before_states;
    const bytes more = pattern(2000, uint32_t(cut));
    ASSERT_EQ(write_all(lfs.at("after/more.bin"), more), 0);
    bytes back;
    ASSERT_EQ(read_all(lfs.at("after/more.bin"), &back), 0);
    ASSERT_EQ(back, more);
    lfs.detach();
  }
  EXPECT_GT(before_states, 0u);  // some cuts did land before a step's commit
}

// The calls that commit a file hear when the commit fails: bytes written
// into blocks, then the device stops taking writes, and the close, sync or
// truncate says so; the earlier contents stay. A listing read from a device
// that stops answering fails instead of coming back short.
TEST_F(FslfsPowerLoss, CommitsReportTheFailureOfTheVolume) {
  ASSERT_EQ(lfs.attach(flash.file(), true), 0);
  const bytes old = pattern(3000, 1);
  ASSERT_EQ(write_all(lfs.at("d/f"), old), 0);
  enum commit { close, sync, truncate };
  for (commit how : {close, sync, truncate}) {
    SCOPED_TRACE(int(how));
    vhandle h = vufs_open(lfs.at("d/f").c_str(), VUFS_READ | VUFS_WRITE, 0, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    const bytes b = pattern(6000, 2);
    uint32_t len = uint32_t(b.size());
    ASSERT_TRUE(vufs_write(h, b.data(), &len, nullptr, nullptr));
    vflash_fault_cut_after(fault, 1, false);
    bool ok = false;
    if (how == sync) {
      uint32_t zero = 0;
      ok = vufs_write(h, nullptr, &zero, nullptr, nullptr);
    } else if (how == truncate) {
      int64_t size = 100;
      ok = vufs_truncate(h, &size);
    }
    if (how == close) {
      ok = vufs_close(h);
    } else {
      vufs_close(h);
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(verr_get(), 0);
    lfs.detach();
    vflash_fault_restore(fault);
    ASSERT_EQ(lfs.attach(flash.file(), false), 0);
    bytes back;
    ASSERT_EQ(read_all(lfs.at("d/f"), &back), 0);
    EXPECT_EQ(back, old);
  }
  vflash_fault_set_bad(fault, 0, vflash_bad::read_error);
  vflash_fault_set_bad(fault, 1, vflash_bad::read_error);
  EXPECT_EQ(vufs_open(lfs.at("").c_str(), VUFS_READ, 0, nullptr, nullptr), nullptr);
  vflash_fault_set_bad(fault, 0, vflash_bad::none);
  vflash_fault_set_bad(fault, 1, vflash_bad::none);
}

// Worn blocks under the flash file: one block at a time goes bad in each
// way a block wears (from the start of the workload, so only what reaches it
// later is at stake) and every step still succeeds, ending with the files
// of a sound device, also after a remount. The flash file meets a refused
// erase or program by stopping short; littlefs then writes elsewhere.
TEST_F(FslfsPowerLoss, EveryWornBlockIsWrittenAround) {
  ASSERT_EQ(lfs.attach(flash.file(), true), 0);
  const std::vector<uint8_t> base(dev.at(0), dev.at(0) + kBlocks * kErase);
  for (auto& step : steps()) ASSERT_EQ(step.run(), 0);
  const std::set<std::string> want = files();
  lfs.detach();

  const vflash_bad modes[] = {vflash_bad::program_error, vflash_bad::erase_error, vflash_bad::read_error,
                              vflash_bad::program_noop,  vflash_bad::erase_noop,  vflash_bad::loud,
                              vflash_bad::silent};
  for (vflash_bad mode : modes) {
    for (uint32_t b = 2; b < kBlocks; ++b) {
      SCOPED_TRACE("mode " + std::to_string(int(mode)) + " block " + std::to_string(b));
      std::memcpy(dev.at(0), base.data(), base.size());
      uint8_t clear = 0;
      uint32_t one = 1;
      ASSERT_TRUE(vufs_setopt(flash.file(), 0, &clear, &one));
      ASSERT_EQ(lfs.attach(flash.file(), false), 0);
      vflash_fault_set_bad(fault, b, mode);
      size_t k = 0;
      for (auto& step : steps()) ASSERT_EQ(step.run(), 0) << "step " << ++k;
      ASSERT_EQ(files(), want);
      lfs.detach();
      vflash_fault_set_bad(fault, b, vflash_bad::none);
      ASSERT_EQ(lfs.attach(flash.file(), false), 0);
      ASSERT_EQ(files(), want);
      lfs.detach();
    }
  }
}

}  // namespace
