// Atomic erase-block writes for fsfat volumes on raw flash.
//
// On raw flash a block write is an erase and a program, so power lost
// between the two (or inside the program) loses the block's old content:
// FAT, directory or boot sectors of files written long before. A volume
// formatted by fsfat therefore leaves the last three erase blocks of the
// device out of the volume (its boot sector counts the sectors before them)
// and keeps a write-ahead journal there:
//
//   block n-3  marker: written once at format, never rewritten; its presence
//              turns the journal on at mount
//   block n-2  record: a 32-byte header, then the new content of one erase
//   block n-1  block (running on into the next block)
//
// Record header (little-endian): magic, sequence, target erase block (u64),
// data length (always one erase block), CRC-32 over the header's first 20
// bytes and the data, 4 zero bytes, and a retire word at offset 28 that the
// record is written with as 0xFFFFFFFF. A protected write programs the
// record, then the target block, then clears the retire word (a program
// without an erase, since it does not start the block). At mount a record
// with a good CRC whose retire word is still all ones is written to its
// target again and retired: repeating that after another cut does no harm.
//
// A volume someone else made over the whole device (mkfs.fat, mkfs.exfat)
// has no marker, or a boot sector that reaches into the journal blocks: it
// mounts and works with plain block writes, and is not protected against a
// cut inside a block write.
//
// Ownership: the fsfat instance owns its journal; every call runs under the
// volume lock (or in attach, before the volume is shared).
#pragma once
#include <cstdint>
#include <memory>

#include "core/vobj.h"

constexpr uint64_t FSFAT_JOURNAL_BLOCKS = 3;

struct fsfat_journal {
  bool active = false;
  vhandle flash = nullptr;     // the raw flash file (not owned)
  uint32_t erase = 0;          // erase block size
  uint64_t first = 0;          // the marker block; the volume ends before it
  uint32_t seq = 0;            // sequence of the last record written
  std::unique_ptr<uint8_t[]> record;  // header and one block
};

// Looks for the journal of a device of device_size bytes with erase blocks of
// erase bytes: when found (and the boot sector keeps out of it), replays an
// unretired record and turns the journal on: 1. 0 (journal off) when the
// device has none; the volume then spans the whole device. -19 without
// memory, -24 when a read or a replay write fails.
int fsfat_journal_open(fsfat_journal* j, vhandle flash, uint32_t erase, uint64_t device_size);

// Lays out a new journal at the end of the device (before a format): clears
// the record and writes the marker. Turns the journal on. 0, -19, -24, or
// -57 when the device has too few blocks to spare three.
int fsfat_journal_create(fsfat_journal* j, vhandle flash, uint32_t erase, uint64_t device_size);

// Undoes fsfat_journal_create after a format that failed: the three blocks
// are erased again, the journal off. False when a write failed.
bool fsfat_journal_wipe(fsfat_journal* j);

// Bytes of the device the volume may use: up to the journal when on.
uint64_t fsfat_journal_volume_bytes(const fsfat_journal* j, uint64_t device_size);

// Writes data (one erase block) to erase block target so that a cut at any
// point leaves the old or the new content after the next open. True when
// the three writes all landed.
bool fsfat_journal_write(fsfat_journal* j, uint64_t target, const uint8_t* data);
