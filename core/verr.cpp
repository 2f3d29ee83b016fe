/*
 * Keeps the calling thread's error code in its vthread slot and folds statuses from the C library,
 * FAT or SQLite storage, littlefs and HTTP into the shared negative code table.
 */
#include "core/verr.h"

#include <cerrno>

#include "core/vthread.h"

void verr_set(verr_t code) { vthread_error_slot() = code; }

verr_t verr_get() { return vthread_error_slot(); }

verr_t verr_last_failure() { return verr_code_or_unspecified(verr_get()); }

verr_t verr_from_errno(int err) {
  if (err == ENOENT) return VERR_NOTFOUND;
  if (err == ENOTEMPTY) return VERR_NOTEMPTY;
  return VERR_SYSTEM;
}

verr_t verr_from_storage(int status, bool fat) {
  if (status == 0) return 0;
  if (fat && (status == 4 || status == 5)) return VERR_NOTFOUND;
  // Unmapped statuses land below -100, clear of the table's own codes (lowest -99): status 3 gives
  // -103.
  return -100 - status;
}

verr_t verr_from_littlefs(int status) {
  if (status >= 0) return 0;
  if (status == -2) return VERR_NOTFOUND;
  // Shifted the same way: status -5 gives -105.
  return status - 100;
}

verr_t verr_from_http(int status) {
  // Every status below 300 counts as success.
  if (status < 300) return 0;
  switch (status) {
    case 302: return VERR_EXISTS;
    case 304: return VERR_NOTMODIFIED;
    case 400: return VERR_INVAL;
    case 403: return VERR_ACCESS;
    case 404: return VERR_NOTFOUND;
    case 405: return VERR_NOTALLOWED;
    case 416: return VERR_RANGE;
    case 503: return VERR_UNAVAILABLE;
    default: return VERR_PROTOCOL;
  }
}
