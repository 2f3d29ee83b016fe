// CRC-32 with the common reflected polynomial 0xEDB88320, initial and final
// inversion (the checksum of zip and Ethernet). Pure function, any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Continues crc (0 to start) over len bytes and returns the new value:
// vcrc32(vcrc32(0, a, n), b, m) equals the CRC of a followed by b.
uint32_t vcrc32(uint32_t crc, const void* data, size_t len);
// The same through the byte tables only (for tests of the fast path).
uint32_t vcrc32_table(uint32_t crc, const void* data, size_t len);
