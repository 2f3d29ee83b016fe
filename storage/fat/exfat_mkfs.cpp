// exFAT formatting. Layout: the boot region (boot sector, eight extended boot
// sectors, OEM parameters, a reserved sector, the checksum sector) and its
// backup in sectors 0-23, one FAT from sector 24, then the cluster heap
// (aligned to the cluster size) starting with the allocation bitmap, the
// up-case table (our own mapping, compressed) and the root directory, each in
// consecutive clusters with their FAT chains. The boot region goes last, so
// an interrupted format leaves no volume that mounts.
#include <algorithm>
#include <vector>

#include "storage/fat/exfat_internal.h"

namespace fatint {

namespace {

// The FAT starts right after the main and backup boot regions, twelve sectors each, which fill
// sectors 0 to 23.
constexpr uint32_t kFatOffset = 24;

// Geometry of the volume being formatted, filled by plan. The bitmap, the up-case table and the
// root take clusters 2 onward in that order, so with one cluster each for the first two the root
// is cluster 4 and used() is 3.
struct ExLayout {
  uint32_t ss = 0, spc = 0;
  uint64_t tot = 0;
  uint32_t fat_len = 0, heap = 0, count = 0;
  uint32_t bitmap_clusters = 0, upcase_clusters = 0;
  uint32_t bitmap_first() const { return 2; }
  uint32_t upcase_first() const { return 2 + bitmap_clusters; }
  uint32_t root() const { return upcase_first() + upcase_clusters; }
  uint32_t used() const { return bitmap_clusters + upcase_clusters + 1; }
};

// Smallest s with 1 << s at least v; for a power of two its base-2 logarithm, so 512 gives 9 and
// 64 gives 6.
uint32_t shift_of(uint32_t v) {
  uint32_t s = 0;
  while ((1u << s) < v) ++s;
  return s;
}

// The up-case table, runs of identity mappings packed as 0xFFFF, count.
std::vector<uint16_t> packed_upcase() {
  std::vector<uint16_t> t;
  // Each pass takes the run of identity mappings from c, then writes the upper case of the first
  // character that changes. Runs longer than two become the marker pair, shorter ones stay
  // literal, and a run of length zero, as between two letters, emits nothing; a run of 97 becomes
  // 0xFFFF, 97.
  for (uint32_t c = 0; c <= 0xFFFF;) {
    uint32_t end = c;
    while (end <= 0xFFFF && upcase(char16_t(end)) == end) ++end;
    const uint32_t n = end - c;
    if (n > 2 || end == 0x10000) {  // 0xFFFF itself must not stand alone
      if (n) {
        t.push_back(0xFFFF);
        t.push_back(uint16_t(n));
      }
    } else {
      for (uint32_t k = c; k < end; ++k) t.push_back(uint16_t(k));
    }
    if (end <= 0xFFFF) t.push_back(upcase(char16_t(end)));
    c = end + 1;
  }
  return t;
}

// Rotate-right-and-add checksum; sum carries over between calls so data can be summed in pieces.
uint32_t checksum32(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
  return sum;
}

// Heap start and cluster count depend on each other through the FAT size, so plan repeats until
// the heap stops moving. With 1,000,000 sectors of 512 bytes and 64 per cluster, round one gives
// 15624 clusters, 123 FAT sectors and a heap at 192; round two gives 15622 clusters, 123 sectors
// and 192 again, so it stops. It fails when fewer than used() + 1 clusters remain.
bool plan(ExLayout* l, size_t upcase_bytes) {
  const uint64_t bpc = uint64_t(l->spc) * l->ss;
  uint64_t heap = kFatOffset, fat_len = 0, count = 0;
  for (int i = 0; i < 8; ++i) {  // the FAT size and the cluster count settle in a few rounds
    if (heap >= l->tot) return false;
    count = std::min<uint64_t>((l->tot - heap) / l->spc, 0xFFFFFFF5u);
    fat_len = ((count + 2) * 4 + l->ss - 1) / l->ss;
    uint64_t next = (kFatOffset + fat_len + l->spc - 1) / l->spc * l->spc;
    if (next == heap) break;
    heap = next;
  }
  if (heap >= l->tot || heap + count * l->spc > l->tot) return false;
  l->heap = uint32_t(heap);
  l->fat_len = uint32_t(fat_len);
  l->count = uint32_t(count);
  l->bitmap_clusters = uint32_t(((count + 7) / 8 + bpc - 1) / bpc);
  l->upcase_clusters = uint32_t((upcase_bytes + bpc - 1) / bpc);
  return count >= l->used() + 1 && heap <= 0xFFFFFFFFu;
}

struct Out {
  const fat_disk* disk;
  uint8_t* work;
  uint32_t work_sectors;
  uint32_t ss;
  fat_result put(const uint8_t* b, uint64_t sector, uint32_t n = 1) {
    return disk->write(disk->context, b, sector, n) == RES_OK ? FR_OK : FR_DISK_ERR;
  }
  fat_result zero(uint64_t first, uint64_t n) {
    std::memset(work, 0, size_t(work_sectors) * ss);
    for (; n > 0;) {
      const uint32_t k = uint32_t(std::min<uint64_t>(n, work_sectors));
      if (fat_result r = put(work, first, k); r != FR_OK) return r;
      first += k;
      n -= k;
    }
    return FR_OK;
  }
  // Writes bytes into consecutive sectors from first, the last one padded with zeros.
  fat_result bytes(const uint8_t* p, size_t n, uint64_t first) {
    std::vector<uint8_t> sec(ss);
    for (size_t off = 0; off < n; off += ss) {
      std::fill(sec.begin(), sec.end(), 0);
      std::memcpy(sec.data(), p + off, std::min<size_t>(ss, n - off));
      if (fat_result r = put(sec.data(), first + off / ss); r != FR_OK) return r;
    }
    return FR_OK;
  }
};

// Writes only entries 0 through the root cluster; the rest of the FAT was already zeroed. Each run
// links cluster k to k + 1 and ends with EX_EOC, so in the example layout entries 2, 3 and 4 are
// each end of chain.
fat_result write_fat(Out& o, const ExLayout& l) {
  std::vector<uint8_t> fat(size_t(l.root() + 1) * 4);
  st32(fat.data(), 0xFFFFFFF8);
  st32(fat.data() + 4, EX_EOC);
  const uint32_t runs[3][2] = {{l.bitmap_first(), l.bitmap_clusters},
                               {l.upcase_first(), l.upcase_clusters},
                               {l.root(), 1}};
  for (const auto& run : runs)
    for (uint32_t k = 0; k < run[1]; ++k)
      st32(fat.data() + size_t(run[0] + k) * 4, k + 1 < run[1] ? run[0] + k + 1 : EX_EOC);
  return o.bytes(fat.data(), fat.size(), kFatOffset);
}

// Sets the low used() bits, marking clusters 2 through the root. The bitmap clusters are zeroed
// first so bits past the bytes written stay clear.
fat_result write_bitmap(Out& o, const ExLayout& l) {
  std::vector<uint8_t> bits((l.count + 7) / 8);
  for (uint32_t i = 0; i < l.used(); ++i) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
  const uint64_t first = l.heap + uint64_t(l.bitmap_first() - 2) * l.spc;
  fat_result r = o.zero(first, uint64_t(l.bitmap_clusters) * l.spc);
  return r == FR_OK ? o.bytes(bits.data(), bits.size(), first) : r;
}

// Fills the fields ex_mount reads back at the same offsets: volume length at 72, FAT offset and
// length at 80 and 84, heap at 88, cluster count at 92, root at 96, then the shifts at 108 and 109
// and one FAT at 110. Bytes 11 to 63 stay zero, as ex_mount requires.
void build_boot_sector(const ExLayout& l, uint32_t serial, uint8_t* b) {
  std::memset(b, 0, l.ss);
  b[0] = 0xEB;
  b[1] = 0x76;
  b[2] = 0x90;
  std::memcpy(b + 3, "EXFAT   ", 8);
  st64(b + 72, l.tot);
  st32(b + 80, kFatOffset);
  st32(b + 84, l.fat_len);
  st32(b + 88, l.heap);
  st32(b + 92, l.count);
  st32(b + 96, l.root());
  st32(b + 100, serial);
  st16(b + 104, 0x0100);
  b[108] = uint8_t(shift_of(l.ss));
  b[109] = uint8_t(shift_of(l.spc));
  b[110] = 1;
  b[111] = 0x80;
  b[112] = uint8_t(uint64_t(l.used()) * 100 / l.count);
  std::memset(b + 120, 0xF4, 390);  // boot code: halt
  b[510] = 0x55;
  b[511] = 0xAA;
}

// Builds one twelve-sector region: boot sector, eight extended boot sectors ending in their
// signature, two zero sectors and the checksum sector. The sum skips the flag bytes and
// PercentInUse, as check_boot_sum does, so later flag updates leave it valid.
fat_result write_boot_regions(Out& o, const ExLayout& l, uint32_t serial) {
  std::vector<uint8_t> region(size_t(12) * l.ss);
  uint8_t* b = region.data();
  build_boot_sector(l, serial, b);
  for (uint32_t s = 1; s <= 8; ++s) st32(b + size_t(s) * l.ss + l.ss - 4, 0xAA550000);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 11 * l.ss; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = checksum32(sum, b + i, 1);
  }
  for (uint32_t i = 0; i < l.ss; i += 4) st32(b + 11 * l.ss + i, sum);
  fat_result r = o.bytes(b, region.size(), 12);  // the backup first, then the main region
  return r == FR_OK ? o.bytes(b, region.size(), 0) : r;
}

}  // namespace

fat_result ex_mkfs(const fat_disk* disk, uint32_t ss, uint64_t sectors, uint32_t au,
                   uint8_t* work, size_t len) {
  const std::vector<uint16_t> table = packed_upcase();
  std::vector<uint8_t> up(table.size() * 2);
  for (size_t i = 0; i < table.size(); ++i) st16(up.data() + 2 * i, table[i]);
  ExLayout l;
  l.ss = ss;
  l.tot = sectors;
  const uint64_t bytes = sectors * ss;
  // Default cluster size by volume size. 1,000,000 sectors of 512 bytes is about 488 MiB, so 32
  // KiB, or 64 sectors per cluster.
  const uint32_t pick = bytes <= (256ull << 20) ? 4096 : bytes <= (32ull << 30) ? 32768 : 131072;
  l.spc = au ? au : std::max<uint32_t>(1, pick / ss);
  if (!plan(&l, up.size())) return FR_MKFS_ABORTED;

  Out o{disk, work, uint32_t(len / ss), ss};
  fat_result r = o.zero(0, 24);  // no old boot region survives a failed format
  if (r != FR_OK || (r = o.zero(kFatOffset, l.heap - kFatOffset)) != FR_OK) return r;
  if ((r = write_fat(o, l)) != FR_OK || (r = write_bitmap(o, l)) != FR_OK) return r;
  const uint64_t up_first = l.heap + uint64_t(l.upcase_first() - 2) * l.spc;
  if ((r = o.bytes(up.data(), up.size(), up_first)) != FR_OK) return r;

  const uint64_t root = l.heap + uint64_t(l.root() - 2) * l.spc;
  if ((r = o.zero(root, l.spc)) != FR_OK) return r;
  // The root gets a label entry with no characters, the bitmap entry and the up-case entry.
  // load_root reads first cluster at 20 and length at 24 from the last two and the table checksum
  // at 4; the bitmap flag byte stays zero, the kind load_root accepts.
  uint8_t ents[3 * kEntSize] = {};
  ents[0] = EX_LABEL;
  uint8_t* e = ents + kEntSize;
  e[0] = EX_BITMAP;
  st32(e + 20, l.bitmap_first());
  st64(e + 24, (l.count + 7) / 8);
  e += kEntSize;
  e[0] = EX_UPCASE;
  st32(e + 4, checksum32(0, up.data(), up.size()));
  st32(e + 20, l.upcase_first());
  st64(e + 24, up.size());
  if ((r = o.bytes(ents, sizeof ents, root)) != FR_OK) return r;

  uint32_t serial = disk->time ? disk->time(disk->context) : 0x50210000u;
  serial ^= uint32_t(l.tot * 2654435761u);
  if ((r = write_boot_regions(o, l, serial)) != FR_OK) return r;
  return disk->ioctl(disk->context, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

}  // namespace fatint
