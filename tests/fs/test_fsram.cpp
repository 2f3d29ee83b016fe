// The RAM file system through the public file API: unnamed and named files,
// short writes at the maximum size, the maximum-size control value, wrapping
// positions, truncation, the RAM listing, unmounting, and several threads on
// one named file. Bodies run on framework threads so that the locks are real.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/verr.h"
#include "fs/vufs.h"
#include "tests/core/vthread_fixture.h"

namespace {

constexpr uint32_t kRW = VUFS_READ | VUFS_WRITE;
constexpr uint32_t kRWCreate = kRW | VUFS_CREATE;                                 // 259
constexpr uint32_t kSharedRWCreate = kRWCreate | VUFS_SHARE_READ | VUFS_SHARE_WRITE;  // 307
// The maximum size a fresh RAM file starts with, 4194304 bytes (4 MiB), as MaxSizeControlValue
// checks; writes stop short there and truncates beyond it fail.
constexpr uint32_t kDefaultMax = 0x400000;
// Passed as the attrs of an open, this value makes the file take positions modulo its maximum
// size, as the wrap tests show.
constexpr uint32_t kWrap = 0x8000;

// Appends name to VUFS_RAM_PREFIX with no separator of its own.
std::string ram_path(const std::string& name) { return std::string(VUFS_RAM_PREFIX) + name; }

// Opens with no extra argument and no iocb; attrs carries file attributes such as the wrap flag.
vhandle ram_open(const std::string& name, uint32_t mode, uint32_t attrs = 0) {
  return vufs_open(ram_path(name).c_str(), mode, attrs, nullptr, nullptr);
}

// Writes data at pos; returns the count stored, or -1 when the write failed.
int64_t write_at(vhandle f, int64_t pos, const std::string& data) {
  // vufs_seek takes the position by pointer; a failed seek and a failed write both give -1, so
  // callers cannot tell them apart.
  if (!vufs_seek(f, &pos)) return -1;
  uint32_t len = static_cast<uint32_t>(data.size());
  // On success len is updated in place to the count actually stored, which can be below
  // data.size(): a 5 MiB write into an empty file stores 4194304.
  return vufs_write(f, data.data(), &len, nullptr, nullptr) ? int64_t{len} : -1;
}

// Everything from pos to the end.
std::string read_from(vhandle f, int64_t pos) {
  std::string out;
  // Failures come back as sentinel strings, so a comparison in a test fails visibly instead of
  // aborting.
  if (!vufs_seek(f, &pos)) return "<seek failed>";
  char buf[4096];
  // Reads 4096-byte chunks until a read returns 0 bytes, the end signal; a read failure returns a
  // sentinel and drops what was read so far.
  for (;;) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr)) return "<read failed>";
    if (len == 0) return out;
    out.append(buf, len);
  }
}

// Control code 0 is the maximum size as a 4-byte value; the EXPECTs record a failure but v is
// still returned, 0 if getopt failed.
uint32_t max_size(vhandle f) {
  uint32_t v = 0;
  uint32_t len = sizeof v;
  EXPECT_TRUE(vufs_getopt(f, 0, &v, &len));
  EXPECT_EQ(len, 4u);
  return v;
}

// len goes in by pointer as 4; a 3-byte len fails with VERR_INVAL, as the bad-case table checks.
bool set_max_size(vhandle f, uint32_t v) {
  uint32_t len = sizeof v;
  return vufs_setopt(f, 0, &v, &len);
}

// One parsed listing record; the three times that follow size in the text are read and discarded.
struct record {
  std::string name;
  uint32_t flags;
  unsigned long long size;
};

// Opens path (a directory) and parses its listing records.
std::vector<record> list(const char* path) {
  std::vector<record> out;
  // Opening the directory for reading yields its listing as text; for the RAM root that listing is
  // itself an unnamed file and shows up in its own output.
  vhandle l = vufs_open(path, VUFS_READ, 0, nullptr, nullptr);
  EXPECT_NE(l, nullptr) << verr_get();
  if (!l) return out;
  const std::string text = read_from(l, 0);
  vufs_close(l);
  size_t start = 0;
  // Records end in ';' and hold name,flags,size,ctime,mtime,atime; a record short of fields fails
  // the count of 6, and a name stops at the first comma, capped at 255 characters.
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
    const std::string rec = text.substr(start, end - start);
    record r{};
    char name[256] = {};
    unsigned c, m, a;
    EXPECT_EQ(std::sscanf(rec.c_str(), "%255[^,],%u,%llu,%u,%u,%u", name, &r.flags, &r.size, &c, &m, &a), 6) << rec;
    r.name = name;
    out.push_back(r);
  }
  // After the loop start sits just past the last ';', so equality means nothing trails the last
  // record; an empty listing also passes.
  EXPECT_EQ(start, text.size()) << "trailing bytes after the last record";
  return out;
}

size_t unnamed_count(const std::vector<record>& recs) {
  size_t n = 0;
  // Unnamed files list under the name ".", so this counts unnamed files, the open listing
  // included.
  for (const auto& r : recs) n += r.name == ".";
  return n;
}

TEST(FsRam, UnnamedFilesAreDistinctAndFreedByTheirLastClose) {
  run_on_vthread([] {
    // Each list() call adds one listing file of its own, so the same offset is in every count and
    // the +2, +1, +0 differences cancel it.
    const size_t before = unnamed_count(list(VUFS_RAM_PREFIX));  // the listing itself counts
    vhandle a = ram_open(".", kRWCreate);
    vhandle b = ram_open(".", kRWCreate);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(write_at(a, 0, "only in a"), 9);
    // b is a separate empty file: opening "." with create makes a new unnamed file each time.
    EXPECT_EQ(read_from(b, 0), "");
    EXPECT_EQ(read_from(a, 0), "only in a");
    EXPECT_EQ(unnamed_count(list(VUFS_RAM_PREFIX)), before + 2);
    // Closing the only handle of an unnamed file frees it, so it drops out of the next listing.
    EXPECT_TRUE(vufs_close(a));
    EXPECT_EQ(unnamed_count(list(VUFS_RAM_PREFIX)), before + 1);
    EXPECT_TRUE(vufs_close(b));
    EXPECT_EQ(unnamed_count(list(VUFS_RAM_PREFIX)), before);
  });
}

TEST(FsRam, NamedFileOutlivesItsHandlesUntilRemoved) {
  run_on_vthread([] {
    // 0x10 is kept as an attribute and comes back in the stat flags beside VUFS_ATTR_FILE.
    vhandle f = ram_open("notes.txt", kRWCreate, 0x10);
    ASSERT_NE(f, nullptr) << verr_get();
    EXPECT_EQ(write_at(f, 0, "hello"), 5);
    EXPECT_TRUE(vufs_close(f));

    // Another letter case names the same file; its content survived.
    f = ram_open("NOTES.TXT", VUFS_READ);
    ASSERT_NE(f, nullptr) << verr_get();
    EXPECT_EQ(read_from(f, 0), "hello");
    EXPECT_TRUE(vufs_close(f));

    vufs_attr a{};
    ASSERT_TRUE(vufs_stat(ram_path("Notes.Txt").c_str(), &a));
    EXPECT_EQ(a.flags, VUFS_ATTR_FILE | 0x10);
    EXPECT_EQ(a.size, 5u);
    // Only the order of creation, modification and access times is checked, never exact values.
    EXPECT_LE(a.ctime, a.mtime);
    EXPECT_LE(a.mtime, a.atime);

    // VUFS_EXCL with create refuses an existing name with VERR_EXISTS and opens nothing.
    EXPECT_EQ(ram_open("notes.txt", kRWCreate | VUFS_EXCL), nullptr);
    EXPECT_EQ(verr_get(), VERR_EXISTS);

    EXPECT_TRUE(vufs_remove(ram_path("notes.txt").c_str()));
    EXPECT_EQ(ram_open("notes.txt", VUFS_READ), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    EXPECT_FALSE(vufs_stat(ram_path("notes.txt").c_str(), &a));
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    EXPECT_TRUE(vufs_remove(ram_path("notes.txt").c_str()));  // a missing name is no error

    f = ram_open("notes.txt", kRWCreate);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_from(f, 0), "") << "a re-created file starts empty";
    // Removing a file that still has handles destroys it: the handles fail.
    EXPECT_TRUE(vufs_remove(ram_path("notes.txt").c_str()));
    // Once removed, the file is gone for every handle: the write fails with VERR_GONE, yet closing
    // the dead handle still succeeds.
    uint32_t len = 1;
    EXPECT_FALSE(vufs_write(f, "x", &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    EXPECT_TRUE(vufs_close(f));
  });
}

TEST(FsRam, PathErrors) {
  struct row {
    const char* op;
    std::string path;
    uint32_t mode;
    verr_t want;
  };
  // A '/' inside a name is a bad name; names starting with '.' are not found by open, while stat
  // and remove refuse them as unsupported; removing the root itself is unsupported too.
  const row rows[] = {
      {"open", ram_path("dir/file"), kRWCreate, VERR_BADNAME},
      {"open", ram_path("missing"), kRW, VERR_NOTFOUND},
      {"open", ram_path(".hidden"), kRW, VERR_NOTFOUND},
      {"stat", ram_path(".hidden"), 0, VERR_NOTSUP},
      {"stat", ram_path("missing"), 0, VERR_NOTFOUND},
      {"remove", ram_path(".hidden"), 0, VERR_NOTSUP},
      {"remove", VUFS_RAM_PREFIX, 0, VERR_NOTSUP},
  };
  run_on_vthread([&] {
    for (const row& r : rows) {
      const std::string what = r.op + (" " + r.path);
      bool ok;
      vufs_attr a{};
      if (std::string(r.op) == "open") {
        vhandle f = vufs_open(r.path.c_str(), r.mode, 0, nullptr, nullptr);
        ok = f != nullptr;
        if (f) vufs_close(f);
      } else if (std::string(r.op) == "stat") {
        ok = vufs_stat(r.path.c_str(), &a);
      } else {
        ok = vufs_remove(r.path.c_str());
      }
      EXPECT_FALSE(ok) << what;
      EXPECT_EQ(verr_get(), r.want) << what;
    }
    // Every field starts nonzero so the zero checks below prove stat wrote each one for the root.
    vufs_attr a{1, 1, 1, 1, 1};
    ASSERT_TRUE(vufs_stat(VUFS_RAM_PREFIX, &a));
    EXPECT_EQ(a.flags, 0xa000000u);
    EXPECT_EQ(a.ctime | a.mtime | a.atime, 0u);
    EXPECT_EQ(a.size, 0u);
  });
}

TEST(FsRam, WritesStopShortAtTheMaximumSize) {
  run_on_vthread([] {
    vhandle f = ram_open(".", kRWCreate);
    ASSERT_NE(f, nullptr);
    // 5 MiB of 'z' with an 'e' at the last byte the maximum allows, so the tail read shows exactly
    // where storage stopped.
    std::string big(5u << 20, 'z');
    big[kDefaultMax - 1] = 'e';
    uint32_t len = static_cast<uint32_t>(big.size());
    // A write past the maximum still succeeds, short: len becomes 4194304 and the position moves
    // only that far.
    ASSERT_TRUE(vufs_write(f, big.data(), &len, nullptr, nullptr));
    EXPECT_EQ(len, kDefaultMax);
    EXPECT_EQ(vufs_file_position(f), kDefaultMax);
    len = 10;  // at the maximum: nothing stored, no error
    EXPECT_TRUE(vufs_write(f, big.data(), &len, nullptr, nullptr));
    EXPECT_EQ(len, 0u);
    // From 4194301 three bytes remain, "zze", the last being the marker.
    EXPECT_EQ(read_from(f, kDefaultMax - 3), "zze");
    EXPECT_EQ(read_from(f, kDefaultMax + 100), "") << "reading past the end gives 0 bytes";

    EXPECT_TRUE(vufs_close(f));
  });
}

// Positions are 64-bit: one at or past the maximum stores and reads nothing,
// however its low 32 bits look; with the wrap flag the whole position is
// taken modulo the maximum.
TEST(FsRam, PositionsAtFourGibibytesAndBeyondDoNotWrap) {
  run_on_vthread([] {
    vhandle f = ram_open(".", kRWCreate);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(write_at(f, 0, "abcdef"), 6);
    // Each position is at or past the maximum; 2^32, 2^32+2 and 2^40+1 have low 32 bits 0, 2 and
    // 1, inside the file, so a cut-down position would overwrite "abcdef".
    for (const int64_t pos : {int64_t{0xFFFFFFF8}, int64_t{1} << 32, (int64_t{1} << 32) + 2,
                              (int64_t{1} << 40) + 1, int64_t{kDefaultMax}}) {
      SCOPED_TRACE(pos);
      EXPECT_EQ(write_at(f, pos, "lo"), 0);
      // A zero-byte write leaves the position where the seek put it.
      EXPECT_EQ(vufs_file_position(f), static_cast<uint64_t>(pos)) << "nothing stored, nothing moved";
      EXPECT_EQ(read_from(f, pos), "");
    }
    EXPECT_EQ(read_from(f, 0), "abcdef");
    EXPECT_TRUE(vufs_close(f));

    // 2^32 is 4096 modulo 12288, while its low 32 bits are 0.
    vhandle w = ram_open(".", kRWCreate, kWrap);
    ASSERT_NE(w, nullptr);
    // With a 12288-byte maximum, 4294967296 = 349525 × 12288 + 4096, so the write lands at 4096.
    ASSERT_TRUE(set_max_size(w, 12288));
    EXPECT_EQ(write_at(w, int64_t{1} << 32, "xyz"), 3);
    EXPECT_EQ(read_from(w, 4096).substr(0, 3), "xyz");
    // The file grew to 4099 bytes with nothing stored before 4096, so its start reads as zeros.
    EXPECT_EQ(read_from(w, 0).substr(0, 3), std::string(3, '\0'));
    EXPECT_TRUE(vufs_close(w));
  });
}

TEST(FsRam, GapsReadAsZeros) {
  run_on_vthread([] {
    vhandle f = ram_open(".", kRWCreate);
    ASSERT_NE(f, nullptr);
    // 8192 bytes of 0xAA, then a cut to 0: the old bytes must not reappear when the file grows
    // again.
    EXPECT_EQ(write_at(f, 0, std::string(8192, '\xAA')), 8192);
    int64_t size = 0;
    ASSERT_TRUE(vufs_truncate(f, &size));
    EXPECT_EQ(write_at(f, 100, "x"), 1);
    // Writing at 100 after the cut grows the file to 101; bytes 0 to 99 read as zeros, not 0xAA.
    EXPECT_EQ(read_from(f, 0), std::string(100, '\0') + "x");
    size = 6000;  // growing truncate within the old buffer
    ASSERT_TRUE(vufs_truncate(f, &size));
    // Growing to 6000 adds 5899 zero bytes after the 101 written, 100 + 1 + 5899 = 6000, still
    // with no 0xAA showing.
    EXPECT_EQ(read_from(f, 0), std::string(100, '\0') + "x" + std::string(5899, '\0'));
    EXPECT_TRUE(vufs_close(f));
  });
}

TEST(FsRam, TruncateCutsGrowsAndStopsAtTheMaximum) {
  run_on_vthread([] {
    vhandle f = ram_open(".", kRWCreate);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_at(f, 0, "abcdef"), 6);
    int64_t size = 3;
    ASSERT_TRUE(vufs_truncate(f, &size));
    // The new size comes back through the pointer, and a position past the new end, here 6, is
    // pulled back to it.
    EXPECT_EQ(size, 3);
    EXPECT_EQ(vufs_file_position(f), 3u);
    EXPECT_EQ(read_from(f, 0), "abc");

    int64_t pos = 2;  // -1 means the handle's position
    ASSERT_TRUE(vufs_seek(f, &pos));
    size = -1;
    ASSERT_TRUE(vufs_truncate(f, &size));
    // -1 resolved to the position 2, and the resolved size is written back.
    EXPECT_EQ(size, 2);
    EXPECT_EQ(read_from(f, 0), "ab");

    size = 20000;
    ASSERT_TRUE(vufs_truncate(f, &size));
    EXPECT_EQ(read_from(f, 0), "ab" + std::string(19998, '\0'));

    ASSERT_TRUE(set_max_size(f, 24576));
    size = 24577;
    // One byte over the 24576 maximum fails with VERR_NOMEM, unlike a write, which stops short.
    EXPECT_FALSE(vufs_truncate(f, &size));
    EXPECT_EQ(verr_get(), VERR_NOMEM);
    EXPECT_EQ(read_from(f, 0).size(), 20000u) << "a failed truncate leaves the size";
    size = 24576;
    EXPECT_TRUE(vufs_truncate(f, &size));
    EXPECT_TRUE(vufs_close(f));
  });
}

TEST(FsRam, MaxSizeControlValue) {
  struct row {
    uint32_t set;
    uint32_t want;
  };
  // Settings round up to a multiple of 4096 with 4096 as the floor; 0xFFFFFFFF cannot round up
  // within 32 bits and goes down to 0xFFFFF000.
  const row rows[] = {{0, 4096},       {1, 4096},       {4096, 4096},          {4097, 8192},
                      {0x400000, 0x400000}, {0xFFFFF000u, 0xFFFFF000u}, {0xFFFFFFFFu, 0xFFFFF000u}};
  run_on_vthread([&] {
    vhandle f = ram_open(".", kRWCreate);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(max_size(f), kDefaultMax);
    for (const row& r : rows) {
      EXPECT_TRUE(set_max_size(f, r.set)) << r.set;
      EXPECT_EQ(max_size(f), r.want) << r.set;
    }

    char name[16] = {};
    uint32_t len = sizeof name;
    // Code 0x80000000 returns the control's name as text, not its value; with len 3 the name is
    // cut to "max" rather than failing.
    ASSERT_TRUE(vufs_getopt(f, 0x80000000u, name, &len));
    EXPECT_EQ(std::string(name, len), "max size");
    len = 3;
    ASSERT_TRUE(vufs_getopt(f, 0x80000000u, name, &len));
    EXPECT_EQ(std::string(name, len), "max");

    struct bad {
      bool set;
      uint32_t code;
      uint32_t len;
      verr_t want;
    };
    // Reading the value into 3 bytes is too small; unknown codes, with or without the high bit,
    // are not found; a 3-byte set is invalid; a name cannot be set.
    const bad bads[] = {{false, 0, 3, VERR_TOOSMALL}, {false, 0x80000001u, 8, VERR_NOTFOUND},
                        {false, 5, 8, VERR_NOTFOUND},  {true, 0, 3, VERR_INVAL},
                        {true, 0x80000000u, 4, VERR_NOTSUP}, {true, 5, 4, VERR_NOTFOUND}};
    for (const bad& b : bads) {
      uint32_t v = 8192;
      uint32_t n = b.len;
      const bool ok = b.set ? vufs_setopt(f, b.code, &v, &n) : vufs_getopt(f, b.code, &v, &n);
      EXPECT_FALSE(ok) << b.set << " " << b.code;
      EXPECT_EQ(verr_get(), b.want) << b.set << " " << b.code;
    }

    // Lowering the maximum below the content cuts it.
    ASSERT_TRUE(set_max_size(f, kDefaultMax));
    EXPECT_EQ(write_at(f, 0, std::string(10000, 'q')), 10000);
    // 4000 rounds up to 4096, and the 10000-byte content is cut to that new maximum.
    ASSERT_TRUE(set_max_size(f, 4000));
    EXPECT_EQ(max_size(f), 4096u);
    EXPECT_EQ(read_from(f, 0), std::string(4096, 'q'));
    // Only 6 of the 10 bytes fit between 4090 and 4096.
    EXPECT_EQ(write_at(f, 4090, "0123456789"), 6);
    EXPECT_TRUE(vufs_close(f));
  });
}

TEST(FsRam, WrapFlagTakesPositionsModuloTheMaximum) {
  run_on_vthread([] {
    vhandle f = ram_open(".", kRWCreate, kWrap);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(set_max_size(f, 4096));
    // 3 × 4096 + 5 = 12293, which wraps to 5 under the 4096 maximum.
    EXPECT_EQ(write_at(f, 3 * 4096 + 5, "abc"), 3);
    EXPECT_EQ(read_from(f, 5), "abc");
    // 4102 wraps to 6, the second written byte; the file ends at 8, leaving "bc".
    EXPECT_EQ(read_from(f, 4096 + 6), "bc");
    // 4094 leaves 2 bytes before the maximum; the rest is dropped, not wrapped to position 0.
    EXPECT_EQ(write_at(f, 4094, "wxyz"), 2) << "a write does not wrap within itself";
    EXPECT_TRUE(vufs_close(f));
  });
}

TEST(FsRam, ListingHoldsEveryFileInCreationOrder) {
  run_on_vthread([] {
    vhandle named = ram_open("listed", kRWCreate);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(write_at(named, 0, "123"), 3);
    // An unnamed file opened with VUFS_ATTR_DIR as its attrs; its record shows the attrs as given.
    vhandle unnamed = ram_open(".", kRWCreate, VUFS_ATTR_DIR);
    ASSERT_NE(unnamed, nullptr);

    const std::vector<record> recs = list(VUFS_RAM_PREFIX);
    ASSERT_GE(recs.size(), 3u);
    size_t i = 0;
    while (i < recs.size() && recs[i].name != "listed") ++i;
    ASSERT_LT(i + 2, recs.size());
    EXPECT_EQ(recs[i].flags, VUFS_ATTR_FILE);
    EXPECT_EQ(recs[i].size, 3u);
    EXPECT_EQ(recs[i + 1].name, ".");
    EXPECT_EQ(recs[i + 1].flags, VUFS_ATTR_DIR) << "a listing carries what it lists, no file bit";
    // The listing file itself comes last, flagged as a mount directory.
    EXPECT_EQ(recs.back().name, ".");
    EXPECT_EQ(recs.back().flags, 0xa000000u);

    EXPECT_TRUE(vufs_close(unnamed));
    EXPECT_TRUE(vufs_close(named));
    EXPECT_TRUE(vufs_remove(ram_path("listed").c_str()));
    for (const record& r : list(VUFS_RAM_PREFIX)) EXPECT_NE(r.name, "listed");
  });
}

TEST(FsRam, UnmountDestroysTheInstanceFiles) {
  run_on_vthread([] {
    vhandle probe = ram_open(".", kRWCreate);  // makes sure the built-in types are registered
    ASSERT_NE(probe, nullptr);
    vufs_close(probe);
    // The built-in RAM type is looked up by name; mounting it again makes a second, separate
    // instance.
    vhandle type = vufs_find("fsram");
    ASSERT_NE(type, nullptr);
    vhandle mount = nullptr;
    ASSERT_EQ(vufs_mount_at(&mount, "/ramtest/second/", type, nullptr), 0);

    vhandle named = vufs_open("/ramtest/second/kept", kRWCreate, 0, nullptr, nullptr);
    vhandle unnamed = vufs_open("/ramtest/second/.", kRWCreate, 0, nullptr, nullptr);
    ASSERT_NE(named, nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(write_at(named, 0, "data"), 4);
    const std::vector<record> recs = list("/ramtest/second/");
    // kept, the unnamed file and the listing itself make three.
    ASSERT_EQ(recs.size(), 3u) << "the second instance lists only its own files";
    EXPECT_EQ(recs[0].name, "kept");
    EXPECT_EQ(ram_open("kept", VUFS_READ), nullptr) << "instances do not share names";

    vobj_release(mount);  // unmounts
    uint32_t len = 1;
    char c;
    // After the release the instance's files are destroyed under their open handles: reads and
    // writes fail with VERR_GONE.
    EXPECT_FALSE(vufs_read(named, &c, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    EXPECT_FALSE(vufs_write(unnamed, "x", &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    vufs_close(named);
    vufs_close(unnamed);
    EXPECT_EQ(vufs_open("/ramtest/second/kept", VUFS_READ, 0, nullptr, nullptr), nullptr);
  });
}

TEST(FsRam, ThreadsShareOneNamedFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr size_t kSlot = 64;
  // The first path operation sets up the built-in types; a thread that meets
  // that set-up running elsewhere fails at once (-11), so it runs first.
  run_on_vthread([] { EXPECT_FALSE(list(VUFS_RAM_PREFIX).empty()); });
  // Each slot thread writes only its own 64-byte slot of one file, so the final content is fixed
  // whatever the interleaving.
  std::vector<std::unique_ptr<framework_thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<framework_thread>([t] {
      const std::string mine(kSlot, static_cast<char>('a' + t));
      for (int i = 0; i < kRounds; ++i) {
        // Each round reopens the file with shared read and write, so opens and closes race the
        // other threads; "Shared.bin" and "shared.bin" name one file.
        vhandle f = ram_open("Shared.bin", kSharedRWCreate);
        ASSERT_NE(f, nullptr) << verr_get();
        ASSERT_EQ(write_at(f, int64_t{t} * kSlot, mine), static_cast<int64_t>(kSlot));
        char back[kSlot];
        uint32_t len = kSlot;
        int64_t pos = int64_t{t} * kSlot;
        ASSERT_TRUE(vufs_seek(f, &pos));
        ASSERT_TRUE(vufs_read(f, back, &len, nullptr, nullptr));
        ASSERT_EQ(std::string(back, len), mine);
        ASSERT_TRUE(vufs_close(f));
      }
    }));
  }
  // Alongside: a file that is created, written and removed while others use
  // it, and listings and stats of the whole instance.
  threads.push_back(std::make_unique<framework_thread>([] {
    for (int i = 0; i < kRounds; ++i) {
      vhandle f = ram_open("churn", kSharedRWCreate);
      ASSERT_NE(f, nullptr) << verr_get();
      uint32_t len = 4;
      // The remover may destroy churn between open and write, so VERR_GONE is the one accepted
      // failure.
      if (!vufs_write(f, "abcd", &len, nullptr, nullptr)) {
        EXPECT_EQ(verr_get(), VERR_GONE);
      }
      vufs_close(f);
    }
  }));
  threads.push_back(std::make_unique<framework_thread>([] {
    for (int i = 0; i < kRounds; ++i) {
      // Removing a missing name succeeds, so this holds in every round whether churn exists or
      // not.
      EXPECT_TRUE(vufs_remove(ram_path("churn").c_str()));
      vufs_attr a{};
      // shared.bin is absent only before a slot thread first creates it, hence VERR_NOTFOUND as
      // the accepted failure.
      if (!vufs_stat(ram_path("shared.bin").c_str(), &a)) {
        EXPECT_EQ(verr_get(), VERR_NOTFOUND);
      }
      EXPECT_FALSE(list(VUFS_RAM_PREFIX).empty());
    }
  }));
  // Each of the six threads must join with 0.
  for (auto& t : threads) EXPECT_EQ(t->join(), 0);

  run_on_vthread([] {
    vhandle f = ram_open("shared.bin", VUFS_READ);
    ASSERT_NE(f, nullptr);
    std::string want;
    for (int t = 0; t < kThreads; ++t) want += std::string(kSlot, static_cast<char>('a' + t));
    // 256 bytes: four 64-byte slots of 'a' to 'd' in slot order.
    EXPECT_EQ(read_from(f, 0), want);
    EXPECT_TRUE(vufs_close(f));
    EXPECT_TRUE(vufs_remove(ram_path("shared.bin").c_str()));
    // churn may exist again after the last churn round, so it is removed too; a missing name also
    // succeeds.
    EXPECT_TRUE(vufs_remove(ram_path("churn").c_str()));
  });
}

}  // namespace
