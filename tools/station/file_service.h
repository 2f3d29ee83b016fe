// The chunk protocol of file transfers, station side: a download chunk
// request {offset, length} is answered with {offset, n} and the n bytes of
// the file at offset (n <= 1024); an upload chunk {offset, n, data} is
// written into the file and answered with {offset, taken} and 8 zero bytes.
// All integers are little-endian 32-bit.
//
// Both functions work in place on a service call's payload buffer: data
// holds *length request bytes (wire input, checked before use) and receives
// the answer, *length its size; capacity is the buffer's size (at least
// 1152 on the service path; smaller buffers give -20). Files are reached
// through the platform's host-file record. The file of a transfer stays open
// while its chunks follow each other (a chunk at offset 0, or one that does
// not continue the previous one, opens it anew), and every written chunk is
// handed to the system before it is acknowledged. They never touch any other
// file.
#pragma once
#include <cstdint>
#include <string>

#include "core/verr.h"
#include "tools/station/station_config.h"

constexpr uint32_t STATION_CHUNK_SIZE = 1024;
constexpr uint32_t STATION_CHUNK_HEADER = 8;
constexpr uint32_t STATION_ACK_SIZE = 16;

// What one chunk did, for the request log.
struct chunk_note {
  uint32_t offset = 0;
  uint32_t length = 0;  // the request's length field
  uint32_t moved = 0;   // bytes sent (download) or taken (upload)
};

// Answers a download chunk request from the file at path. 0 with the answer
// (8 + n bytes, at least 16 unless quirks.no_pad), -99 when the request is
// shorter than its 8-byte header, or the file's open/seek/read error.
verr_t station_download_chunk(const std::string& path, const station_quirks& quirks, uint8_t* data,
                              uint32_t* length, uint32_t capacity, chunk_note* note);

// Takes an upload chunk into the file at path. The bytes taken are what the
// chunk carries, cut so that the file never grows past max_upload, to at most
// quirks.take_max, and to none when the chunk starts past the file's end. A
// chunk at offset 0 that takes anything empties the file first. 0 with the
// 16-byte acknowledgement; -99 for a request shorter than 8 bytes or whose
// length field exceeds 1024 or the data it carries; or the file's error.
verr_t station_upload_chunk(const std::string& path, uint64_t max_upload, const station_quirks& quirks,
                            uint8_t* data, uint32_t* length, uint32_t capacity, chunk_note* note);
