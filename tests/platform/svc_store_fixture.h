// A private service store for tests of the service manager and the driver
// commands: each test gets a fresh temporary folder (others may look in)
// whose "store" subfolder is the store's root, so the system store is never
// touched. TearDown ends any held stop, restores the system root and removes
// the folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/svcmgr.h"

namespace svc_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class PrivateStoreTest : public ::testing::Test {
 protected:
  // tag names the temporary folder: /tmp/wiredial-<tag>-XXXXXX.
  explicit PrivateStoreTest(const char* tag) : tag_(tag) {}

  void SetUp() override {
    std::string tmpl = "/tmp/wiredial-" + tag_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // other users may look in
    root_ = dir_ + "/store";
    svc_store_set_root(root_.c_str());
    ASSERT_EQ(svc_store_root(), root_);
  }
  void TearDown() override {
    svc_hold_stop_for_test(false);
    svc_store_set_root(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;   // the test's temporary folder
  std::string root_;  // the store's root, dir_ + "/store"

 private:
  std::string tag_;
};

}  // namespace svc_test
