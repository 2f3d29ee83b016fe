// vornfs on FAT images as users meet them: volumes the host's tools made
// (other sector sizes, names with ',' and ';'), a format that must not go
// over another volume, names that differ only in letter case, and a volume
// that fills up. The host's dosfstools and mtools make and check the images.
#include "tests/tools/vornfs_fixture.h"

namespace vornfs_test {
namespace {

// A format never goes over a volume it cannot read: the error names what is
// there and the image stays as it was; reformat is the explicit way over it.
// An existing FAT volume's sector size comes from its boot record.
TEST(VornfsFat, FormatLeavesOtherVolumesAlone) {
  NEED_HOST_TOOLS("mkfs.fat", "mcopy");
  work_dir w;
  write_file(w / "a.txt", "on the card\n");
  ASSERT_EQ(host_run(w.dir(), host_tool("mkfs.fat") + " -F 16 -S 4096 -C f16.img 65536"), 0);
  ASSERT_EQ(host_run(w.dir(), host_tool("mcopy") + " -i f16.img a.txt ::/a.txt"), 0);
  ASSERT_EQ(host_run(w.dir(), host_tool("mkfs.fat") + " -C f12.img 1024"), 0);
  w.ok({"--mount", "/v=lfs:l.img,size=262144,format", "mkdir", "::/v/kept"});
  const std::string f16 = slurp(w / "f16.img"), f12 = slurp(w / "f12.img"), lfs = slurp(w / "l.img");

  const struct {
    std::string mount, err;
  } refused[] = {
      {"/t=fat:f16.img,erase=512,format",
       "vornfs: mount /t: fr_no_filesystem (-113): FAT volume with 4096-byte sectors: mount with erase=4096\n"},
      {"/t=fat:f16.img,erase=512",
       "vornfs: mount /t: fr_no_filesystem (-113): FAT volume with 4096-byte sectors: mount with erase=4096\n"},
      {"/t=fat:l.img,format",
       "vornfs: mount /t: fr_no_filesystem (-113): littlefs volume on l.img, no FAT volume (reformat formats "
       "over it)\n"},
      {"/v=lfs:f12.img,format",
       "vornfs: mount /v: lfs_err_corrupt (-184): FAT volume with 512-byte sectors on f12.img, no littlefs volume "
       "(reformat formats over it)\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.mount);
    const run_result r = w.run({"--mount", c.mount, "ls", "::/"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(slurp(w / "f16.img") == f16);
  EXPECT_TRUE(slurp(w / "f12.img") == f12);
  EXPECT_TRUE(slurp(w / "l.img") == lfs);

  EXPECT_EQ(w.ok({"--mount", "/t=fat:f16.img", "cat", "::/t/a.txt"}), "on the card\n");
  EXPECT_EQ(w.ok({"--mount", "/v=lfs:l.img", "ls", "::/v"}), "kept/\n");
  w.ok({"--mount", "/t=fat:l.img,reformat", "cp", "a.txt", "::/t/a.txt"});
  EXPECT_EQ(w.ok({"--mount", "/t=fat:l.img", "cat", "::/t/a.txt"}), "on the card\n");
}

// Two names that FAT holds as one: the second copy fails with "exists" and
// the first file keeps its bytes.
TEST(VornfsFat, NamesDifferingOnlyInCaseDoNotOverwriteEachOther) {
  work_dir w;
  write_file(w / "case/README.txt", "upper\n");
  write_file(w / "case/readme.TXT", "lower\n");
  const std::string fat = "/t=fat:c.img,size=1048576,format";
  const run_result r = w.run({"--mount", fat, "cp", "-r", "case", "::/t/case"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("vornfs: cp ::/t/case/readme.TXT: verr_exists (-18): exists"), std::string::npos) << r.err;
  EXPECT_EQ(w.ok({"--mount", fat, "ls", "::/t/case"}), "README.txt\n");
  EXPECT_EQ(w.ok({"--mount", fat, "cat", "::/t/case/README.txt"}), "upper\n");
  // On a volume that tells the two apart both are copied.
  w.ok({"--mount", "/v=lfs:l.img,size=262144,format", "cp", "-r", "case", "::/v/case"});
  EXPECT_EQ(w.ok({"--mount", "/v=lfs:l.img", "ls", "::/v/case"}), "README.txt\nreadme.TXT\n");
}

// Long names with ',' and ';' (legal on FAT) list escaped, as paths reach
// them, and copy out under their own names; '%' itself is escaped.
TEST(VornfsFat, NamesWithCommaAndSemicolonListAndCopy) {
  NEED_HOST_TOOLS("mkfs.fat", "mcopy", "fsck.fat");
  work_dir w;
  write_file(w / "r.txt", "report\n");
  write_file(w / "s.txt", "semi\n");
  write_file(w / "p.txt", "percent\n");
  ASSERT_EQ(host_run(w.dir(), host_tool("mkfs.fat") + " -C n.img 1024"), 0);
  for (const char* cmd : {" -i n.img r.txt '::/report, final.txt'", " -i n.img s.txt '::/a;b.txt'",
                          " -i n.img p.txt '::/50%.txt'", " -i n.img p.txt ::/plain.txt"})
    ASSERT_EQ(host_run(w.dir(), host_tool("mcopy") + cmd), 0) << cmd;
  const std::string fat = "/h=fat:n.img";
  EXPECT_EQ(w.ok({"--mount", fat, "ls", "::/h"}), "50%25.txt\na%3Bb.txt\nplain.txt\nreport%2C final.txt\n");
  EXPECT_EQ(w.ok({"--mount", fat, "cat", "::/h/report%2C final.txt", "::/h/a%3bb.txt", "::/h/50%.txt"}),
            "report\nsemi\npercent\n");
  w.ok({"--mount", fat, "cp", "-r", "::/h", "out"});
  EXPECT_EQ(slurp(w / "out/report, final.txt"), "report\n");
  EXPECT_EQ(slurp(w / "out/a;b.txt"), "semi\n");
  EXPECT_EQ(slurp(w / "out/50%.txt"), "percent\n");
  // A host name with a comma goes in under its own name.
  write_file(w / "in/x, y.txt", "back\n");
  w.ok({"--mount", fat, "cp", "-r", "in", "::/h/in"});
  ASSERT_EQ(host_run(w.dir(), host_tool("mcopy") + " -i n.img '::/in/x, y.txt' back.txt"), 0);
  EXPECT_EQ(slurp(w / "back.txt"), "back\n");
  EXPECT_EQ(host_run(w.dir(), host_tool("fsck.fat") + " -n n.img"), 0);
}

// A full volume: the copy fails with the no-room code and says so, leaves no
// entry behind, and what was there stays as it was; the volume stays sound.
TEST(VornfsFat, AFullVolumeFailsTheCopyAndKeepsTheRest) {
  work_dir w;
  write_file(w / "keep.txt", "kept\n");
  write_file(w / "big.bin", pattern_text(400000, 5));
  const std::string fat = "/t=fat:small.img,size=262144,format";
  w.ok({"--mount", fat, "cp", "keep.txt", "::/t/keep.txt"});
  for (const char* target : {"::/t/big.bin", "::/t/again.bin"}) {
    SCOPED_TRACE(target);
    const run_result r = w.run({"--mount", fat, "cp", "big.bin", target});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("vornfs: cp ") + target + ": verr_full (-22): no space left on the volume\n");
  }
  // Over a file that is there, a copy that cannot fit leaves it as it was.
  const run_result over = w.run({"--mount", fat, "cp", "big.bin", "::/t/keep.txt"});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.err, "vornfs: cp ::/t/keep.txt: verr_full (-22): no space left on the volume\n");
  EXPECT_EQ(w.ok({"--mount", fat, "ls", "::/t"}), "keep.txt\n");
  EXPECT_EQ(w.ok({"--mount", fat, "cat", "::/t/keep.txt"}), "kept\n");
  // The space of the failed copies is free again.
  write_file(w / "fits.bin", pattern_text(150000, 6));
  w.ok({"--mount", fat, "cp", "fits.bin", "::/t/fits.bin"});
  EXPECT_TRUE(w.ok({"--mount", fat, "cat", "::/t/fits.bin"}) == slurp(w / "fits.bin"));
  const std::string fsck = host_tool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat (dosfstools) not installed: the volume is not checked";
  EXPECT_EQ(host_run(w.dir(), fsck + " -n small.img"), 0);
}

}  // namespace
}  // namespace vornfs_test
