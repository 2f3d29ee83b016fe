// Directory listings: a new unnamed RAM file filled with one record per
// entry, handed back positioned at 0.
#include <cstdio>
#include <cstring>

#include "fs/vufs.h"

vhandle vufs_listing_open(uint32_t attrs) {
  return vufs_open(VUFS_RAM_PREFIX ".", VUFS_LISTING_MODE, attrs, nullptr, nullptr);
}

int vufs_listing_format(char (&rec)[VUFS_LIST_RECORD_MAX], const char* name, const vufs_attr& a) {
  const int n = std::snprintf(rec, sizeof rec, VUFS_LIST_RECORD_FORMAT, name, a.flags,
                              static_cast<unsigned long long>(a.size), a.ctime, a.mtime, a.atime);
  return n >= 0 && n < static_cast<int>(sizeof rec) ? n : -1;
}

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
  return verr_last_failure();
}
