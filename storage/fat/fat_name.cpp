// FAT engine: names. Long names are UTF-16 on disk and UTF-8 at the API; 8.3
// names are upper-case OEM bytes with two lower-case flags. Bytes of 8.3 names
// above 0x7F are taken as Latin-1 (the engine writes none: it replaces them
// with '_' and keeps the real name in the long entries). Case-insensitive
// matching up-cases both names with the simple upper-case mapping of the
// whole Basic Multilingual Plane (fat_upcase_table.h, generated).
#include <algorithm>
#include <iterator>

#include "storage/fat/fat_internal.h"
#include "storage/fat/fat_upcase_table.h"

namespace fatint {

uint8_t sfn_checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

namespace {

void put_utf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(char(c));
  } else if (c < 0x800) {
    out->push_back(char(0xC0 | c >> 6));
    out->push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(char(0xE0 | c >> 12));
    out->push_back(char(0x80 | (c >> 6 & 0x3F)));
    out->push_back(char(0x80 | (c & 0x3F)));
  } else {
    out->push_back(char(0xF0 | c >> 18));
    out->push_back(char(0x80 | (c >> 12 & 0x3F)));
    out->push_back(char(0x80 | (c >> 6 & 0x3F)));
    out->push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace

void sfn_to_text(const uint8_t* ent, char* out) {
  std::string s;
  uint8_t nt = ent[DIR_NTres];
  for (int i = 0; i < 8 && ent[i] != ' '; ++i) {
    uint8_t c = (i == 0 && ent[0] == 0x05) ? 0xE5 : ent[i];
    if ((nt & NS_BODY) && c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
    put_utf8(c, &s);
  }
  if (ent[8] != ' ') {
    s.push_back('.');
    for (int i = 8; i < 11 && ent[i] != ' '; ++i) {
      uint8_t c = ent[i];
      if ((nt & NS_EXT) && c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
      put_utf8(c, &s);
    }
  }
  std::memcpy(out, s.c_str(), s.size() + 1 > 13 ? 13 : s.size() + 1);
  out[12] = 0;
}

int sfn_same_ascii(const uint8_t* ent, const std::u16string& name) {
  // Character by character, stopping at the first difference: a short name
  // differs from most names it is compared with in its first characters.
  // The case flags of the entry need no look, since letters compare folded.
  const size_t len = name.size();
  size_t n = 0;
  auto same = [&](uint8_t c) {
    if (c < 0x20 || c >= 0x7F) return -1;
    if (n >= len) return 0;
    const char16_t a = name[n++];
    return a == c || fold(a) == fold(char16_t(c)) ? 1 : 0;
  };
  for (int i = 0; i < 8 && ent[i] != ' '; ++i)
    if (const int r = same(i == 0 && ent[0] == 0x05 ? 0xE5 : ent[i]); r != 1) return r;
  if (ent[8] != ' ') {
    if (n >= len || name[n++] != u'.') return 0;
    for (int i = 8; i < 11 && ent[i] != ' '; ++i)
      if (const int r = same(ent[i]); r != 1) return r;
  }
  return n == len ? 1 : 0;
}

bool utf8_to_utf16(const char* s, size_t n, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < n;) {
    uint8_t b = uint8_t(s[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) { c = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cb = uint8_t(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = c << 6 | (cb & 0x3F);
    }
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
        c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
      return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(char16_t(0xD800 | c >> 10));
      out->push_back(char16_t(0xDC00 | (c & 0x3FF)));
    } else {
      out->push_back(char16_t(c));
    }
    i += len;
  }
  return true;
}

void utf16_to_utf8(const std::u16string& s, char* out, size_t cap) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    put_utf8(c, &r);
  }
  size_t n = r.size() < cap - 1 ? r.size() : cap - 1;
  std::memcpy(out, r.data(), n);
  out[n] = 0;
}

char16_t upcase(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c;  // ASCII, the common case
  const UpcaseRun* end = kUpcaseRuns + std::size(kUpcaseRuns);
  const UpcaseRun* run = std::upper_bound(kUpcaseRuns, end, c,
                                          [](char16_t ch, const UpcaseRun& r) { return ch < r.first; });
  if (run == kUpcaseRuns) return c;
  --run;
  if (c > run->last || (c - run->first) % run->step) return c;
  return char16_t(c + run->delta);
}

char16_t fold(char16_t c) { return upcase(c); }

bool same_name(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace fatint
