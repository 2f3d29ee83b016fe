// The libfuse binding: the high-level API, one callback per operation, each
// handing over to the caller's table and turning its code into an errno.
#include "platform/pal_fuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(VORN_HAVE_FUSE3)
// Must come before fuse.h, which picks its API level from it; run() uses the fuse_loop_cfg_* calls
// of that level.
#define FUSE_USE_VERSION 312
#include <fuse.h>
#include <fuse_lowlevel.h>
#endif


namespace {

// One row of the code-to-errno table.
struct errno_entry {
  verr_t code;
  int err;
};

// Searched from the top and the first match wins, so a code needs only one row, while several
// codes may share an errno (VERR_NOMOUNT and VERR_NOTFOUND both give ENOENT); a code without a row
// becomes EIO.
constexpr errno_entry kErrno[] = {
    {VERR_NOTFOUND, ENOENT},    {VERR_NOMOUNT, ENOENT},   {VERR_EXISTS, EEXIST},
    {VERR_FULL, ENOSPC},        {VERR_ACCESS, EACCES},    {VERR_NOTALLOWED, EPERM},
    {VERR_NOTEMPTY, ENOTEMPTY}, {VERR_ISDIR, EISDIR},     {VERR_IO, EIO},
    {VERR_NOMEM, ENOMEM},       {VERR_BUSY, EBUSY},       {VERR_RANGE, EFBIG},
    {VERR_NAMETOOLONG, ENAMETOOLONG}, {VERR_BADNAME, EINVAL}, {VERR_INVAL, EINVAL},
    {VERR_NOTSUP, EOPNOTSUPP},  {VERR_INTERRUPTED, EINTR}, {VERR_TIMEOUT, ETIMEDOUT},
    {VERR_GONE, ESTALE},        {VERR_CLOSED, EBADF},     {VERR_NOTOPEN, EBADF},
    {VERR_SHUTDOWN, ESHUTDOWN}, {VERR_DOWN, ENOTCONN},    {VERR_NOCONN, ENOTCONN},
};

// Whether an executable of this name is on PATH.
[[maybe_unused]] bool on_path(const char* name) {
  // When PATH is unset the search falls back to /usr/bin and /bin; empty PATH entries are skipped
  // instead of meaning the current directory.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// A path of /proc/self/mountinfo with its octal escapes (\040) undone.
[[maybe_unused]] std::string mountinfo_unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Each escape is a backslash and three octal digits, the first 0 to 3 so the value fits a
    // byte: "\040" gives 0*64 + 4*8 + 0 = 32, a space, and i jumps past the digits.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The abort file of the FUSE connection mounted at dir (the last mount
// there), or empty when it cannot be found.
[[maybe_unused]] std::string abort_file_of(const std::string& dir) {
  // The mount table lists canonical paths, so dir is resolved first; a directory that cannot be
  // resolved yields no abort file.
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return {};
  const std::string want = real;
  std::free(real);
  std::ifstream in("/proc/self/mountinfo");
  std::string found;
  // Bounded by the mount table.
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    // The fields read are the mount ID, parent ID, major:minor, root and mount point; lines that
    // do not parse are skipped.
    if (!(f >> id >> parent >> dev >> root >> point)) continue;
    if (mountinfo_unescape(point) != want) continue;
    const size_t colon = dev.find(':');
    // FUSE connections have anonymous devices with major 0, and the control directory is named by
    // the minor number, so "0:52" gives /sys/fs/fuse/connections/52/abort.
    if (colon == std::string::npos || dev.substr(0, colon) != "0") continue;
    // Later lines overwrite earlier ones, so a mount stacked on top at the same point wins.
    found = "/sys/fs/fuse/connections/" + dev.substr(colon + 1) + "/abort";
  }
  return found;
}

}  // namespace

int pal_fuse_errno(verr_t code) {
  for (const errno_entry& e : kErrno)
    if (e.code == code) return e.err;
  return EIO;
}

verr_t pal_fuse_dir_check(const std::string& dir) {
  struct stat st {};
  // A missing directory becomes VERR_NOTFOUND and any other failure is translated.
  if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? VERR_NOTFOUND : verr_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return VERR_NOTSUP;
  // Reading the entries needs read permission on the directory, so EACCES is kept apart as
  // VERR_ACCESS.
  DIR* d = opendir(dir.c_str());
  if (!d) return errno == EACCES ? VERR_ACCESS : verr_from_errno(errno);
  bool empty = true;
  // Stops at the first entry other than . and ..
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty ? 0 : VERR_NOTEMPTY;
}

// ---- background start ------------------------------------------------------------

namespace {
// Stays -1 in the parent and in a process that never called pal_daemon_begin, which makes
// pal_daemon_ready do nothing there.
int g_ready_fd = -1;  // the child's end of the pipe to the waiting parent
}

bool pal_daemon_begin() {
  int fds[2];
  // The pipe carries the single verdict byte from child to parent.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Flushes stdio buffers before the fork, so text buffered earlier is not written again by both
  // processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    g_ready_fd = fds[1];
    // The child starts a new session, leaving the terminal's session.
    setsid();
    return true;
  }
  close(fds[1]);
  unsigned char verdict = 1;
  ssize_t n;
  // Blocks until the child writes its byte or closes its end; reads interrupted by signals are
  // retried.
  while ((n = read(fds[0], &verdict, 1)) < 0 && errno == EINTR) {
  }
  // The parent exits with the byte as its status (0 on success, 1 on failure) and never returns to
  // the caller.
  if (n == 1) _exit(verdict);
  // The child ended without a word: its own status stands.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Meant to be called once: it closes the pipe and resets g_ready_fd, so a later call does nothing.
void pal_daemon_ready(bool ok) {
  if (g_ready_fd < 0) return;
  if (ok) {
    // Flushes pending output before the descriptors are replaced, so that output still reaches the
    // terminal.
    std::fflush(nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  const unsigned char verdict = ok ? 0 : 1;
  while (write(g_ready_fd, &verdict, 1) < 0 && errno == EINTR) {
  }
  close(g_ready_fd);
  g_ready_fd = -1;
}

#if defined(VORN_HAVE_FUSE3)

// ---- callbacks ---------------------------------------------------------------------

namespace {

// State for one mount, handed to fuse_new and found again in every callback through
// fuse_get_context.
struct served {
  const pal_fuse_ops* ops;
  bool read_only;
  uid_t uid;
  gid_t gid;
};

served* self() { return static_cast<served*>(fuse_get_context()->private_data); }

// libfuse expects 0 or a negated errno, so VERR_FULL becomes -ENOSPC.
int err(verr_t code) { return code == 0 ? 0 : -pal_fuse_errno(code); }

void to_stat(const served* s, const pal_fuse_attr& a, struct stat* st) {
  *st = {};
  // With owner write 0200, a directory gets 0755 and a file 0644; on a read-only mount they get
  // 0555 and 0444.
  const mode_t write_bit = s->read_only ? 0 : 0200;
  st->st_mode = a.dir ? (S_IFDIR | 0555 | write_bit) : (S_IFREG | 0444 | write_bit);
  st->st_nlink = a.dir ? 2 : 1;
  st->st_uid = s->uid;
  st->st_gid = s->gid;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blksize = 4096;
  // Blocks are counted in 512-byte units and rounded up, so a 1000-byte file reports (1000 + 511)
  // / 512 = 2.
  st->st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
  st->st_mtim.tv_sec = a.mtime;
  st->st_atim.tv_sec = a.atime ? a.atime : a.mtime;
  st->st_ctim.tv_sec = a.ctime ? a.ctime : a.mtime;
}

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  // Removing an open file removes it; the volume has no hidden names.
  cfg->hard_remove = 1;
  // libfuse assigns the inode numbers itself; the table does not supply them.
  cfg->use_ino = 0;
  // Every change of the tree passes through the kernel (the image is
  // locked to this process), so its page cache stays true across opens.
  cfg->kernel_cache = 1;
  // What init returns becomes the context's private_data in later callbacks, so the served record
  // passed to fuse_new is handed back unchanged.
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  served* s = self();
  pal_fuse_attr a;
  // fi is null when the kernel asks by path, and the table then receives fh 0.
  if (verr_t rc = s->ops->getattr(s->ops->user, path, fi ? fi->fh : 0, &a); rc != 0) return err(rc);
  to_stat(s, a, st);
  return 0;
}

struct fill_ctx {
  served* s;
  void* buf;
  fuse_fill_dir_t filler;
};

// Adapts the table's per-entry callback to libfuse's filler; a nonzero filler result (buffer full)
// becomes false.
bool fill_one(void* ctx, const char* name, const pal_fuse_attr& attr) {
  auto* f = static_cast<fill_ctx*>(ctx);
  struct stat st;
  to_stat(f->s, attr, &st);
  // Offset 0 selects libfuse's mode where the whole listing is given in one call.
  return f->filler(f->buf, name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) == 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  served* s = self();
  // The dot entries are added without attributes, before the table lists the real entries.
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill_ctx f{s, buf, filler};
  return err(s->ops->readdir(s->ops->user, path, fill_one, &f));
}

uint32_t open_flags(const fuse_file_info* fi) {
  // Both O_WRONLY and O_RDWR count as writing, so only a read-only open lacks PAL_FUSE_WRITE.
  uint32_t flags = (fi->flags & O_ACCMODE) != O_RDONLY ? PAL_FUSE_WRITE : 0;
  if (fi->flags & O_EXCL) flags |= PAL_FUSE_EXCL;
  return flags;
}

int op_open(const char* path, fuse_file_info* fi) {
  served* s = self();
  return err(s->ops->open(s->ops->user, path, open_flags(fi), &fi->fh));
}

int op_create(const char* path, mode_t, fuse_file_info* fi) {
  served* s = self();
  // The kernel's mode is ignored, and a create always counts as a write open.
  return err(s->ops->create(s->ops->user, path, open_flags(fi) | PAL_FUSE_WRITE, &fi->fh));
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  served* s = self();
  if (off < 0) return -EINVAL;
  // The request is capped at 2^30 bytes so that the count returned as int stays positive.
  uint32_t len = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
  if (verr_t rc = s->ops->read(s->ops->user, fi->fh, buf, &len, static_cast<uint64_t>(off)); rc != 0) return err(rc);
  // libfuse takes the byte count, which may be short only at the end of the file.
  return static_cast<int>(len);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  served* s = self();
  if (off < 0) return -EINVAL;
  const uint32_t len = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
  if (verr_t rc = s->ops->write(s->ops->user, fi->fh, buf, len, static_cast<uint64_t>(off)); rc != 0) return err(rc);
  // The table writes all len bytes or fails, so len is the count written.
  return static_cast<int>(len);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  served* s = self();
  if (size < 0) return -EINVAL;
  // fi is null for a truncate by path; the table then receives fh 0.
  return err(s->ops->truncate(s->ops->user, path, fi ? fi->fh : 0, static_cast<uint64_t>(size)));
}

int op_flush(const char*, fuse_file_info* fi) {
  served* s = self();
  return err(s->ops->flush(s->ops->user, fi->fh));
}

int op_fsync(const char*, int, fuse_file_info* fi) {
  served* s = self();
  // fsync uses the same table call as flush; the datasync argument is ignored.
  return err(s->ops->flush(s->ops->user, fi->fh));
}

int op_release(const char*, fuse_file_info* fi) {
  served* s = self();
  // The kernel does not use release's result, so the table's answer is dropped.
  s->ops->release(s->ops->user, fi->fh);
  return 0;
}

int op_mkdir(const char* path, mode_t) {
  served* s = self();
  return err(s->ops->mkdir(s->ops->user, path));
}

int op_rmdir(const char* path) {
  served* s = self();
  return err(s->ops->rmdir(s->ops->user, path));
}

int op_unlink(const char* path) {
  served* s = self();
  return err(s->ops->unlink(s->ops->user, path));
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  served* s = self();
  // Swapping two entries is not offered; only RENAME_NOREPLACE is passed on.
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  return err(s->ops->rename(s->ops->user, from, to, (flags & RENAME_NOREPLACE) != 0));
}

int op_statfs(const char*, struct statvfs* out) {
  served* s = self();
  uint64_t total = 0, free = 0;
  if (verr_t rc = s->ops->statfs(s->ops->user, &total, &free); rc != 0) return err(rc);
  *out = {};
  out->f_bsize = 4096;
  out->f_frsize = 4096;
  // Byte totals are given in 4096-byte blocks, rounded down: 10000 bytes free report 2 blocks.
  out->f_blocks = total / 4096;
  out->f_bfree = free / 4096;
  // No space is held back, so free space for unprivileged users equals total free space.
  out->f_bavail = free / 4096;
  out->f_namemax = 255;
  return 0;
}

// Modes, owners and times are not kept (see the header).
int op_chmod(const char*, mode_t, fuse_file_info*) { return 0; }
int op_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }
int op_utimens(const char*, const struct timespec*, fuse_file_info*) { return 0; }

fuse_operations make_ops() {
  // Operations left unset stay null in the value-initialised table.
  fuse_operations o{};
  o.init = op_init;
  o.getattr = op_getattr;
  o.readdir = op_readdir;
  o.open = op_open;
  o.create = op_create;
  o.read = op_read;
  o.write = op_write;
  o.truncate = op_truncate;
  o.flush = op_flush;
  o.fsync = op_fsync;
  o.release = op_release;
  o.mkdir = op_mkdir;
  o.rmdir = op_rmdir;
  o.unlink = op_unlink;
  o.rename = op_rename;
  o.statfs = op_statfs;
  o.chmod = op_chmod;
  o.chown = op_chown;
  o.utimens = op_utimens;
  return o;
}

// Built once at static initialisation; fuse_new receives its address together with its size.
const fuse_operations kOps = make_ops();

// Wakes the loop's thread from its wait (libfuse's loop checks for its end
// after every wake-up); the handler does nothing else.
constexpr int kWakeSignal = SIGUSR1;
// The handler itself does nothing: the signal only makes the loop thread's blocking wait return.
void on_wake(int) {}

// Installed without SA_RESTART, so a wait interrupted by the signal returns instead of being
// resumed.
bool install_wake_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_wake;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait returns
  return sigaction(kWakeSignal, &sa, nullptr) == 0;
}

}  // namespace

struct pal_fuse_session::impl {
  // The served record lives in the heap-held impl, so the address given to fuse_new stays valid
  // for as long as the session exists.
  served s{};
  fuse* f = nullptr;
  std::string dir;
  // Found when the mount is made; stays empty when the connection cannot be located, and stop()
  // then only ends the session.
  std::string abort_file;
  std::mutex lock;  // guards f against stop() racing unmount()
  bool stopping = false;
};

pal_fuse_session::pal_fuse_session() : impl_(std::make_unique<impl>()) {}
// Destroying a session unmounts it, so a mounted directory is not left behind.
pal_fuse_session::~pal_fuse_session() { unmount(); }

verr_t pal_fuse_available(std::string* why) {
  if (access("/dev/fuse", F_OK) != 0) {
    *why = "/dev/fuse is missing (load the fuse module, or give the container the device)";
    return VERR_NOTSUP;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "/dev/fuse cannot be opened for reading and writing";
    return VERR_NOTSUP;
  }
  // root mounts directly, while other users need the fusermount3 helper on PATH.
  if (geteuid() != 0 && !on_path("fusermount3")) {
    *why = "fusermount3 is missing (install the fuse3 package)";
    return VERR_NOTSUP;
  }
  return 0;
}

verr_t pal_fuse_session::mount(const pal_fuse_config& cfg, const pal_fuse_ops* ops, std::string* why) {
  impl& m = *impl_;
  // A session mounts once; calling unmount() lets it mount again.
  if (m.f) {
    *why = "already mounted";
    return VERR_BADSTATE;
  }
  m.s = served{ops, cfg.read_only, geteuid(), getegid()};
  // default_permissions makes the kernel check access against the modes that to_stat reports.
  std::string base = "default_permissions,subtype=vornfs";
  if (!cfg.fsname.empty()) {
    std::string name;
    // Commas would split the option; libfuse reads "\," as a comma.
    for (char c : cfg.fsname) name += c == ',' ? std::string("\\,") : std::string(1, c);
    base += ",fsname=" + name;
  }
  if (cfg.read_only) base += ",ro";
  // Builds a command line: a program name, the base options, then the caller's -o options
  // unchanged.
  std::vector<std::string> argv_text = {"vornfs", "-o", base};
  if (cfg.debug) argv_text.push_back("-d");
  for (const std::string& o : cfg.options) {
    argv_text.push_back("-o");
    argv_text.push_back(o);
  }
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  m.f = fuse_new(&args, &kOps, sizeof kOps, &m.s);
  fuse_opt_free_args(&args);
  if (!m.f) {
    *why = "libfuse refused the options (see its message above)";
    return VERR_INVAL;
  }
  // A failed mount frees the fuse handle and clears f, leaving the session as it was before.
  if (fuse_mount(m.f, cfg.dir.c_str()) != 0) {
    fuse_destroy(m.f);
    m.f = nullptr;
    *why = "the kernel refused the mount (see libfuse's message above)";
    return VERR_SYSTEM;
  }
  m.dir = cfg.dir;
  // Looked up after fuse_mount, so the new mount already appears in the mount table.
  m.abort_file = abort_file_of(cfg.dir);
  // Cleared so that a session mounted again can be stopped again.
  m.stopping = false;
  return 0;
}

verr_t pal_fuse_session::run(bool (*should_stop)(void*), void* stop_ctx) {
  impl& m = *impl_;
  if (!m.f) return VERR_BADSTATE;
  // The handler is installed once per process; a failed install makes every later run() fail.
  static const bool wake_ready = install_wake_handler();
  if (!wake_ready) return VERR_SYSTEM;
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  // The signal must be unblocked on this thread, since pthread_kill aims at it and the loop blocks
  // here.
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  std::mutex done_lock;
  std::condition_variable done_cond;
  bool done = false;
  std::thread watcher;
  const pthread_t loop_thread = pthread_self();
  if (should_stop) {
    // The watcher captures locals by reference, so run() joins it before returning.
    watcher = std::thread([&] {
      std::unique_lock<std::mutex> hold(done_lock);
      bool stopping = false;
      // Ends with the loop. Once asked to stop, it keeps waking the loop's
      // thread until the loop has ended (a wake-up may come before its wait).
      while (!done) {
        if (done_cond.wait_for(hold, std::chrono::milliseconds(50), [&] { return done; })) break;
        if (!stopping && should_stop(stop_ctx)) {
          stopping = true;
          // done_lock is released around stop(), which takes the session lock, so the two locks
          // are never held together.
          hold.unlock();
          stop();
          hold.lock();
        }
        // Keeps signalling every 50 ms, because a signal that arrives before the loop starts
        // waiting wakes nothing.
        if (stopping && !done) pthread_kill(loop_thread, kWakeSignal);
      }
    });
  }
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  int rc = -1;
  if (cfg) {
    // Up to 8 worker threads, of which at most 4 are kept idle.
    fuse_loop_cfg_set_max_threads(cfg, 8);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    rc = fuse_loop_mt(m.f, cfg);
    fuse_loop_cfg_destroy(cfg);
  }
  {
    std::lock_guard<std::mutex> hold(done_lock);
    // Set under done_lock so that the watcher's predicate sees it; the watcher then ends at its
    // next check.
    done = true;
  }
  done_cond.notify_all();
  if (watcher.joinable()) watcher.join();
  return rc == 0 ? 0 : VERR_SYSTEM;
}

void pal_fuse_session::stop() {
  impl& m = *impl_;
  std::lock_guard<std::mutex> hold(m.lock);
  // The lock keeps f from being freed by unmount() meanwhile; a second stop or a stop after
  // unmount does nothing.
  if (!m.f || m.stopping) return;
  m.stopping = true;
  // Only marks the session for exit; a loop blocked in a read notices this after it is woken.
  fuse_session_exit(fuse_get_session(m.f));
  // Where the connection can be aborted, requests still waiting fail at
  // once; the loop itself ends when run() wakes its thread.
  if (!m.abort_file.empty()) {
    const int fd = open(m.abort_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Writing to the abort file aborts the connection; the result is ignored, since the loop
      // still ends through the wake-up.
      [[maybe_unused]] const ssize_t n = write(fd, "1", 1);
      close(fd);
    }
  }
}

void pal_fuse_session::unmount() {
  impl& m = *impl_;
  std::lock_guard<std::mutex> hold(m.lock);
  if (!m.f) return;
  // Unmounts before freeing the handle; clearing f makes later calls to stop() and unmount() do
  // nothing.
  fuse_unmount(m.f);
  fuse_destroy(m.f);
  m.f = nullptr;
}

#else  // built without libfuse

// Built without libfuse, the session holds no state.
struct pal_fuse_session::impl {};

pal_fuse_session::pal_fuse_session() : impl_(std::make_unique<impl>()) {}
pal_fuse_session::~pal_fuse_session() = default;

verr_t pal_fuse_available(std::string* why) {
  *why = "this vornfs was built without libfuse3 (install libfuse3-dev and rebuild)";
  return VERR_NOTSUP;
}

verr_t pal_fuse_session::mount(const pal_fuse_config&, const pal_fuse_ops*, std::string* why) {
  // Reports the same reason that pal_fuse_available gives.
  return pal_fuse_available(why);
}
// Without libfuse there is no loop to run, so run() fails with VERR_NOTSUP; stop() and unmount()
// do nothing.
verr_t pal_fuse_session::run(bool (*)(void*), void*) { return VERR_NOTSUP; }
void pal_fuse_session::stop() {}
void pal_fuse_session::unmount() {}

#endif
