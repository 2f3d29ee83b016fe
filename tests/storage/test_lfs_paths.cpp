// How the littlefs engine resolves paths: "." and ".." name real
// directories, a file is never a directory, and creating never happens
// through a path that does not resolve.

#include "tests/storage/lfs_model.h"

using namespace lfstest;

namespace {

TEST(LfsPaths, ResolutionErrors) {
  RamBd bd(512, 256, 16);
  lfs_t lfs;
  format_mount(&lfs, &bd.cfg);
  ASSERT_EQ(lfs_mkdir(&lfs, "dir"), 0);
  lfs_file_t f;
  ASSERT_EQ(lfs_file_open(&lfs, &f, "dir/file", LFS_O_WRONLY | LFS_O_CREAT), 0);
  ASSERT_EQ(lfs_file_write(&lfs, &f, "abc", 3), 3);
  ASSERT_EQ(lfs_file_close(&lfs, &f), 0);
  lfs_info info;
  auto stat = [&](const char* p) { return lfs_stat(&lfs, p, &info); };
  auto open = [&](const char* p, int flags) {
    int err = lfs_file_open(&lfs, &f, p, flags);
    if (err == 0) lfs_file_close(&lfs, &f);
    return err;
  };
  const int create = LFS_O_WRONLY | LFS_O_CREAT;
  struct {
    const char* what;
    int got, want;
  } cases[] = {
      // Paths that resolve.
      {"stat dir/./file", stat("dir/./file"), 0},
      {"stat dir/../dir/file", stat("dir/../dir/file"), 0},
      {"stat /dir//file", stat("/dir//file"), 0},
      {"stat dir/", stat("dir/"), 0},
      {"stat dir/.", stat("dir/."), 0},
      {"stat .", stat("."), 0},
      // Above the root.
      {"stat ..", stat(".."), LFS_ERR_INVAL},
      {"stat dir/../..", stat("dir/../.."), LFS_ERR_INVAL},
      {"stat ../dir/file", stat("../dir/file"), LFS_ERR_INVAL},
      {"open ../x", open("../x", create), LFS_ERR_INVAL},
      {"mkdir ../x", lfs_mkdir(&lfs, "../x"), LFS_ERR_INVAL},
      // Through a missing directory.
      {"stat missing/../dir", stat("missing/../dir"), LFS_ERR_NOENT},
      {"open missing/../x", open("missing/../x", create), LFS_ERR_NOENT},
      {"mkdir missing/../x", lfs_mkdir(&lfs, "missing/../x"), LFS_ERR_NOENT},
      // A file taken for a directory.
      {"stat dir/file/", stat("dir/file/"), LFS_ERR_NOTDIR},
      {"stat dir/file/.", stat("dir/file/."), LFS_ERR_NOTDIR},
      {"stat dir/file/..", stat("dir/file/.."), LFS_ERR_NOTDIR},
      {"stat dir/file/../file", stat("dir/file/../file"), LFS_ERR_NOTDIR},
      {"open dir/file/", open("dir/file/", LFS_O_RDONLY), LFS_ERR_NOTDIR},
      {"open dir/file/.", open("dir/file/.", create), LFS_ERR_NOTDIR},
      {"create dir/new/", open("dir/new/", create), LFS_ERR_NOTDIR},
      {"mkdir dir/file/x", lfs_mkdir(&lfs, "dir/file/x"), LFS_ERR_NOTDIR},
      {"rename to dir/file/", lfs_rename(&lfs, "dir/file", "dir/file2/"), LFS_ERR_NOTDIR},
      {"remove dir/file/", lfs_remove(&lfs, "dir/file/"), LFS_ERR_NOTDIR},
      // Exclusive creation of what exists, of either kind.
      {"excl dir", open("dir", create | LFS_O_EXCL), LFS_ERR_EXIST},
      {"excl root", open("/", create | LFS_O_EXCL), LFS_ERR_EXIST},
      {"excl file", open("dir/file", create | LFS_O_EXCL), LFS_ERR_EXIST},
      {"open root", open("/", LFS_O_RDONLY), LFS_ERR_ISDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Nothing was created on the way, and a directory may end in "/".
  EXPECT_EQ(lfs_mkdir(&lfs, "new/"), 0);
  EXPECT_EQ(lfs_rename(&lfs, "new/", "dir/new2/"), 0);
  std::string listing;
  ASSERT_EQ(walk(&lfs, "", &listing), 0);
  char want[128];
  std::snprintf(want, sizeof want, "dir/\ndir/file 3 %08x\ndir/new2/\n",
                unsigned(crc32_ieee("abc", 3)));
  EXPECT_EQ(listing, want);
  lfs_unmount(&lfs);
}

}  // namespace
