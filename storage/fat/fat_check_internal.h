// The volume check's shared state (fat_check.cpp drives the check and walks
// FAT12/16/32 volumes, exfat_check.cpp walks exFAT ones). Everything runs
// under the volume lock held by f_check.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "storage/fat/fat_check.h"
#include "storage/fat/fat_internal.h"

namespace fatint {

// owner[] values besides 1 + object index.
constexpr uint32_t kUnreached = 0;
constexpr uint32_t kLost = UINT32_MAX;           // allocated, reached by nobody
constexpr uint32_t kLostCounted = UINT32_MAX - 1;  // lost, already in a finding
constexpr uint32_t kMaxObjects = UINT32_MAX - 2;

struct CheckState {
  fat_fs* fs = nullptr;
  fat_check_report* rep = nullptr;
  std::unique_ptr<uint32_t[]> owner;  // per cluster (index 0 and 1 unused)
  std::vector<std::string> paths;     // per object: its path
  bool broken = false;                // a chain breaks off: lost clusters may be its rest
  uint64_t omitted_lost = 0;          // lost findings past the list's bound

  void add(const fat_finding& f);
  // Registers an object (a file, directory or system area); its index.
  uint32_t object(const std::string& path);
  // Claims cluster c for object obj. false (with a loop or cross-link
  // finding) when a chain already reached it.
  bool claim(uint32_t obj, uint32_t c);
  bool reached(uint32_t c) const { return owner[c] != kUnreached && owner[c] < kLostCounted; }
};

inline fat_finding check_finding(fat_problem problem, std::string path = {}) {
  fat_finding f{};
  f.problem = problem;
  f.path = std::move(path);
  return f;
}

// Where a walk of one chain ended.
struct ChainWalk {
  uint32_t clusters = 0;  // clusters claimed
  bool cut = false;       // it ended at a finding, not at an end-of-chain mark
};

// Follows the FAT chain of obj from start (a valid cluster), claiming each
// cluster; a bad link ends it with a finding. Works on FAT and exFAT.
fat_result check_chain(CheckState* st, uint32_t obj, uint32_t start, ChainWalk* w);
// A path below parent.
std::string check_join(const std::string& parent, const std::string& name);
// Bytes per cluster, and the clusters size bytes take.
uint64_t check_cluster_bytes(const fat_fs* fs);
uint64_t check_clusters_for(const fat_fs* fs, uint64_t size);
// Adds the size finding of a file whose chain holds clusters (none when they fit).
void check_size(CheckState* st, const std::string& path, uint64_t size, uint32_t clusters);
// A directory that could not be read to its end: disk failures end the
// check, anything else is a finding (left out when the chain already had one).
fat_result check_unreadable(CheckState* st, const std::string& path, fat_result r, bool quiet);

// Walks the tree from the directories in todo (each with a path): read
// gathers a directory's entries, check claims an entry's clusters and fills
// the directory to enter, if any (its path left empty otherwise).
template <typename Pending, typename Entry>
fat_result check_tree(CheckState* st, std::vector<Pending> todo,
                      fat_result (*read)(CheckState*, const Pending&, std::vector<Entry>*),
                      fat_result (*check)(CheckState*, const std::string&, const Entry&, Pending*)) {
  // Bounded: a directory is queued only when its first cluster was claimed
  // by it, so at most one directory per cluster.
  while (!todo.empty()) {
    const Pending d = std::move(todo.back());
    todo.pop_back();
    std::vector<Entry> entries;
    fat_result r = read(st, d, &entries);
    if (r != FR_OK) return r;
    for (const Entry& e : entries) {
      if (st->paths.size() >= kMaxObjects) return FR_NOT_ENOUGH_CORE;
      Pending enter;
      if ((r = check(st, check_join(d.path, e.name), e, &enter)) != FR_OK) return r;
      if (!enter.path.empty()) todo.push_back(std::move(enter));
    }
  }
  return FR_OK;
}

// exFAT: walks the whole tree, then compares the bitmap (repairing when asked).
fat_result ex_check_walk(CheckState* st);
fat_result ex_check_bitmap(CheckState* st, bool repair);

}  // namespace fatint
