// vornfs check MOUNT [--repair]: checks the volume of a mount, one line per
// problem in words and a summary line on standard output.
//
// FAT and exFAT volumes get the engine's full check (lost clusters,
// cross-links, bad chains, sizes against chains, the free count); --repair
// frees lost clusters and rewrites the free count, nothing else. littlefs
// volumes get a full walk (every block reference, directory and file), with
// nothing to repair; other kinds say that check is not available for them. Exit status: 0 when the volume
// is clean or every problem was repaired, 1 otherwise (with an error line).
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fs/vufs.h"
#include "storage/fat/fat_check.h"
#include "storage/fsfat.h"
#include "storage/fslfs.h"
#include "tools/vornfs/commands.h"
#include "tools/vornfs/report.h"

namespace {

constexpr verr_t kProblemsLeft = -102;  // the FAT engine's "the volume breaks the format"
constexpr verr_t kLfsProblems = -184;   // littlefs's "the volume is not valid"

std::string num(uint64_t v) { return std::to_string(v); }

std::string plural(uint64_t n, const char* one, const char* many) { return num(n) + " " + (n == 1 ? one : many); }

std::string type_name(uint8_t fs_type) {
  return fs_type == FS_EXFAT ? "exFAT" : "FAT" + num(fs_type);
}

// What a link value found in the FAT is, in words.
std::string link_words(const fat_check_report& rep, uint32_t value) {
  if (value == 0) return "a free cluster";
  const uint32_t bad = rep.fs_type == 12 ? 0xFF7 : rep.fs_type == 16 ? 0xFFF7 : rep.fs_type == 32 ? 0x0FFFFFF7 : 0xFFFFFFF7;
  if (value == bad) return "a bad cluster mark";
  return num(value) + ", outside the volume";
}

// How a line ends for a problem that no repair mends, with its sort.
std::string kept(const char* sort = nullptr) {
  return sort ? std::string(" (") + sort + ", not repaired)" : std::string(" (not repaired)");
}

// The line of one finding.
std::string finding_line(const fat_check_report& rep, const fat_finding& f, bool repair) {
  const uint64_t bpc = rep.cluster_bytes;
  const std::string clusters_from = plural(f.count, "cluster", "clusters") + " from cluster " + num(f.cluster);
  switch (f.problem) {
    case fat_problem::lost: {
      std::string line = (rep.fs_type == FS_EXFAT ? "lost clusters: " : "lost chain: ") +
                         plural(f.count, "cluster", "clusters") + " (" + num(f.count * bpc) + " bytes) from cluster " +
                         num(f.cluster) + ", in use but reached by no file";
      if (f.repaired) return line + ": reclaimed";
      if (repair) return line + ": kept, since a chain or entry set is damaged and they may belong to it";
      return line + " (--repair frees them)";
    }
    case fat_problem::cross_link:
      return f.path + ": cluster " + num(f.cluster) + " also belongs to " + f.other + kept("cross-linked");
    case fat_problem::bad_link:
      return f.path + ": cluster " + num(f.cluster) + " links to " + link_words(rep, f.value) + kept("bad chain");
    case fat_problem::bad_start:
      if (f.value == 0) return f.path + ": directory without a cluster" + kept("bad chain");
      return f.path + ": first cluster " + num(f.value) + " lies outside the volume" + kept("bad chain");
    case fat_problem::loop:
      return f.path + ": the chain returns to cluster " + num(f.cluster) + kept("loop");
    case fat_problem::past_end:
      return f.path + ": its " + clusters_from + " run past the end of the volume" + kept("bad chain");
    case fat_problem::size_short:
      return f.path + ": size " + num(f.size) + " bytes exceeds its chain of " + num(f.chain) + " bytes" + kept();
    case fat_problem::size_long:
      return f.path + ": chain of " + num(f.chain) + " bytes is longer than its size of " + num(f.size) +
             " bytes needs" + kept();
    case fat_problem::marked_free:
      return f.path + ": " + clusters_from + " marked free in the allocation bitmap" + kept();
    case fat_problem::free_count: {
      const std::string line = "free cluster count is " + num(f.value) + ", should be " + num(f.count);
      if (f.repaired) return line + ": rewritten";
      return line + (repair ? kept() : " (--repair rewrites it)");
    }
    case fat_problem::bad_sets:
      return f.path + ": " + plural(f.count, "entry set", "entry sets") + " damaged (checksum or entry types)" +
             kept("damaged directory");
    case fat_problem::unreadable:
      return f.path + ": directory cannot be read to its end (engine result " + num(f.value) + ")" + kept();
  }
  return f.path + ": unknown problem";
}

std::string summary_line(const std::string& shown, const fat_check_report& rep) {
  const uint64_t problems = rep.findings.size() + rep.omitted, left = rep.unrepaired();
  const uint64_t in_use = uint64_t(rep.reached) + rep.lost - rep.reclaimed;
  std::string verdict = "clean";
  if (problems != 0) {
    verdict = plural(problems, "problem", "problems") + ", ";
    verdict += left == 0 ? "all repaired" : left == problems ? "none repaired" : num(problems - left) + " repaired";
    if (rep.reclaimed) verdict += ", " + plural(rep.reclaimed, "lost cluster", "lost clusters") + " reclaimed";
  }
  return shown + ": " + verdict + " (" + type_name(rep.fs_type) + ", " + plural(rep.files, "file", "files") + ", " +
         plural(rep.dirs, "directory", "directories") + ", " + num(in_use) + " of " + num(rep.clusters) +
         " clusters in use)\n";
}

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A littlefs volume: the full walk, its problems and a summary line.
verr_t check_lfs(const command_call& c, const place& p, const vornfs_mounted& m, bool repair) {
  fslfs_check_report rep;
  if (verr_t rc = fslfs_check(m.mount, &rep); rc != 0) return c.fail(p, rc);
  if (repair) out("littlefs keeps no allocation table: nothing here is for --repair\n");
  for (const fslfs_check_report::problem& e : rep.problems)
    out((e.path.empty() ? "volume" : e.path) + ": " + e.what + " (" + vornfs_error_name(e.code, "lfs") + ")\n");
  const size_t n = rep.problems.size();
  out(p.shown() + ": " + (n ? plural(n, "problem", "problems") : std::string("clean")) + " (littlefs, " +
      plural(rep.files, "file", "files") + ", " + plural(rep.dirs, "directory", "directories") + ", " +
      num(rep.blocks_used) + " of " + num(rep.block_count) + " blocks in use)\n");
  if (n) return c.fail(p, kLfsProblems, plural(n, "problem", "problems") + " on the volume (see above)");
  return 0;
}

}  // namespace

verr_t cmd_check(const command_call& c) {
  place p = place_of(c.operands[0]);
  while (p.path.size() > 1 && p.path.back() == '/') p.path.pop_back();
  const vornfs_mounted* m = p.unified ? c.mounts->find(p.path) : nullptr;
  if (!m || !vufs_name_equal(m->path, p.path)) return c.fail(p, VERR_NOTSUP, "not the path of a mount");
  const bool repair = c.long_flag("repair");
  if (m->kind == "lfs") return check_lfs(c, p, *m, repair);
  if (m->kind != "fat")
    return c.fail(p, VERR_NOTSUP, "check is not available for this kind (" + m->kind + "); it checks fat and lfs mounts");
  if (repair && m->read_only) return c.fail(p, VERR_ACCESS, "the mount is read-only: nothing can be repaired");
  fat_check_report rep;
  if (verr_t rc = fsfat_check(m->mount, repair, &rep); rc != 0) return c.fail(p, rc);
  for (const fat_finding& f : rep.findings) out(finding_line(rep, f, repair) + "\n");
  if (rep.omitted) out("... and " + plural(rep.omitted, "further problem", "further problems") + " not listed\n");
  out(summary_line(p.shown(), rep));
  const uint64_t left = rep.unrepaired();
  if (left != 0)
    return c.fail(p, kProblemsLeft,
                  plural(left, "problem", "problems") + " left on the volume" + (repair ? "" : " (see above)"));
  return 0;
}
