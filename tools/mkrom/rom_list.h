// Listing a vromfs image: one line per entry, depth first in array order,
//   "d <size> <path>"            a directory (size: its array in bytes)
//   "f <size> <path>"            a file
//   "l <size> <path> -> <target>" a link
// with paths from the root ("/" for the root itself). The image is outside
// input: every entry and name must lie inside it, directories must hold
// whole entries, no child array may lead back to a directory above it, and
// the depth is bounded, else the listing stops with an error.
#pragma once
#include <cstdio>
#include <string>

// Lists the image file path onto out. True on success; false with a message
// in *error (lines already written stay).
bool rom_list(const std::string& path, std::FILE* out, std::string* error);
