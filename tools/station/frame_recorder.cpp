#include "tools/station/frame_recorder.h"

#include <cstdio>

#include "fs/vufs.h"

verr_t station_recorder::open(const char* path) {
  pal_capture_file* f = nullptr;
  if (verr_t rc = pal_capture_file_open(path, &f); rc != 0) return rc;
  pal_capture_file_ptr file(f);
  vhandle lock = nullptr;
  if (verr_t rc = vmutex_create(&lock); rc != 0) return rc;
  file_ = std::move(file);
  lock_.reset(lock);
  return 0;
}

verr_t station_recorder::attach(vhandle device_file) {
  if (!file_) return 0;
  // The device file's node carries the device's operations table, whose
  // user data is the device.
  vufs_devops ops{};
  uint32_t len = VSTUB_DEVOPS_SIZE;
  if (!vufs_getopt(device_file, VSTUB_OPT_DEVOPS, &ops, &len)) return verr_code_or_unspecified(verr_get());
  return vnetif_set_recorder(static_cast<vnetif*>(ops.user), &hook_);
}

// The session goes on when a write fails; the first failure is reported.
void station_recorder::record(void* user, std::span<const uint8_t> frame) {
  auto* self = static_cast<station_recorder*>(user);
  vmutex_hold hold(self->lock_.get());  // set by open, before any attach
  if (pal_capture_file_write(self->file_.get(), frame) == 0 || self->write_failed_) return;
  self->write_failed_ = true;
  std::fprintf(stderr, "wiredial-station: writing the capture file failed; frames are missing from it\n");
}
