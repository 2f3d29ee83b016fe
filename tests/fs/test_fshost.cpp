// The host file system: every test mounts "fshost" at /tmphost on a
// temporary directory of its own and touches nothing outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fs/fshost.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"

namespace {

namespace fsys = std::filesystem;

// kRead reads and shares both ways. kCreate creates with read and write rights and shares nothing.
// kWriteNew creates or truncates for writing. The trailing numbers record each mode's value.
constexpr uint32_t kRead = VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE;           // 49
constexpr uint32_t kReadWrite = VUFS_READ | VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE;
constexpr uint32_t kCreate = VUFS_READ | VUFS_WRITE | VUFS_CREATE;                   // 259
constexpr uint32_t kWriteNew = VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_CREATE | VUFS_TRUNC;  // 1330

// Unlike the executable-entry tests' helper, this loop has no cap. It ends only at a failed or
// empty read, which is how both files and directory listings end.
std::string read_all(vhandle f) {
  std::string out;
  char buf[256];
  for (;;) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// A single read of at most n bytes. The result is shortened to the length actually returned, so a
// short read shows up in the comparison.
std::string read_n(vhandle f, uint32_t n) {
  std::string out(n, '\0');
  uint32_t len = n;
  EXPECT_TRUE(vufs_read(f, out.data(), &len, nullptr, nullptr));
  out.resize(len);
  return out;
}

// The whole string must go in one call; a shorter len fails the test.
void write_str(vhandle f, const std::string& s) {
  uint32_t len = static_cast<uint32_t>(s.size());
  EXPECT_TRUE(vufs_write(f, s.data(), &len, nullptr, nullptr));
  EXPECT_EQ(len, s.size());
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// test continues.
void put_host_file(const fsys::path& p, const std::string& content) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string host_content(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the fields the tests check: flags, size and mtime. ctime and atime are parsed over and
// dropped.
struct entry {
  uint32_t flags;
  uint64_t size;
  uint32_t mtime;
};

// Parses "name,flags,size,ctime,mtime,atime;" records.
std::map<std::string, entry> parse_listing(const std::string& text) {
  // Example: "x,1,3,4,5,6;" splits into six fields and stores {1, 3, 5} under "x". A record
  // without a closing ';' is ignored. A record with the wrong field count fails the test, and
  // parsing goes on at the next one.
  std::map<std::string, entry> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(';', at);
    if (end == std::string::npos) break;
    std::vector<std::string> f;
    size_t p = at;
    // Each comma before the record's ';' closes one field. The last field runs up to the ';'.
    for (size_t c; (c = text.find(',', p)) < end; p = c + 1) f.push_back(text.substr(p, c - p));
    f.push_back(text.substr(p, end - p));
    EXPECT_EQ(f.size(), 6u) << text.substr(at, end - at);
    if (f.size() == 6)
      out[f[0]] = {static_cast<uint32_t>(std::stoul(f[1])), std::stoull(f[2]), static_cast<uint32_t>(std::stoul(f[4]))};
    at = end + 1;
  }
  return out;
}

// A path operation of the host file system that a test expects to refuse.
enum class op { open, stat, remove };

// Runs what on path (opening with mode); true when it succeeded. An opened
// file is closed again; its content goes to *content when asked.
bool attempt(op what, const char* path, uint32_t mode, std::string* content = nullptr) {
  vufs_attr a{};
  switch (what) {
    case op::open: {
      vhandle f = vufs_open(path, mode, 0, nullptr, nullptr);
      if (!f) return false;
      if (content) *content = read_all(f);
      vufs_close(f);
      return true;
    }
    case op::stat:
      return vufs_stat(path, &a);
    case op::remove:
      return vufs_remove(path);
  }
  // Never reached for the three op values; it ends the function on every path.
  return false;
}

class FsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, hence data(). root_ ends in '/' because fshost_mount
    // refuses a root without it, as MountKeepsItsOwnArgument shows.
    std::string tmpl = (fsys::temp_directory_path() / "fshost_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = tmpl + "/";
    run_on_vthread([&] { ASSERT_EQ(fshost_mount("/tmphost", root_.c_str(), &mount_), 0); });
  }
  // The mount is released before the host directory is deleted.
  void TearDown() override {
    run_on_vthread([&] {
      if (mount_) vobj_release(mount_);
    });
    fsys::remove_all(dir_);
  }
  // Empties the mounted directory but keeps it, so the mount's root stays valid from one case to
  // the next.
  void clear_root() {
    for (const auto& e : fsys::directory_iterator(dir_)) fsys::remove_all(e.path());
  }

  fsys::path dir_;
  std::string root_;
  vhandle mount_ = nullptr;
};

TEST_F(FsHost, CreatesParentsAndTransfersData) {
  run_on_vthread([&] {
    // Opening with kWriteNew already makes the missing parents and an empty file, before any
    // write.
    vhandle f = vufs_open("/tmphost/new/sub/f.bin", kWriteNew, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << verr_get();
    EXPECT_TRUE(fsys::is_directory(dir_ / "new" / "sub"));
    EXPECT_EQ(fsys::file_size(dir_ / "new/sub/f.bin"), 0u);
    write_str(f, "hello world");
    EXPECT_EQ(vufs_file_position(f), 11u);
    uint32_t zero = 0;
    // A zero-length write with no buffer pushes buffered data to the host while the file stays
    // open.
    EXPECT_TRUE(vufs_write(f, nullptr, &zero, nullptr, nullptr));  // flushes
    EXPECT_EQ(host_content(dir_ / "new/sub/f.bin"), "hello world");
    EXPECT_TRUE(vufs_close(f));

    // Update mode: reads and writes interleave at the one stream offset.
    f = vufs_open("/tmphost/new/sub/f.bin", kReadWrite, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << verr_get();
    // Reading "he" leaves the offset at 2, and "XY" then overwrites "ll". The next read starts at
    // 4, giving "o w".
    EXPECT_EQ(read_n(f, 2), "he");
    write_str(f, "XY");
    EXPECT_EQ(read_n(f, 3), "o w");
    // A seek to -1 lands at the end and writes the new offset back: 11.
    int64_t pos = -1;
    ASSERT_TRUE(vufs_seek(f, &pos));
    EXPECT_EQ(pos, 11);
    // Cutting to 5 leaves "heXYo" and pulls the offset back from 11 to 5.
    int64_t size = 5;
    ASSERT_TRUE(vufs_truncate(f, &size));
    EXPECT_EQ(size, 5);
    EXPECT_EQ(vufs_file_position(f), 5u);
    pos = 0;
    ASSERT_TRUE(vufs_seek(f, &pos));
    EXPECT_EQ(read_all(f), "heXYo");
    uint32_t len = 4;
    char buf[4];
    EXPECT_TRUE(vufs_read(f, buf, &len, nullptr, nullptr));  // past the end
    EXPECT_EQ(len, 0u);
    // With size -1 the cut falls at the offset, 2, leaving "he"; the new size is written back.
    pos = 2;
    ASSERT_TRUE(vufs_seek(f, &pos));
    size = -1;  // cut at the current offset
    ASSERT_TRUE(vufs_truncate(f, &size));
    EXPECT_EQ(size, 2);
    EXPECT_TRUE(vufs_close(f));
    EXPECT_EQ(host_content(dir_ / "new/sub/f.bin"), "he");

    // Opening an existing file with truncation empties it; read-only reads
    // from the start.
    f = vufs_open("/tmphost/new/sub/f.bin", kWriteNew, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(vufs_close(f));
    EXPECT_EQ(fsys::file_size(dir_ / "new/sub/f.bin"), 0u);
    put_host_file(dir_ / "r.txt", "content");
    f = vufs_open("/tmphost/r.txt", kRead, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "content");
    // The kRead handle holds no write right, so the write fails with VERR_ACCESS.
    len = 1;
    EXPECT_FALSE(vufs_write(f, "x", &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_ACCESS);
    EXPECT_TRUE(vufs_close(f));
  });
}

TEST_F(FsHost, RefusesBadRequests) {
  put_host_file(dir_ / "exists.bin", "x");
  put_host_file(dir_ / "full/inner", "x");
  struct bad {
    op what;
    const char* path;
    uint32_t mode;
    verr_t code;
  };
  // The mount root cannot be removed in either spelling. A directory with content gives
  // VERR_NOTEMPTY. Any ".." is refused as a bad name, even where it resolves inside:
  // "full/inner/../.." names the root itself.
  const bad cases[] = {
      {op::open, "/tmphost/missing.bin", kRead, VERR_NOTFOUND},
      {op::open, "/tmphost/exists.bin", kCreate | VUFS_EXCL, VERR_EXISTS},
      {op::stat, "/tmphost/missing.bin", 0, VERR_NOTFOUND},
      {op::remove, "/tmphost/missing.bin", 0, VERR_NOTFOUND},
      {op::remove, "/tmphost", 0, VERR_ACCESS},
      {op::remove, "/tmphost//", 0, VERR_ACCESS},
      {op::remove, "/tmphost/full", 0, VERR_NOTEMPTY},
      // A ".." component could leave the mounted directory.
      {op::open, "/tmphost/../escape.bin", kCreate, VERR_BADNAME},
      {op::open, "/tmphost/full/../../escape.bin", kWriteNew, VERR_BADNAME},
      {op::stat, "/tmphost/..", 0, VERR_BADNAME},
      {op::remove, "/tmphost/full/inner/../..", 0, VERR_BADNAME},
  };
  run_on_vthread([&] {
    for (const bad& c : cases) {
      EXPECT_FALSE(attempt(c.what, c.path, c.mode)) << c.path;
      EXPECT_EQ(verr_get(), c.code) << c.path;
    }
  });
  // None of the refused requests created or removed anything, inside the root or beside it.
  EXPECT_FALSE(fsys::exists(dir_.parent_path() / "escape.bin"));
  EXPECT_TRUE(fsys::exists(dir_ / "full/inner"));
  EXPECT_TRUE(fsys::exists(dir_));
}

TEST_F(FsHost, HostPathsStopAt255Characters) {
  // room is what FSHOST_PATH_MAX leaves after the root. room 'n's fill the host path exactly, and
  // room + 1 'o's exceed it by one. Both stay below the host's own name limit, so only fshost's
  // limit can refuse.
  const size_t room = FSHOST_PATH_MAX - root_.size();
  ASSERT_LT(room, 255u);  // one component still fits the host's name limit
  const std::string fits = "/tmphost/" + std::string(room, 'n');
  const std::string over = "/tmphost/" + std::string(room + 1, 'o');
  run_on_vthread([&] {
    vhandle f = vufs_open(fits.c_str(), kCreate, 0, nullptr, nullptr);
    EXPECT_NE(f, nullptr) << verr_get();
    if (f) vufs_close(f);
    EXPECT_EQ(vufs_open(over.c_str(), kCreate, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NAMETOOLONG);
    vufs_attr a{};
    EXPECT_FALSE(vufs_stat(over.c_str(), &a));
    EXPECT_EQ(verr_get(), VERR_NAMETOOLONG);
  });
  // The path that just fits really was created on the host.
  EXPECT_TRUE(fsys::exists(dir_ / std::string(room, 'n')));
}

TEST_F(FsHost, ListsDirectories) {
  put_host_file(dir_ / "a.txt", "abc");
  put_host_file(dir_ / "d/inner", "");
  // Only a.txt and d may appear. The hidden control name is left out, and so is "semi;colon",
  // whose ';' would split a record in this format.
  put_host_file(dir_ / ".VORN_DIR_FILE_", "hidden");
  put_host_file(dir_ / "semi;colon", "unreachable");
  struct stat st {};
  // The host's own mtime, compared with the listing's mtime field.
  ASSERT_EQ(::stat((dir_ / "a.txt").c_str(), &st), 0);
  run_on_vthread([&] {
    // Opening a directory for reading yields its listing as text.
    vhandle l = vufs_open("/tmphost/", kRead, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr) << verr_get();
    const auto top = parse_listing(read_all(l));
    vufs_close(l);
    ASSERT_EQ(top.size(), 2u) << "entries: " << top.size();
    ASSERT_TRUE(top.count("a.txt") && top.count("d"));
    EXPECT_EQ(top.at("a.txt").flags, VUFS_ATTR_FILE);
    EXPECT_EQ(top.at("a.txt").size, 3u);
    EXPECT_EQ(top.at("a.txt").mtime, static_cast<uint32_t>(st.st_mtim.tv_sec));
    EXPECT_EQ(top.at("d").flags, VUFS_ATTR_DIR);

    l = vufs_open("/tmphost/d", kRead, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr) << verr_get();
    const auto sub = parse_listing(read_all(l));
    vufs_close(l);
    EXPECT_EQ(sub.size(), 1u);
    EXPECT_TRUE(sub.count("inner"));

    // A missing directory named with a trailing '/' is made and listed.
    l = vufs_open("/tmphost/made/dir/", VUFS_READ | VUFS_CREATE, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr) << verr_get();
    EXPECT_EQ(read_all(l), "");
    vufs_close(l);

    vufs_attr a{};
    ASSERT_TRUE(vufs_stat("/tmphost", &a));
    // The mount point is a directory carrying the mount flag; a file inside is a plain file.
    EXPECT_EQ(a.flags, VUFS_ATTR_DIR | VUFS_ATTR_MOUNT);
    ASSERT_TRUE(vufs_stat("/tmphost/a.txt", &a));
    EXPECT_EQ(a.flags, VUFS_ATTR_FILE);
    EXPECT_EQ(a.size, 3u);
  });
  EXPECT_TRUE(fsys::is_directory(dir_ / "made/dir"));
}

TEST_F(FsHost, RemoveTakesEmptiedParentsButNeverTheRoot) {
  struct removal {
    std::vector<std::string> host_files;
    std::vector<std::string> host_dirs;
    const char* path;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  // Removing the only file also takes the emptied a/b and a. When a/keep remains, only b goes, and
  // the doubled slash is accepted. An empty directory named with a trailing '/' takes its parent a
  // as well. A top-level file goes alone, and the root stays.
  const removal cases[] = {
      {{"a/b/f.bin"}, {}, "/tmphost/a/b/f.bin", {"a"}, {}},
      {{"a/b/f.bin", "a/keep"}, {}, "/tmphost/a//b/f.bin", {"a/b"}, {"a/keep"}},
      {{}, {"a/b"}, "/tmphost/a/b/", {"a"}, {}},
      {{"top.bin"}, {}, "/tmphost/top.bin", {"top.bin"}, {}},
  };
  for (const removal& c : cases) {
    clear_root();
    for (const auto& f : c.host_files) put_host_file(dir_ / f, "x");
    for (const auto& d : c.host_dirs) fsys::create_directories(dir_ / d);
    run_on_vthread([&] { EXPECT_TRUE(vufs_remove(c.path)) << c.path << ": " << verr_get(); });
    for (const auto& g : c.gone) EXPECT_FALSE(fsys::exists(dir_ / g)) << c.path << " left " << g;
    for (const auto& k : c.kept) EXPECT_TRUE(fsys::exists(dir_ / k)) << c.path << " took " << k;
    EXPECT_TRUE(fsys::is_directory(dir_)) << c.path;
  }
}

TEST_F(FsHost, MountKeepsItsOwnArgumentAndLivesWhileFilesAreOpen) {
  run_on_vthread([&] {
    vhandle bad = nullptr;
    // dir_ has no trailing '/' and is refused with VERR_INVAL, as is an empty root.
    EXPECT_EQ(fshost_mount("/tmpbad", dir_.c_str(), &bad), VERR_INVAL);  // no trailing '/'
    EXPECT_EQ(fshost_mount("/tmpbad", "", &bad), VERR_INVAL);
    vufs_attr a{};
    EXPECT_FALSE(vufs_stat("/tmpbad/x", &a));  // nothing was mounted

    // The mount holds its own fshost_arg: the POSIX host operations and a root equal in content to
    // root_.
    const auto* arg = static_cast<const fshost_arg*>(vufs_mount_arg(mount_));
    ASSERT_NE(arg, nullptr);
    EXPECT_EQ(arg->ops, vhost_posix_ops());
    EXPECT_STREQ(arg->root, root_.c_str());

    vhandle f = vufs_open("/tmphost/late.bin", kCreate, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    // An open file reports the very same argument pointer as its mount.
    EXPECT_EQ(vufs_mount_arg(f), arg);
    // After the release the file keeps working and its write reaches the host. Once it is closed,
    // the path no longer resolves.
    vobj_release(mount_);  // unmounts once the file is closed
    mount_ = nullptr;
    write_str(f, "still here");
    EXPECT_TRUE(vufs_close(f));
    EXPECT_EQ(vufs_open("/tmphost/late.bin", kRead, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
  });
  EXPECT_EQ(host_content(dir_ / "late.bin"), "still here");
}

// Symbolic links inside the mounted directory: those that stay inside work,
// those that lead out (absolute, or climbing with "..") are refused for every
// operation, and nothing outside is read, cut, made or removed.
TEST_F(FsHost, LinksResolveOnlyBeneathTheRoot) {
  // A sibling of the root, so "../<its name>" from inside the root reaches it.
  const fsys::path out = dir_.string() + "_outside";
  fsys::create_directories(out / "d");
  put_host_file(out / "secret.txt", "secret");
  put_host_file(out / "victim.txt", "keep me");
  put_host_file(out / "d/f.bin", "x");
  put_host_file(dir_ / "sub/f.txt", "inside");
  // out and secret are absolute links that lead outside. climb leaves by "..". in and sub/up stay
  // inside. sub2 climbs above the root before coming back to a "sub" there.
  fsys::create_directory_symlink(out, dir_ / "out");
  fsys::create_directory_symlink("../" + out.filename().string(), dir_ / "climb");
  fsys::create_symlink(out / "secret.txt", dir_ / "secret");
  fsys::create_directory_symlink("sub", dir_ / "in");
  fsys::create_symlink("../sub/f.txt", dir_ / "sub2");  // sub2 -> ../sub/f.txt leaves the root
  fsys::create_directory_symlink("../sub", dir_ / "sub/up");  // stays inside

  struct refused {
    op what;
    const char* path;
    uint32_t mode;
  };
  // The cases cover reading, truncating, updating and creating through outside links; making
  // parents beneath them; listing an outside directory; stat; and remove.
  const refused cases[] = {
      {op::open, "/tmphost/secret", kRead},
      {op::open, "/tmphost/out/secret.txt", kRead},
      {op::open, "/tmphost/climb/secret.txt", kRead},
      {op::open, "/tmphost/out/victim.txt", kWriteNew},
      {op::open, "/tmphost/out/victim.txt", kReadWrite},
      {op::open, "/tmphost/out/new/deeper/f.bin", kWriteNew},
      {op::open, "/tmphost/climb/made.bin", kWriteNew},
      {op::open, "/tmphost/out/", kRead},
      {op::open, "/tmphost/sub2", kRead},
      {op::stat, "/tmphost/secret", 0},
      {op::stat, "/tmphost/out/d", 0},
      {op::remove, "/tmphost/out/d/f.bin", 0},
      {op::remove, "/tmphost/climb/victim.txt", 0},
  };
  run_on_vthread([&] {
    for (const refused& c : cases) {
      std::string leaked;
      // Anything read through a refused path lands in leaked and appears in the failure message.
      EXPECT_FALSE(attempt(c.what, c.path, c.mode, &leaked)) << c.path << " gave: " << leaked;
      // Refused (-23); an open without create rights sees no entry (-27).
      const verr_t code = verr_get();
      EXPECT_TRUE(code == VERR_SYSTEM || (c.what == op::open && code == VERR_NOTFOUND)) << c.path << ": " << code;
    }

    // Links that stay inside keep working, for reading and for writing.
    vhandle f = vufs_open("/tmphost/in/f.txt", kRead, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << verr_get();
    EXPECT_EQ(read_all(f), "inside");
    vufs_close(f);
    // sub/up resolves to sub, so the file lands at sub/new.txt, which the renames below move.
    f = vufs_open("/tmphost/sub/up/new.txt", kWriteNew, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << verr_get();
    write_str(f, "made");
    vufs_close(f);
    // A listing describes a link that leads out as an entry without type,
    // size or times of the outside file.
    vhandle l = vufs_open("/tmphost/", kRead, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr) << verr_get();
    const auto top = parse_listing(read_all(l));
    vufs_close(l);
    ASSERT_TRUE(top.count("secret") && top.count("in"));
    // The outside file's own type and size stay hidden: both read as 0. The inside link in is
    // listed as a directory.
    EXPECT_EQ(top.at("secret").flags, 0u);
    EXPECT_EQ(top.at("secret").size, 0u);
    EXPECT_EQ(top.at("in").flags, VUFS_ATTR_DIR);
  });
  // Renames (a slot with no path call of its own) move entries only inside.
  const vhost_ops& ops = *vhost_posix_ops();
  // The destination goes through the inside link in, so the file ends up at sub/renamed.txt.
  EXPECT_EQ(ops.rename(root_.c_str(), "sub/new.txt", "in/renamed.txt"), 0);
  EXPECT_EQ(ops.rename(root_.c_str(), "sub/renamed.txt", "out/moved.txt"), VERR_SYSTEM);
  EXPECT_EQ(ops.rename(root_.c_str(), "out/victim.txt", "stolen.txt"), VERR_SYSTEM);
  EXPECT_EQ(host_content(dir_ / "sub/renamed.txt"), "made");
  EXPECT_FALSE(fsys::exists(out / "moved.txt"));
  EXPECT_EQ(host_content(out / "victim.txt"), "keep me");
  EXPECT_EQ(host_content(out / "d/f.bin"), "x");
  EXPECT_TRUE(fsys::is_directory(out / "d"));
  EXPECT_FALSE(fsys::exists(out / "new"));
  EXPECT_FALSE(fsys::exists(out / "made.bin"));
  // TearDown removes only dir_, so the outside tree is removed here.
  fsys::remove_all(out);
}

// Entries that are neither regular files nor directories are refused at
// once; a FIFO would otherwise block the open until a peer appears.
TEST_F(FsHost, RefusesSpecialFilesWithoutBlocking) {
  const fsys::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const uint32_t mode : {kRead, kWriteNew, kReadWrite}) {
    // The open runs on a framework thread inside a std::async task. The main thread can then give
    // up after five seconds instead of hanging on a blocked open.
    auto opened = std::async(std::launch::async, [&] {
      verr_t code = 0;
      run_on_vthread([&] {
        vhandle f = vufs_open("/tmphost/fifo", mode, 0, nullptr, nullptr);
        code = f ? 0 : verr_get();
        if (f) vufs_close(f);
      });
      return code;
    });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "open of a FIFO blocked, mode " << mode;
      // Frees the blocked open: a peer for either direction.
      const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      opened.wait();
      if (peer >= 0) ::close(peer);
      continue;
    }
    // Every mode must be refused with VERR_NOTSUP.
    EXPECT_EQ(opened.get(), VERR_NOTSUP) << "mode " << mode;
  }
}

// A directory never opens for writing: its listing is no place to store data.
TEST_F(FsHost, DirectoriesRefuseWriteAccess) {
  fsys::create_directories(dir_ / "d");
  run_on_vthread([&] {
    // An existing directory with and without '/', the root in both spellings, and a missing
    // "fresh/" that must not be created.
    for (const char* path : {"/tmphost/d", "/tmphost/d/", "/tmphost/", "/tmphost", "/tmphost/fresh/"}) {
      for (const uint32_t mode : {kWriteNew, kCreate}) {
        vhandle f = vufs_open(path, mode, 0, nullptr, nullptr);
        EXPECT_EQ(f, nullptr) << path << " mode " << mode;
        if (f) vufs_close(f);
        EXPECT_EQ(verr_get(), VERR_ACCESS) << path << " mode " << mode;
      }
    }
    vhandle l = vufs_open("/tmphost/d", kRead, 0, nullptr, nullptr);  // reading still lists
    EXPECT_NE(l, nullptr) << verr_get();
    if (l) vufs_close(l);
  });
  EXPECT_FALSE(fsys::exists(dir_ / "fresh"));
}

// A write the system refuses fails at that write, not silently in a buffer:
// the file-size limit stands in for a full disk.
TEST_F(FsHost, RefusedWritesFailAtTheWrite) {
  run_on_vthread([&] {
    vhandle f = vufs_open("/tmphost/limited.bin", kWriteNew, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr) << verr_get();
    const std::string block(1024, 'b');
    const std::string half(512, 'h');
    uint32_t first = 0;
    uint32_t straddling = 0;
    bool refused = true;
    verr_t code = 0;
    {
      // No output of any kind while the limit is in force.
      rlimit saved{};
      // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of ending the
      // process. The old limit and handler are restored before any check.
      getrlimit(RLIMIT_FSIZE, &saved);
      void (*old)(int) = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = 1536;
      setrlimit(RLIMIT_FSIZE, &small);
      first = static_cast<uint32_t>(block.size());
      // 1024 bytes fit below the 1536-byte limit. The second write would span 1024..2048: only 512
      // bytes are taken, and straddling reports that. The third write starts at 1536, nothing
      // fits, and it fails with VERR_SYSTEM.
      vufs_write(f, block.data(), &first, nullptr, nullptr);  // 0..1024: fits
      straddling = static_cast<uint32_t>(block.size());
      vufs_write(f, block.data(), &straddling, nullptr, nullptr);  // 1024..2048: half fits
      uint32_t len = static_cast<uint32_t>(half.size());
      refused = !vufs_write(f, half.data(), &len, nullptr, nullptr);  // all past the limit
      code = verr_get();
      setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, old);
    }
    EXPECT_EQ(first, 1024u);
    EXPECT_EQ(straddling, 512u);
    EXPECT_TRUE(refused);
    EXPECT_EQ(code, VERR_SYSTEM);
    EXPECT_TRUE(vufs_close(f));
  });
  // 1024 + 512 bytes reached the host.
  EXPECT_EQ(fsys::file_size(dir_ / "limited.bin"), 1536u);
}

// The creation time of stat and listings is the file's birth time where the
// file system records one, else its modification time; never the time of its
// last status change.
TEST_F(FsHost, CreationTimeIsTheBirthTime) {
  put_host_file(dir_ / "born.txt", "b");
  const fsys::path p = dir_ / "born.txt";
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001: access and modification
  // A wait of over a second puts the status change made next in a later second than the file's
  // creation.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0);  // the status change time is now
  struct statx st{};
  ASSERT_EQ(statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_CTIME, &st), 0);
  // The birth time where the host reports one; otherwise the modification time just set.
  const uint32_t expected =
      (st.stx_mask & STATX_BTIME) ? static_cast<uint32_t>(st.stx_btime.tv_sec) : 1000000000u;
  // If the expected value equalled the status change time, the check could not tell the two apart.
  ASSERT_NE(expected, static_cast<uint32_t>(st.stx_ctime.tv_sec));
  run_on_vthread([&] {
    vufs_attr a{};
    ASSERT_TRUE(vufs_stat("/tmphost/born.txt", &a)) << verr_get();
    EXPECT_EQ(a.ctime, expected);
    EXPECT_EQ(a.mtime, 1000000000u);
    vhandle l = vufs_open("/tmphost/", kRead, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr) << verr_get();
    const std::string text = read_all(l);
    vufs_close(l);
    // The listing carries the same times as stat: size 1, ctime as expected, and mtime and atime
    // both as set.
    EXPECT_NE(text.find("born.txt,16777216,1," + std::to_string(expected) + ",1000000000,1000000000;"),
              std::string::npos)
        << text;
  });
}

}  // namespace
