// Volume check (contract in storage/fat/fat_check.h): the shared chain walk
// and findings, and the walk of FAT12/16/32 volumes.
//
// One array records, per cluster, which object (file, directory) reached it
// first. The tree is walked from the root with a list of directories still
// to read; a directory is read whole before its entries' chains are walked
// (both go through the one sector window). After the walk one pass over the
// FAT finds the allocated clusters nobody reached, and groups them into
// lost chains; a repair frees them in a second pass and writes the FSInfo
// free count.
#include <new>

#include "storage/fat/exfat_internal.h"
#include "storage/fat/fat_check_internal.h"

namespace fatint {

void CheckState::add(const fat_finding& f) {
  if (rep->findings.size() < FAT_CHECK_MAX_FINDINGS)
    rep->findings.push_back(f);
  else
    ++(f.problem == fat_problem::lost ? omitted_lost : rep->omitted);
}

uint32_t CheckState::object(const std::string& path) {
  paths.push_back(path);
  return uint32_t(paths.size() - 1);
}

bool CheckState::claim(uint32_t obj, uint32_t c) {
  uint32_t& o = owner[c];
  if (o == obj + 1) {
    fat_finding f = check_finding(fat_problem::loop, paths[obj]);
    f.cluster = c;
    add(f);
    return false;
  }
  if (o != kUnreached) {
    fat_finding f = check_finding(fat_problem::cross_link, paths[obj]);
    f.other = paths[o - 1];
    f.cluster = c;
    add(f);
    return false;
  }
  o = obj + 1;
  ++rep->reached;
  return true;
}

fat_result check_chain(CheckState* st, uint32_t obj, uint32_t start, ChainWalk* w) {
  fat_fs* fs = st->fs;
  const bool ex = is_exfat(fs);
  uint32_t c = start;
  // Bounded: every round claims a cluster nobody had, or ends.
  for (uint32_t n = 0; n < fs->n_fatent; ++n) {
    if (!st->claim(obj, c)) {
      w->cut = true;
      return FR_OK;
    }
    ++w->clusters;
    uint32_t v = 0;
    fat_result r = ex ? ex_get_fat(fs, c, &v) : get_fat(fs, c, &v);
    if (r != FR_OK) return r;
    if (ex ? v == EX_EOC : v >= eoc(fs)) return FR_OK;
    if (!valid_clust(fs, v)) {  // free, reserved, a bad cluster mark or past the end
      fat_finding f = check_finding(fat_problem::bad_link, st->paths[obj]);
      f.cluster = c;
      f.value = v;
      st->add(f);
      st->broken = true;
      w->cut = true;
      return FR_OK;
    }
    c = v;
  }
  return FR_INT_ERR;
}

std::string check_join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

uint64_t check_cluster_bytes(const fat_fs* fs) { return uint64_t(fs->csize) * fs->ssize; }

uint64_t check_clusters_for(const fat_fs* fs, uint64_t size) {
  const uint64_t bpc = check_cluster_bytes(fs);
  return size / bpc + (size % bpc ? 1 : 0);
}

void check_size(CheckState* st, const std::string& path, uint64_t size, uint32_t clusters) {
  const uint64_t need = check_clusters_for(st->fs, size);
  if (need == clusters) return;
  fat_finding f = check_finding(need > clusters ? fat_problem::size_short : fat_problem::size_long, path);
  f.size = size;
  f.chain = clusters * check_cluster_bytes(st->fs);
  st->add(f);
}

fat_result check_unreadable(CheckState* st, const std::string& path, fat_result r, bool quiet) {
  if (r == FR_DISK_ERR || r == FR_NOT_READY || r == FR_TIMEOUT) return r;
  if (!quiet) {
    fat_finding f = check_finding(fat_problem::unreadable, path);
    f.value = uint32_t(r);
    st->add(f);
  }
  return FR_OK;
}

namespace {

// One entry of a FAT directory, as the walk needs it.
struct Entry {
  std::string name;
  bool dir = false;
  uint32_t start = 0;
  uint64_t size = 0;
};

// A directory still to read: its path, first cluster (0 the FAT12/16 root)
// and whether its chain already had a finding.
struct Pending {
  std::string path;
  uint32_t sclust = 0;
  bool quiet = false;
};

bool dot_entry(const uint8_t* sfn) {
  return std::memcmp(sfn, ".          ", 11) == 0 || std::memcmp(sfn, "..         ", 11) == 0;
}

fat_result read_dir(CheckState* st, const Pending& d, std::vector<Entry>* out) {
  fat_fs* fs = st->fs;
  fat_dir dp;
  fat_result r = dir_open_clust(fs, &dp, d.sclust);
  for (uint32_t n = 0; r == FR_OK && n < kMaxDirEntries; ++n) {
    Found f;
    if ((r = dir_read(&dp, &f)) != FR_OK) break;
    if (!dot_entry(f.sfn)) {
      fat_info info;
      fill_info(f, &info);
      Entry e;
      e.name = info.fname;
      e.dir = (f.ent[DIR_Attr] & AM_DIR) != 0;
      e.start = ld_clust(fs, f.ent);
      e.size = e.dir ? 0 : ld32(f.ent + DIR_FileSize);
      out->push_back(std::move(e));
    }
    r = dir_next(&dp, false);
  }
  return r == FR_NO_FILE ? FR_OK : check_unreadable(st, d.path, r, d.quiet);
}

// Walks the chain of one entry; *enter when it is a directory to read.
fat_result check_entry(CheckState* st, const std::string& path, const Entry& e, Pending* enter) {
  fat_fs* fs = st->fs;
  const uint32_t obj = st->object(path);
  ++(e.dir ? st->rep->dirs : st->rep->files);
  if (e.start == 0 || !valid_clust(fs, e.start)) {
    if (e.start == 0 && !e.dir) {
      check_size(st, path, e.size, 0);
      return FR_OK;
    }
    fat_finding f = check_finding(fat_problem::bad_start, path);
    f.value = e.start;
    st->add(f);
    st->broken = e.start != 0;
    return FR_OK;
  }
  ChainWalk w;
  fat_result r = check_chain(st, obj, e.start, &w);
  if (r != FR_OK) return r;
  if (e.dir) {
    if (st->owner[e.start] == obj + 1) *enter = Pending{path, e.start, w.cut};
  } else if (!w.cut) {
    check_size(st, path, e.size, w.clusters);
  }
  return FR_OK;
}

fat_result fat_walk(CheckState* st) {
  fat_fs* fs = st->fs;
  ++st->rep->dirs;
  const uint32_t root = st->object("/");
  if (fs->fs_type != 32) return check_tree<Pending, Entry>(st, {Pending{"/", 0, false}}, read_dir, check_entry);
  ChainWalk w;
  fat_result r = check_chain(st, root, fs->root_clust, &w);
  if (r != FR_OK) return r;
  return check_tree<Pending, Entry>(st, {Pending{"/", fs->root_clust, w.cut}}, read_dir, check_entry);
}

bool bad_mark(const fat_fs* fs, uint32_t v) { return v == eoc(fs) - 1; }

// Finds the allocated clusters nobody reached (owner kLost) and reports them
// as lost chains; *free_now gets the count of free clusters.
fat_result fat_find_lost(CheckState* st, uint32_t* free_now) {
  fat_fs* fs = st->fs;
  std::vector<bool> linked(fs->n_fatent);  // a lost cluster links here
  fat_result r;
  *free_now = 0;
  for (uint32_t c = 2; c < fs->n_fatent; ++c) {
    uint32_t v = 0;
    if ((r = get_fat(fs, c, &v)) != FR_OK) return r;
    if (v == 0) ++*free_now;
    if (v == 0 || bad_mark(fs, v) || st->owner[c] != kUnreached) continue;
    st->owner[c] = kLost;
    ++st->rep->lost;
    if (valid_clust(fs, v)) linked[v] = true;
  }
  if (st->rep->lost == 0) return FR_OK;
  // Heads first (no lost cluster links to them), then what is left: rings.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t head = 2; head < fs->n_fatent; ++head) {
      if (st->owner[head] != kLost || (pass == 0 && linked[head])) continue;
      fat_finding f = check_finding(fat_problem::lost);
      f.cluster = head;
      // Bounded: every round counts a lost cluster not counted before.
      for (uint32_t c = head; valid_clust(fs, c) && st->owner[c] == kLost;) {
        st->owner[c] = kLostCounted;
        ++f.count;
        if ((r = get_fat(fs, c, &c)) != FR_OK) return r;
      }
      st->add(f);
    }
  }
  return FR_OK;
}

// Frees every lost cluster and writes the free count.
fat_result fat_reclaim(CheckState* st, uint32_t free_now) {
  fat_fs* fs = st->fs;
  for (uint32_t c = 2; c < fs->n_fatent; ++c) {
    if (st->owner[c] != kLostCounted) continue;
    fat_result r = put_fat(fs, c, 0);
    if (r != FR_OK) return r;
    ++st->rep->reclaimed;
  }
  for (fat_finding& f : st->rep->findings)
    if (f.problem == fat_problem::lost) f.repaired = true;
  fs->free_clst = free_now + st->rep->reclaimed;
  fs->fsi_dirty = true;
  return FR_OK;
}

// FAT32: the FSInfo free count against the count after lost clusters are freed.
void fat_free_count(CheckState* st, uint32_t free_now, bool repair) {
  fat_fs* fs = st->fs;
  if (fs->fs_type != 32 || !fs->fsi_sector) return;
  const uint32_t recorded = fs->free_clst;
  if (recorded > fs->n_fatent - 2) return;  // unknown: nothing to compare
  const uint32_t expect = free_now + (st->broken ? 0 : st->rep->lost);
  if (recorded == expect) return;
  fat_finding f = check_finding(fat_problem::free_count);
  f.value = recorded;
  f.count = expect;
  if (repair) {  // the count once the lost clusters that a repair frees are free
    fs->free_clst = expect;
    fs->fsi_dirty = true;
    f.repaired = true;
  }
  st->add(f);
}

fat_result check(fat_fs* fs, bool repair, fat_check_report* out) {
  CheckState st;
  st.fs = fs;
  st.rep = out;
  st.owner.reset(new (std::nothrow) uint32_t[fs->n_fatent]());
  if (!st.owner) return FR_NOT_ENOUGH_CORE;
  out->fs_type = fs->fs_type;
  out->clusters = fs->n_fatent - 2;
  out->cluster_bytes = uint32_t(check_cluster_bytes(fs));
  if (is_exfat(fs)) {
    fat_result r = ex_check_walk(&st);
    if (r != FR_OK) return r;
    if ((r = ex_check_bitmap(&st, repair)) != FR_OK) return r;
    return repair ? sync_fs(fs) : FR_OK;
  }
  fat_result r = fat_walk(&st);
  uint32_t free_now = 0;
  if (r != FR_OK || (r = fat_find_lost(&st, &free_now)) != FR_OK) return r;
  fat_free_count(&st, free_now, repair);
  out->lost_kept = repair && st.broken && out->lost > 0;
  if (repair && !st.broken && out->lost > 0 && (r = fat_reclaim(&st, free_now)) != FR_OK) return r;
  out->omitted += out->reclaimed ? 0 : st.omitted_lost;
  return repair ? sync_fs(fs) : FR_OK;
}

}  // namespace

}  // namespace fatint

fat_result f_check(fat_fs* fs, bool repair, fat_check_report* out) {
  using namespace fatint;
  if (!out) return FR_INVALID_PARAMETER;
  *out = fat_check_report{};
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  if (repair && fs->write_protected) return FR_WRITE_PROTECTED;
  return check(fs, repair, out);
}
