// Long names in directory listings: every type that lists what it holds
// lists a name of up to 255 bytes whole, as a path reaches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fsexe.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "tests/core/vthread_fixture.h"
#include "tests/fs/rom_image.h"

namespace {

constexpr uint32_t kShares = VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_SHARE_CALL;

std::string read_all(vhandle f) {
  std::string out;
  char buf[1024];
  for (int i = 0; i < 10000; ++i) {
    uint32_t len = sizeof buf;
    if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// The listing of path opened with mode; "error N" when it does not open.
std::string listing(const std::string& path, uint32_t mode) {
  vhandle l = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
  if (!l) return "error " + std::to_string(verr_get());
  std::string s = read_all(l);
  vufs_close(l);
  return s;
}

verr_t exec_nothing(fsexe_params*, uint32_t, void*, uint32_t*, uint32_t, vufs_opctx*) { return 0; }

// Whether the listing has a record for exactly name.
bool lists(const std::string& text, const std::string& name) {
  return text.rfind(name + ",", 0) == 0 || text.find(";" + name + ",") != std::string::npos;
}

TEST(ListingNames, EveryTypeListsNamesUpTo255BytesWhole) {
  run_on_vthread([] {
    // Names of 104 bytes (a file in a real tree) and of 255, the longest.
    const std::vector<std::string> names = {std::string(104, 'a'), std::string(255, 'b')};

    // A ROM image holding files by both names, mounted from a RAM file.
    std::vector<rom_image::node> files;
    for (const std::string& n : names) files.push_back(rom_image::file(n, "x"));
    const std::vector<uint8_t> img = rom_image::build(rom_image::dir("vromfs", files));
    vhandle image = vufs_open("/sys/dev/ram/.", 259, 0, nullptr, nullptr);
    ASSERT_NE(image, nullptr);
    uint32_t len = static_cast<uint32_t>(img.size());
    ASSERT_TRUE(vufs_write(image, img.data(), &len, nullptr, nullptr));
    vhandle rom = nullptr;
    ASSERT_EQ(fsrom_mount("/lnames/rom", image, &rom), 0);
    vhandle exe = nullptr;
    ASSERT_EQ(fsexe_mount("/lnames/exe", exec_nothing, &exe), 0);

    struct row {
      const char* what;
      std::string dir;        // listed with list_mode
      uint32_t list_mode;
      uint32_t make_mode;     // opens an entry by each name below dir (0: they exist)
    };
    const row rows[] = {
        {"rom", "/lnames/rom/", VUFS_READ, 0},
        {"ram", "/sys/dev/ram/", VUFS_READ, VUFS_READ | VUFS_WRITE | VUFS_CREATE | kShares},
        {"link", "/link/", VUFS_READ | VUFS_NOFOLLOW | VUFS_LIST, VUFS_READ | VUFS_NOFOLLOW | VUFS_CREATE | kShares},
        {"exe", "/lnames/exe/", VUFS_READ | VUFS_LIST, VUFS_CALL | VUFS_CREATE | kShares},
        {"stub", "/stub/dev/", VUFS_READ, VUFS_READ | VUFS_WRITE | VUFS_CREATE | kShares},
        // The mount tree: mount points named by both names.
        {"mount tree", "/lnames/", VUFS_READ, 0},
    };
    std::vector<vhandle> held;
    std::vector<vhandle> mounts;
    for (const std::string& n : names) {
      vhandle type = vufs_find("fsram");
      ASSERT_NE(type, nullptr);
      vhandle m = nullptr;
      ASSERT_EQ(vufs_mount_at(&m, ("/lnames/" + n).c_str(), type, nullptr), 0);
      mounts.push_back(m);
    }
    for (const row& r : rows) {
      if (r.make_mode)
        for (const std::string& n : names) {
          held.push_back(vufs_open((r.dir + n).c_str(), r.make_mode, 0, nullptr, nullptr));
          ASSERT_NE(held.back(), nullptr) << r.what << " " << verr_get();
        }
      const std::string text = listing(r.dir, r.list_mode);
      for (const std::string& n : names) EXPECT_TRUE(lists(text, n)) << r.what << " " << n.size() << ": " << text;
    }
    for (vhandle h : held) vufs_close(h);
    for (vhandle m : mounts) vobj_release(m);
    vobj_release(exe);
    vobj_release(rom);
    vufs_close(image);
  });
}

}  // namespace
