// The littlefs file system checked against a model: random operations
// (opens with and without truncation, writes, seeks past the end, reads,
// syncs, truncates and closes on several open files; removals that take
// empty directories with them, renames, remounts) run on a small volume
// and on a map of paths to bytes side by side. After every step the
// volume's tree equals the model's committed contents, reads through an
// open file equal what that file was given, and after a remount every file
// whose sync or close returned 0 reads back exactly.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/storage/fslfs_fixture.h"

namespace {

using namespace fslfs_test;

struct open_file {
  std::string path;
  vhandle h = nullptr;
  bytes view;        // what this handle reads: committed plus its own writes
  uint64_t pos = 0;
};

class model_run {
 public:
  // cap: the most bytes the files may hold together (NOSPC stays away).
  model_run(lfs_stack* s, uint32_t seed, size_t cap) : s_(s), rng_(seed), cap_(cap) {}
  ~model_run() {
    for (auto& f : open_) vufs_close(f.h);
  }

  // One random step; false (with a failure recorded) when the volume and
  // the model part.
  void step() {
    const int op = pick(100);
    if (op < 14) return do_open();
    if (open_.empty()) return do_remove();
    open_file& f = open_[pick(open_.size())];
    if (op < 40) return do_write(f);
    if (op < 48) return do_seek(f);
    if (op < 58) return do_read(f);
    if (op < 64) return do_sync(f);
    if (op < 69) return do_truncate(f);
    if (op < 78) return do_close(pick(open_.size()));
    if (op < 86) return do_remove();
    if (op < 90) return do_empty_dir();
    if (op < 97) return do_rename();
    return do_remount();
  }

  // The volume's tree equals the committed model.
  void check() {
    std::set<std::string> want;
    for (const auto& d : dirs_) want.insert(d + "/");
    for (const auto& [p, b] : files_) {
      char line[64];
      std::snprintf(line, sizeof line, " %zu %08x", b.size(), unsigned(lfstest::crc32_ieee(b.data(), b.size())));
      want.insert(p + line);
    }
    std::set<std::string> have;
    std::istringstream in(tree(s_->lfs));
    for (std::string line; std::getline(in, line);) have.insert(line);
    ASSERT_EQ(have, want) << log_;
  }

  void do_remount() {
    note("remount");
    while (!open_.empty()) do_close(0);
    ASSERT_EQ(s_->remount(), 0) << log_;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  void note(const std::string& s) { log_ += s + "\n"; }
  std::string at(const std::string& rel) const { return s_->at(rel); }
  bool is_open(const std::string& p) const {
    for (const auto& f : open_)
      if (f.path == p || f.path.rfind(p + "/", 0) == 0) return true;
    return false;
  }
  std::string random_path() {
    static const char* const names[] = {"d0/f0", "d0/f1", "d0/f2", "d1/f0", "d1/f1",
                                        "d1/f2", "d2/e/f0", "d2/e/f1", "r0", "r1"};
    return names[pick(std::size(names))];
  }
  static std::string parent(const std::string& p) {
    const size_t c = p.rfind('/');
    return c == std::string::npos ? "" : p.substr(0, c);
  }
  size_t committed_bytes() const {
    size_t n = 0;
    for (const auto& [p, b] : files_) n += b.size();
    for (const auto& f : open_) n += f.view.size();
    return n;
  }

  void do_open() {
    const std::string p = random_path();
    if (is_open(p) || open_.size() >= 4) return;
    const bool trunc = pick(4) == 0;
    note("open " + p + (trunc ? " trunc" : ""));
    vhandle h = vufs_open(at(p).c_str(), VUFS_READ | VUFS_WRITE | VUFS_CREATE | (trunc ? VUFS_TRUNC : 0), 0,
                          nullptr, nullptr);
    ASSERT_NE(h, nullptr) << verr_get() << "\n" << log_;
    // A new file's entry (and its directories) exist from the open on; a
    // truncation waits for the first commit.
    for (std::string d = parent(p); !d.empty(); d = parent(d)) dirs_.insert(d);
    auto [it, fresh] = files_.try_emplace(p);
    open_.push_back({p, h, trunc ? bytes{} : it->second, 0});
  }

  void do_write(open_file& f) {
    const size_t n = pick(3) == 0 ? 400 + pick(2600) : 1 + pick(120);
    if (committed_bytes() + n > cap_) return;
    const bytes b = pattern(n, uint32_t(rng_()));
    note("write " + f.path + " " + std::to_string(n) + " at " + std::to_string(f.pos));
    uint32_t len = uint32_t(n);
    ASSERT_TRUE(vufs_write(f.h, b.data(), &len, nullptr, nullptr)) << verr_get() << "\n" << log_;
    ASSERT_EQ(len, n);
    if (f.view.size() < f.pos + n) f.view.resize(f.pos + n);
    std::copy(b.begin(), b.end(), f.view.begin() + int64_t(f.pos));
    f.pos += n;
  }

  void do_seek(open_file& f) {
    int64_t to = pick(5) == 0 ? -1 : int64_t(pick(f.view.size() + 40));
    note("seek " + f.path + " " + std::to_string(to));
    const int64_t want = to == -1 ? int64_t(f.view.size()) : to;
    ASSERT_TRUE(vufs_seek(f.h, &to)) << verr_get() << "\n" << log_;
    ASSERT_EQ(to, want) << log_;
    f.pos = uint64_t(to);
  }

  void do_read(open_file& f) {
    uint8_t buf[3000];
    uint32_t len = uint32_t(1 + pick(sizeof buf));
    note("read " + f.path + " " + std::to_string(len) + " at " + std::to_string(f.pos));
    ASSERT_TRUE(vufs_read(f.h, buf, &len, nullptr, nullptr)) << verr_get() << "\n" << log_;
    const size_t avail = f.pos < f.view.size() ? f.view.size() - f.pos : 0;
    ASSERT_EQ(len, std::min<size_t>(avail, len)) << log_;
    ASSERT_TRUE(std::equal(buf, buf + len, f.view.begin() + int64_t(std::min<size_t>(f.pos, f.view.size()))))
        << log_;
    f.pos += len;
  }

  void do_sync(open_file& f) {
    note("sync " + f.path);
    uint32_t zero = 0;
    ASSERT_TRUE(vufs_write(f.h, nullptr, &zero, nullptr, nullptr)) << verr_get() << "\n" << log_;
    files_[f.path] = f.view;
  }

  void do_truncate(open_file& f) {
    int64_t size = int64_t(pick(f.view.size() + 300));
    note("truncate " + f.path + " " + std::to_string(size));
    ASSERT_TRUE(vufs_truncate(f.h, &size)) << verr_get() << "\n" << log_;
    f.view.resize(size_t(size));
    f.pos = uint64_t(size);
    files_[f.path] = f.view;
  }

  void do_close(size_t i) {
    open_file f = open_[i];
    open_.erase(open_.begin() + int64_t(i));
    note("close " + f.path);
    ASSERT_TRUE(vufs_close(f.h)) << verr_get() << "\n" << log_;
    files_[f.path] = f.view;
  }

  // Removes the file at p and every directory that leaves empty.
  void remove_file(const std::string& p) {
    note("remove " + p);
    ASSERT_TRUE(vufs_remove(at(p).c_str())) << verr_get() << "\n" << log_;
    files_.erase(p);
    for (std::string d = parent(p); !d.empty(); d = parent(d)) {
      bool used = false;
      for (const auto& [q, b] : files_) used |= q.rfind(d + "/", 0) == 0;
      for (const auto& e : dirs_) used |= e.rfind(d + "/", 0) == 0;
      if (used) break;
      dirs_.erase(d);
    }
  }

  void do_remove() {
    const std::string p = random_path();
    if (is_open(p) || !files_.count(p)) return;
    remove_file(p);
  }

  // Removes the closed files of one directory: with nothing open in it, the
  // directory goes too.
  void do_empty_dir() {
    const std::string d = parent(random_path());
    if (d.empty()) return;
    std::vector<std::string> in_dir;
    for (const auto& [q, b] : files_)
      if (q.rfind(d + "/", 0) == 0 && !is_open(q)) in_dir.push_back(q);
    for (const auto& q : in_dir) remove_file(q);
  }

  void do_rename() {
    const std::string from = random_path(), to = random_path();
    if (from == to || is_open(from) || is_open(to) || !files_.count(from)) return;
    note("rename " + from + " " + to);
    const bool can = parent(to).empty() || dirs_.count(parent(to));
    vufs_opctx ctx{nullptr, nullptr, s_->lfs.mount(), nullptr};
    const verr_t rc = vufs_type_ops(vufs_mount_type(s_->lfs.mount()))->rename(from.c_str(), to.c_str(), &ctx);
    if (!can) {
      ASSERT_NE(rc, 0) << log_;
      return;
    }
    ASSERT_EQ(rc, 0) << log_;
    files_[to] = files_[from];
    files_.erase(from);
  }

  lfs_stack* s_;
  std::mt19937 rng_;
  size_t cap_;
  std::vector<open_file> open_;
  std::map<std::string, bytes> files_;
  std::set<std::string> dirs_;
  std::string log_;
};

struct model_geometry {
  uint32_t blocks, erase, unit, seeds, steps;
};

class FslfsModel : public ::testing::TestWithParam<model_geometry> {};

TEST_P(FslfsModel, RandomOperationsMatchTheModel) {
  const model_geometry g = GetParam();
  for (uint32_t seed = 1; seed <= g.seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    lfs_stack s(g.blocks, g.erase, g.unit);
    ASSERT_EQ(s.attach(true), 0);
    model_run run(&s, seed, size_t{g.blocks} * g.erase / 4);
    for (uint32_t i = 0; i < g.steps; ++i) {
      run.step();
      if (HasFatalFailure()) return;
      run.check();
      if (HasFatalFailure()) return;
    }
    run.do_remount();
    run.check();
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FslfsModel,
                         ::testing::Values(model_geometry{24, 4096, 256, 12, 300},
                                           model_geometry{128, 512, 16, 6, 250}),
                         [](const auto& info) {
                           return "b" + std::to_string(info.param.erase) + "_n" + std::to_string(info.param.blocks);
                         });

}  // namespace
