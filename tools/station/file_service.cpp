#include "tools/station/file_service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fs/fshost.h"
#include "netif/vmac_frame.h"

namespace {

// One open host stream, closed when the scope ends.
class host_file {
 public:
  host_file() : ops_(vhost_posix_ops()) {}
  ~host_file() {
    if (stream_) ops_->close(stream_);
  }
  host_file(const host_file&) = delete;
  host_file& operator=(const host_file&) = delete;

  verr_t open(const std::string& path, const char* mode) { return ops_->open(nullptr, path.c_str(), mode, &stream_); }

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

  // Closes now and reports whether the stream's last output reached the file.
  verr_t close() {
    verr_t rc = stream_ ? ops_->flush(stream_) : 0;
    if (stream_) ops_->close(std::exchange(stream_, nullptr));
    return rc;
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

}  // namespace

verr_t station_download_chunk(const std::string& path, const station_quirks& quirks, uint8_t* data,
                              uint32_t* length, uint32_t capacity, chunk_note* note) {
  if (*length < STATION_CHUNK_HEADER) return VERR_PROTOCOL;
  if (capacity < STATION_CHUNK_HEADER + STATION_CHUNK_SIZE) return VERR_TOOSMALL;
  note->offset = vmac_load_le32(data);
  note->length = vmac_load_le32(data + 4);
  const uint32_t want = std::min(note->length, STATION_CHUNK_SIZE);

  host_file f;
  if (verr_t rc = f.open(path, "rb"); rc != 0) return rc;
  if (verr_t rc = f.seek(note->offset); rc != 0) return rc;
  uint32_t got = 0;
  if (verr_t rc = f.read(data + STATION_CHUNK_HEADER, want, &got); rc != 0) return rc;
  f.close();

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
    host_file f;
    if (verr_t rc = f.open(path, offset == 0 ? "wb" : "rb+"); rc != 0) return rc;
    if (verr_t rc = f.seek(offset); rc != 0) return rc;
    if (verr_t rc = f.write(data + STATION_CHUNK_HEADER, static_cast<uint32_t>(take)); rc != 0) return rc;
    if (verr_t rc = f.close(); rc != 0) return rc;
  }

  note->moved = static_cast<uint32_t>(take);
  vmac_store_le32(data + 4, note->moved);
  std::memset(data + STATION_CHUNK_HEADER, 0, STATION_ACK_SIZE - STATION_CHUNK_HEADER);
  *length = STATION_ACK_SIZE;
  return 0;
}
