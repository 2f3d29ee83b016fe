// libFuzzer target: the ROM file system on arbitrary images. Each input is
// mounted through a RAM file and walked: the root and every directory found
// are listed, every listed name is looked up, stat'ed and, for files, read
// to the end; a few fixed paths are looked up too. Every call must return,
// read nothing outside the image and leave nothing behind.
//
// Input: byte 0 picks the image. Odd: the rest is the image itself. Even: the
// rest is a list of patches (offset low, offset high, value) applied to a
// valid image holding a small tree with links, so that the fuzzer starts
// from well-formed entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/vthread.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "tests/fs/rom_image.h"

namespace {

constexpr int kMaxDepth = 6;
constexpr int kMaxOpens = 400;

const std::vector<uint8_t>& valid_image() {
  using namespace rom_image;
  static const std::vector<uint8_t> image = build(
      dir("vromfs", {file("a", "alpha"), file("B", std::string(300, 'b')), link_to("l1", "l2"), link_to("l2", "/sub/x"),
                     dir("sub", {file("x", "deep"), link_to("up", "/"), dir("e", {})})}));
  return image;
}

struct walker {
  int opens = 0;

  void read_file(vhandle f) {
    char buf[4096];
    for (int i = 0; i < 64; ++i) {  // at most 256 KiB per file
      uint32_t len = sizeof buf;
      if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) return;
    }
  }

  // Opens path: a listing is parsed and walked, a file read.
  void visit(const std::string& path, int depth) {
    if (++opens > kMaxOpens) return;
    vufs_attr a;
    vufs_stat(path.c_str(), &a);
    vhandle f = vufs_open(path.c_str(), VUFS_READ, 0, nullptr, nullptr);
    if (!f) return;
    const bool listing = vufs_is_type(f, "fsram");
    if (!listing) {
      int64_t end = -1;
      vufs_seek(f, &end);
      int64_t start = 0;
      vufs_seek(f, &start);
      read_file(f);
      vufs_close(f);
      return;
    }
    std::string text;
    char buf[4096];
    for (int i = 0; i < 256; ++i) {
      uint32_t len = sizeof buf;
      if (!vufs_read(f, buf, &len, nullptr, nullptr) || len == 0) break;
      text.append(buf, len);
    }
    vufs_close(f);
    if (depth >= kMaxDepth) return;
    for (size_t p = 0; p < text.size();) {  // one record per entry: name first
      const size_t comma = text.find(',', p), semi = text.find(';', p);
      if (comma == std::string::npos || semi == std::string::npos) break;
      const std::string name = text.substr(p, comma - p);
      p = semi + 1;
      if (name.empty() || name.find('/') != std::string::npos) continue;
      visit(path + (path.back() == '/' ? "" : "/") + name, depth + 1);
    }
  }
};

void exercise(const std::vector<uint8_t>& img) {
  vhandle ram = vufs_open("/sys/dev/ram/.", 259, 0, nullptr, nullptr);
  if (!ram) return;
  uint32_t len = static_cast<uint32_t>(img.size());
  if (len) vufs_write(ram, img.data(), &len, nullptr, nullptr);
  vhandle mount = nullptr;
  const verr_t rc = fsrom_mount("/fuzzrom", ram, &mount);
  vufs_close(ram);
  if (rc != 0) return;
  walker w;
  w.visit("/fuzzrom/", 0);
  for (const char* p : {"/fuzzrom/a", "/fuzzrom/l1", "/fuzzrom/sub/x", "/fuzzrom/sub/up/a", "/fuzzrom/B/"}) w.visit(p, 0);
  vobj_release(mount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> img;
  if (data[0] & 1) {
    img.assign(data + 1, data + size);
  } else {
    img = valid_image();
    for (size_t i = 1; i + 3 <= size; i += 3) img[(data[i] | size_t(data[i + 1]) << 8) % img.size()] = data[i + 2];
  }
  // Locks and waits of the framework act fully on its own threads.
  struct job {
    std::vector<uint8_t>* img;
  } j{&img};
  vhandle t = nullptr;
  if (vthread_create(&t, [](void* p) -> void* { exercise(*static_cast<job*>(p)->img); return nullptr; }, &j, 0, 0,
                     16, "fuzz") != 0)
    return 0;
  vthread_join(t);
  vobj_release(t);
  return 0;
}
