// Volume check of the FAT engine: walks every directory of a mounted volume,
// follows the cluster chain (or exFAT contiguous run) of every file and
// directory, and compares what they reach with what the volume records as
// allocated: the FAT entries on FAT12/16/32, the allocation bitmap on exFAT.
//
// What it finds, each as one fat_finding:
// - lost clusters: allocated, yet no file or directory reaches them (what an
//   interrupted write leaves behind). On FAT one finding per lost chain (a
//   lost cluster no other lost cluster links to starts one); on exFAT one
//   per run of consecutive lost clusters.
// - cross-links: a chain reaches a cluster that an earlier chain reached.
// - bad chains: a link outside the volume, to a free cluster or to a bad
//   cluster mark, a first cluster outside the volume, a chain that returns
//   to itself, an exFAT run that runs past the volume's end.
// - sizes: a file whose size needs more clusters than its chain holds, or
//   fewer (a chain longer than the size, on FAT and on chained exFAT files).
// - exFAT clusters a chain reaches that the bitmap marks free.
// - a FAT32 FSInfo free count that is not the count of free clusters.
// - exFAT entry sets that fail their checks (checksum, entry types), which
//   the engine passes over as if they were not there.
//
// Repair is deliberately narrow: it frees lost clusters (FAT entries set to
// free, exFAT bitmap bits cleared) and writes the correct FSInfo free count;
// everything else is reported and left as found. Lost clusters are kept when
// a chain breaks off (a link outside the volume, to a free cluster or to a
// bad mark) or an exFAT entry set fails its checks, since they may hold the
// rest of that file, or all of it.
//
// RAM: 4 bytes per cluster of the volume while the check runs, plus the path
// of every file and directory. Every chain walk is bounded by the cluster
// count, every directory by the engine's entry bound, and each directory is
// read at most once (a directory whose first cluster another chain reached is
// not entered), so no volume content can make the check loop.
//
// Runs under the volume lock; no file of the volume may be open for writing
// while it does (an open writer's clusters are not yet in its entry).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage/fat/fat.h"

enum class fat_problem : uint8_t {
  lost,          // cluster: first lost one; count: clusters; repaired when freed
  cross_link,    // path reaches cluster, which other reached first
  bad_link,      // path's chain: cluster links to value, outside the volume, free or a bad mark
  bad_start,     // path's first cluster (value) lies outside the volume
  loop,          // path's chain returns to cluster
  past_end,      // exFAT: path's contiguous run of count clusters from cluster leaves the volume
  size_short,    // path's size needs more than the chain's bytes (chain)
  size_long,     // path's chain holds more clusters than its size needs
  marked_free,   // exFAT: count clusters of path from cluster are free in the bitmap
  free_count,    // FAT32: FSInfo says value free clusters, count are; repaired when rewritten
  unreadable,    // the directory path could not be read to its end (value: the engine result)
  bad_sets,      // exFAT: count entry sets of directory path fail their checks (their clusters look lost)
};

struct fat_finding {
  fat_problem problem;
  std::string path;       // the file or directory ("/" for the root); empty for lost and free_count
  std::string other;      // cross_link: the path that reached the cluster first
  uint32_t cluster = 0;   // where it lies (see fat_problem)
  uint32_t value = 0;     // the link, first cluster, or recorded figure
  uint64_t count = 0;     // clusters (lost, marked_free, past_end) or the actual free count
  uint64_t size = 0;      // size_short, size_long: the size in the entry
  uint64_t chain = 0;     // size_short, size_long: bytes the chain holds
  bool repaired = false;  // the repair mended it
};

struct fat_check_report {
  std::vector<fat_finding> findings;
  uint64_t omitted = 0;        // unrepaired findings past the list's bound (counted, not listed)
  uint8_t fs_type = 0;         // 12, 16, 32 or FS_EXFAT
  uint32_t files = 0;          // files walked
  uint32_t dirs = 0;           // directories walked (the root included)
  uint32_t clusters = 0;       // clusters of the volume
  uint32_t cluster_bytes = 0;  // bytes per cluster
  uint32_t reached = 0;        // clusters the chains reach
  uint32_t lost = 0;           // lost clusters found
  uint32_t reclaimed = 0;      // of them freed by the repair
  bool lost_kept = false;      // repair asked, lost clusters kept because a chain breaks off
  // Problems the repair did not mend (all of them without a repair).
  uint64_t unrepaired() const {
    uint64_t n = omitted;
    for (const fat_finding& f : findings) n += f.repaired ? 0 : 1;
    return n;
  }
};

// The most findings listed; further ones only count in omitted.
constexpr size_t FAT_CHECK_MAX_FINDINGS = 1000;

// Checks the mounted volume fs (and with repair, frees its lost clusters and
// writes the free count, then syncs). FR_OK with the report filled whatever
// was found; FR_NOT_ENABLED (not mounted), FR_WRITE_PROTECTED (repair on a
// write-protected volume), FR_NOT_ENOUGH_CORE, FR_TIMEOUT, FR_INVALID_PARAMETER,
// or a disk hook's failure (FR_DISK_ERR, FR_NOT_READY), which ends the check.
fat_result f_check(fat_fs* fs, bool repair, fat_check_report* out);
