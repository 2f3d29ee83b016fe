// Directory listings: a new unnamed RAM file filled with one record per
// entry, handed back positioned at 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "fs/vufs.h"
#include "fs/vufs_escape.h"

vhandle vufs_listing_open(uint32_t attrs) {
  return vufs_open(VUFS_RAM_PREFIX ".", VUFS_LISTING_MODE, attrs, nullptr, nullptr);
}

// Each ',', ';' or '%' grows to three characters, so "a,b" becomes "a%2Cb"; the reserve is only a
// lower bound.
std::string vufs_name_escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == ',') out += "%2C";
    else if (c == ';') out += "%3B";
    else if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

std::string vufs_name_unescape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Needs both digit places present: for "x%2" the check 1 + 2 < 3 fails, so that '%' is copied
    // as it is.
    if (name[i] == '%' && i + 2 < name.size()) {
      const char hi = name[i + 1];
      const char lo = static_cast<char>(name[i + 2] | 0x20);  // hex digits in either case
      char c = 0;
      if (hi == '2' && lo == 'c') c = ',';
      else if (hi == '3' && lo == 'b') c = ';';
      else if (hi == '2' && lo == '5') c = '%';
      if (c) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

int vufs_listing_format(char (&rec)[VUFS_LIST_RECORD_MAX], const char* name, const vufs_attr& a) {
  // Only a name holding one of the three characters is escaped; a plain name goes to the format
  // without a copy.
  const bool plain = std::strpbrk(name, ",;%") == nullptr;
  const std::string escaped = plain ? std::string() : vufs_name_escape(name);
  const int n = std::snprintf(rec, sizeof rec, VUFS_LIST_RECORD_FORMAT, plain ? name : escaped.c_str(), a.flags,
                              static_cast<unsigned long long>(a.size), a.ctime, a.mtime, a.atime);
  // A failed or truncated format yields -1 rather than a partial record.
  return n >= 0 && n < static_cast<int>(sizeof rec) ? n : -1;
}

// 1 when the record is written, 0 when it does not fit a record (the entry is skipped), -1 when
// the write fails or is short.
int vufs_listing_add(vhandle listing, const char* name, const vufs_attr& a) {
  char rec[VUFS_LIST_RECORD_MAX];
  const int n = vufs_listing_format(rec, name, a);
  if (n < 0) return 0;
  uint32_t len = static_cast<uint32_t>(n);
  if (!vufs_write(listing, rec, &len, nullptr, nullptr) || len != static_cast<uint32_t>(n)) return -1;
  return 1;
}

verr_t vufs_listing_rewind(vhandle listing) {
  int64_t pos = 0;
  if (vufs_seek(listing, &pos)) return 0;
  // The code vufs_seek set on failure.
  return verr_last_failure();
}
