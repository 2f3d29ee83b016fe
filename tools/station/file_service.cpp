#include "tools/station/file_service.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "fs/fshost.h"
#include "netif/vmac_frame.h"

namespace {

// One open host stream.
class host_file {
 public:
  host_file() : ops_(vhost_posix_ops()) {}
  ~host_file() { close(); }
  host_file(const host_file&) = delete;
  host_file& operator=(const host_file&) = delete;

  bool is_open() const { return stream_ != nullptr; }

  verr_t open(const std::string& path, const char* mode) {
    close();
    return ops_->open(nullptr, path.c_str(), mode, &stream_);
  }

  verr_t seek(uint64_t offset) {
    int64_t pos = static_cast<int64_t>(offset);
    if (verr_t rc = ops_->seek(stream_, &pos); rc != 0) return rc;
    return pos == static_cast<int64_t>(offset) ? 0 : VERR_IO;
  }

  // Reads until n bytes or the end; *got receives the count.
  verr_t read(uint8_t* buf, uint32_t n, uint32_t* got) {
    *got = 0;
    while (*got < n) {
      uint32_t len = n - *got;
      if (verr_t rc = ops_->read(stream_, buf + *got, &len); rc != 0) return rc;
      if (len == 0) break;
      *got += len;
    }
    return 0;
  }

  // Writes all n bytes and hands them to the system.
  verr_t write(const uint8_t* buf, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
      uint32_t len = n - done;
      if (verr_t rc = ops_->write(stream_, buf + done, &len); rc != 0) return rc;
      if (len == 0) return VERR_IO;
      done += len;
    }
    return ops_->flush(stream_);
  }

  void close() {
    if (stream_) ops_->close(std::exchange(stream_, nullptr));
  }

  // Size of the file at path; 0 when it does not exist.
  static verr_t size_of(const std::string& path, uint64_t* size) {
    vufs_attr attr{};
    const verr_t rc = vhost_posix_ops()->stat(nullptr, path.c_str(), &attr);
    if (rc == VERR_NOTFOUND) {
      *size = 0;
      return 0;
    }
    if (rc != 0) return rc;
    if (attr.flags & VUFS_ATTR_DIR) return VERR_ISDIR;
    *size = attr.size;
    return 0;
  }

 private:
  const vhost_ops* ops_;
  vhost_stream* stream_ = nullptr;
};

// The file of the transfer in progress, kept open from chunk to chunk so that
// a chunk costs a seek and one read or write instead of an open and a close.
// A chunk that does not continue where the previous one of the same file
// and direction ended (every transfer starts at offset 0) opens the file
// anew, so a file changed between transfers is read afresh. Written chunks
// are flushed to the system before they are acknowledged. Service functions
// run one request at a time; the lock keeps that an assumption-free fact.
class kept_file {
 public:
  // The file for a chunk of path at offset, open with mode; reopened unless
  // the chunk continues the previous one. Caller holds lock().
  verr_t get(const std::string& path, bool writing, uint64_t offset, const char* mode, host_file** out) {
    if (!file_.is_open() || path != path_ || writing != writing_ || offset == 0 || offset != next_) {
      file_.close();
      if (verr_t rc = file_.open(path, mode); rc != 0) return rc;
      path_ = path;
      writing_ = writing;
    }
    *out = &file_;
    return 0;
  }
  // The chunk went through and ended at end.
  void done(uint64_t end) { next_ = end; }
  // The chunk failed: nothing is kept.
  void drop() { file_.close(); }
  std::mutex& lock() { return lock_; }

 private:
  std::mutex lock_;
  host_file file_;
  std::string path_;
  bool writing_ = false;
  uint64_t next_ = 0;
};

kept_file g_kept;

}  // namespace

verr_t station_download_chunk(const std::string& path, const station_quirks& quirks, uint8_t* data,
                              uint32_t* length, uint32_t capacity, chunk_note* note) {
  if (*length < STATION_CHUNK_HEADER) return VERR_PROTOCOL;
  if (capacity < STATION_CHUNK_HEADER + STATION_CHUNK_SIZE) return VERR_TOOSMALL;
  note->offset = vmac_load_le32(data);
  note->length = vmac_load_le32(data + 4);
  const uint32_t want = std::min(note->length, STATION_CHUNK_SIZE);

  uint32_t got = 0;
  {
    std::lock_guard g(g_kept.lock());
    host_file* f = nullptr;
    verr_t rc = g_kept.get(path, false, note->offset, "rb", &f);
    if (rc == 0) rc = f->seek(note->offset);
    if (rc == 0) rc = f->read(data + STATION_CHUNK_HEADER, want, &got);
    if (rc != 0) {
      g_kept.drop();
      return rc;
    }
    g_kept.done(uint64_t{note->offset} + got);
  }

  note->moved = got;
  vmac_store_le32(data + 4, got + (quirks.wrong_length ? 1 : 0));
  uint32_t size = STATION_CHUNK_HEADER + got;
  if (!quirks.no_pad && size < STATION_ACK_SIZE) {
    std::memset(data + size, 0, STATION_ACK_SIZE - size);
    size = STATION_ACK_SIZE;
  }
  *length = size;
  return 0;
}

verr_t station_upload_chunk(const std::string& path, uint64_t max_upload, const station_quirks& quirks,
                            uint8_t* data, uint32_t* length, uint32_t capacity, chunk_note* note) {
  if (*length < STATION_CHUNK_HEADER) return VERR_PROTOCOL;
  if (capacity < STATION_ACK_SIZE) return VERR_TOOSMALL;
  note->offset = vmac_load_le32(data);
  note->length = vmac_load_le32(data + 4);
  const uint32_t carried = *length - STATION_CHUNK_HEADER;
  if (note->length > STATION_CHUNK_SIZE || note->length > carried) return VERR_PROTOCOL;

  const uint64_t offset = note->offset;
  uint64_t size = 0;
  if (verr_t rc = host_file::size_of(path, &size); rc != 0) return rc;
  uint64_t take = 0;
  if (offset <= size && offset < max_upload)
    take = std::min<uint64_t>({note->length, max_upload - offset, quirks.take_max});

  if (take > 0) {
    // Offset 0 begins the file anew; later chunks go into what is there.
    std::lock_guard g(g_kept.lock());
    host_file* f = nullptr;
    verr_t rc = g_kept.get(path, true, offset, offset == 0 ? "wb" : "rb+", &f);
    if (rc == 0) rc = f->seek(offset);
    if (rc == 0) rc = f->write(data + STATION_CHUNK_HEADER, static_cast<uint32_t>(take));
    if (rc != 0) {
      g_kept.drop();
      return rc;
    }
    g_kept.done(offset + take);
  }

  note->moved = static_cast<uint32_t>(take);
  vmac_store_le32(data + 4, note->moved);
  std::memset(data + STATION_CHUNK_HEADER, 0, STATION_ACK_SIZE - STATION_CHUNK_HEADER);
  *length = STATION_ACK_SIZE;
  return 0;
}
