/*
 * Writes frames into a pcap file through a "dead" pcap handle that fixes the link type (Ethernet),
 * the 65536-byte snapshot and nanosecond precision, plus a dumper opened on the path. Open creates
 * both and flushes at once so the header is on disk. Write stamps each frame with the wall clock
 * and flushes it. Close and a failed open both go through release.
 */
#include "platform/pal_capture_file.h"

#include <pcap/pcap.h>
#include <sys/time.h>
#include <time.h>

#include <new>

struct pal_capture_file {
  pcap_t* dead = nullptr;         // describes the link type and time-stamp precision
  pcap_dumper_t* dumper = nullptr;
};

namespace {

constexpr int kSnapshotLength = 65536;

// Tolerates a null dumper or dead handle, so it also cleans up after an open that failed partway.
void release(pal_capture_file* f) {
  if (f->dumper) pcap_dump_close(f->dumper);
  if (f->dead) pcap_close(f->dead);
  delete f;
}

}  // namespace

verr_t pal_capture_file_open(const char* path, pal_capture_file** out) {
  if (out == nullptr) return VERR_INVAL;
  *out = nullptr;
  if (path == nullptr || path[0] == '\0') return VERR_INVAL;
  auto* f = new (std::nothrow) pal_capture_file;
  if (f == nullptr) return VERR_NOMEM;
  f->dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapshotLength, PCAP_TSTAMP_PRECISION_NANO);
  if (f->dead) f->dumper = pcap_dump_open(f->dead, path);
  if (f->dumper == nullptr || pcap_dump_flush(f->dumper) != 0) {
    release(f);
    return VERR_SYSTEM;
  }
  *out = f;
  return 0;
}

verr_t pal_capture_file_write(pal_capture_file* f, std::span<const uint8_t> frame) {
  // Frames longer than the snapshot length are refused rather than stored cut.
  if (f == nullptr || frame.empty() || frame.size() > static_cast<size_t>(kSnapshotLength)) return VERR_INVAL;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  pcap_pkthdr header{};
  // With nanosecond precision the library writes tv_usec as nanoseconds.
  header.ts.tv_sec = now.tv_sec;
  header.ts.tv_usec = static_cast<suseconds_t>(now.tv_nsec);
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  // Length equal to captured length: every frame is recorded whole.
  header.len = header.caplen;
  pcap_dump(reinterpret_cast<u_char*>(f->dumper), &header, frame.data());
  return pcap_dump_flush(f->dumper) == 0 ? 0 : VERR_SYSTEM;
}

void pal_capture_file_close(pal_capture_file* f) {
  if (f != nullptr) release(f);
}
