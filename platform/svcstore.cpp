/*
 * Keeps each service as a small key=value text file under the store root, named by the lower-cased
 * service name. Every change is written to a uniquely named temporary file and flushed. It is then
 * linked (create) or renamed (write) onto the record path, and the folder is synced. Reads parse
 * the whole file and reject any record not in exactly the written format. svc_store_lock orders
 * read-modify-write sequences with flock on the services folder.
 */
#include "platform/svcstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <string_view>

namespace {

constexpr const char* kFixedRoot = "/var/lib/wiredial";
constexpr size_t kMaxNameLength = 256;
// Caps how much svc_store_read accepts before it calls a record invalid (13).
constexpr size_t kMaxRecordSize = 64 * 1024;

std::mutex root_mutex;
std::string root_override;  // empty: the fixed root

std::atomic<uint32_t> temp_counter{0};

// Closes a descriptor when it goes out of scope.
class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's errno (0 on success).
  int close_now() {
    int fd = fd_;
    fd_ = -1;
    // fd_ is cleared before the close so the destructor never closes the same number a second
    // time.
    return (fd >= 0 && ::close(fd) != 0) ? errno : 0;
  }

 private:
  int fd_;
};

std::string parent_of(const std::string& path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string record_key(const std::string& name) {
  std::string key = name;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::string record_path(const std::string& name) {
  return svc_store_services_dir() + "/" + record_key(name);
}

// A line break inside a text field would start a new key on reading, so create and write reject
// such values.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string format_record(const svc_record& rec) {
  std::string text;
  text += "display=" + rec.display_name + "\n";
  text += "type=" + std::to_string(rec.type) + "\n";
  text += "start=" + std::to_string(rec.start_type) + "\n";
  text += "error=" + std::to_string(rec.error_control) + "\n";
  text += "image=" + rec.image_path + "\n";
  text += "state=" + std::to_string(rec.state) + "\n";
  text += std::string("delete=") + (rec.delete_pending ? "1" : "0") + "\n";
  return text;
}

bool parse_number(std::string_view text, uint32_t& out) {
  // At most ten digits keeps the 64-bit accumulator from overflowing. Example: "4294967296" has
  // ten digits but exceeds UINT32_MAX and is rejected. A sign, a space or an empty value also
  // fails.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// Parses the text of a record; every field must be present exactly once.
bool parse_record(std::string_view text, svc_record& rec) {
  // Each key maps to either a string target or a number target; exactly one of the two pointers is
  // set.
  struct field {
    std::string_view key;
    std::string* text;
    uint32_t* number;
  };
  // The delete line is parsed as a number into this and checked for 0 or 1 at the end.
  uint32_t delete_flag = 0;
  const field fields[] = {
      {"display", &rec.display_name, nullptr},  {"type", nullptr, &rec.type},
      {"start", nullptr, &rec.start_type},      {"error", nullptr, &rec.error_control},
      {"image", &rec.image_path, nullptr},      {"state", nullptr, &rec.state},
      {"delete", nullptr, &delete_flag},
  };
  bool seen[std::size(fields)] = {};
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // a record ends in a line break
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    size_t i = 0;
    while (i < std::size(fields) && fields[i].key != key) ++i;
    // An unknown key or a repeated one makes the whole record invalid.
    if (i == std::size(fields) || seen[i]) return false;
    seen[i] = true;
    // The value is everything after the first '=', so an image path may itself contain '='.
    if (fields[i].text)
      fields[i].text->assign(value);
    else if (!parse_number(value, *fields[i].number))
      return false;
  }
  for (bool s : seen)
    if (!s) return false;
  if (delete_flag > 1) return false;
  rec.delete_pending = delete_flag == 1;
  return true;
}

// Writes text to a new temporary file in dir and flushes it to disk. Returns
// 0 with the file's path in tmp, or the failure's number (nothing left behind).
svc_err_t write_temp(const std::string& dir, const std::string& text, std::string& tmp) {
  // The process id and counter keep names unique across processes and threads. The leading '.' is
  // refused by svc_store_valid_name, so a temporary file can never be opened as a record.
  tmp = dir + "/.tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter.fetch_add(1));
  unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return svc_err_for_path(errno, tmp);
  int err = 0;
  if (::fchmod(fd.get(), 0644) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // The close error counts only when writing succeeded, since a deferred write error can surface
  // at close.
  int close_err = fd.close_now();
  if (err == 0) err = close_err;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return svc_err_from_errno(err);
  }
  return SVC_OK;
}

// Makes a finished rename or link in dir durable; a failure here changes
// nothing the caller can act on, so it is not reported.
void sync_dir(const std::string& dir) {
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

svc_err_t make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    // The creator's umask must not hide the store from other users.
    if (::chmod(path.c_str(), 0755) != 0) return svc_err_from_errno(errno);
    return SVC_OK;
  }
  int err = errno;
  // An existing path counts only if it is a folder; a file in its place gives 3.
  if (err == EEXIST) return is_dir(path) ? SVC_OK : SVC_ERR_PATH_NOT_FOUND;
  return svc_err_for_path(err, path);
}

}  // namespace

svc_err_t svc_err_from_errno(int err) {
  switch (err) {
    case 0: return SVC_OK;
    case ENOENT: return SVC_ERR_FILE_NOT_FOUND;
    case ENOTDIR: return SVC_ERR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return SVC_ERR_ACCESS_DENIED;
    case EEXIST: return SVC_ERR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT: return SVC_ERR_DISK_FULL;
    case ENAMETOOLONG: return SVC_ERR_NAME_TOO_LONG;
    default: return SVC_ERR_GEN_FAILURE;
  }
}

svc_err_t svc_err_for_path(int err, const std::string& path) {
  // Example: ENOENT for "/s/x" gives 2 when "/s" exists and 3 when "/s" is missing.
  if (err == ENOENT && !is_dir(parent_of(path))) return SVC_ERR_PATH_NOT_FOUND;
  return svc_err_from_errno(err);
}

std::string svc_store_root() {
  std::lock_guard<std::mutex> hold(root_mutex);
  return root_override.empty() ? std::string(kFixedRoot) : root_override;
}

std::string svc_store_services_dir() { return svc_store_root() + "/services"; }

std::string svc_store_drivers_dir() { return svc_store_root() + "/drivers/"; }

void svc_store_set_root(const char* dir) {
  std::string root = dir ? dir : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> hold(root_mutex);
  root_override = root;
}

svc_err_t svc_store_prepare() {
  std::string root = svc_store_root();
  // The root must exist before its subfolders can be made, so the order of this list matters.
  for (const std::string& dir : {root, root + "/services", root + "/drivers"})
    if (svc_err_t err = make_dir(dir)) return err;
  return SVC_OK;
}

svc_err_t svc_store_check_writable() {
  std::string root = svc_store_root();
  std::string nearest = root;
  struct stat st;
  // Walks up to the nearest existing ancestor, because a missing root would be created inside that
  // folder.
  while (::stat(nearest.c_str(), &st) != 0) {
    if (errno != ENOENT) return svc_err_from_errno(errno);
    // "/" and "." are their own parents, so the walk stops there.
    if (nearest == "/" || nearest == ".") return SVC_ERR_PATH_NOT_FOUND;
    nearest = parent_of(nearest);
  }
  if (!S_ISDIR(st.st_mode)) return SVC_ERR_PATH_NOT_FOUND;
  std::string candidates[] = {nearest, root + "/services", root + "/drivers"};
  for (const std::string& dir : candidates) {
    // Missing subfolders are skipped: svc_store_prepare creates them, which needs only the nearest
    // existing folder to be writable.
    if (dir != nearest && !is_dir(dir)) continue;
    // AT_EACCESS checks the effective ids, the ones later file calls run with; both write and
    // search rights are needed to add or rename entries.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return svc_err_from_errno(errno);
  }
  return SVC_OK;
}

bool svc_store_valid_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

svc_err_t svc_store_read(const std::string& name, svc_record& out) {
  if (!svc_store_valid_name(name)) return SVC_ERR_INVALID_NAME;
  unique_fd fd(::open(record_path(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing store holds no services.
    if (errno == ENOENT || errno == ENOTDIR) return SVC_ERR_NO_SUCH_SERVICE;
    return svc_err_from_errno(errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return svc_err_from_errno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size is checked after each chunk, so at most one extra 4 KiB chunk is read past the cap.
    if (text.size() > kMaxRecordSize) return SVC_ERR_INVALID_DATA;
  }
  svc_record rec;
  if (!parse_record(text, rec)) return SVC_ERR_INVALID_DATA;
  // out changes only on success; a failed parse leaves the caller's record untouched.
  out = std::move(rec);
  return SVC_OK;
}

svc_err_t svc_store_create(const std::string& name, const svc_record& rec) {
  if (!svc_store_valid_name(name)) return SVC_ERR_INVALID_NAME;
  if (has_line_break(rec.display_name) || has_line_break(rec.image_path)) return SVC_ERR_INVALID_PARAMETER;
  // Unlike a write, a create makes the folders, so the first service can be created on a fresh
  // system.
  if (svc_err_t err = svc_store_prepare()) return err;
  std::string dir = svc_store_services_dir();
  std::string tmp;
  if (svc_err_t err = write_temp(dir, format_record(rec), tmp)) return err;
  // link() refuses an existing name, so of several creators exactly one wins.
  int err = ::link(tmp.c_str(), record_path(name).c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return SVC_ERR_SERVICE_EXISTS;
  if (err != 0) return svc_err_from_errno(err);
  sync_dir(dir);
  return SVC_OK;
}

svc_err_t svc_store_write(const std::string& name, const svc_record& rec) {
  if (!svc_store_valid_name(name)) return SVC_ERR_INVALID_NAME;
  if (has_line_break(rec.display_name) || has_line_break(rec.image_path)) return SVC_ERR_INVALID_PARAMETER;
  std::string dir = svc_store_services_dir();
  std::string tmp;
  if (svc_err_t err = write_temp(dir, format_record(rec), tmp)) return err;
  // rename replaces the record in one step, so readers without the lock see the old text or the
  // new, never a mix.
  if (::rename(tmp.c_str(), record_path(name).c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return svc_err_from_errno(err);
  }
  sync_dir(dir);
  return SVC_OK;
}

svc_err_t svc_store_remove(const std::string& name) {
  if (!svc_store_valid_name(name)) return SVC_ERR_INVALID_NAME;
  if (::unlink(record_path(name).c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return SVC_ERR_NO_SUCH_SERVICE;
    return svc_err_from_errno(errno);
  }
  sync_dir(svc_store_services_dir());
  return SVC_OK;
}

svc_store_lock::svc_store_lock() {
  // Locks the services folder itself rather than a separate lock file, so a missing folder leaves
  // fd_ at -1 and the lock holds nothing.
  fd_ = ::open(svc_store_services_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // flock blocks until every other holder, in this process or another, releases the folder; only
  // EINTR is retried.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

svc_store_lock::~svc_store_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}
