/*
 * Packs a host directory in three passes over a tree of items: the scan builds the tree with
 * sorted children, times, sizes and link targets; layout gives every entry, name, target and
 * content an offset; write emits the bytes in that order. The packer keeps the canonical root for
 * resolving links, the breadth-first order that layout builds and write reuses, and the end of the
 * entry region. Layout must therefore follow the scan, and write must follow layout. Only the
 * first error message is kept.
 */
#include "tools/mkrom/rom_pack.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "fs/fshost.h"
#include "fs/vromfs_format.h"
#include "fs/vufs.h"
#include "platform/pal_hostfs.h"

namespace {

namespace fsys = std::filesystem;

constexpr int kMaxDepth = 128;
// The largest image size accepted; layout refuses any image that would end past it.
constexpr uint64_t kMaxImage = uint64_t{1} << 63;

struct item {
  std::string name;
  // Value-initialised by the scan's item declarations.
  vromfs_entry e;          // flags, times, size; offsets filled by the layout
  fsys::path source;       // a file's host path
  std::string target;      // a link's image path
  std::vector<item> children;
};

class packer {
 public:
  explicit packer(std::string* error) : error_(error) {}

  bool scan_root(const fsys::path& src, item* root) {
    std::error_code ec;
    // Canonicalising lets link targets, which are resolved lexically, be compared with the real
    // path of the root.
    root_ = fsys::canonical(src, ec);
    if (ec || !fsys::is_directory(root_, ec)) return fail("cannot read " + src.string() + ": not a readable directory");
    root->name = VROMFS_ROOT_NAME;
    root->e.flags = VUFS_ATTR_DIR;
    return times(root_, &root->e) && scan_dir(root_, root, 0);
  }

  // Offsets of every entry, name, target and content; false past the limit.
  bool layout(item* root) {
    // order grows while it is walked, so it is indexed rather than iterated. The item pointers
    // stay valid because no children vector changes after the scan.
    std::vector<item*> order{root};
    // The root's name right after it: a reader checks both with one read.
    root->e.name_off = VROMFS_ENTRY_SIZE;
    root->e.name_len = static_cast<uint32_t>(root->name.size());
    // Example, with E for VROMFS_ENTRY_SIZE and R for the root name's length: the root has 2
    // children, one of them a directory of 3. The root's array is at E+R with size 2E; the
    // subdirectory's array is at 3E+R with size 3E; entries ends at 6E+R.
    uint64_t entries = VROMFS_ENTRY_SIZE + root->name.size();
    for (size_t i = 0; i < order.size(); ++i) {  // breadth first: child arrays after the root
      item* it = order[i];
      if (!(it->e.flags & VUFS_ATTR_DIR)) continue;
      it->e.data_off = entries;
      it->e.size = it->children.size() * VROMFS_ENTRY_SIZE;
      entries += it->e.size;
      for (item& c : it->children) order.push_back(&c);
    }
    order_ = order;
    entries_end_ = entries;
    // Names come next, in the same breadth-first order, with each link's target right after its
    // name.
    uint64_t at = entries;
    for (item* it : order_) {
      if (it == root) continue;
      it->e.name_off = at;
      it->e.name_len = static_cast<uint32_t>(it->name.size());
      at += it->name.size();
      if (it->e.flags & VUFS_ATTR_LINK) {
        it->e.data_off = at;
        it->e.size = it->target.size();
        at += it->target.size();
      }
    }
    for (item* it : order_) {
      // Only plain files get content offsets. Directories keep their array offsets, and links keep
      // their target offsets.
      if (!(it->e.flags & VUFS_ATTR_FILE) || (it->e.flags & (VUFS_ATTR_DIR | VUFS_ATTR_LINK))) continue;
      it->e.data_off = at;
      // Written as a subtraction, so at + size is never formed and cannot wrap.
      if (it->e.size > kMaxImage - at) return fail("the image would pass 2^63 bytes");
      at += it->e.size;
    }
    if (at > kMaxImage) return fail("the image would pass 2^63 bytes");
    return true;
  }

  bool write(const std::string& out) {
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (!o) return fail("cannot write " + out);
    // Entries: the root at 0, every child array where the layout put it.
    std::vector<uint8_t> head(entries_end_);
    std::copy(order_[0]->name.begin(), order_[0]->name.end(), head.begin() + VROMFS_ENTRY_SIZE);
    auto put = [&](uint64_t off, const vromfs_entry& e) {
      uint8_t raw[VROMFS_ENTRY_SIZE];
      vromfs::encode(e, raw);
      std::copy(raw, raw + VROMFS_ENTRY_SIZE, head.begin() + static_cast<std::ptrdiff_t>(off));
    };
    put(0, order_[0]->e);
    for (item* it : order_) {
      if (!(it->e.flags & VUFS_ATTR_DIR)) continue;
      // Children sit in their sorted order, matching the offsets layout gave their names.
      for (size_t i = 0; i < it->children.size(); ++i) put(it->e.data_off + i * VROMFS_ENTRY_SIZE, it->children[i].e);
    }
    o.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // Names and targets are written in the order layout walked them, so each lands at its assigned
    // offset without seeking.
    for (item* it : order_) {
      if (it == order_[0]) continue;  // the root's name is in the head
      o << it->name;
      if (it->e.flags & VUFS_ATTR_LINK) o << it->target;
    }
    for (item* it : order_) {
      // Only files have a source, and they come in order_ as in layout, so their contents follow
      // the names at the offsets assigned.
      if (!it->source.empty() && !copy_file(it->source, it->e.size, o)) return false;
    }
    o.flush();
    // The stream's state also catches any earlier failed write, since failure flags stay set.
    if (!o) return fail("cannot write " + out);
    return true;
  }

 private:
  bool fail(std::string msg) {
    // Only the first message is kept, because rom_pack clears *error before packing.
    if (error_->empty()) *error_ = std::move(msg);
    return false;
  }

  bool times(const fsys::path& p, vromfs_entry* e) {
    vufs_attr a{};
    if (vhost_posix_ops()->stat(nullptr, p.c_str(), &a) != 0) return fail("cannot read " + p.string());
    e->ctime = a.ctime;
    e->mtime = a.mtime;
    e->atime = a.atime;
    return true;
  }

  bool scan_dir(const fsys::path& dir, item* into, int depth) {
    if (depth >= kMaxDepth) return fail("tree deeper than 128 levels at " + dir.string());
    std::error_code ec;
    fsys::directory_iterator it(dir, ec), end;
    if (ec) return fail("cannot read " + dir.string() + ": " + ec.message());
    // The error_code overload of increment reports failures in ec instead of throwing.
    for (; it != end; it.increment(ec)) {
      if (ec) return fail("cannot read " + dir.string() + ": " + ec.message());
      item c;
      if (!scan_entry(it->path(), &c, depth)) return false;
      into->children.push_back(std::move(c));
    }
    if (ec) return fail("cannot read " + dir.string() + ": " + ec.message());
    // The sort puts names equal under folding side by side, so one pass over neighbours finds
    // them, for example "Readme" next to "README".
    std::sort(into->children.begin(), into->children.end(),
              [](const item& a, const item& b) { return vufs_name_compare(a.name, b.name) < 0; });
    for (size_t i = 1; i < into->children.size(); ++i)
      if (vufs_name_equal(into->children[i - 1].name, into->children[i].name))
        return fail("names differ only in letter case: " + (dir / into->children[i].name).string());
    return true;
  }

  bool scan_entry(const fsys::path& p, item* c, int depth) {
    c->name = p.filename().string();
    if (c->name.size() > VROMFS_NAME_MAX) return fail("name longer than 255 bytes: " + p.string());
    if (c->name.find_first_of(",;") != std::string::npos)
      return fail("name contains ',' or ';', which no path can reach: " + p.string());
    std::error_code ec;
    const fsys::file_status st = fsys::symlink_status(p, ec);
    if (ec) return fail("cannot read " + p.string() + ": " + ec.message());
    // Links are handled before times is called, because they take the times of what they name.
    if (fsys::is_symlink(st)) return scan_link(p, c);
    if (!times(p, &c->e)) return false;
    if (fsys::is_directory(st)) {
      c->e.flags = VUFS_ATTR_DIR;
      return scan_dir(p, c, depth + 1);
    }
    if (!fsys::is_regular_file(st)) return fail("not a file, a directory or a link: " + p.string());
    c->e.flags = VUFS_ATTR_FILE;
    // This size is the number of bytes copy_file later writes; growth after the scan is cut off
    // there.
    c->e.size = fsys::file_size(p, ec);
    if (ec) return fail("cannot read " + p.string() + ": " + ec.message());
    // Opening now makes an unreadable file fail before any output is written.
    std::ifstream probe(p, std::ios::binary);
    if (!probe) return fail("cannot read " + p.string());
    c->source = p;
    return true;
  }

  bool scan_link(const fsys::path& p, item* c) {
    std::error_code ec;
    const fsys::path target = fsys::read_symlink(p, ec);
    if (ec) return fail("cannot read " + p.string() + ": " + ec.message());
    // Resolved without touching the file system. Example: with root /r, a link /r/a/l pointing to
    // ../b gives /r/b, rel "b" and target "/b". One pointing to ../../x gives /x and rel "../x",
    // which is refused.
    const fsys::path resolved = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
    const fsys::path rel = resolved.lexically_relative(root_);
    const std::string text = rel.generic_string();
    if (rel.empty() || text == ".." || text.rfind("../", 0) == 0)
      return fail("link points outside the tree: " + p.string() + " -> " + target.string());
    // A rel of "." means the link names the root itself.
    c->target = text == "." ? "/" : "/" + text;
    if (c->target.size() > VROMFS_TARGET_MAX) return fail("link target longer than 255 bytes: " + p.string());
    c->e.flags = VUFS_ATTR_LINK;
    // A link carries the times of what it names (none for a dangling one).
    vufs_attr a{};
    // When the stat fails, the entry keeps the times it already held.
    if (vhost_posix_ops()->stat(nullptr, resolved.c_str(), &a) == 0) {
      c->e.ctime = a.ctime;
      c->e.mtime = a.mtime;
      c->e.atime = a.atime;
    }
    return true;
  }

  bool copy_file(const fsys::path& p, uint64_t size, std::ofstream& o) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail("cannot read " + p.string());
    std::vector<char> buf(1 << 16);
    uint64_t left = size;
    while (left > 0) {  // bounded by the size found while scanning
      const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, buf.size()));
      in.read(buf.data(), n);
      // A short read means the file shrank after it was scanned.
      if (in.gcount() != n) return fail("file changed while packing: " + p.string());
      o.write(buf.data(), n);
      left -= static_cast<uint64_t>(n);
    }
    return true;
  }

  std::string* error_;
  fsys::path root_;
  std::vector<item*> order_;
  uint64_t entries_end_ = 0;  // the root, its name and every child array end here
};

}  // namespace

bool rom_pack(const std::string& src, const std::string& out, std::string* error) {
  error->clear();
  item root;
  packer p(error);
  if (p.scan_root(src, &root) && p.layout(&root) && p.write(out)) return true;
  std::error_code ec;
  fsys::remove(out, ec);
  return false;
}
