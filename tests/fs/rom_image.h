// Builds small vromfs images in memory for tests, with full control over
// order and names (bad images are made by patching the result).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "fs/vromfs_format.h"
#include "fs/vufs.h"

namespace rom_image {

struct node {
  std::string name;
  uint32_t flags = VUFS_ATTR_FILE;
  std::string data;             // a file's content or a link's target
  std::vector<node> children;   // a directory's, kept in the given order
  uint32_t time = 0;            // all three times
};

inline node file(std::string name, std::string data) { return {std::move(name), VUFS_ATTR_FILE, std::move(data), {}}; }
inline node link_to(std::string name, std::string target) {
  return {std::move(name), VUFS_ATTR_LINK, std::move(target), {}};
}
// A directory; children are sorted in the image's order unless keep_order.
inline node dir(std::string name, std::vector<node> children, bool keep_order = false) {
  if (!keep_order)
    std::sort(children.begin(), children.end(),
              [](const node& a, const node& b) { return vufs_name_compare(a.name, b.name) < 0; });
  return {std::move(name), VUFS_ATTR_DIR, {}, std::move(children)};
}

// Lays out root at 0 with its name right after it, every directory's child
// array after that (breadth first), then the other names, then data.
inline std::vector<uint8_t> build(const node& root) {
  std::vector<uint8_t> img(VROMFS_ENTRY_SIZE);
  img.insert(img.end(), root.name.begin(), root.name.end());
  std::vector<std::pair<const node*, uint64_t>> entries{{&root, 0}};
  std::vector<uint64_t> arrays;  // per entry: its child array (directories)
  for (size_t i = 0; i < entries.size(); ++i) {
    const node* n = entries[i].first;
    arrays.push_back(img.size());
    if (!(n->flags & VUFS_ATTR_DIR)) continue;
    const uint64_t at = img.size();
    img.resize(img.size() + n->children.size() * VROMFS_ENTRY_SIZE);
    for (size_t c = 0; c < n->children.size(); ++c) entries.emplace_back(&n->children[c], at + c * VROMFS_ENTRY_SIZE);
  }
  auto append = [&](const std::string& s) {
    const uint64_t at = img.size();
    img.insert(img.end(), s.begin(), s.end());
    return at;
  };
  std::vector<uint64_t> names(entries.size(), VROMFS_ENTRY_SIZE);  // names together, as packed images have them
  for (size_t i = 1; i < entries.size(); ++i) names[i] = append(entries[i].first->name);
  for (size_t i = 0; i < entries.size(); ++i) {
    const node& n = *entries[i].first;
    vromfs_entry e;
    e.name_off = names[i];
    e.name_len = static_cast<uint32_t>(n.name.size());
    e.flags = n.flags;
    e.ctime = e.mtime = e.atime = n.time;
    if (n.flags & VUFS_ATTR_DIR) {
      e.data_off = arrays[i];
      e.size = n.children.size() * VROMFS_ENTRY_SIZE;
    } else {
      e.data_off = append(n.data);
      e.size = n.data.size();
    }
    uint8_t raw[VROMFS_ENTRY_SIZE];
    vromfs::encode(e, raw);
    std::memcpy(img.data() + entries[i].second, raw, sizeof raw);
  }
  return img;
}

// The entry at off, and writing it back.
inline vromfs_entry entry_at(const std::vector<uint8_t>& img, uint64_t off) {
  uint8_t raw[VROMFS_ENTRY_SIZE];
  std::memcpy(raw, img.data() + off, sizeof raw);
  return vromfs::decode(raw);
}
inline void set_entry(std::vector<uint8_t>* img, uint64_t off, const vromfs_entry& e) {
  uint8_t raw[VROMFS_ENTRY_SIZE];
  vromfs::encode(e, raw);
  std::memcpy(img->data() + off, raw, sizeof raw);
}

}  // namespace rom_image
