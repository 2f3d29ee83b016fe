// The file-system core: name tree, registry, mounts, path resolution, file
// operations, sharing and owners that go away.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/fs/memtype.h"
#include "fs/vufs.h"
#include "fs/vufs_escape.h"
#include "fs/vufs_tree.h"
#include "tests/core/vthread_fixture.h"

namespace {

// Reads in 512-byte chunks until a read fails or returns no bytes. A failure is not told apart
// from the end, so the result is whatever arrived before it.
std::string read_all(vhandle f) {
  std::string out;
  char buf[512];
  for (;;) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// Mode bits shared by most tests here: both accesses, shares for read and write but not call, and
// create when missing; extra ORs in further bits.
vhandle open_rw(const char* path, uint32_t extra = 0) {
  return vufs_open(path, VUFS_READ | VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_CREATE | extra, 0,
                   nullptr, nullptr);
}

struct node_rec : vufs_node {};
// make_node ignores the name it is given. The walk must set the name itself, since a node created
// this way is later found with name "z".
vufs_node* make_node(void*, std::string_view, verr_t*) { return new node_rec; }
// Frees what make_node allocated; passed as the destroy callback both to the walk and to every
// prune below.
void free_node(void*, vufs_node* n) { delete n; }

TEST(VufsTree, OrdersCaseInsensitivelyAndPrunesEmptyAncestors) {
  vufs_node root;
  vufs_walk w;
  w.mode = vufs_walk_mode::create;
  w.make = make_node;
  w.destroy = free_node;
  // "A/y" and "a/z" land under one child, and "B" walks to the existing "b". The leading slash of
  // "/_/q" is dropped, so the root ends with three children, each keeping the spelling that
  // created it.
  for (const char* p : {"b/x", "A/y", "a/z", "/_/q", "B"}) ASSERT_EQ(vufs_tree_walk(&root, p, &w), 0) << p;
  std::string order;
  for (auto& [name, child] : root.children) order += name + " ";
  EXPECT_EQ(order, "_ A b ");  // '_' (0x5f) sorts before folded letters

  vufs_walk look;
  // A walk left in its default mode only looks up: extra slashes collapse and case folds, so
  // "//a///Z" finds z, and a missing name gives VERR_NOTFOUND instead of creating one.
  ASSERT_EQ(vufs_tree_walk(&root, "//a///Z", &look), 0);
  EXPECT_EQ(look.node->name, "z");
  EXPECT_EQ(vufs_tree_walk(&root, "a/missing", &look), VERR_NOTFOUND);

  vufs_node* z = look.node;
  ASSERT_EQ(vufs_tree_walk(&root, "a/z", &look), 0);
  vufs_tree_prune(look.node, nullptr, free_node, nullptr);  // z goes; A keeps y
  EXPECT_EQ(vufs_tree_walk(&root, "a/z", &look), VERR_NOTFOUND);
  EXPECT_EQ(vufs_tree_walk(&root, "a/y", &look), 0);
  (void)z;
  vufs_tree_prune(look.node, nullptr, free_node, nullptr);  // y, then A
  EXPECT_EQ(root.children.count("a"), 0u);
  // Each remaining leaf's prune also removes its now empty parent, which is why the root ends
  // empty.
  for (const char* p : {"b/x", "_/q"}) {
    ASSERT_EQ(vufs_tree_walk(&root, p, &look), 0);
    vufs_tree_prune(look.node, nullptr, free_node, nullptr);
  }
  EXPECT_TRUE(root.children.empty());
}

// In a strict tree, intermediate nodes come out plain (directories) and the leaf does not. A
// directory is reached only with a trailing slash and an object only without one; a create walk
// naming a directory as an object fails with VERR_BUSY.
TEST(VufsTree, StrictTreeSeparatesDirectoriesFromObjects) {
  vufs_node root;
  root.strict = true;
  vufs_walk w;
  w.mode = vufs_walk_mode::create;
  w.make = make_node;
  w.destroy = free_node;
  ASSERT_EQ(vufs_tree_walk(&root, "dev/netif/eth0", &w), 0);
  EXPECT_FALSE(w.node->plain);
  EXPECT_TRUE(w.node->parent->plain);
  vufs_walk look;
  EXPECT_EQ(vufs_tree_walk(&root, "dev/", &look), 0);
  EXPECT_EQ(vufs_tree_walk(&root, "dev", &look), VERR_NOTFOUND);
  EXPECT_EQ(vufs_tree_walk(&root, "dev/netif/eth0/", &look), VERR_NOTFOUND);
  EXPECT_EQ(vufs_tree_walk(&root, "dev/netif", &w), VERR_BUSY);
  ASSERT_EQ(vufs_tree_walk(&root, "dev/netif/eth0", &look), 0);
  vufs_tree_prune(look.node, nullptr, free_node, nullptr);
  EXPECT_TRUE(root.children.empty());
}

// Type names match case-insensitively. A second register under another spelling returns the same
// handle with its table replaced, and every register or find hands out a reference of its own.
TEST(VufsRegistry, ReRegisteringReplacesTheTableOfTheSameType) {
  run_on_vthread([] {
    vufs_ops a = memtype::ops();
    vhandle t1 = vufs_register("fsRegTest", &a);
    ASSERT_NE(t1, nullptr);
    vufs_ops b{};
    vhandle t2 = vufs_register("FSREGTEST", &b);
    EXPECT_EQ(t1, t2);
    vhandle found = vufs_find("fsregtest");
    EXPECT_EQ(found, t1);
    EXPECT_EQ(vufs_find(""), nullptr);
    EXPECT_EQ(verr_get(), VERR_BADNAME);
    EXPECT_EQ(vufs_find("fsnosuchtype"), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    EXPECT_EQ(vufs_register(nullptr, &a), nullptr);
    EXPECT_EQ(verr_get(), VERR_INVAL);
    // Three references were handed out (two registers, one find). Only after all three are
    // released does lookup fail.
    for (vhandle h : {found, t2, t1}) vobj_release(h);
    EXPECT_EQ(vufs_find("fsregtest"), nullptr);  // gone with its last reference
  });
}

// Re-registering a live type while other threads call its slots: callers see
// the old table or the new one, never a table being overwritten.
TEST(VufsRegistry, ReRegisteringUnderLoadIsSafe) {
  // Both handles are set on the vthread and used from framework threads. An ASSERT inside the
  // lambda returns only from the lambda, so a null f is checked again below.
  vhandle m = nullptr;
  vhandle f = nullptr;
  run_on_vthread([&] {
    m = memtype::mount("/rereg/");
    ASSERT_NE(m, nullptr);
    f = open_rw("/rereg/x");
    ASSERT_NE(f, nullptr);
    uint32_t len = 4;
    ASSERT_TRUE(vufs_write(f, "data", &len, nullptr, nullptr));
  });
  if (!f) return;
  std::atomic<int> failures{0};
  {
    framework_thread reader([&] {
      for (int i = 0; i < 2000; ++i) {
        char buf[8];
        uint32_t len = sizeof buf;
        // Rewinds each round so that every read should return exactly the four bytes written
        // during setup.
        vufs_file_set_position(f, 0);
        if (!vufs_read(f, buf, &len, nullptr, nullptr) || len != 4) ++failures;
      }
    });
    framework_thread registrar([&] {
      // Both tables share the read slot and differ only in stat. Reads stay valid whichever table
      // is current when a call begins.
      vufs_ops tables[2] = {memtype::ops(), memtype::ops()};
      tables[1].stat = nullptr;
      for (int i = 0; i < 2000; ++i) {
        // i & 1 alternates the two tables. Each register returns a reference that is released at
        // once, so the type never gains references.
        vhandle t = vufs_register("FSMEMTEST", &tables[i & 1]);
        if (!t) ++failures;
        vobj_release(t);
      }
    });
  }
  // Read only after the block, when both framework_thread objects have gone out of scope.
  EXPECT_EQ(failures.load(), 0);
  run_on_vthread([&] {
    vufs_close(f);
    vobj_release(m);
  });
}

// One bound for listing records everywhere: a name of 255 bytes with the
// widest fields is written, also when every character is escaped; a record
// longer than the buffer is not.
TEST(VufsListing, RecordsOfNamesUpTo255BytesAreWritten) {
  run_on_vthread([] {
    vhandle l = vufs_listing_open(VUFS_ATTR_DIR);
    ASSERT_NE(l, nullptr);
    const vufs_attr widest{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT64_MAX};
    // 66 bytes: five numbers of 10, 20, 10, 10 and 10 digits, five commas and the closing ';'.
    const std::string fields = ",4294967295,18446744073709551615,4294967295,4294967295,4294967295;";
    const std::string name(255, 'n');
    EXPECT_EQ(vufs_listing_add(l, name.c_str(), widest), 1);
    // A name making name plus widest fields exactly VUFS_LIST_RECORD_MAX bytes is refused with 0.
    // It leaves nothing behind, since the read below holds only the three accepted records.
    EXPECT_EQ(vufs_listing_add(l, std::string(VUFS_LIST_RECORD_MAX - fields.size(), 'x').c_str(), widest), 0);
    EXPECT_EQ(vufs_listing_add(l, name.c_str(), vufs_attr{}), 1);
    const std::string commas(255, ',');
    // Each comma becomes the three bytes "%2C", so the escaped record is 765 + 66 = 831 bytes, and
    // it is still accepted.
    EXPECT_EQ(vufs_listing_add(l, commas.c_str(), widest), 1);
    std::string escaped;
    for (int i = 0; i < 255; i++) escaped += "%2C";
    // Rewinding makes the read start at the first record rather than where the adds stopped.
    ASSERT_EQ(vufs_listing_rewind(l), 0);
    EXPECT_EQ(read_all(l), name + fields + name + ",0,0,0,0,0;" + escaped + fields);
    vufs_close(l);
  });
}

// Names with ',' or ';' (legal on FAT) are escaped in records, so that a
// listing stays readable; unescaping is exact for the three sequences and
// leaves any other '%' alone.
TEST(VufsListing, NamesWithSeparatorsAreEscaped) {
  const struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"report, final.txt", "report%2C final.txt"},
      {"a;b", "a%3Bb"},
      {"50%.txt", "50%25.txt"},
      {",;%", "%2C%3B%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vufs_name_escape(c.name), c.escaped);
    EXPECT_EQ(vufs_name_unescape(c.escaped), c.name);
  }
  EXPECT_EQ(vufs_name_unescape("a%2cb%3bc"), "a,b;c");  // either case of hex digits
  // Only the three exact sequences are decoded: "%41" is valid hex but not one of them, and "a%2"
  // is cut short, so both come back unchanged.
  for (const char* kept : {"50%.txt", "%", "a%2", "%41", "%%"}) EXPECT_EQ(vufs_name_unescape(kept), kept);
  run_on_vthread([] {
    vhandle l = vufs_listing_open(VUFS_ATTR_DIR);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(vufs_listing_add(l, "x, y;z", vufs_attr{1, 2, 3, 4, 5}), 1);
    ASSERT_EQ(vufs_listing_rewind(l), 0);
    // Attribute {1, 2, 3, 4, 5} is written as 1,5,2,3,4: the fifth member moves to second place.
    EXPECT_EQ(read_all(l), "x%2C y%3Bz,1,5,2,3,4;");
    vufs_close(l);
  });
}

TEST(VufsPaths, SlashesAndLetterCaseResolveAlike) {
  run_on_vthread([] {
    // The mount point is spelled "Mnt" but is reached below as "mnt" and "PATHS". Case and
    // repeated slashes do not matter at the mount level either.
    vhandle m = memtype::mount("/paths/Mnt/");
    ASSERT_NE(m, nullptr);
    vhandle f = open_rw("/paths/mnt/obj");
    ASSERT_NE(f, nullptr);
    uint32_t len = 5;
    ASSERT_TRUE(vufs_write(f, "hello", &len, nullptr, nullptr));
    vhandle g = vufs_open("//PATHS///mnt//OBJ", VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE, 0, nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(read_all(g), "hello");
    // Names holding a record separator are refused at open with VERR_NAMETOOLONG, so they never
    // reach the type.
    for (const char* bad : {"/paths/mnt/a,b", "/paths/mnt/a;b"}) {
      EXPECT_EQ(vufs_open(bad, VUFS_READ, 0, nullptr, nullptr), nullptr);
      EXPECT_EQ(verr_get(), VERR_NAMETOOLONG);
    }
    EXPECT_EQ(vufs_open("/paths/nothing/x", VUFS_READ, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    vufs_attr a{};
    // "/paths/" is a tree node with no mount of its own, which stat reports as VERR_NOMOUNT rather
    // than VERR_NOTFOUND.
    EXPECT_FALSE(vufs_stat("/paths/", &a));
    EXPECT_EQ(verr_get(), VERR_NOMOUNT);
    EXPECT_TRUE(vufs_stat("/paths/mnt/obj", &a));
    EXPECT_EQ(a.size, 5u);
    vufs_close(g);
    vufs_close(f);
    vobj_release(m);
  });
}

TEST(VufsMounts, FirstMountServesAndUnmountPrunesTheTree) {
  run_on_vthread([] {
    vhandle first = memtype::mount("/twice/here/");
    vhandle second = memtype::mount("/twice/here/");
    // Two mounts at one point: the object counts show that only the first serves opens. After it
    // is released the second takes over, and releasing that one prunes "/twice/" away.
    ASSERT_TRUE(first && second);
    vhandle f = open_rw("/twice/here/x");
    ASSERT_NE(f, nullptr);
    vufs_close(f);
    EXPECT_EQ(memtype::of_mount(first)->objects.size(), 1u);
    EXPECT_EQ(memtype::of_mount(second)->objects.size(), 0u);
    vobj_release(first);
    f = open_rw("/twice/here/y");
    ASSERT_NE(f, nullptr);
    vufs_close(f);
    EXPECT_EQ(memtype::of_mount(second)->objects.size(), 1u);
    vobj_release(second);
    EXPECT_EQ(vufs_open("/twice/", VUFS_READ, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
  });
}

TEST(VufsMounts, NodesWithoutMountsAreListed) {
  run_on_vthread([] {
    vhandle x = memtype::mount("/lst/x/");
    vhandle z = memtype::mount("/lst/y/z");
    ASSERT_TRUE(x && z);
    vhandle l = vufs_open("/lst/", VUFS_READ, 0, nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    // "y" has no mount but has one deeper at "y/z"; it is listed beside the mount point "x", each
    // with its own second field.
    EXPECT_EQ(read_all(l), "x,167772160,0,0,0,0;y,33554432,0,0,0,0;");
    vufs_close(l);
    vobj_release(x);
    vobj_release(z);
  });
}

TEST(VufsFiles, AccessSharingAndArgumentChecks) {
  run_on_vthread([] {
    vhandle m = memtype::mount("/share/");
    ASSERT_NE(m, nullptr);
    vhandle reader = vufs_open("/share/o", VUFS_READ | VUFS_SHARE_READ | VUFS_CREATE, 0, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    // This file's write access is outside the reader's share set.
    EXPECT_EQ(vufs_open("/share/o", VUFS_WRITE | VUFS_SHARE_READ, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_ACCESS);
    // The reader's access is outside this file's (empty) share set.
    EXPECT_EQ(vufs_open("/share/o", VUFS_READ, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_BUSY);

    char buf[8];
    uint32_t len = 0;
    EXPECT_FALSE(vufs_read(reader, buf, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);
    len = 1;
    EXPECT_FALSE(vufs_write(reader, "x", &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_ACCESS);
    int64_t pos = -1;
    // A negative position gives VERR_NOTSUP, yet a position of 7 in the still empty object is
    // accepted and kept as the file position.
    EXPECT_FALSE(vufs_seek(reader, &pos));
    EXPECT_EQ(verr_get(), VERR_NOTSUP);
    pos = 7;
    EXPECT_TRUE(vufs_seek(reader, &pos));
    EXPECT_EQ(vufs_file_position(reader), 7u);
    // len still holds 1 from the refused write. The call fails with VERR_ACCESS because the handle
    // was not opened with VUFS_CALL.
    EXPECT_FALSE(vufs_call(reader, 0, buf, &len, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_ACCESS);
    vufs_close(reader);

    // Opened with no shares at all; this only works because the reader was closed first.
    vhandle writer = vufs_open("/share/o", VUFS_WRITE, 0, nullptr, nullptr);
    ASSERT_NE(writer, nullptr);
    len = 0;
    EXPECT_TRUE(vufs_write(writer, nullptr, &len, nullptr, nullptr));  // reaches the type
    vufs_close(writer);
    vobj_release(m);
  });
}

TEST(VufsFiles, InvalidHandlesAreRefused) {
  run_on_vthread([] {
    vhandle other = memtype::mount("/inval/");  // a live object of another type
    char buf[4];
    uint32_t len = sizeof buf;
    int64_t pos = 0;
    vhandle released;
    // A file handle with no owner, released right away so that its handle value becomes stale.
    ASSERT_EQ(vufs_file_create(VUFS_READ, &released), 0);
    vobj_release(released);
    // Four kinds of bad handle: null, an all-ones pointer, a live object of another type, and a
    // released file. Each operation must fail with VERR_INVAL.
    for (vhandle h : {vhandle{nullptr}, reinterpret_cast<vhandle>(~uintptr_t{0}), other, released}) {
      EXPECT_FALSE(vufs_read(h, buf, &len, nullptr, nullptr));
      EXPECT_EQ(verr_get(), VERR_INVAL);
      EXPECT_FALSE(vufs_write(h, buf, &len, nullptr, nullptr));
      EXPECT_EQ(verr_get(), VERR_INVAL);
      EXPECT_FALSE(vufs_call(h, 0, buf, &len, 4, nullptr, nullptr));
      EXPECT_EQ(verr_get(), VERR_INVAL);
      EXPECT_FALSE(vufs_seek(h, &pos));
      EXPECT_EQ(verr_get(), VERR_INVAL);
      EXPECT_FALSE(vufs_getopt(h, 0, buf, &len));
      EXPECT_EQ(verr_get(), VERR_INVAL);
      EXPECT_FALSE(vufs_close(h));
      EXPECT_EQ(verr_get(), VERR_INVAL);
      EXPECT_FALSE(vufs_is_type(h, "fsmemtest"));
    }
    vobj_release(other);
  });
}

TEST(VufsFiles, OwnerThatDiesFailsItsFilesWithGone) {
  run_on_vthread([] {
    vhandle m = memtype::mount("/gone/");
    vhandle f = open_rw("/gone/o");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(vufs_is_type(f, "FSMEMTEST"));
    // Removing the object while f is open unbinds f. Later operations fail with VERR_GONE, f no
    // longer reports the type, but close still succeeds.
    EXPECT_TRUE(vufs_remove("/gone/o"));
    uint32_t len = 1;
    EXPECT_FALSE(vufs_write(f, "x", &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    EXPECT_FALSE(vufs_is_type(f, "fsmemtest"));
    EXPECT_TRUE(vufs_close(f));
    // A file outlives its unmounted mount and fails the same way.
    f = open_rw("/gone/p");
    ASSERT_NE(f, nullptr);
    vobj_release(m);
    EXPECT_FALSE(vufs_write(f, "x", &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    vufs_close(f);
  });
}

// Handles on a mount hold one mount reference together, taken by the first
// and given up by the last, as often as they come and go.
TEST(VufsFiles, MountHandlesShareOneMountReference) {
  run_on_vthread([] {
    vhandle m = memtype::mount("/handles/");
    ASSERT_NE(m, nullptr);
    // The mount header's reference count. The first handle raises it from 1 to 2, the second
    // leaves it unchanged, and only the last close lowers it again.
    auto count = [m] { return vobj_header(m)->count.load(); };
    EXPECT_EQ(count(), 1);
    // Two rounds show that the shared reference is taken again after being given up, not only the
    // first time.
    for (int round = 0; round < 2; ++round) {
      vhandle a = nullptr, b = nullptr;
      ASSERT_EQ(vufs_mount_handle(m, &a), 0);
      ASSERT_EQ(vufs_mount_handle(m, &b), 0);
      EXPECT_EQ(count(), 2);
      vufs_close(a);
      EXPECT_EQ(count(), 2);
      vufs_close(b);
      EXPECT_EQ(count(), 1);
    }
    vobj_release(m);
  });
}

// A run moves the position and checks its arguments as the single calls do,
// fails with -5 once its file is unbound, and keeps the mount alive until it
// ends; a remove racing with a run's transfers ends them cleanly.
TEST(VufsFiles, RunsTransferLikeSingleCallsAndHoldTheirMount) {
  run_on_vthread([] {
    vhandle m = memtype::mount("/run/");
    vhandle f = open_rw("/run/o");
    ASSERT_NE(f, nullptr);
    vufs_run run;
    ASSERT_EQ(vufs_run_begin(&run, f), 0);
    uint32_t len = 3;
    ASSERT_TRUE(vufs_run_write(&run, "abc", &len, nullptr));
    EXPECT_EQ(vufs_file_position(f), 3u);
    int64_t at = 1;
    ASSERT_TRUE(vufs_seek(f, &at));
    char buf[4] = {};
    len = sizeof buf;
    // The object holds "abc" and the seek left the position at 1, so the run reads "bc" and moves
    // the position back to 3.
    ASSERT_TRUE(vufs_run_read(&run, buf, &len, nullptr));
    EXPECT_EQ(std::string(buf, len), "bc");
    EXPECT_EQ(vufs_file_position(f), 3u);
    len = 0;
    EXPECT_FALSE(vufs_run_read(&run, buf, &len, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);
    // Unmounted under the run: still served, and destroyed at its end.
    vobj_release(m);
    len = 1;
    EXPECT_TRUE(vufs_run_write(&run, "d", &len, nullptr));
    // The run keeps the released mount alive until vufs_run_end. Ending the run destroys the mount
    // and clears run.file, and f then fails with VERR_GONE.
    EXPECT_TRUE(vufs_mount_valid(m));
    vufs_run_end(&run);
    EXPECT_EQ(run.file, nullptr);
    EXPECT_FALSE(vufs_mount_valid(m));
    EXPECT_FALSE(vufs_read(f, buf, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_GONE);
    vufs_close(f);
    // f is closed, so a run cannot begin on it.
    EXPECT_EQ(vufs_run_begin(&run, f), VERR_INVAL);

    m = memtype::mount("/run/");
    f = open_rw("/run/p");
    ASSERT_NE(f, nullptr);
    std::atomic<verr_t> ended{0};
    {
      framework_thread reader([&] {
        vufs_run r;
        verr_t rc = vufs_run_begin(&r, f);
        // Reads one byte at a time until a read fails or the cap is hit. If the remove never took
        // effect, rc stays 0 and the check on ended fails.
        for (int i = 0; rc == 0 && i < 5000000; ++i) {
          char c;
          uint32_t n = 1;
          if (!vufs_run_read(&r, &c, &n, nullptr)) rc = verr_get();
        }
        vufs_run_end(&r);
        ended = rc;
      });
      // Races with the reader's run. The block ends only after the reader has stored its result.
      EXPECT_TRUE(vufs_remove("/run/p"));
    }
    EXPECT_EQ(ended.load(), VERR_GONE);
    vufs_close(f);
    vobj_release(m);
  });
}

TEST(VufsFiles, ManyThreadsOpenAndCloseOneObject) {
  vhandle m = nullptr;
  run_on_vthread([&] { m = memtype::mount("/conc/"); });
  ASSERT_NE(m, nullptr);
  {
    std::vector<std::unique_ptr<framework_thread>> threads;
    // Four threads each open and close the same name 200 times. The first create makes the object
    // and the rest open it, with read and write shared so that concurrent opens do not conflict.
    for (int t = 0; t < 4; ++t)
      threads.push_back(std::make_unique<framework_thread>([] {
        for (int i = 0; i < 200; ++i) {
          vhandle f = vufs_open("/conc/shared", VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_CREATE, 0,
                                nullptr, nullptr);
          ASSERT_NE(f, nullptr);
          vufs_close(f);
        }
      }));
  }
  // The mount is released on the vthread only after all four threads have gone out of scope.
  run_on_vthread([&] { vobj_release(m); });
}

}  // namespace
