// vornfs and its image files as separate processes meet them: a second run
// on an image in use, a database that SQLite's own shell holds, read-only
// mounts and files, images made sparse or refused for want of room, and
// sealed record images without their key or with another one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/fs/mkrom_run.h"
#include "tests/tools/vornfs_fixture.h"

namespace vornfs_test {
namespace {

const std::string kVolume = "/v=lfs:disk.img";

// A run of vornfs that stays inside the image until its output is read: it
// cats a file of the volume into a pipe that nobody drains yet.
class held_run {
 public:
  held_run(const work_dir& w, const std::string& mount, const std::string& file) : w_(w) {
    EXPECT_EQ(::pipe(fds_), 0);
    spawn_io io;
    io.out_fd = fds_[1];
    pid_ = w.start({"--mount", mount, "cat", file}, io);
    ::close(fds_[1]);
    // The pipe takes 64 KiB; the rest waits in the run, which holds the
    // image meanwhile. Read a little to know it got that far.
    char c;
    EXPECT_EQ(::read(fds_[0], &c, 1), 1);
  }
  // Drains the pipe and waits for the run's end. Its result.
  run_result finish() {
    char buf[65536];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
    ::close(fds_[0]);
    return w_.finish(pid_);
  }

 private:
  const work_dir& w_;
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

std::string busy(const std::string& mount, const std::string& image) {
  return "vornfs: mount " + mount + ": verr_busy (-11): image " + image + " is in use by another process\n";
}

uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(VornfsImages, ASecondProcessOnAnImageInUseFailsAtOnce) {
  work_dir w;
  write_file(w / "big.bin", pattern_text(600000, 7));
  w.ok({"--mount", kVolume + ",size=1048576,format", "cp", "big.bin", "::/v/big.bin"});
  const std::string before = slurp(w / "disk.img");
  {
    // A writer holds the image alone: neither a writer nor a reader gets in.
    held_run a(w, kVolume, "::/v/big.bin");
    for (const std::string& m : {kVolume, kVolume + ",ro"}) {
      const run_result r = w.run({"--mount", m, "ls", "::/v"});
      EXPECT_EQ(r.code, 1) << m;
      EXPECT_EQ(r.err, busy("/v", "disk.img")) << m;
    }
    const run_result done = a.finish();
    EXPECT_EQ(done.code, 0) << done.err;
  }
  {
    // Readers share it; a writer waits for none of them and fails.
    held_run a(w, kVolume + ",ro", "::/v/big.bin");
    EXPECT_EQ(w.ok({"--mount", kVolume + ",ro", "ls", "::/v"}), "big.bin\n");
    const run_result r = w.run({"--mount", kVolume, "rm", "::/v/big.bin"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, busy("/v", "disk.img"));
    EXPECT_EQ(a.finish().code, 0);
  }
  EXPECT_EQ(slurp(w / "disk.img"), before);
  EXPECT_EQ(w.ok({"--mount", kVolume, "cat", "::/v/big.bin"}), slurp(w / "big.bin"));
}

TEST(VornfsImages, AHostDatabaseInSqlitesShellIsInUse) {
  if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 not installed";
  work_dir w;
  w.ok({"--mount", "/db=sqlite:app.db", "sql", "::/db", "CREATE TABLE t(x); INSERT INTO t VALUES (1)"});
  // The shell takes the database in a transaction and says so on its output.
  const std::string shell = "cd '" + w.dir().string() + "' && sqlite3 app.db > shell.out";
  FILE* in = ::popen(shell.c_str(), "w");
  ASSERT_NE(in, nullptr);
  std::fputs("BEGIN EXCLUSIVE;\nSELECT 'held';\n", in);
  std::fflush(in);
  for (int i = 0; i < 500 && slurp(w / "shell.out").find("held") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(slurp(w / "shell.out").find("held"), std::string::npos);
  const run_result r = w.run({"--mount", "/db=sqlite:app.db", "sql", "::/db", "INSERT INTO t VALUES (2)"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vornfs: mount /db: verr_busy (-11): the database ./app.db is in use by another process\n");
  std::fputs("COMMIT;\n", in);
  EXPECT_EQ(::pclose(in), 0);
  EXPECT_EQ(w.ok({"--mount", "/db=sqlite:app.db", "sql", "::/db", "INSERT INTO t VALUES (2); SELECT count(*) AS n FROM t"}),
            "[{\"n\":\"2\"}]\n");
}

TEST(VornfsImages, ReadOnlyMountsAndFilesAreReadAndNeverWritten) {
  work_dir w;
  write_file(w / "a.txt", "kept\n");
  w.ok({"--mount", kVolume + ",size=262144,format", "cp", "a.txt", "::/v/a.txt"});
  write_file(w / "key.hex", "00112233445566778899aabbccddeeff\n");
  w.ok({"--mount", "/f=flash:rec.img,size=65536,record", "--mount", "/db=sqlite:::/f", "sql", "::/db",
        "CREATE TABLE t(x)"});
  const std::string disk = slurp(w / "disk.img"), rec = slurp(w / "rec.img");
  const std::string refused = ": verr_access (-39): the mount is read-only\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } writes[] = {
      {{"--mount", kVolume + ",ro", "cp", "a.txt", "::/v/b.txt"}, "vornfs: cp ::/v/b.txt" + refused},
      {{"--mount", kVolume + ",ro", "rm", "::/v/a.txt"}, "vornfs: rm ::/v/a.txt" + refused},
      {{"--mount", kVolume + ",ro", "mkdir", "::/v/d"}, "vornfs: mkdir ::/v/d" + refused},
      {{"--mount", kVolume + ",ro", "mv", "::/v/a.txt", "::/v/c.txt"}, "vornfs: mv ::/v/a.txt" + refused},
      {{"--mount", kVolume + ",ro,format", "ls", "::/v"},
       "vornfs: mount /v: verr_access (-39): a read-only image is never formatted\n"},
      {{"--mount", "/f=flash:rec.img,record,ro", "cp", "a.txt", "::/f"}, "vornfs: cp ::/f" + refused},
      {{"--mount", "/f=flash:rec.img,record,ro", "--mount", "/db=sqlite:::/f", "sql", "::/db",
        "INSERT INTO t VALUES (1)"},
       "vornfs: sql ::/db: sqlite \"disk I/O error\" (-110): disk I/O error (the database is on a read-only "
       "mount)\n"},
      {{"--mount", "/f=flash:none.img,size=65536,ro", "ls", "::/"},
       "vornfs: mount /f: verr_notfound (-27): image none.img does not exist, and ro makes none\n"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.args[1]);
    const run_result r = w.run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(w.ok({"--mount", kVolume + ",ro", "cat", "::/v/a.txt"}), "kept\n");
  EXPECT_EQ(w.ok({"--mount", "/f=flash:rec.img,record,ro", "--mount", "/db=sqlite:::/f", "sql", "::/db",
                  "SELECT count(*) AS n FROM t"}),
            "[{\"n\":\"0\"}]\n");

  // A file that may not be written is mounted read only by itself. Root may
  // write any file, so the runs drop to an unprivileged user.
  ASSERT_EQ(::chmod(w.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((w / "disk.img").c_str(), 0444), 0);
  std::vector<std::string> as_user;
  if (::geteuid() == 0) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const run_result listed = w.run({"--mount", kVolume, "ls", "::/v"}, as_user);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "a.txt\n");
  const run_result written = w.run({"--mount", kVolume, "cp", "::/v/a.txt", "::/v/b.txt"}, as_user);
  EXPECT_EQ(written.code, 1);
  EXPECT_EQ(written.err, "vornfs: cp ::/v/b.txt" + refused);
  EXPECT_EQ(slurp(w / "disk.img"), disk);
  EXPECT_EQ(slurp(w / "rec.img"), rec);
}

TEST(VornfsImages, NewImagesAreSparseUnderVolumesAndNeedRoomWhenFilled) {
  work_dir w;
  constexpr uint64_t kBig = 64ull << 20;
  w.ok({"--mount", "/v=lfs:disk.img,size=" + std::to_string(kBig) + ",format", "mkdir", "::/v/d"});
  w.ok({"--mount", "/t=fat:fat.img,size=" + std::to_string(kBig) + ",format", "mkdir", "::/t/d"});
  for (const char* image : {"disk.img", "fat.img"}) {
    EXPECT_EQ(fs::file_size(w / image), kBig) << image;
    EXPECT_LT(allocated_bytes(w / image), kBig / 8) << image;
  }
  EXPECT_EQ(w.ok({"--mount", "/v=lfs:disk.img", "ls", "::/v"}), "d/\n");
  // A flash image reads as an erased device: 0xFF throughout.
  w.ok({"--mount", "/f=flash:raw.img,size=65536", "ls", "::/"});
  EXPECT_EQ(slurp(w / "raw.img"), std::string(65536, '\xff'));
  // More than the host's disk holds: refused before a byte is written, and
  // nothing is left behind.
  const run_result r = w.run({"--mount", "/f=flash:huge.img,size=1000000000000000", "ls", "::/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "vornfs: mount /f: verr_full (-22): no space left on the host disk for image huge.img of "
            "1000000000000000 bytes\n");
  EXPECT_FALSE(fs::exists(w / "huge.img"));
}

TEST(VornfsImages, ASealedImageOpensOnlyWithItsKey) {
  work_dir w;
  write_file(w / "key.hex", "00112233445566778899aabbccddeeff\n");
  write_file(w / "other.hex", "ffeeddccbbaa99887766554433221100\n");
  const std::string secret = pattern_text(12 * 4000 + 123, 3);  // full blocks and a partial one
  write_file(w / "s.bin", secret);
  write_file(w / "x.txt", "plain\n");
  w.ok({"--mount", "/f=flash:enc.img,size=131072,key=key.hex", "cp", "s.bin", "::/f"});
  w.ok({"--mount", "/f=flash:plain.img,size=65536,record", "cp", "x.txt", "::/f"});
  const std::string sealed = slurp(w / "enc.img");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--mount", "/f=flash:enc.img,record", "cat", "::/f"},
       "vornfs: mount /f: verr_access (-39): sealed image: give key=\n"},
      {{"--mount", "/f=flash:enc.img,record", "cp", "x.txt", "::/f"},
       "vornfs: mount /f: verr_access (-39): sealed image: give key=\n"},
      {{"--mount", "/f=flash:enc.img,key=other.hex", "cp", "x.txt", "::/f"},
       "vornfs: mount /f: verr_access (-39): the key in other.hex does not authenticate image enc.img\n"},
      {{"--mount", "/f=flash:plain.img,key=key.hex", "cat", "::/f"},
       "vornfs: mount /f: verr_access (-39): the key in key.hex does not authenticate image plain.img\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const run_result r = w.run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(slurp(w / "enc.img"), sealed);
  EXPECT_EQ(w.ok({"--mount", "/f=flash:enc.img,key=key.hex", "cat", "::/f"}), secret);
  EXPECT_EQ(w.ok({"--mount", "/f=flash:plain.img,record", "cat", "::/f"}), "plain\n");
}

}  // namespace
}  // namespace vornfs_test

namespace vornfs_test {
namespace {

// The vornfs command lines of the README (indented lines starting with
// "vornfs ", continued by a trailing backslash), split into arguments;
// double quotes group words.
std::vector<std::vector<std::string>> readme_examples() {
  std::istringstream in(slurp(fs::path(WIREDIAL_SOURCE_DIR) / "README.md"));
  std::vector<std::vector<std::string>> out;
  std::string line, command;
  for (int guard = 0; guard < 100000 && std::getline(in, line); ++guard) {
    const size_t at = line.find_first_not_of(' ');
    const std::string text = at == std::string::npos ? "" : line.substr(at);
    if (command.empty() && (at < 4 || !text.starts_with("vornfs "))) continue;
    command += text;
    if (command.ends_with('\\')) {
      command.pop_back();
      continue;
    }
    std::vector<std::string> args;
    std::string word;
    bool quoted = false, any = false;
    for (char c : command) {
      if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any) args.push_back(word);
        word.clear();
        any = false;
      } else {
        word += c;
        any = true;
      }
    }
    if (any) args.push_back(word);
    // The synopsis line is no example.
    if (args.size() > 1 && args[1] == "--mount") out.push_back(std::vector<std::string>(args.begin() + 1, args.end()));
    command.clear();
  }
  return out;
}

bool names(const std::vector<std::string>& args, const std::string& text) {
  for (const std::string& a : args)
    if (a.find(text) != std::string::npos) return true;
  return false;
}

// Every vornfs example of the README runs as written, in its order, on the
// files a user would have at hand (firmware, a key, photos, a ROM image, an
// SD card image from the host's FAT tools); the examples that name remote
// agents are left out, as nothing here may reach them.
TEST(VornfsImages, TheReadmeExamplesWorkAsWritten) {
  work_dir w;
  write_file(w / "firmware.bin", pattern_text(70000, 11));
  write_file(w / "aes.hex", "000102030405060708090a0b0c0d0e0f\n");
  write_file(w / "photos/a.jpg", pattern_text(30000, 12));
  write_file(w / "photos/trip/b.jpg", pattern_text(50000, 13));
  write_file(w / "site/www/index.html", "<p>hi</p>\n");
  ASSERT_EQ(mkrom::run({(w / "site").string(), (w / "site.rom").string()}).status, 0);
  const auto examples = readme_examples();
  ASSERT_GE(examples.size(), 12u);
  int ran = 0;
  for (const std::vector<std::string>& args : examples) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    if (names(args, "=http:")) continue;
    // What the example expects to find that no earlier example made.
    if (names(args, "flash:raw.img")) fs::copy_file(w / "disk.img", w / "raw.img");
    if (names(args, "rom:::/v/site.rom")) w.ok({"--mount", "/v=lfs:disk.img", "cp", "site.rom", "::/v/site.rom"});
    if (names(args, "sqlite:app.db"))
      w.ok({"--mount", "/db=sqlite:app.db", "sql", "::/db", "CREATE TABLE t(id, name); INSERT INTO t VALUES (1, 'a')"});
    if (names(args, "fat:sdcard.img") && !fs::exists(w / "sdcard.img")) {
      if (std::system("command -v mkfs.fat > /dev/null 2>&1") != 0) continue;
      const std::string mk = "mkfs.fat -C '" + (w / "sdcard.img").string() + "' 8192 > /dev/null";
      ASSERT_EQ(std::system(mk.c_str()), 0);
    }
    // The mount example serves sd until it is unmounted (here at once).
    const bool serves = std::find(args.begin(), args.end(), "mount") != args.end();
    if (serves) {
      if (access("/dev/fuse", R_OK | W_OK) != 0 || host_tool("fusermount3").empty()) continue;
      fs::create_directories(w / "sd");
    }
    SCOPED_TRACE(shown);
    w.ok(args);
    ++ran;
    if (serves) {
      EXPECT_EQ(host_run(w.dir(), "fusermount3 -u sd"), 0);
      // Until the server has written back and let go of the image.
      for (int i = 0; i < 500 && w.run({"--mount", "/t=fat:sdcard.img", "ls", "::/t"}).code != 0; ++i) usleep(20000);
    }
  }
  EXPECT_GE(ran, 10);
  EXPECT_EQ(w.ok({"--mount", "/v=lfs:disk.img", "cat", "::/v/photos/trip/b.jpg"}), slurp(w / "photos/trip/b.jpg"));
}

}  // namespace
}  // namespace vornfs_test
