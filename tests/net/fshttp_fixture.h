// Test helpers for the HTTP file system: a mount, an open file, and reads
// and writes at a position through the unified file system.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "fs/vufs.h"
#include "net/fshttp.h"

constexpr uint32_t kMode = VUFS_READ | VUFS_WRITE | VUFS_CALL | VUFS_SHARE_READ | VUFS_SHARE_WRITE |
                           VUFS_SHARE_CALL | VUFS_CREATE;
constexpr uint32_t kTimeout = 100000;  // 10 s: answers of a working server come long before

// An fshttp mount at /test/http/<name>/, unmounted at scope exit.
struct http_mount {
  vhandle mount = nullptr;
  std::string prefix;
  explicit http_mount(const std::string& name, uint32_t timeout = kTimeout, uint8_t https = 0) {
    prefix = "/test/http/" + name + "/";
    const fshttp_mount_arg arg{timeout, https};
    EXPECT_EQ(fshttp_mount(prefix.c_str(), &arg, &mount), 0);
  }
  ~http_mount() { vobj_release(mount); }
  http_mount(const http_mount&) = delete;
  http_mount& operator=(const http_mount&) = delete;
  std::string at(uint16_t port, const std::string& remote) const {
    return prefix + "127.0.0.1:" + std::to_string(port) + remote;
  }
};

// An open file (or listing), closed at scope exit.
struct open_file {
  vhandle f = nullptr;
  verr_t rc = 0;
  explicit open_file(const std::string& path, uint32_t mode = kMode) {
    f = vufs_open(path.c_str(), mode, 0, nullptr, nullptr);
    if (!f) rc = verr_get();
  }
  ~open_file() {
    if (f) vufs_close(f);
  }
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  // The remote file object behind the handle (compared, not used).
  vhandle owner() const {
    vhandle o = vufs_file_owner(f, nullptr);
    vobj_release(o);
    return o;
  }
};

inline verr_t code_of(bool ok) { return ok ? 0 : verr_get(); }

inline verr_t read_at(vhandle f, int64_t pos, std::string* out, uint32_t want) {
  if (!vufs_seek(f, &pos)) return verr_get();
  out->assign(want, '\0');
  uint32_t len = want;
  if (!vufs_read(f, out->data(), &len, nullptr, nullptr)) return verr_get();
  out->resize(len);
  return 0;
}

inline verr_t write_text(vhandle f, const std::string& text, uint32_t* len) {
  *len = static_cast<uint32_t>(text.size());
  return code_of(vufs_write(f, text.data(), len, nullptr, nullptr));
}

// Reads the file from position 0 in pieces of piece bytes until a read
// delivers nothing, as cat does; at most max_reads reads.
inline verr_t read_whole(vhandle f, uint32_t piece, std::string* out, int max_reads = 1000) {
  out->clear();
  for (int i = 0; i < max_reads; ++i) {
    std::string got;
    if (verr_t rc = read_at(f, static_cast<int64_t>(out->size()), &got, piece); rc != 0) return rc;
    if (got.empty()) return 0;
    out->append(got);
  }
  return VERR_FULL;  // never ended
}
