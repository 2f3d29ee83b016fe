// vornfs run as a process on temporary directories: trees copied into
// images (littlefs, then FAT32) and back byte for byte, listings, the
// reference littlefs volumes, volumes made by the host's FAT tools, ROM
// images read on the host and on another mount, files of a file agent on
// loopback, SQL on a record-mode flash, encrypted flash, progress on a
// terminal, interrupts and closed outputs, and every failure form with its
// error line and exit status 1.
#include <poll.h>
#include <termios.h>

#include "tests/fs/mkrom_run.h"
#include "tests/net/agent_fixture.h"
#include "tests/tools/vornfs_fixture.h"

namespace vornfs_test {
namespace {

// A 2 MiB littlefs volume on disk.img with 8192-byte erase blocks, 256 of them; later runs pass
// format again and still find earlier files, so format leaves an existing volume as it is.
const std::string kLfs = "/v=lfs:disk.img,erase=8192,unit=64,size=2097152,format";
// Big enough for FAT32's least cluster count with 512-byte sectors.
const std::string kFat32 = "/t=fat:fat.img,size=37748736,format,fat32";

// A host tree with the shapes that matter: empty and one-byte files, a
// file of exactly one erase block, one of many blocks, deep and empty
// directories, a name with spaces.
void make_tree(const fs::path& root) {
  write_file(root / "empty.txt", "");
  write_file(root / "one.bin", "x");
  // Exactly one 8192-byte erase block of kLfs.
  write_file(root / "block.bin", pattern_text(8192, 1));
  // 300000 bytes span 37 erase blocks of 8192 bytes, the last one partly filled.
  write_file(root / "big.bin", pattern_text(300000, 2));
  write_file(root / "d1/d2/deep.txt", "deep\n");
  write_file(root / "name with spaces.txt", "spaces\n");
  fs::create_directories(root / "emptydir");
}

// What ls -R prints for the tree copied to prefix.
std::string listed_as(const fs::path& tree, const std::string& prefix) {
  // ls -R of the copied directory prints the directory itself as "prefix/" first, then each
  // manifest path under it.
  std::string lines = prefix + "/\n";
  std::istringstream in(manifest_paths(host_manifest(tree)));
  for (std::string l; std::getline(in, l);) lines += prefix + "/" + l + "\n";
  // Both sides are sorted by the callers, so the order in which a file system lists its entries
  // does not matter.
  return sorted_lines(lines);
}

TEST(Vornfs, TreeRoundTripsThroughLittlefsVolumes) {
  work_dir w;
  make_tree(w / "tree");
  const std::string want = host_manifest(w / "tree");

  // Host -> littlefs on a host image.
  w.ok({"--mount", kLfs, "cp", "-r", "tree", "::/v/tree"});
  // The listing starts with "tree/", the copied directory, then every path inside it.
  EXPECT_EQ(sorted_lines(w.ok({"--mount", kLfs, "ls", "-R", "::/v"})), listed_as(w / "tree", "tree"));

  // littlefs -> littlefs on a raw flash mount, inside the framework.
  const std::vector<std::string> both = {"--mount",
                                         kLfs,
                                         "--mount",
                                         "/f=flash:raw.img,size=1048576,erase=4096,unit=16",
                                         "--mount",
                                         "/w=lfs:::/f,format",
                                         "cp",
                                         "-r",
                                         "::/v/tree",
                                         "::/w/copy"};
  w.ok(both);
  // Mounted again without size or format: the flash image and the volume on it must have been kept
  // from the previous run.
  EXPECT_EQ(sorted_lines(w.ok({"--mount", "/f=flash:raw.img,erase=4096,unit=16", "--mount", "/w=lfs:::/f", "ls",
                               "-R", "::/w"})),
            listed_as(w / "tree", "copy"));

  // Back to the host from both volumes.
  w.ok({"--mount", kLfs, "cp", "-r", "::/v/tree", "back1"});
  w.ok({"--mount", "/f=flash:raw.img,erase=4096,unit=16", "--mount", "/w=lfs:::/f", "cp", "-r", "::/w/copy",
        "back2"});
  EXPECT_EQ(host_manifest(w / "back1"), want);
  EXPECT_EQ(host_manifest(w / "back2"), want);
  // The manifests compare the trees; big.bin, the file spanning most blocks, is also compared byte
  // for byte.
  EXPECT_EQ(slurp(w / "back2/big.bin"), slurp(w / "tree/big.bin"));

  // A copy into an existing directory lands inside it, under its own name.
  w.ok({"--mount", kLfs, "cp", "tree/one.bin", "tree/d1/d2/deep.txt", "::/v/tree/d1"});
  // Directories are listed with a trailing slash; both host files landed beside d2 under their own
  // names.
  EXPECT_EQ(w.ok({"--mount", kLfs, "ls", "::/v/tree/d1"}), "d2/\ndeep.txt\none.bin\n");
  // cat joins the two files with nothing between them: "deep\n" then "x".
  EXPECT_EQ(w.ok({"--mount", kLfs, "cat", "::/v/tree/d1/deep.txt", "::/v/tree/one.bin"}), "deep\nx");
}

TEST(Vornfs, TreeRoundTripsFromLittlefsThroughFat32AndExfat) {
  work_dir w;
  make_tree(w / "tree");
  w.ok({"--mount", kLfs, "cp", "-r", "tree", "::/v/tree"});
  // kFat32 creates and formats a 36 MiB FAT32 image, filled straight from the littlefs volume in
  // the same run.
  w.ok({"--mount", kLfs, "--mount", kFat32, "cp", "-r", "::/v/tree", "::/t/tree"});

  // Offset 82 of a FAT32 boot sector holds its 8-byte file system type label.
  EXPECT_EQ(slurp(w / "fat.img").substr(82, 8), "FAT32   ");
  // Without size or format the mount opens the existing image as it is.
  const std::string fat = "/t=fat:fat.img";
  EXPECT_EQ(sorted_lines(w.ok({"--mount", fat, "ls", "-R", "::/t"})), listed_as(w / "tree", "tree"));
  w.ok({"--mount", fat, "cp", "-r", "::/t/tree", "back"});
  EXPECT_EQ(host_manifest(w / "back"), host_manifest(w / "tree"));
  // EXPECT_TRUE on == keeps a mismatch from printing both 300000-byte contents.
  EXPECT_TRUE(slurp(w / "back/big.bin") == slurp(w / "tree/big.bin"));

  // A FAT volume of the size's own choice on a flash mount with 4096-byte sectors.
  const std::string flash = "/f=flash:raw.img,erase=4096";
  // No fat32 or exfat option here, so the FAT type follows from the 2 MiB size of a flash with
  // 4096-byte sectors.
  w.ok({"--mount", kLfs, "--mount", flash + ",size=2097152", "--mount", "/s=fat:::/f,format", "cp", "-r",
        "::/v/tree", "::/s/tree"});
  w.ok({"--mount", flash, "--mount", "/s=fat:::/f", "cp", "-r", "::/s/tree", "back2"});
  EXPECT_EQ(host_manifest(w / "back2"), host_manifest(w / "tree"));

  // exFAT on a host image, filled from the FAT32 volume.
  w.ok({"--mount", fat, "--mount", "/x=fat:ex.img,size=4194304,format,exfat", "cp", "-r", "::/t/tree", "::/x/tree"});
  // An exFAT boot sector holds its 8-byte file system name at offset 3.
  EXPECT_EQ(slurp(w / "ex.img").substr(3, 8), "EXFAT   ");
  EXPECT_EQ(sorted_lines(w.ok({"--mount", "/x=fat:ex.img", "ls", "-R", "::/x"})), listed_as(w / "tree", "tree"));
  w.ok({"--mount", "/x=fat:ex.img", "cp", "-r", "::/x/tree", "back3"});
  EXPECT_EQ(host_manifest(w / "back3"), host_manifest(w / "tree"));

  const std::string fsck = host_tool("fsck.fat");
  // The check runs only when the host tool is present; -n below makes fsck.fat check without
  // changing the image.
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat (dosfstools) not installed: the volume is not checked";
  EXPECT_EQ(host_run(w.dir(), fsck + " -n fat.img"), 0);
}

TEST(Vornfs, ReadsAndWritesAVolumeOfTheHostFatTools) {
  // The volume is made and filled only by the host tools, so all three must exist.
  const std::string mkfs = host_tool("mkfs.fat"), fsck = host_tool("fsck.fat"), mcopy = host_tool("mcopy");
  if (mkfs.empty() || fsck.empty() || mcopy.empty())
    GTEST_SKIP() << "dosfstools or mtools not installed";
  work_dir w;
  make_tree(w / "tree");
  // mkfs.fat -C creates host.img with 2048 blocks of 1 KiB, 2 MiB in all.
  ASSERT_EQ(host_run(w.dir(), mkfs + " -C host.img 2048"), 0);
  // -s copies the tree recursively into the image's root.
  ASSERT_EQ(host_run(w.dir(), mcopy + " -s -i host.img tree ::/"), 0);

  const std::string fat = "/h=fat:host.img";
  EXPECT_EQ(sorted_lines(w.ok({"--mount", fat, "ls", "-R", "::/h"})), listed_as(w / "tree", "tree"));
  w.ok({"--mount", fat, "cp", "-r", "::/h/tree", "out"});
  EXPECT_EQ(host_manifest(w / "out"), host_manifest(w / "tree"));

  // What vornfs writes there the host tools read back, and the volume stays sound.
  w.ok({"--mount", fat, "cp", "tree/block.bin", "::/h/tree/d1/A long name.bin"});
  w.ok({"--mount", fat, "rm", "-r", "::/h/tree/emptydir"});
  EXPECT_EQ(host_run(w.dir(), mcopy + " -i host.img '::/tree/d1/A long name.bin' copied.bin"), 0);
  EXPECT_TRUE(slurp(w / "copied.bin") == slurp(w / "tree/block.bin"));
  // The volume must pass the host check after vornfs has both written a file and removed a
  // directory.
  EXPECT_EQ(host_run(w.dir(), fsck + " -n host.img"), 0);
}

TEST(Vornfs, ChangesTreesAndKeepsDirectoriesAnEntryLeaves) {
  work_dir w;
  write_file(w / "f.txt", "hello\n");
  // Every call runs a new process with kLfs mounted first.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--mount", kLfs});
    return w.run(args);
  };
  EXPECT_EQ(run({"mkdir", "::/v/a"}).code, 0);
  // -p creates x and x/y in one call.
  EXPECT_EQ(run({"mkdir", "-p", "::/v/x/y"}).code, 0);
  EXPECT_EQ(run({"cp", "f.txt", "::/v/a"}).code, 0);
  // Renamed within the volume: a/ stays although its last entry left.
  EXPECT_EQ(run({"mv", "::/v/a/f.txt", "::/v/x/y/g.txt"}).code, 0);
  EXPECT_EQ(run({"ls", "-R", "::/v"}).out, "a/\nx/\nx/y/\nx/y/g.txt\n");
  // The file's size, 6, is the length of "hello\n".
  EXPECT_EQ(run({"ls", "-l", "::/v/x/y"}).out, "f            6 - g.txt\n");
  // Moved out to the host: gone from the volume, y/ stays.
  EXPECT_EQ(run({"mv", "::/v/x/y/g.txt", "moved.txt"}).code, 0);
  EXPECT_EQ(slurp(w / "moved.txt"), "hello\n");
  EXPECT_EQ(run({"ls", "-R", "::/v"}).out, "a/\nx/\nx/y/\n");
  EXPECT_EQ(run({"rm", "-r", "::/v/x"}).code, 0);
  EXPECT_EQ(run({"ls", "::/v"}).out, "a/\n");
  EXPECT_EQ(run({"stat", "::/v/a"}).out,
            "path: ::/v/a\ntype: directory\nsize: 0\nflags: 0x02000000\nctime: -\nmtime: -\natime: -\n");
  // Only the total is fixed, the 2097152 bytes of kLfs; how much is used depends on littlefs's own
  // block use.
  const run_result df = run({"df", "::/v"});
  EXPECT_TRUE(df.out.starts_with("total: 2097152\nused: ")) << df.out;
}

TEST(Vornfs, ListsAndCopiesOutTheReferenceLittlefsVolumes) {
  // Each reference image is checked on its own fresh work directory.
  for (const lfstest::Image& fx : lfstest::kImages) {
    SCOPED_TRACE(fx.name);
    work_dir w;
    const std::vector<uint8_t> img = lfstest::load_image(std::string(fx.name) + ".img.gz");
    // The image must be exactly block_size × block_count bytes before it is mounted with that
    // geometry.
    ASSERT_EQ(img.size(), size_t(fx.block_size) * fx.block_count);
    write_file(w / "fx.img", std::string(img.begin(), img.end()));
    const std::string manifest = lfstest::read_text(lfstest::data_path(std::string(fx.name) + ".manifest"));
    // Neither size nor format: the volume must be read exactly as it was stored.
    const std::string mount =
        "/v=lfs:fx.img,erase=" + std::to_string(fx.block_size) + ",unit=" + std::to_string(fx.unit);

    EXPECT_EQ(sorted_lines(w.ok({"--mount", mount, "ls", "-R", "::/v"})), manifest_paths(manifest));
    w.ok({"--mount", mount, "cp", "-r", "::/v", "out"});
    // The manifest holds the expected paths and contents, compared after sorting.
    EXPECT_EQ(host_manifest(w / "out"), sorted_lines(manifest));
    EXPECT_EQ(slurp(w / "fx.img"), std::string(img.begin(), img.end()));  // reading never wrote
  }
}

// The arguments that run text on a database in a record-mode flash image.
std::vector<std::string> record_sql(const std::string& text) {
  // A 1 MiB flash in record mode, with a sqlite mount on top that runs the given text.
  return {"--mount", "/f=flash:db.img,size=1048576,record", "--mount", "/db=sqlite:::/f", "sql", "::/db", text};
}

TEST(Vornfs, RunsSqlOnARecordModeFlash) {
  work_dir w;
  auto sql = [&](const std::string& text) { return w.run(record_sql(text)); };
  // Statements that return no rows print an empty JSON array.
  EXPECT_EQ(sql("CREATE TABLE t(id INTEGER, name TEXT)").out, "[]\n");
  EXPECT_EQ(sql("INSERT INTO t VALUES (1, 'one'), (2, NULL), (3, 'three')").out, "[]\n");
  // Every run mounts anew: the rows came through the flash records.
  EXPECT_EQ(sql("SELECT id, name FROM t ORDER BY id").out,
            "[{\"id\":\"1\",\"name\":\"one\"},{\"id\":\"2\"},{\"id\":\"3\",\"name\":\"three\"}]\n");

  // An error after a statement that worked: the message on standard error,
  // no rows, status 1, and the first statement's change kept.
  const run_result bad = sql("DELETE FROM t WHERE id = 2; SELEC 1");
  // Status 1 and nothing on standard output, although the first statement ran.
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "vornfs: sql ::/db: sqlite \"SQL logic error\" (-101): near \"SELEC\": syntax error\n");
  // Rows 1 and 3 remain, so the DELETE before the error was kept.
  EXPECT_EQ(sql("SELECT count(*) AS n FROM t").out, "[{\"n\":\"2\"}]\n");
}

TEST(Vornfs, KeepsDatabasesOnTheHostAndInVolumeFiles) {
  work_dir w;
  fs::create_directories(w / "data");
  // Three places for a database: a host directory, a host file and files inside a littlefs volume.
  const std::vector<std::vector<std::string>> mounts = {
      {"--mount", "/db=sqlite:data"},         // a directory: main.db in it
      {"--mount", "/db=sqlite:data/app.db"},  // a host database file
      {"--mount", kLfs, "--mount", "/db=sqlite:::/v/app.db,journal=::/v/app.jnl"},
  };
  for (const std::vector<std::string>& m : mounts) {
    SCOPED_TRACE(m.back());
    auto sql = [&](const std::string& text) {
      // Each call copies the mount arguments and appends the sql command, so every run mounts
      // anew.
      std::vector<std::string> args = m;
      args.insert(args.end(), {"sql", "::/db", text});
      return w.ok(args);
    };
    // Two statements in one run; the SELECT below, in a new run, must find the row.
    EXPECT_EQ(sql("CREATE TABLE t(x); INSERT INTO t VALUES ('kept')"), "[]\n");
    EXPECT_EQ(sql("SELECT x FROM t"), "[{\"x\":\"kept\"}]\n");
  }
  // The directory mount stored its database as main.db inside it.
  EXPECT_TRUE(fs::exists(w / "data/main.db"));
  EXPECT_TRUE(fs::exists(w / "data/app.db"));
  // Both the database and the journal named by journal= live as files in the volume.
  EXPECT_EQ(w.ok({"--mount", kLfs, "ls", "::/v"}), "app.db\napp.jnl\n");
}

TEST(Vornfs, EncryptsFlashRecordsWithTheKeyFile) {
  work_dir w;
  write_file(w / "key.hex", "00112233445566778899aabbccddeeff\n");
  write_file(w / "other.hex", "ffeeddccbbaa99887766554433221100\n");
  const std::string secret = "a secret line that must not be in the image\n";
  write_file(w / "s.txt", secret);
  // The file is copied onto the flash itself, encrypted with the key in key.hex.
  w.ok({"--mount", "/f=flash:enc.img,size=65536,key=key.hex", "cp", "s.txt", "::/f"});
  // The plain text must not appear anywhere in the image.
  EXPECT_EQ(slurp(w / "enc.img").find("secret"), std::string::npos);
  // The same key reads back exactly the text written.
  EXPECT_EQ(w.ok({"--mount", "/f=flash:enc.img,key=key.hex", "cat", "::/f"}), secret);
  // Another key opens nothing, and no key is ever shown.
  const run_result r = w.run({"--mount", "/f=flash:enc.img,key=other.hex", "cat", "::/f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The wrong key fails at mount time with verr_access and names both files but no key.
  EXPECT_EQ(r.err, "vornfs: mount /f: verr_access (-39): the key in other.hex does not authenticate image enc.img\n");
  // Neither key's leading hex digits may appear on either output.
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_EQ(text.find("ffeedd"), std::string::npos);
    EXPECT_EQ(text.find("001122"), std::string::npos);
  }
}

TEST(Vornfs, ReadsRomImagesOnTheHostAndOnAnotherMount) {
  work_dir w;
  make_tree(w / "tree");
  // The image is packed from the whole tree, so the tree's contents sit at the image's root.
  const mkrom::result packed = mkrom::run({(w / "tree").string(), (w / "img.rom").string()});
  ASSERT_EQ(packed.status, 0) << packed.output;
  const std::string rom = "/r=rom:img.rom";

  // No "tree/" prefix here: the mount's root is the tree itself.
  EXPECT_EQ(sorted_lines(w.ok({"--mount", rom, "ls", "-R", "::/r"})), manifest_paths(host_manifest(w / "tree")));
  w.ok({"--mount", rom, "cp", "-r", "::/r", "back"});
  EXPECT_EQ(host_manifest(w / "back"), host_manifest(w / "tree"));
  // ONE.bin opens one.bin, so names in a ROM image are looked up without regard to letter case.
  EXPECT_EQ(w.ok({"--mount", rom, "cat", "::/r/d1/d2/deep.txt", "::/r/ONE.bin"}), "deep\nx");
  EXPECT_TRUE(w.ok({"--mount", rom, "stat", "::/r/block.bin"})
                  .starts_with("path: ::/r/block.bin\ntype: file\nsize: 8192\n"));
  const std::string size = std::to_string(fs::file_size(w / "img.rom"));
  // A ROM image has no free space: total and used both equal the image file's size, whichever path
  // is asked.
  EXPECT_EQ(w.ok({"--mount", rom, "df", "::/r/d1"}), "total: " + size + "\nused: " + size + "\nfree: 0\n");

  // The image kept in a littlefs volume, mounted from there.
  w.ok({"--mount", kLfs, "cp", "img.rom", "::/v/img.rom"});
  // The ROM's source is a file in the /v mount listed before it.
  const std::vector<std::string> inner = {"--mount", kLfs, "--mount", "/r=rom:::/v/img.rom"};
  std::vector<std::string> args = inner;
  args.insert(args.end(), {"cp", "::/r/big.bin", "big.bin"});
  w.ok(args);
  EXPECT_TRUE(slurp(w / "big.bin") == slurp(w / "tree/big.bin"));

  // Nothing writes to a ROM image.
  write_file(w / "f.txt", "x");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } writes[] = {
      {{"cp", "f.txt", "::/r/f.txt"}, "vornfs: cp ::/r/f.txt: verr_access (-39): a ROM image is read-only\n"},
      {{"cp", "f.txt", "::/r/one.bin"}, "vornfs: cp ::/r/one.bin: verr_access (-39): a ROM image is read-only\n"},
      {{"mkdir", "::/r/new"}, "vornfs: mkdir ::/r/new: verr_access (-39): a ROM image is read-only\n"},
      {{"rm", "::/r/one.bin"}, "vornfs: rm ::/r/one.bin: verr_notsup (-40): a ROM image is read-only\n"},
      {{"mv", "::/r/one.bin", "::/r/two.bin"},
       "vornfs: mv ::/r/two.bin: verr_access (-39): a ROM image is read-only\n"},
  };
  // Each attempted write must fail with status 1 and its exact line; rm gives verr_notsup where
  // the others give verr_access, and mv names its target.
  for (const auto& c : writes) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> a = {"--mount", rom};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const run_result r = w.run(a);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(host_manifest(w / "back"), host_manifest(w / "tree"));
  // A fresh copy out of the ROM still matches the tree, so none of the refused writes changed the
  // image.
  w.ok({"--mount", rom, "cp", "-r", "::/r", "again"});
  EXPECT_EQ(host_manifest(w / "again"), host_manifest(w / "tree"));
}

// A pseudo-terminal in raw mode: vornfs writes to the slave path, the test
// reads the master.
class pseudo_terminal {
 public:
  // grantpt and unlockpt must succeed before the slave path can be opened; raw mode turns off
  // output processing, so "\r" and "\n" reach the master exactly as written.
  pseudo_terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    termios raw{};
    EXPECT_EQ(tcgetattr(master_, &raw), 0);
    cfmakeraw(&raw);
    EXPECT_EQ(tcsetattr(master_, TCSANOW, &raw), 0);
    const char* name = ptsname(master_);
    // An empty path when ptsname fails.
    slave_ = name ? name : "";
  }
  ~pseudo_terminal() { close(master_); }
  // Not copyable, so the master descriptor is closed only once.
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  const std::string& slave() const { return slave_; }

  // Everything written until the last writer closed the slave (at most 30 s).
  std::string read_all() {
    std::string text;
    char buf[4096];
    // waited counts idle 100 ms polls and is never reset, so at most 300 of them, 30 s of silence
    // in all, end the read.
    for (int waited = 0; waited < 300;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        ++waited;
        continue;
      }
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the slave is closed
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  // -1 until posix_openpt returns a descriptor.
  int master_ = -1;
  std::string slave_;
};

TEST(Vornfs, ShowsProgressOnlyOnATerminal) {
  work_dir w;
  // 5 MiB, large enough for many progress updates.
  write_file(w / "big.bin", pattern_text(5u << 20, 3));
  // An 8 MiB flash, which holds the 5 MiB file.
  const std::string flash = "/f=flash:dev.img,size=8388608";
  w.ok({"--mount", flash, "cp", "big.bin", "::/f"});  // stderr a file: nothing on it

  auto on_terminal = [&](const std::vector<std::string>& args, int code) {
    pseudo_terminal t;
    // Standard output stays as it is and standard error goes to the terminal's slave; the master
    // is read until the child closes it, and only then is the child reaped.
    const pid_t pid = w.start(args, {-1, t.slave()});
    const std::string text = t.read_all();
    EXPECT_EQ(w.finish(pid).code, code);
    return text;
  };
  const std::string done = on_terminal({"--mount", flash, "cp", "big.bin", "::/f"}, 0);
  EXPECT_TRUE(done.starts_with("\r[")) << done;
  // The last redraw is a full bar of 40 '#' at 100%, ended by a newline.
  EXPECT_TRUE(done.ends_with("\r[" + std::string(40, '#') + "] 100% big.bin\n")) << done;

  // A copy that fails halfway: its error line starts a line of its own.
  const std::string failed = on_terminal({"--mount", "/f=flash:small.img,size=4194304", "cp", "big.bin", "::/f"}, 1);
  const size_t line = failed.find("vornfs: cp ::/f: ");
  ASSERT_NE(line, std::string::npos) << failed;
  // The progress line is ended with a newline before the error line starts.
  EXPECT_TRUE(failed.substr(0, line).ends_with(" big.bin\n")) << failed;
  // No carriage return follows the error, so no redraw writes over it.
  EXPECT_EQ(failed.find('\r', line), std::string::npos) << failed;
}

TEST(Vornfs, StopsCleanlyOnAnInterruptAndOnAClosedOutput) {
  work_dir w;
  // Standard output a pipe nobody reads: the rows cannot be written, the
  // run fails with its line, and the insert before them is kept.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, every write to the pipe fails.
  close(fds[0]);
  const pid_t pid = w.start(record_sql("CREATE TABLE t(x); INSERT INTO t VALUES (7); SELECT x FROM t"), {fds[1], {}});
  // Only the child now holds the write end.
  close(fds[1]);
  const run_result closed = w.finish(pid);
  EXPECT_EQ(closed.code, 1);
  EXPECT_EQ(closed.err, "vornfs: sql: verr_system (-23): cannot write the output\n");
  // A new run still finds the row inserted before the output failed.
  EXPECT_EQ(w.ok(record_sql("SELECT x FROM t")), "[{\"x\":\"7\"}]\n");

  // A long copy interrupted once it has begun.
  std::ofstream(w / "huge.img").close();
  // The flash mount below takes its 512 MiB size from this existing image.
  fs::resize_file(w / "huge.img", 512u << 20);  // sparse: costs no disk
  const pid_t copy = w.start({"--mount", "/f=flash:huge.img", "cp", "::/f", "out.bin"});
  std::error_code ec;
  // Waits up to 20000 × 1 ms for out.bin to exist and hold data; the error_code keeps a missing
  // file from throwing.
  for (int i = 0; i < 20000 && !(fs::exists(w / "out.bin", ec) && fs::file_size(w / "out.bin", ec) > 0); ++i)
    usleep(1000);
  kill(copy, SIGINT);
  const run_result stopped = w.finish(copy);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "vornfs: cp ::/f: verr_interrupted (-16): interrupted\n");
  // The copy stopped well before all 512 MiB were written.
  EXPECT_LT(fs::file_size(w / "out.bin"), 512u << 20);
}

TEST(Vornfs, CopiesToAndFromAFileAgent) {
  agent_fixture agent;
  // The reason the fixture gives is shown with the skip.
  if (!agent.usable()) GTEST_SKIP() << agent.why();
  work_dir w;
  write_file(agent.root() / "d/hello.txt", "hello\n");
  write_file(w / "up.bin", pattern_text(300000, 4));
  // Paths under the http mount name their host and port first.
  const std::string at = "::/h/127.0.0.1:" + std::to_string(agent.port());
  auto mounted = [](std::vector<std::string> args) {
    // An http mount with an empty source and a time-out of 5000.
    args.insert(args.begin(), {"--mount", "/h=http:,timeout=5000"});
    return args;
  };
  auto ok = [&](const std::vector<std::string>& args) { return w.ok(mounted(args)); };

  EXPECT_EQ(ok({"cat", at + "/d/hello.txt", "::/h/http://127.0.0.1:" + std::to_string(agent.port()) + "/d/hello.txt"}),
            "hello\nhello\n");
  ok({"cp", "up.bin", at + "/d/up.bin"});
  // The 300000 uploaded bytes arrive unchanged in the agent's directory.
  EXPECT_TRUE(slurp(agent.root() / "d/up.bin") == slurp(w / "up.bin"));
  // A shorter file over a longer one leaves nothing of the old one.
  write_file(agent.root() / "d/long.txt", std::string(1000, 'x'));
  ok({"cp", "up.bin", at + "/d/long.txt"});
  EXPECT_TRUE(slurp(agent.root() / "d/long.txt") == slurp(w / "up.bin"));
  ok({"cp", at + "/d/up.bin", "down.bin"});
  EXPECT_TRUE(slurp(w / "down.bin") == slurp(w / "up.bin"));
  // stat reports the uploaded file's full size.
  EXPECT_TRUE(ok({"stat", at + "/d/up.bin"}).starts_with("path: " + at + "/d/up.bin\ntype: file\nsize: 300000\n"));
  ok({"rm", at + "/d/up.bin"});
  EXPECT_FALSE(fs::exists(agent.root() / "d/up.bin"));
  // A ROM image on the agent, read through it.
  const mkrom::result packed = mkrom::run({(agent.root() / "d").string(), (agent.root() / "img.rom").string()});
  ASSERT_EQ(packed.status, 0) << packed.output;
  // The ROM's source is a path through the http mount.
  EXPECT_EQ(ok({"--mount", "/r=rom:" + at + "/img.rom", "cat", "::/r/hello.txt"}), "hello\n");
  // Reading through the ROM left the agent's files in place.
  EXPECT_TRUE(fs::exists(agent.root() / "d/hello.txt"));

  const struct {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"stat", at + "/d/up.bin"}, "vornfs: stat " + at + "/d/up.bin: verr_notfound (-27): no such file or directory\n"},
      {{"cat", at + "/none"}, "vornfs: cat " + at + "/none: verr_notfound (-27): no such file or directory\n"},
      {{"ls", at + "/d"}, "vornfs: ls " + at + "/d: verr_isdir (-17): remote directories are not listed\n"},
      {{"mkdir", at + "/e"}, "vornfs: mkdir " + at + "/e: verr_notsup (-40): the file agent makes no directories\n"},
      {{"cat", "::/h/https://127.0.0.1:1/x"},
       "vornfs: cat ::/h/https://127.0.0.1:1/x: verr_notsup (-40): https:// needs a mount with https,ca=PEMFILE\n"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const run_result r = w.run(mounted(c.args));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The refused mkdir created nothing on the agent.
  EXPECT_FALSE(fs::exists(agent.root() / "e"));
  // Nobody listens on port 1: the refused connection ends the wait at once
  // with its own code, long before the mount's time-out.
  const run_result none = w.run({"--mount", "/h=http:,timeout=100000", "cat", "::/h/127.0.0.1:1/x"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "vornfs: cat ::/h/127.0.0.1:1/x: verr_noconn (-38): not connected\n");
}

TEST(Vornfs, EveryFailureFormHasItsLineAndStatusOne) {
  work_dir w;
  // 64 KiB of 0xff bytes, holding no volume of any kind.
  write_file(w / "blank.img", std::string(65536, '\xff'));
  write_file(w / "f.txt", "x");
  // Four hex digits, too few for a key.
  write_file(w / "short.hex", "0011\n");
  fs::create_directories(w / "hostdir");
  ASSERT_EQ(w.run({"--mount", kLfs, "mkdir", "::/v/dir"}).code, 0);
  // A directory and a one-byte file on the volume, used by the cases below.
  ASSERT_EQ(w.run({"--mount", kLfs, "cp", "f.txt", "::/v/f.txt"}).code, 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--mount", "/v=lfs:missing.img", "ls", "::/v"},
       "vornfs: mount /v: verr_notfound (-27): image missing.img does not exist (add size=BYTES to create it)\n"},
      {{"--mount", "/v=lfs:blank.img", "ls", "::/v"},
       "vornfs: mount /v: lfs_err_corrupt (-184): no littlefs volume on blank.img (add format to make one)\n"},
      {{"--mount", "/v=lfs:new.img,size=65536", "ls", "::/v"},
       "vornfs: mount /v: lfs_err_corrupt (-184): no littlefs volume on new.img (add format to make one)\n"},
      {{"--mount", "/v=lfs:blank.img,bogus", "ls", "::/v"},
       "vornfs: mount /v=lfs:blank.img,bogus: verr_inval (-57): unknown option 'bogus'\n"},
      {{"--mount", "/v=lfs:blank.img,record", "ls", "::/v"},
       "vornfs: mount /v: verr_inval (-57): option 'record' does not apply to kind 'lfs'\n"},
      {{"--mount", "/v=lfs:blank.img,size=4096", "ls", "::/v"},
       "vornfs: mount /v: verr_inval (-57): image blank.img has 65536 bytes, not 4096\n"},
      {{"--mount", "/v=lfs:blank.img,erase=3000", "ls", "::/v"},
       "vornfs: mount /v: verr_inval (-57): the program unit must divide the erase block\n"},
      {{"--mount", "/f=flash:blank.img,key=short.hex", "ls", "::/f"},
       "vornfs: mount /f: verr_inval (-57): the key file short.hex must hold 32 or 64 hex digits\n"},
      {{"--mount", "/f=flash:blank.img", "--mount", "/db=sqlite:::/f", "ls", "::/"},
       "vornfs: mount /db: verr_notsup (-40): a database needs a record-mode flash or a file, not a raw flash\n"},
      {{"--mount", "/host=lfs:blank.img", "ls", "::/"},
       "vornfs: mount /host: verr_exists (-18): the path is already served by a mount\n"},
      {{"--mount", "/v=fat:missing.img,format", "ls", "::/v"},
       "vornfs: mount /v: verr_notfound (-27): image missing.img does not exist (add size=BYTES to create it)\n"},
      {{"--mount", "/v=fat:blank.img", "ls", "::/v"},
       "vornfs: mount /v: fr_no_filesystem (-113): no FAT volume on blank.img (add format to make one)\n"},
      {{"--mount", "/v=fat:blank.img,format,fat32", "ls", "::/v"},
       "vornfs: mount /v: fr_mkfs_aborted (-114): the flash is too small or too large for fat32\n"},
      {{"--mount", "/v=fat:blank.img,key=short.hex", "ls", "::/v"},
       "vornfs: mount /v: verr_inval (-57): option 'key' does not apply to kind 'fat'\n"},
      {{"--mount", "/v=fat:", "ls", "::/v"},
       "vornfs: mount /v: verr_inval (-57): the source of kind 'fat' is a host image or a flash mount (::/PATH)\n"},
      {{"--mount", "/r=rom:missing.rom", "ls", "::/r"},
       "vornfs: mount /r: verr_notfound (-27): image missing.rom does not exist\n"},
      {{"--mount", "/r=rom:blank.img", "ls", "::/r"},
       "vornfs: mount /r: verr_notfound (-27): blank.img is not a ROM image (wiredial-mkrom makes them)\n"},
      {{"--mount", "/r=rom:blank.img,size=65536", "ls", "::/r"},
       "vornfs: mount /r: verr_inval (-57): option 'size' does not apply to kind 'rom'\n"},
      {{"--mount", "/h=http:x", "ls", "::/h"},
       "vornfs: mount /h: verr_inval (-57): the source of kind 'http' is empty: paths name their hosts "
       "(::/h/HOST:PORT/PATH)\n"},
      {{"--mount", "/h=http:,https", "ls", "::/h"},
       "vornfs: mount /h: verr_inval (-57): https needs ca=PEMFILE, the certificates to trust\n"},
      {{"--mount", "/h=http:,https,ca=none.pem", "ls", "::/h"},
       "vornfs: mount /h: verr_notfound (-27): cannot read the certificates of none.pem\n"},
      {{"cat", "::/nowhere/x"}, "vornfs: cat ::/nowhere/x: verr_nomount (-53): no mount serves the path\n"},
      {{"--mount", kLfs, "cat", "::/v/none.txt"}, "vornfs: cat ::/v/none.txt: verr_notfound (-27): no such file or directory\n"},
      {{"--mount", kLfs, "cp", "::/v/dir", "out"}, "vornfs: cp ::/v/dir: verr_isdir (-17): a directory (use cp -r)\n"},
      {{"--mount", kLfs, "rm", "::/v"}, "vornfs: rm ::/v: verr_notsup (-40): a mount cannot be removed\n"},
      {{"rm", "f.txt"}, "vornfs: rm f.txt: verr_notsup (-40): rm removes paths of the unified file system (::/PATH)\n"},
      {{"--mount", kLfs, "mv", "hostdir", "::/v/hd"},
       "vornfs: mv hostdir: verr_notsup (-40): host directories are left to the host's own tools\n"},
      {{"--mount", kLfs, "cp", "::/v/f.txt", "::/V//f.txt"},
       "vornfs: cp ::/V//f.txt: verr_exists (-18): source and target are the same file\n"},
      {{"--mount", kLfs, "mkdir", "::/v/dir"}, "vornfs: mkdir ::/v/dir: verr_exists (-18): already exists\n"},
      {{"--mount", kLfs, "sql", "::/v", "SELECT 1"},
       "vornfs: sql ::/v: verr_notsup (-40): not the path of a sqlite mount\n"},
      {{"--mount", kLfs, "ls", "-x", "::/v"}, "vornfs: ls: verr_inval (-57): unknown flag -x\n"},
      {{"--mount", kLfs, "frob"}, "vornfs: usage frob: verr_inval (-57): unknown command (see --help)\n"},
      {{"--mount", kLfs}, "vornfs: usage: verr_inval (-57): no command (see --help)\n"},
  };
  // Every case must end with status 1, its exact line on standard error and nothing on standard
  // output.
  for (const auto& c : cases) {
    std::string shown;
    // The trace shows the whole command line of a failing case.
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const run_result r = w.run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A failed mount created nothing and left the blank image as it was.
  EXPECT_FALSE(fs::exists(w / "missing.img"));
  // new.img had a size but no format, and its failed mount left no file behind.
  EXPECT_FALSE(fs::exists(w / "new.img"));
  // The refused mv left the host directory in place.
  EXPECT_TRUE(fs::exists(w / "hostdir"));
  // Copying f.txt onto itself under another spelling of its path left its content intact.
  EXPECT_EQ(w.ok({"--mount", kLfs, "cat", "::/v/f.txt"}), "x");
  // No failed mount, not even the fat32 format that was aborted, wrote to the blank image.
  EXPECT_EQ(slurp(w / "blank.img"), std::string(65536, '\xff'));
}

TEST(Vornfs, HelpShowsAnExampleForEachKind) {
  work_dir w;
  const std::string help = w.ok({"--help"});
  // Each mount kind appears in the help text.
  for (const char* kind : {"=flash:", "=lfs:", "=fat:", "=sqlite:", "=rom:", "=http:"})
    EXPECT_NE(help.find(kind), std::string::npos) << kind;
  EXPECT_EQ(w.ok({"--version"}), "vornfs 1.0.0\n");
}

}  // namespace
}  // namespace vornfs_test
