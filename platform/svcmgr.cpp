/*
 * Implements manager and service handles over the record store. Each handle is a heap object
 * holding only the rights it was opened with, plus the name for a service. Every service call
 * re-reads the record by that name. Calls that change a record run their read-check-write under
 * svc_store_lock, so callers in other threads or processes see each transition whole. file_copy
 * installs files through a temporary name beside the target.
 */
#include "platform/svcmgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

struct svc_manager {
  uint32_t access;
};

struct svc_service {
  std::string name;
  uint32_t access;
};

namespace {

std::atomic<bool> hold_stop{false};
std::atomic<uint32_t> copy_counter{0};

// Example: access 0x5 with all 0xF passes; 0 fails as empty and 0x10 fails as an unknown right.
bool valid_rights(uint32_t access, uint32_t all) { return access != 0 && (access & ~all) == 0; }

// Reads the record behind an open handle; a record that vanished since the
// handle was opened belongs to a deleted service.
svc_err_t read_open_record(const svc_service* service, svc_record& rec) {
  svc_err_t err = svc_store_read(service->name, rec);
  return err == SVC_ERR_NO_SUCH_SERVICE ? SVC_ERR_MARKED_FOR_DELETE : err;
}

svc_status status_of(const svc_record& rec) { return svc_status{rec.type, rec.state}; }

// Copies everything from in to out.
int copy_data(int in, int out) {
  // Copies one 64 KiB chunk at a time; a short write is continued from where it stopped, and an
  // interrupted read or write is retried.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

}  // namespace

svc_err_t svc_manager_open(uint32_t access, svc_manager** out) {
  if (!out || !valid_rights(access, SVC_MANAGER_ALL)) return SVC_ERR_INVALID_PARAMETER;
  *out = nullptr;
  // A read-only manager never touches the store, so only the create right needs the write check.
  if (access & SVC_MANAGER_CREATE)
    if (svc_err_t err = svc_store_check_writable()) return err;
  *out = new svc_manager{access};
  return SVC_OK;
}

svc_err_t svc_open(svc_manager* manager, const char* name, uint32_t access, svc_service** out) {
  if (!out) return SVC_ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!manager) return SVC_ERR_INVALID_HANDLE;
  if (!name || !svc_store_valid_name(name)) return SVC_ERR_INVALID_NAME;
  if (!valid_rights(access, SVC_ACCESS_ALL)) return SVC_ERR_INVALID_PARAMETER;
  svc_record rec;
  if (svc_err_t err = svc_store_read(name, rec)) return err;
  // Any right besides status queries leads to store changes, so the write check is made here at
  // open.
  if (access & ~SVC_ACCESS_QUERY_STATUS)
    if (svc_err_t err = svc_store_check_writable()) return err;
  *out = new svc_service{name, access};
  return SVC_OK;
}

svc_err_t svc_create_kernel_driver(svc_manager* manager, const char* name, const char* display_name,
                                   uint32_t access, uint32_t start_type, uint32_t error_control,
                                   const char* image_path, svc_service** out) {
  if (!out) return SVC_ERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!manager) return SVC_ERR_INVALID_HANDLE;
  if (!(manager->access & SVC_MANAGER_CREATE)) return SVC_ERR_ACCESS_DENIED;
  if (!name || !svc_store_valid_name(name)) return SVC_ERR_INVALID_NAME;
  if (!valid_rights(access, SVC_ACCESS_ALL) || start_type > SVC_START_DISABLED ||
      error_control > SVC_ERROR_CRITICAL || !image_path || !*image_path)
    return SVC_ERR_INVALID_PARAMETER;

  svc_record rec;
  rec.display_name = display_name && *display_name ? display_name : name;
  rec.type = SVC_TYPE_KERNEL_DRIVER;
  rec.start_type = start_type;
  rec.error_control = error_control;
  rec.image_path = image_path;
  rec.state = SVC_STATE_STOPPED;

  // Folders are made before the lock is taken because the lock opens the services folder and holds
  // nothing while it is missing.
  if (svc_err_t err = svc_store_prepare()) return err;
  svc_store_lock hold;
  svc_record existing;
  svc_err_t err = svc_store_read(name, existing);
  // An existing record is a conflict; one still marked for deletion gives 1072 instead of 1073.
  if (err == SVC_OK) return existing.delete_pending ? SVC_ERR_MARKED_FOR_DELETE : SVC_ERR_SERVICE_EXISTS;
  // An unreadable record (13) falls through to svc_store_create, whose link() meets the existing
  // file and returns 1073.
  if (err != SVC_ERR_NO_SUCH_SERVICE && err != SVC_ERR_INVALID_DATA) return err;
  if ((err = svc_store_create(name, rec))) return err;
  *out = new svc_service{name, access};
  return SVC_OK;
}

svc_err_t svc_start(svc_service* service) {
  if (!service) return SVC_ERR_INVALID_HANDLE;
  if (!(service->access & SVC_ACCESS_START)) return SVC_ERR_ACCESS_DENIED;
  svc_store_lock hold;
  svc_record rec;
  if (svc_err_t err = read_open_record(service, rec)) return err;
  if (rec.delete_pending) return SVC_ERR_MARKED_FOR_DELETE;
  if (rec.start_type == SVC_START_DISABLED) return SVC_ERR_DISABLED;
  // Only a stopped service may start; running, start-pending and stop-pending all give 1056.
  if (rec.state != SVC_STATE_STOPPED) return SVC_ERR_ALREADY_RUNNING;
  struct stat st;
  // stat follows links, so the target must be a regular file; a missing file gives 2, or 3 when
  // its folder is missing too.
  if (::stat(rec.image_path.c_str(), &st) != 0) return svc_err_for_path(errno, rec.image_path);
  if (!S_ISREG(st.st_mode)) return SVC_ERR_FILE_NOT_FOUND;
  rec.state = SVC_STATE_RUNNING;
  return svc_store_write(service->name, rec);
}

svc_err_t svc_stop_control(svc_service* service, svc_status* status) {
  if (!service) return SVC_ERR_INVALID_HANDLE;
  if (!(service->access & SVC_ACCESS_STOP)) return SVC_ERR_ACCESS_DENIED;
  svc_store_lock hold;
  svc_record rec;
  if (svc_err_t err = read_open_record(service, rec)) return err;
  if (rec.state == SVC_STATE_STOPPED) return SVC_ERR_NOT_ACTIVE;
  if (rec.state == SVC_STATE_STOP_PENDING) return SVC_ERR_CANNOT_ACCEPT_CONTROL;
  // With the test hold set, a running service moves to stop-pending instead of stopped, and a
  // second stop then gives 1061.
  rec.state = hold_stop.load() ? SVC_STATE_STOP_PENDING : SVC_STATE_STOPPED;
  // A stop that completes on a service marked for deletion removes its record, which finishes the
  // deferred delete; status still receives the stopped state.
  svc_err_t err = (rec.state == SVC_STATE_STOPPED && rec.delete_pending) ? svc_store_remove(service->name)
                                                                          : svc_store_write(service->name, rec);
  if (err) return err;
  if (status) *status = status_of(rec);
  return SVC_OK;
}

svc_err_t svc_query_status(svc_service* service, svc_status* status) {
  if (!service) return SVC_ERR_INVALID_HANDLE;
  if (!status) return SVC_ERR_INVALID_PARAMETER;
  if (!(service->access & SVC_ACCESS_QUERY_STATUS)) return SVC_ERR_ACCESS_DENIED;
  svc_record rec;
  // No lock is taken: writers replace the file by rename, so a single read sees either the old
  // record or the new one.
  if (svc_err_t err = read_open_record(service, rec)) return err;
  *status = status_of(rec);
  return SVC_OK;
}

svc_err_t svc_delete(svc_service* service) {
  if (!service) return SVC_ERR_INVALID_HANDLE;
  if (!(service->access & SVC_ACCESS_DELETE)) return SVC_ERR_ACCESS_DENIED;
  svc_store_lock hold;
  svc_record rec;
  if (svc_err_t err = read_open_record(service, rec)) return err;
  if (rec.delete_pending) return SVC_ERR_MARKED_FOR_DELETE;
  // A stopped service is removed at once; any other state only sets the flag, and svc_stop_control
  // removes the record later.
  if (rec.state == SVC_STATE_STOPPED) return svc_store_remove(service->name);
  rec.delete_pending = true;
  return svc_store_write(service->name, rec);
}

void svc_close(svc_manager* manager) { delete manager; }

void svc_close(svc_service* service) { delete service; }

std::string svc_driver_path(const char* file_name) { return svc_store_drivers_dir() + (file_name ? file_name : ""); }

svc_err_t file_copy(const char* src, const char* dst, bool overwrite) {
  if (!src || !*src || !dst || !*dst) return SVC_ERR_INVALID_PARAMETER;
  std::string to = dst;
  size_t slash = to.find_last_of('/');
  // Example: dst "/tmp/" has slash 4, equal to size minus 1, so it names a folder; for dst "a",
  // npos + 1 wraps to 0, which no non-empty dst matches.
  if (slash + 1 == to.size()) return SVC_ERR_ACCESS_DENIED;  // a folder is no file name
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  std::string base = slash == std::string::npos ? to : to.substr(slash + 1);

  int in = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return svc_err_for_path(errno, src);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return svc_err_from_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return SVC_ERR_ACCESS_DENIED;
  }
  if (!overwrite && ::access(dst, F_OK) == 0) {
    ::close(in);
    return SVC_ERR_FILE_EXISTS;
  }

  // The temporary file sits in dst's folder so the final rename or link stays on one file system;
  // for dst "/d/f" it is "/d/.f.tmp.<pid>.<n>".
  std::string tmp = dir + "/." + base + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(copy_counter.fetch_add(1));
  // O_EXCL never reuses an existing file; the mode stays 0600 until fchmod copies src's permission
  // bits after the data is in.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return svc_err_for_path(err, tmp);
  }
  int err = copy_data(in, out);
  ::close(in);
  if (err == 0 && ::fchmod(out, st.st_mode & 0777) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  bool renamed = false;
  if (err == 0) {
    // rename() replaces an existing dst in one step; link() keeps it.
    if (overwrite) {
      if (::rename(tmp.c_str(), dst) == 0)
        renamed = true;
      else
        err = errno;
    } else if (::link(tmp.c_str(), dst) != 0) {
      err = errno;
    }
  }
  // After link() the temporary name is a second link to the copy, so it is removed on success and
  // on failure; after a successful rename it no longer exists.
  if (!renamed) ::unlink(tmp.c_str());
  // EEXIST from link() means dst appeared after the early access() check; it is reported as 80
  // like that check.
  if (err == EEXIST) return SVC_ERR_FILE_EXISTS;
  return svc_err_from_errno(err);
}

void svc_hold_stop_for_test(bool hold) { hold_stop.store(hold); }
