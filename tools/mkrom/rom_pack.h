// Packing a host directory into a vromfs image (fs/vromfs_format.h).
//
// Every entry of the tree becomes an image entry: regular files with their
// bytes, directories with their children sorted in the image's folded name
// order, symbolic links as image links whose target is the linked path
// inside the tree ("/dir/name"). Times (creation, modification, access) come
// from the files; a link takes those of what it names. The root entry is
// named "vromfs", takes the times of the directory itself, and has its name
// right after it (so that a reader checks both with one read); the child
// arrays follow, breadth first, then the other names, link targets and file
// contents.
//
// Refused, with a message naming the path: an entry that cannot be read, a
// name over 255 bytes, a name with ',' or ';' (no path could reach it), two
// names in one directory that differ only in letter case, a link that
// points outside the tree or whose target is over 255 bytes, an entry that
// is neither a file, a directory nor a link, a tree deeper than 128 levels,
// and an image that would pass 2^63 bytes (the largest position a file
// reaches).
#pragma once
#include <string>

// Packs the directory src into the image file out. True on success; false
// with a message in *error (no image left behind).
bool rom_pack(const std::string& src, const std::string& out, std::string* error);
