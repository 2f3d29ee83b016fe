// Volume check of exFAT volumes (contract in storage/fat/fat_check.h): the
// allocation bitmap and up-case table, the root's chain, and every entry
// set's clusters (a contiguous run for NoFatChain, else its FAT chain) are
// claimed; then one pass over the bitmap finds clusters in use that nobody
// claimed (lost) and claimed clusters marked free. The bitmap is the only
// record of what is allocated, so a repair clears the bits of lost clusters
// and leaves their FAT entries, which mean nothing for a free cluster.
#include "storage/fat/exfat_internal.h"
#include "storage/fat/fat_check_internal.h"

namespace fatint {

namespace {

struct ExEntry {
  std::string name;
  bool dir = false;
  bool alloc = false;   // the stream says clusters are allocated
  uint32_t start = 0;
  bool nofat = false;
  uint64_t size = 0;
  ExDir as_dir;
};

struct ExPending {
  std::string path;
  ExDir dir;
  bool quiet = false;   // its chain already had a finding
};

// Claims count clusters from first (a valid cluster) for obj; a run past the
// volume's end is a finding and only its part inside is claimed.
void claim_run(CheckState* st, uint32_t obj, uint32_t first, uint64_t count, ChainWalk* w) {
  const uint64_t room = st->fs->n_fatent - uint64_t(first);
  if (count > room) {
    fat_finding f = check_finding(fat_problem::past_end, st->paths[obj]);
    f.cluster = first;
    f.count = count;
    st->add(f);
    st->broken = true;
    w->cut = true;
    count = room;
  }
  // Bounded by the volume's clusters.
  for (uint64_t k = 0; k < count; ++k) {
    if (!st->claim(obj, uint32_t(first + k))) {
      w->cut = true;
      return;
    }
    ++w->clusters;
  }
}

void bad_start(CheckState* st, const std::string& path, uint32_t value) {
  fat_finding f = check_finding(fat_problem::bad_start, path);
  f.value = value;
  st->add(f);
}

// The allocation bitmap(s) and the up-case table named in the root.
fat_result system_areas(CheckState* st) {
  fat_fs* fs = st->fs;
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, ExDir{fs->root_clust, false, 0});
  struct Area {
    const char* name;
    uint32_t first;
    uint64_t bytes;
  };
  std::vector<Area> areas;
  for (uint32_t n = 0; r == FR_OK && n < kExMaxDirBytes / kEntSize; ++n) {
    if ((r = dir_load(&dp)) != FR_OK) break;
    const uint8_t* e = dir_ptr(&dp);
    if (e[0] == EX_END) break;
    if (e[0] == EX_BITMAP) areas.push_back({"allocation bitmap", ld32(e + 20), ld64(e + 24)});
    if (e[0] == EX_UPCASE) areas.push_back({"up-case table", ld32(e + 20), ld64(e + 24)});
    r = ex_dir_next(&dp);
  }
  if (r != FR_OK && r != FR_NO_FILE) return check_unreadable(st, "/", r, false);
  for (const Area& a : areas) {
    const uint32_t obj = st->object(a.name);
    if (!valid_clust(fs, a.first)) {
      bad_start(st, a.name, a.first);
      continue;
    }
    ChainWalk w;
    claim_run(st, obj, a.first, check_clusters_for(fs, a.bytes), &w);
  }
  return FR_OK;
}

// The file entries of directory d that are in use, whether their sets pass
// the checks or not.
fat_result count_file_entries(fat_fs* fs, const ExDir& d, uint32_t* n) {
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, d);
  *n = 0;
  for (uint32_t k = 0; r == FR_OK && k < kExMaxDirBytes / kEntSize; ++k) {
    if ((r = dir_load(&dp)) != FR_OK) break;
    const uint8_t type = dir_ptr(&dp)[0];
    if (type == EX_END) return FR_OK;
    if (type == EX_FILE) ++*n;
    r = ex_dir_next(&dp);
  }
  return r == FR_NO_FILE ? FR_OK : r;
}

fat_result read_dir(CheckState* st, const ExPending& d, std::vector<ExEntry>* out) {
  fat_fs* fs = st->fs;
  fat_dir dp;
  fat_result r = ex_dir_open(fs, &dp, d.dir);
  for (uint32_t n = 0; r == FR_OK && n < kExMaxDirBytes / kEntSize; ++n) {
    ExFound f;
    if ((r = ex_dir_read(&dp, &f)) != FR_OK) break;
    char name[FAT_NAME_MAX * 3 + 1];
    utf16_to_utf8(f.name, name, sizeof name);
    ExEntry e;
    e.name = name;
    e.dir = (f.attr() & AM_DIR) != 0;
    e.alloc = (f.stream()[XS_Flags] & XS_ALLOC) != 0;
    e.start = f.sclust();
    e.nofat = f.nofat();
    e.size = f.size();
    e.as_dir = f.as_dir();
    out->push_back(std::move(e));
  }
  if (r != FR_NO_FILE) return check_unreadable(st, d.path, r, d.quiet);
  // Sets the engine passes over: their clusters are no one's to free.
  uint32_t in_use = 0;
  if ((r = count_file_entries(fs, d.dir, &in_use)) != FR_OK) return check_unreadable(st, d.path, r, d.quiet);
  if (in_use > out->size()) {
    fat_finding f = check_finding(fat_problem::bad_sets, d.path);
    f.count = in_use - out->size();
    st->add(f);
    st->broken = true;
  }
  return FR_OK;
}

fat_result check_entry(CheckState* st, const std::string& path, const ExEntry& e, ExPending* enter) {
  fat_fs* fs = st->fs;
  const uint32_t obj = st->object(path);
  ++(e.dir ? st->rep->dirs : st->rep->files);
  if (!e.alloc || e.start == 0) {
    if (e.dir)
      bad_start(st, path, e.start);  // a directory always has a cluster
    else
      check_size(st, path, e.size, 0);
    return FR_OK;
  }
  if (!valid_clust(fs, e.start)) {
    bad_start(st, path, e.start);
    st->broken = true;
    return FR_OK;
  }
  ChainWalk w;
  if (e.nofat) {
    claim_run(st, obj, e.start, check_clusters_for(fs, e.size), &w);
  } else {
    fat_result r = check_chain(st, obj, e.start, &w);
    if (r != FR_OK) return r;
    if (!w.cut) check_size(st, path, e.size, w.clusters);
  }
  if (e.dir && st->owner[e.start] == obj + 1) *enter = ExPending{path, e.as_dir, w.cut};
  return FR_OK;
}

// A run of clusters being gathered into one finding.
struct Run {
  uint32_t key = 0;  // the owner (marked free) or kLost
  uint32_t first = 0;
  uint32_t count = 0;
};

void flush(CheckState* st, Run* run, fat_problem problem) {
  if (run->count == 0) return;
  fat_finding f = check_finding(problem, problem == fat_problem::lost ? std::string() : st->paths[run->key - 1]);
  f.cluster = run->first;
  f.count = run->count;
  st->add(f);
  *run = Run{};
}

void extend(CheckState* st, Run* run, bool member, uint32_t key, uint32_t c, fat_problem problem) {
  if (member && run->count && run->key == key && run->first + run->count == c) {
    ++run->count;
    return;
  }
  flush(st, run, problem);
  if (member) *run = Run{key, c, 1};
}

}  // namespace

fat_result ex_check_walk(CheckState* st) {
  fat_fs* fs = st->fs;
  fat_result r = system_areas(st);
  if (r != FR_OK) return r;
  ++st->rep->dirs;
  const uint32_t root = st->object("/");
  ChainWalk w;
  if ((r = check_chain(st, root, fs->root_clust, &w)) != FR_OK) return r;
  return check_tree<ExPending, ExEntry>(st, {ExPending{"/", ExDir{fs->root_clust, false, 0}, w.cut}}, read_dir,
                                        check_entry);
}

fat_result ex_check_bitmap(CheckState* st, bool repair) {
  fat_fs* fs = st->fs;
  fat_check_report* rep = st->rep;
  const uint32_t total = fs->n_fatent - 2, bits = fs->ssize * 8;
  Run lost, unmarked;
  for (uint32_t i = 0; i < total; ++i) {
    if (i % bits == 0) {
      fat_result r = move_window(fs, fs->bitbase + i / bits);
      if (r != FR_OK) return r;
    }
    const bool used = (fs->win[i % bits / 8] >> (i % 8)) & 1;
    const uint32_t c = i + 2, o = st->owner[c];
    const bool is_lost = used && o == kUnreached;
    if (is_lost) {
      st->owner[c] = kLost;
      ++rep->lost;
    }
    extend(st, &lost, is_lost, kLost, c, fat_problem::lost);
    extend(st, &unmarked, !used && o != kUnreached, o, c, fat_problem::marked_free);
  }
  flush(st, &lost, fat_problem::lost);
  flush(st, &unmarked, fat_problem::marked_free);
  rep->lost_kept = repair && st->broken && rep->lost > 0;
  if (!repair || st->broken || rep->lost == 0) {
    rep->omitted += st->omitted_lost;
    return FR_OK;
  }
  for (uint32_t c = 2; c < fs->n_fatent; ++c) {
    if (st->owner[c] != kLost) continue;
    fat_result r = ex_set_bit(fs, c, false);
    if (r != FR_OK) return r;
    ++rep->reclaimed;
  }
  for (fat_finding& f : rep->findings)
    if (f.problem == fat_problem::lost) f.repaired = true;
  return FR_OK;
}

}  // namespace fatint
