// vornfs check on volumes the host's tools made (mkfs.fat and mcopy, mkfs.exfat),
// damaged on purpose by the test: lost chains, cross-links, chains that leave
// the volume or loop, sizes past the chain, clusters marked free, a wrong
// free count, and what a copy killed part way leaves. Each verdict is held
// against fsck.fat -n / fsck.exfat -n on the same image. littlefs volumes get
// a walk of the whole volume.
#include <sys/stat.h>

#include <cstring>

#include "tests/tools/vornfs_fixture.h"

namespace vornfs_test {
namespace {

uint32_t ld(const std::string& b, size_t off, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[off + i]);
  return v;
}

void st(std::string& b, size_t off, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) b[off + i] = char(v >> (8 * i));
}

// A FAT12/16/32 image held in memory, with just what the damage needs: FAT
// entries (every copy) and the short entries of the root directory.
struct fat_image {
  std::string b;
  uint32_t bps, spc, fats, fatsz, clusters;
  int type;
  size_t fat, root, data;

  explicit fat_image(const std::string& bytes) : b(bytes) {
    bps = ld(b, 11, 2);
    spc = uint8_t(b[13]);
    fats = uint8_t(b[16]);
    const uint32_t rsvd = ld(b, 14, 2), nroot = ld(b, 17, 2);
    fatsz = ld(b, 22, 2) ? ld(b, 22, 2) : ld(b, 36, 4);
    const uint32_t total = ld(b, 19, 2) ? ld(b, 19, 2) : ld(b, 32, 4);
    const uint32_t rootsecs = (nroot * 32 + bps - 1) / bps;
    const uint32_t data = rsvd + fats * fatsz + rootsecs;
    clusters = (total - data) / spc;
    type = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    fat = size_t(rsvd) * bps;
    this->data = size_t(data) * bps;
    root = type == 32 ? cluster(ld(b, 44, 4)) : size_t(rsvd + fats * fatsz) * bps;
  }
  uint32_t eoc() const { return type == 12 ? 0xFFF : type == 16 ? 0xFFFF : 0x0FFFFFFF; }
  uint32_t get(uint32_t c) const {
    if (type == 12) {
      const uint32_t w = ld(b, fat + c + c / 2, 2);
      return c & 1 ? w >> 4 : w & 0xFFF;
    }
    return type == 16 ? ld(b, fat + 2 * c, 2) : ld(b, fat + 4 * c, 4) & 0x0FFFFFFF;
  }
  void set(uint32_t c, uint32_t v) {
    for (uint32_t k = 0; k < fats; ++k) {
      const size_t base = fat + size_t(k) * fatsz * bps;
      if (type == 12) {
        const size_t at = base + c + c / 2;
        const uint32_t w = ld(b, at, 2);
        st(b, at, 2, c & 1 ? (w & 0x000F) | (v << 4) : (w & 0xF000) | (v & 0xFFF));
      } else {
        st(b, base + (type == 16 ? 2 : 4) * c, type == 16 ? 2 : 4, v);
      }
    }
  }
  size_t cluster(uint32_t c) const { return data + size_t(c - 2) * spc * bps; }
  // The short entry named name11 ("A       BIN") in the root, or in the
  // directory whose first cluster is dir.
  size_t entry(const char* name11, uint32_t dir = 0) const {
    const size_t at = dir ? cluster(dir) : root;
    for (size_t off = at; b[off] != 0; off += 32)
      if (std::memcmp(b.data() + off, name11, 11) == 0) return off;
    ADD_FAILURE() << "no entry " << name11;
    return at;
  }
  uint32_t start(size_t ent) const { return ld(b, ent + 26, 2) | (type == 32 ? ld(b, ent + 20, 2) << 16 : 0); }
  void set_start(size_t ent, uint32_t c) {
    st(b, ent + 26, 2, c & 0xFFFF);
    if (type == 32) st(b, ent + 20, 2, c >> 16);
  }
};

// What check and the host's fsck say about one image.
struct verdicts {
  run_result check;
  int fsck;
};

verdicts judge(const work_dir& w, const std::string& mount, const std::string& fsck, const std::string& image,
               bool repair = false) {
  std::vector<std::string> args{"--mount", mount, "check", "::/v"};
  if (repair) args.push_back("--repair");
  verdicts v;
  v.check = w.run(args);
  v.fsck = host_run(w.dir(), fsck + " -n " + image);
  return v;
}

// One volume of each FAT type from mkfs.fat and mcopy, damaged one way at a
// time: check and fsck.fat -n agree whether it is clean, check names the
// problem, and --repair mends lost chains (fsck.fat clean after) and only
// them.
TEST(VornfsCheck, FatDamageAgreesWithFsckFat) {
  NEED_HOST_TOOLS("mkfs.fat", "mcopy", "mmd", "fsck.fat");
  work_dir w;
  write_file(w / "a.bin", pattern_text(5000, 1));
  write_file(w / "b.bin", pattern_text(3000, 2));
  write_file(w / "c.txt", "in a directory\n");
  const std::string fsck = host_tool("fsck.fat");
  const struct {
    const char* kind;
    const char* mkfs;
  } volumes[] = {{"FAT12", "-F 12 -s 1 -C v.img 1024"},
                 {"FAT16", "-F 16 -s 1 -C v.img 8192"},
                 {"FAT32", "-F 32 -s 1 -C v.img 40000"}};
  // What each damage does to the image, the line check prints for it, the
  // problems found (on FAT32 the FSInfo free count is one more when lost
  // clusters would make it wrong), and whether a repair leaves the volume clean.
  const struct {
    const char* name;
    void (*damage)(fat_image&);
    const char* line;
    int problems, problems32;
    bool repairs;
  } cases[] = {
      {"clean", [](fat_image&) {}, "", 0, 0, true},
      {"lost chain",
       [](fat_image& f) {
         const uint32_t c = f.clusters - 20;
         f.set(c, c + 1);
         f.set(c + 1, f.eoc());
       },
       "lost chain: 2 clusters (1024 bytes) from cluster ", 1, 1, true},
      {"cross-link", [](fat_image& f) { f.set_start(f.entry("B       BIN"), f.start(f.entry("A       BIN"))); },
       " also belongs to /a.bin (cross-linked, not repaired)", 2, 3, false},
      {"link outside", [](fat_image& f) { f.set(f.start(f.entry("A       BIN")) + 1, f.clusters + 7); },
       ", outside the volume (bad chain, not repaired)", 2, 2, false},
      {"loop",
       [](fat_image& f) {
         const uint32_t a = f.start(f.entry("A       BIN"));
         f.set(a + 2, a);
       },
       "/a.bin: the chain returns to cluster ", 2, 3, false},
      // A directory entry that leads back to its own directory: the walk
      // does not enter it again.
      {"directory loop",
       [](fat_image& f) {
         const uint32_t sub = f.start(f.entry("SUB        "));
         const size_t c = f.entry("C       TXT", sub);
         f.b[c + 11] = 0x10;
         f.set_start(c, sub);
         st(f.b, c + 28, 4, 0);
       },
       "/sub/c.txt: cluster ", 2, 3, false},
      {"size past chain", [](fat_image& f) { st(f.b, f.entry("A       BIN") + 28, 4, 9000); },
       "/a.bin: size 9000 bytes exceeds its chain of 5120 bytes (not repaired)", 1, 1, false},
  };
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.kind);
    std::error_code ec;
    fs::remove(w / "v.img", ec);
    ASSERT_EQ(host_run(w.dir(), host_tool("mkfs.fat") + " " + v.mkfs), 0);
    ASSERT_EQ(host_run(w.dir(), host_tool("mcopy") + " -i v.img a.bin b.bin ::/"), 0);
    ASSERT_EQ(host_run(w.dir(), host_tool("mmd") + " -i v.img ::/sub"), 0);
    ASSERT_EQ(host_run(w.dir(), host_tool("mcopy") + " -i v.img c.txt ::/sub/c.txt"), 0);
    const std::string made = slurp(w / "v.img");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fat_image img(made);
      ASSERT_EQ(img.type, std::stoi(v.kind + 3));
      c.damage(img);
      write_file(w / "t.img", img.b);
      const bool clean = std::string(c.name) == "clean";
      verdicts before = judge(w, "/v=fat:t.img", fsck, "t.img");
      EXPECT_EQ(before.fsck, clean ? 0 : 1);
      EXPECT_EQ(before.check.code, clean ? 0 : 1) << before.check.out << before.check.err;
      EXPECT_NE(before.check.out.find(c.line), std::string::npos) << before.check.out;
      if (clean) {
        EXPECT_EQ(before.check.out, std::string("::/v: clean (") + v.kind + ", 3 files, 2 directories, " +
                                        (v.kind == std::string("FAT32") ? "19" : "18") + " of " +
                                        std::to_string(img.clusters) + " clusters in use)\n");
        continue;
      }
      const int problems = img.type == 32 ? c.problems32 : c.problems;
      EXPECT_EQ(before.check.err, "vornfs: check ::/v: fr_int_err (-102): " + std::to_string(problems) +
                                      (problems == 1 ? " problem" : " problems") + " left on the volume (see above)\n");
      verdicts after = judge(w, "/v=fat:t.img", fsck, "t.img", true);
      EXPECT_EQ(after.check.code, c.repairs ? 0 : 1) << after.check.out << after.check.err;
      EXPECT_EQ(after.fsck, c.repairs ? 0 : 1);
      EXPECT_NE(after.check.out.find(c.line), std::string::npos) << after.check.out;
    }
  }
}

// An exFAT image held in memory: the root's entry sets by name (first
// cluster only), their stream fields, and the allocation bitmap.
struct exfat_image {
  std::string b;
  uint32_t bps, spc, count;
  size_t heap, bitmap = 0;
  std::vector<std::pair<std::string, size_t>> sets;  // name, offset of the file entry

  explicit exfat_image(const std::string& bytes) : b(bytes) {
    bps = 1u << uint8_t(b[108]);
    spc = 1u << uint8_t(b[109]);
    heap = size_t(ld(b, 88, 4)) * bps;
    count = ld(b, 92, 4);
    // Bounded by the root's first cluster.
    for (size_t off = cluster(ld(b, 96, 4)), end = off + size_t(bps) * spc; off < end && b[off] != 0; off += 32) {
      const uint8_t type = uint8_t(b[off]);
      if (type == 0x81) bitmap = cluster(ld(b, off + 20, 4));
      if (type != 0x85) continue;
      std::string name;
      for (uint32_t i = 0; i < uint8_t(b[off + 32 + 3]) && i < 15; ++i) name += char(b[off + 64 + 2 + 2 * i]);
      sets.emplace_back(name, off);
    }
  }
  size_t cluster(uint32_t c) const { return heap + size_t(c - 2) * bps * spc; }
  size_t set(const std::string& name) const {
    for (const auto& [n, off] : sets)
      if (n == name) return off;
    ADD_FAILURE() << "no entry set " << name;
    return sets.front().second;
  }
  uint32_t start(const std::string& name) const { return ld(b, set(name) + 32 + 20, 4); }
  // Changes a stream field and the set's checksum with it.
  void set_stream(const std::string& name, size_t field, int bytes, uint64_t v) {
    const size_t off = set(name);
    st(b, off + 32 + field, bytes, v);
    const uint32_t entries = uint8_t(b[off + 1]) + 1u;
    uint16_t sum = 0;
    for (uint32_t i = 0; i < entries * 32; ++i)
      if (i != 2 && i != 3) sum = uint16_t((sum & 1 ? 0x8000 : 0) + (sum >> 1) + uint8_t(b[off + i]));
    st(b, off + 2, 2, sum);
  }
  void mark(uint32_t c, bool used) {
    char& byte = b[bitmap + (c - 2) / 8];
    const char bit = char(1 << ((c - 2) % 8));
    byte = used ? char(byte | bit) : char(byte & ~bit);
  }
};

// An exFAT volume from mkfs.exfat with files written by vornfs (contiguous
// ones and one whose FAT chain an overwrite made), damaged one way at a
// time. fsck.exfat -n does not look for lost clusters, so there check alone
// says the volume is not clean; elsewhere both agree.
TEST(VornfsCheck, ExfatDamageAgreesWithFsckExfat) {
  NEED_HOST_TOOLS("mkfs.exfat", "fsck.exfat");
  work_dir w;
  write_file(w / "a.bin", pattern_text(5000, 1));
  write_file(w / "b.bin", pattern_text(3000, 2));
  write_file(w / "c1.bin", pattern_text(9000, 3));
  write_file(w / "c2.bin", pattern_text(30000, 4));
  const std::string fsck = host_tool("fsck.exfat");
  write_file(w / "v.img", "");
  fs::resize_file(w / "v.img", 32 << 20);
  ASSERT_EQ(host_run(w.dir(), host_tool("mkfs.exfat") + " v.img"), 0);
  const std::string m = "/v=fat:v.img";
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"a.bin", "a.bin"}, {"b.bin", "b.bin"}, {"c1.bin", "c.bin"}, {"b.bin", "d.bin"}, {"c2.bin", "c.bin"},
           {"b.bin", "sub/e.bin"}})
    w.ok({"--mount", m, "cp", from, "::/v/" + to});
  const std::string made = slurp(w / "v.img");
  const struct {
    const char* name;
    void (*damage)(exfat_image&);
    const char* line;
    int problems;
    bool fsck_sees;
    bool repairs;
  } cases[] = {
      {"clean", [](exfat_image&) {}, "", 0, false, true},
      {"lost clusters",
       [](exfat_image& x) {
         x.mark(x.count - 20, true);
         x.mark(x.count - 19, true);
       },
       "lost clusters: 2 clusters (8192 bytes) from cluster ", 1, false, true},
      {"cross-link", [](exfat_image& x) { x.set_stream("b.bin", 20, 4, x.start("a.bin")); },
       "/b.bin: cluster 6 also belongs to /a.bin (cross-linked, not repaired)", 2, true, false},
      {"start outside", [](exfat_image& x) { x.set_stream("a.bin", 20, 4, x.count + 50); },
       "lies outside the volume (bad chain, not repaired)", 2, true, false},
      {"marked free", [](exfat_image& x) { x.mark(x.start("a.bin"), false); },
       "/a.bin: 1 cluster from cluster 6 marked free in the allocation bitmap (not repaired)", 1, true, false},
      // The engine passes over a set that fails its checksum: a repair keeps
      // the clusters that then look lost.
      {"damaged set", [](exfat_image& x) { x.b[x.set("b.bin") + 2] ^= char(0xFF); },
       "/: 1 entry set damaged (checksum or entry types) (damaged directory, not repaired)\nlost clusters: 1 cluster",
       2, true, false},
      {"size past chain",
       [](exfat_image& x) {
         x.set_stream("c.bin", 24, 8, 130000);
         x.set_stream("c.bin", 8, 8, 130000);
       },
       "/c.bin: size 130000 bytes exceeds its chain of 32768 bytes (not repaired)", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exfat_image img(made);
    c.damage(img);
    write_file(w / "t.img", img.b);
    const bool clean = c.problems == 0;
    const verdicts before = judge(w, "/v=fat:t.img", fsck, "t.img");
    EXPECT_EQ(before.fsck != 0, c.fsck_sees);
    EXPECT_EQ(before.check.code, clean ? 0 : 1) << before.check.out << before.check.err;
    EXPECT_NE(before.check.out.find(c.line), std::string::npos) << before.check.out;
    if (clean) {
      EXPECT_TRUE(before.check.out.starts_with("::/v: clean (exFAT, 5 files, 2 directories, ")) << before.check.out;
      continue;
    }
    EXPECT_EQ(before.check.err, "vornfs: check ::/v: fr_int_err (-102): " + std::to_string(c.problems) +
                                    (c.problems == 1 ? " problem" : " problems") + " left on the volume (see above)\n");
    const verdicts after = judge(w, "/v=fat:t.img", fsck, "t.img", true);
    EXPECT_EQ(after.check.code, c.repairs ? 0 : 1) << after.check.out << after.check.err;
    EXPECT_EQ(after.fsck != 0, c.fsck_sees);
  }
}

// A copy killed part way leaves the clusters it took without an entry that
// reaches them; check finds them, --repair frees them, and the volume is
// clean again for check and for the host's fsck.
TEST(VornfsCheck, RepairReclaimsWhatAKilledCopyLeaves) {
  NEED_HOST_TOOLS("mkfs.fat", "fsck.fat", "mkfs.exfat", "fsck.exfat");
  work_dir w;
  constexpr off_t kWritten = 20 << 20;  // the copy is killed once this much reached the image
  write_file(w / "big.bin", std::string(48 << 20, 'x'));
  const struct {
    const char* kind;
    const char* make;
    const char* fsck;
    const char* lost;
    bool fsck_sees_lost;
  } volumes[] = {
      {"FAT32", "mkfs.fat -F 32 -s 1 -C k.img 65536", "fsck.fat", "lost chain: ", true},
      // A bitmap sector covers 16 MiB here: the first is written by the time the copy is killed.
      {"exFAT", "truncate -s 64M k.img && mkfs.exfat k.img", "fsck.exfat", "lost clusters: ", false},
  };
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.kind);
    std::error_code ec;
    fs::remove(w / "k.img", ec);
    ASSERT_EQ(host_run(w.dir(), v.make), 0);
    const std::string fsck = host_tool(v.fsck);
    struct stat before {};
    ASSERT_EQ(stat((w / "k.img").c_str(), &before), 0);
    const pid_t pid = w.start({"--mount", "/v=fat:k.img", "cp", "big.bin", "::/v/big.bin"});
    ASSERT_GT(pid, 0);
    // Bounded: the copy ends by itself when the kill comes too late.
    for (int i = 0; i < 60000; ++i) {
      struct stat now {};
      if (stat((w / "k.img").c_str(), &now) == 0 && (now.st_blocks - before.st_blocks) * 512 > kWritten) break;
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      usleep(1000);
    }
    kill(pid, SIGKILL);
    const run_result killed = w.finish(pid);
    ASSERT_EQ(killed.code, -1) << "the copy ended before it was killed";
    const verdicts found = judge(w, "/v=fat:k.img", fsck, "k.img");
    EXPECT_EQ(found.check.code, 1) << found.check.err;
    EXPECT_TRUE(found.check.out.starts_with(v.lost)) << found.check.out;
    EXPECT_EQ(found.fsck != 0, v.fsck_sees_lost);
    const verdicts repaired = judge(w, "/v=fat:k.img", fsck, "k.img", true);
    EXPECT_EQ(repaired.check.code, 0) << repaired.check.out << repaired.check.err;
    EXPECT_NE(repaired.check.out.find(": reclaimed\n"), std::string::npos) << repaired.check.out;
    EXPECT_EQ(repaired.fsck, 0);
    EXPECT_TRUE(w.ok({"--mount", "/v=fat:k.img", "check", "::/v"}).starts_with("::/v: clean (")) << v.kind;
  }
}

// littlefs keeps no allocation table: check walks every block reference,
// directory and file. A volume the reference littlefs wrote is clean; a
// skip-list pointer moved past the volume's end is found by the block walk
// and by the read of its file.
TEST(VornfsCheck, LittlefsWalkFindsBrokenReferences) {
  work_dir w;
  const std::vector<uint8_t> ref = lfstest::load_image("lfs-b512-u16.img.gz");
  ASSERT_FALSE(ref.empty());
  write_file(w / "ref.img", std::string(ref.begin(), ref.end()));
  EXPECT_EQ(w.ok({"--mount", "/v=lfs:ref.img,erase=512", "check", "::/v"}),
            "::/v: clean (littlefs, 124 files, 10 directories, 416 of 2048 blocks in use)\n");

  const std::string data = pattern_text(5000, 1);
  write_file(w / "a.bin", data);
  w.ok({"--mount", "/v=lfs:l.img,size=262144,format", "cp", "a.bin", "::/v/d/a.bin"});
  std::string img = slurp(w / "l.img");
  // The file's second block starts with the pointer back to its first.
  size_t second = std::string::npos;
  for (size_t off = 0; off + 4096 <= img.size(); off += 4096)
    if (img.compare(off + 4, 64, data, 4096, 64) == 0) second = off;
  ASSERT_NE(second, std::string::npos);
  st(img, second, 4, 9999);
  write_file(w / "l.img", img);
  const run_result r = w.run({"--mount", "/v=lfs:l.img", "check", "--repair", "::/v"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "littlefs keeps no allocation table: nothing here is for --repair\n"
            "volume: the walk of the volume's blocks stopped (lfs_err_corrupt)\n"
            "/d/a.bin: cannot be read past byte 0 (lfs_err_corrupt)\n"
            "::/v: 2 problems (littlefs, 1 file, 2 directories, 5 of 64 blocks in use)\n");
  EXPECT_EQ(r.err, "vornfs: check ::/v: lfs_err_corrupt (-184): 2 problems on the volume (see above)\n");
}

// Kinds without a check say so; a repair needs a writable mount.
TEST(VornfsCheck, OtherKindsAndReadOnlyMountsAreRefused) {
  work_dir w;
  const run_result flash = w.run({"--mount", "/f=flash:f.img,size=65536", "check", "::/f"});
  EXPECT_EQ(flash.code, 1);
  EXPECT_EQ(flash.err, "vornfs: check ::/f: verr_notsup (-40): check is not available for this kind (flash); it "
                       "checks fat and lfs mounts\n");
  w.ok({"--mount", "/v=fat:v.img,size=1048576,format", "mkdir", "::/v/d"});
  const run_result ro = w.run({"--mount", "/v=fat:v.img,ro", "check", "--repair", "::/v"});
  EXPECT_EQ(ro.code, 1);
  EXPECT_EQ(ro.err, "vornfs: check ::/v: verr_access (-39): the mount is read-only: nothing can be repaired\n");
  const run_result flag = w.run({"--mount", "/v=fat:v.img", "check", "--fix", "::/v"});
  EXPECT_EQ(flag.code, 1);
  EXPECT_EQ(flag.err, "vornfs: check: verr_inval (-57): unknown flag --fix\n");
  EXPECT_TRUE(w.ok({"--mount", "/v=fat:v.img", "check", "::/v"}).starts_with("::/v: clean (FAT12, 0 files, 2 directories"));
}

}  // namespace
}  // namespace vornfs_test
