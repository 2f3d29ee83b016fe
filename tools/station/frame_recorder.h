// The station's --pcap recording: every service frame the interface takes
// from the adapter or puts on the wire goes into a capture file, flushed
// frame by frame, so the file can be opened at any moment of a session.
//
// Ownership and threads: the entry thread opens the recorder (so a bad path
// is refused before the interface is set up); the station worker attaches it
// to the device; the device's threads write through it, one at a time under
// the recorder's lock (a frame may be recorded by the I/O thread and by a
// thread sending its own answer at once); the worker
// detaches it by closing the device (whose close stops the I/O thread), and
// only then may the recorder go.
#pragma once
#include "core/vsync.h"
#include "netif/vnetif.h"
#include "platform/pal_capture_file.h"

class station_recorder {
 public:
  // Creates or empties the file at path. 0, or the error of
  // pal_capture_file_open or of making the recorder's lock.
  verr_t open(const char* path);
  bool is_open() const { return file_ != nullptr; }
  // Records the frames of the interface behind its open device file from now
  // on. 0 (also when not open), or the error of reading the device.
  verr_t attach(vhandle device_file);

 private:
  static void record(void* user, std::span<const uint8_t> frame);

  pal_capture_file_ptr file_;
  vobj_ref lock_;               // vmutex: one frame written at a time
  bool write_failed_ = false;  // under lock_: the failure was reported
  vnetif_recorder hook_{&station_recorder::record, this};
};
