// FAT engine: writing directory entries: short-name generation with ~N
// tails, long-name entry sets, removal, and the calls f_mkdir, f_unlink and
// f_rename.
//
// A name gets long entries only when its 8.3 form loses something (a long
// body or extension, characters an 8.3 name cannot hold, mixed case); an
// all-lower-case body or extension is kept with the lower-case flags instead.
// Removal marks entries deleted before freeing clusters, and rename removes
// the old entries before writing the new ones, so a cut between the two
// leaves lost clusters at worst, never two entries sharing a chain.
#include <algorithm>
#include <set>

#include "storage/fat/exfat_internal.h"
#include "storage/fat/fat_internal.h"
#include "storage/fat/fat_lock.h"

namespace fatint {

namespace {

// Rejects control units below 0x20 and the listed ASCII symbols; units at 0x80 and above pass
// here.
bool bad_char(char16_t c) {
  return c < 0x20 || (c < 0x80 && std::strchr("\"*/:<>?\\|\x7F", char(c)) != nullptr);
}

// The 11 bytes are space padded, with the body in 0..8 and the extension in 8..11.
struct ShortName {
  uint8_t name[11];
  uint8_t case_flags = 0;   // NS_BODY / NS_EXT
  bool lossy = false;       // the 8.3 form is not the name: needs a ~N tail
  bool need_lfn = false;    // long entries are needed
  std::string body;         // body characters before tailing (upper case)
};

// Builds the 8.3 basis of a long name.
ShortName make_basis(const std::u16string& name) {
  // Worked cases: "readme.txt" gives README TXT with NS_BODY|NS_EXT and no long entries;
  // "ReadMe.txt" has a mixed-case body, so it needs long entries but no tail; "Long File.html"
  // loses its space and the fourth extension character, so it is lossy. Leading dots and spaces
  // are stripped, so ".profile" gives the lossy body PROFILE with no extension.
  ShortName s;
  std::memset(s.name, ' ', 11);
  size_t start = 0;
  while (start < name.size() && (name[start] == '.' || name[start] == ' ')) ++start;
  if (start) s.lossy = true;
  // The last dot splits body from extension. A dot found only among the stripped leading
  // characters (dot < start) means there is no extension.
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot < start) dot = name.size();
  bool up[2] = {false, false}, low[2] = {false, false};
  std::string part[2];
  for (size_t i = start; i < name.size(); ++i) {
    if (i == dot) continue;
    int k = i > dot ? 1 : 0;
    char16_t c = name[i];
    if (c == ' ' || (c == '.' && k == 0)) {
      s.lossy = true;
      continue;
    }
    char out;
    if (c >= 'a' && c <= 'z') {
      low[k] = true;
      out = char(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      up[k] = true;
      out = char(c);
    } else if (c >= 0x80 || std::strchr("+,;=[]", char(c))) {
      s.lossy = true;
      out = '_';
    } else {
      out = char(c);
    }
    part[k].push_back(out);
  }
  // A body longer than 8, an extension longer than 3 or an empty body is lossy, and an empty body
  // becomes "_".
  if (part[0].size() > 8 || part[1].size() > 3 || part[0].empty()) s.lossy = true;
  s.body = part[0].substr(0, 8);
  if (s.body.empty()) s.body = "_";
  std::memcpy(s.name, s.body.data(), s.body.size());
  std::memcpy(s.name + 8, part[1].data(), std::min<size_t>(part[1].size(), 3));
  if (s.lossy) {
    s.need_lfn = true;
  } else if ((up[0] && low[0]) || (up[1] && low[1])) {
    s.need_lfn = true;  // mixed case: the 8.3 name stays upper case, no tail
  } else {
    s.case_flags = uint8_t((low[0] ? NS_BODY : 0) | (low[1] ? NS_EXT : 0));
  }
  return s;
}

// Collects the 8.3 names in dir (one pass, so picking a tail stays linear).
fat_result sfn_names(fat_dir* dir, std::set<std::string>* names) {
  // Gathers the raw 11 bytes of every live short entry; dir_read already skips deleted entries and
  // the volume label.
  fat_result r = dir_sdi(dir, 0);
  if (r != FR_OK) return r;
  Found f;
  for (uint32_t i = 0; i < kMaxDirEntries; ++i) {
    r = dir_read(dir, &f);
    if (r == FR_NO_FILE) return FR_OK;
    if (r != FR_OK) return r;
    names->insert(std::string(reinterpret_cast<const char*>(f.sfn), 11));
    if ((r = dir_next(dir, false)) == FR_NO_FILE) return FR_OK;
    if (r != FR_OK) return r;
  }
  return FR_INT_ERR;
}

// Puts the basis with tail ~n into name[0..8).
void put_tail(const ShortName& s, uint32_t n, uint8_t* name) {
  // The tail replaces the end of the body when needed: LONGFILE with n = 1 gives LONGFI~1, with n
  // = 12 gives LONGF~12, and AB with n = 3 gives AB~3 padded with spaces.
  const std::string tail = "~" + std::to_string(n);
  const std::string body = s.body.substr(0, 8 - tail.size()) + tail;
  std::memset(name, ' ', 8);
  std::memcpy(name, body.data(), body.size());
}

// Gives a lossy basis the first free ~N tail: from what a look-up gathered
// (taken), or from a pass of its own.
fat_result add_tail(fat_dir* dir, ShortName* s, const std::vector<bool>* taken) {
  // With taken, only the tails that note_name recorded count as used, and an n past the vector's
  // end is free. Without it, each candidate is compared as all 11 bytes against a fresh set of
  // names. FR_DENIED only when every n up to kMaxDirEntries is used.
  std::set<std::string> names;
  if (!taken) {
    fat_result r = sfn_names(dir, &names);
    if (r != FR_OK) return r;
  }
  for (uint32_t n = 1; n <= kMaxDirEntries; ++n) {  // a directory holds fewer names
    put_tail(*s, n, s->name);
    const bool used = taken ? n < taken->size() && (*taken)[n]
                            : names.count(std::string(reinterpret_cast<const char*>(s->name), 11)) != 0;
    if (!used) return FR_OK;
  }
  return FR_DENIED;
}

// The name as stored (trailing spaces and dots dropped), checked.
fat_result storable(const std::u16string& raw, std::u16string* name) {
  *name = raw;
  while (!name->empty() && (name->back() == ' ' || name->back() == '.')) name->pop_back();
  // Trailing spaces and dots are dropped first, so "name. " is stored as "name", and a name made
  // only of them is invalid; the length limit counts UTF-16 units.
  if (name->empty() || name->size() > FAT_NAME_MAX) return FR_INVALID_NAME;
  for (char16_t ch : *name)
    if (bad_char(ch)) return FR_INVALID_NAME;
  return FR_OK;
}

uint32_t lfn_entries(const ShortName& s, const std::u16string& name) {
  // One long entry per 13 units, rounded up: 13 units need 1 entry, 14 need 2.
  return s.need_lfn ? uint32_t(name.size() + 12) / 13 : 0;
}

// Finds n consecutive free entries from entry from on, growing the
// directory when needed.
fat_result find_free(fat_dir* dir, uint32_t n, uint32_t from, uint32_t* start) {
  // Counts a run of entries whose first byte is 0 or DDEM. dir_next with stretch grows a chained
  // directory with zeroed clusters, so only the fixed root or kMaxDirEntries ends the search. Free
  // entries at 5, 6 and 7 with n = 3 give *start = 7 - 3 + 1 = 5.
  fat_result r = dir_sdi(dir, from);
  if (r != FR_OK) return r;
  uint32_t run = 0;
  for (uint32_t i = 0; i < kMaxDirEntries; ++i) {
    if ((r = dir_load(dir)) != FR_OK) return r;
    uint8_t c = dir_ptr(dir)[0];
    run = (c == 0 || c == DDEM) ? run + 1 : 0;
    if (run == n) {
      *start = dir->index - n + 1;
      return FR_OK;
    }
    if ((r = dir_next(dir, true)) != FR_OK) return r;
  }
  return FR_DENIED;
}

// Entry ord carries units (ord-1)*13 to ord*13-1: one 0 goes right after the name's last unit and
// 0xFFFF fills the rest. For a 15-unit name, ord 2 holds units 13 and 14, then 0, then ten 0xFFFF.
void fill_lfn(uint8_t* e, const std::u16string& name, int ord, bool last, uint8_t sum) {
  std::memset(e, 0, kEntSize);
  e[LDIR_Ord] = uint8_t(ord | (last ? LLEF : 0));
  e[LDIR_Attr] = AM_LFN;
  e[LDIR_Chksum] = sum;
  for (int k = 0; k < 13; ++k) {
    size_t i = size_t(ord - 1) * 13 + size_t(k);
    uint16_t v = i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF;
    st16(e + kLfnOffsets[k], v);
  }
}

}  // namespace

// Called for every entry dir_read visits, in order. run counts the free entries just seen, and
// free_at keeps the first run of need entries: with need 3 and free entries 10, 11 and 12, free_at
// becomes 10. end is one past the last entry seen, and need 0 disables the search.
void CreateScan::note_entry(uint32_t index, const uint8_t* e) {
  run = (e[0] == 0 || e[0] == DDEM) ? run + 1 : 0;
  if (run >= need && need && free_at == UINT32_MAX) free_at = index + 1 - need;
  end = index + 1;
}

// Records which ~N tails are taken among names with the basis's extension whose part before '~'
// equals the body as put_tail would cut it. With body LONGFILE, "LONGFI~1" compares "LONGFI" with
// body.substr(0, 6) and marks 1. A leading 0 or non-digit after '~' is ignored, and so is an n
// above kMaxDirEntries, which keeps the vector bounded.
void CreateScan::note_name(const uint8_t* sfn) {
  if (!lossy || std::memcmp(sfn + 8, basis + 8, 3) != 0) return;
  size_t len = 8;
  while (len > 0 && sfn[len - 1] == ' ') --len;
  const std::string body(reinterpret_cast<const char*>(sfn), len);
  const size_t tilde = body.rfind('~');
  if (tilde == std::string::npos || tilde + 1 >= len || body[tilde + 1] == '0') return;
  uint32_t n = 0;
  for (size_t i = tilde + 1; i < len; ++i) {
    if (body[i] < '0' || body[i] > '9') return;
    n = n * 10 + uint32_t(body[i] - '0');
  }
  if (n > kMaxDirEntries || body.compare(0, tilde, this->body.substr(0, 8 - (len - tilde))) != 0) return;
  if (taken.size() <= n) taken.resize(n + 1);
  taken[n] = true;
}

// An unstorable name leaves valid false and nothing else set; need counts the long entries plus
// the short entry.
void plan_create(const std::u16string& raw, CreateScan* scan) {
  std::u16string name;
  scan->valid = storable(raw, &name) == FR_OK;
  if (!scan->valid) return;
  const ShortName s = make_basis(name);
  scan->need = lfn_entries(s, name) + 1;
  scan->lossy = s.lossy;
  std::memcpy(scan->basis, s.name, 11);
  scan->body = s.body;
}

// The low 16 bits of t are the time and the high 16 the date; creation, modification and access
// all get the same stamp.
void stamp_times(uint8_t* e, uint32_t t) {
  st16(e + DIR_CrtTime, uint16_t(t));
  st16(e + DIR_CrtDate, uint16_t(t >> 16));
  st16(e + DIR_ModTime, uint16_t(t));
  st16(e + DIR_ModDate, uint16_t(t >> 16));
  st16(e + DIR_LstAccDate, uint16_t(t >> 16));
}

// Repeats storable and make_basis on the raw name, picks a tail when lossy, finds or makes room,
// then writes the long entries from the highest ordinal down (the first one carries LLEF) and the
// short entry last. Each long entry holds the short name's checksum. out describes the new set in
// dir_read's form.
fat_result dir_register(fat_dir* dir, const std::u16string& raw, uint8_t attr, uint32_t c,
                        Found* out, const CreateScan* scan) {
  std::u16string name;
  fat_result r = storable(raw, &name);
  if (r != FR_OK) return r;
  ShortName s = make_basis(name);
  // A scan that did not read to the directory's end has not seen every name or free run, so it is
  // not used.
  if (scan && !scan->done) scan = nullptr;
  if (s.lossy && (r = add_tail(dir, &s, scan ? &scan->taken : nullptr)) != FR_OK) return r;
  const uint32_t nlfn = lfn_entries(s, name);
  uint32_t start = 0;
  if (scan && scan->free_at != UINT32_MAX) {
    start = scan->free_at;
  } else {
    // The look-up found no run: the last free entries it saw may start one
    // that goes on past them.
    const uint32_t from = scan && scan->end ? scan->end - std::max<uint32_t>(scan->run, 1) : 0;
    if ((r = find_free(dir, nlfn + 1, from, &start)) != FR_OK) return r;
  }
  if ((r = dir_sdi(dir, start)) != FR_OK) return r;
  fat_fs* fs = dir->fs;
  uint8_t sum = sfn_checksum(s.name);
  for (uint32_t ord = nlfn; ord >= 1; --ord) {
    if ((r = dir_load(dir)) != FR_OK) return r;
    fill_lfn(dir_ptr(dir), name, int(ord), ord == nlfn, sum);
    fs->wdirty = true;
    // find_free has already made room for the whole run, so reaching the end here means the
    // directory changed under it.
    if ((r = dir_next(dir, false)) != FR_OK) return r == FR_NO_FILE ? FR_INT_ERR : r;
  }
  if ((r = dir_load(dir)) != FR_OK) return r;
  uint8_t* e = dir_ptr(dir);
  uint32_t t = now(fs);
  // Fields not set below, such as the size, are left 0.
  std::memset(e, 0, kEntSize);
  std::memcpy(e, s.name, 11);
  e[DIR_Attr] = attr;
  e[DIR_NTres] = s.case_flags;
  stamp_times(e, t);
  st_clust(fs, e, c);
  fs->wdirty = true;
  if (out) {
    // lfn stays empty when no long entries were written, as dir_read reports it.
    out->lfn = s.need_lfn ? name : std::u16string();
    std::memcpy(out->sfn, s.name, 11);
    std::memcpy(out->ent, e, kEntSize);
    out->first_index = start;
    out->index = dir->index;
    out->sect = dir->sect;
    out->off = dir->index % (fs->ssize / kEntSize) * kEntSize;
  }
  return FR_OK;
}

// Reopens the directory at dir_sclust and marks every entry from first_index to index with DDEM,
// long and short alike, so f must come from a read of that same directory.
fat_result dir_remove(fat_fs* fs, uint32_t dir_sclust, const Found& f) {
  fat_dir dir;
  fat_result r = dir_open_clust(fs, &dir, dir_sclust);
  if (r != FR_OK) return r;
  if ((r = dir_sdi(&dir, f.first_index)) != FR_OK) return r;
  for (uint32_t i = f.first_index; i <= f.index; ++i) {
    if ((r = dir_load(&dir)) != FR_OK) return r;
    dir_ptr(&dir)[0] = DDEM;
    fs->wdirty = true;
    if (i < f.index && (r = dir_next(&dir, false)) != FR_OK) return r == FR_NO_FILE ? FR_INT_ERR : r;
  }
  return FR_OK;
}

}  // namespace fatint

using namespace fatint;

namespace {

// Only the "." and ".." entries start with '.', since make_basis strips leading dots and drops
// dots from the body.
bool is_dot(const Found& f) { return f.sfn[0] == '.'; }

// FR_OK when the directory at sclust holds nothing but "." and "..".
fat_result dir_empty(fat_fs* fs, uint32_t sclust) {
  // Deleted entries and the volume label are skipped by dir_read, so a directory holding only
  // those besides "." and ".." counts as empty.
  fat_dir d;
  fat_result r = dir_open_clust(fs, &d, sclust);
  if (r != FR_OK) return r;
  Found f;
  for (uint32_t i = 0; i < kMaxDirEntries; ++i) {
    r = dir_read(&d, &f);
    if (r == FR_NO_FILE) return FR_OK;
    if (r != FR_OK) return r;
    if (!is_dot(f)) return FR_DENIED;
    if ((r = dir_next(&d, false)) == FR_NO_FILE) return FR_OK;
    if (r != FR_OK) return r;
  }
  return FR_INT_ERR;
}

// The cluster a ".." entry stores for a directory whose first cluster is c.
uint32_t parent_ref(const fat_fs* fs, uint32_t c) {
  // A ".." that points at the FAT32 root stores 0 instead of root_clust; a directory made in the
  // root gets 0 in its "..".
  return fs->fs_type == 32 && c == fs->root_clust ? 0 : c;
}

// Whether directory `inner` lies inside (or is) directory `outer`, by
// following ".." entries up to the root.
fat_result inside(fat_fs* fs, uint32_t inner, uint32_t outer, bool* result) {
  *result = false;
  // Checks inner before each step up, so inner == outer counts as inside. Moving /a into /a/b/c
  // walks c, b, a and finds a. Reaching 0 (the root) ends the walk with false, and n_fatent bounds
  // a ".." chain that loops.
  for (uint32_t n = 0; n < fs->n_fatent; ++n) {
    inner = parent_ref(fs, inner);
    if (inner == outer) {
      *result = true;
      return FR_OK;
    }
    if (inner == 0) return FR_OK;
    fat_dir d;
    fat_result r = dir_open_clust(fs, &d, inner);
    if (r != FR_OK) return r;
    Found f;
    if ((r = dir_find(&d, u"..", &f)) != FR_OK) return r == FR_NO_FILE ? FR_INT_ERR : r;
    inner = ld_clust(fs, f.ent);
  }
  return FR_INT_ERR;
}

// The name is space padded to 11 bytes, and the entry carries only the directory attribute.
void stamp_dot(fat_fs* fs, uint8_t* e, const char* name, uint32_t c, uint32_t t) {
  std::memset(e, 0, kEntSize);
  std::memset(e, ' ', 11);
  std::memcpy(e, name, std::strlen(name));
  e[DIR_Attr] = AM_DIR;
  stamp_times(e, t);
  st_clust(fs, e, c);
}

fat_result writable(fat_fs* fs) {
  fat_result r = check_fs(fs);
  if (r != FR_OK) return r;
  return fs->write_protected ? FR_WRITE_PROTECTED : FR_OK;
}

// Allocates and zeroes a cluster, writes "." (itself) and ".." (the parent through parent_ref)
// into its first sector, then registers the entry with the scan that resolve filled. On any
// failure after the allocation the chain is freed, so no cluster is left orphaned.
fat_result mkdir_locked(fat_fs* fs, const char* path) {
  if (is_exfat(fs)) return ex_mkdir(fs, path);
  fat_dir dir;
  std::u16string last;
  Found f;
  CreateScan scan;
  fat_result r = resolve(fs, path, &dir, &last, &f, &scan);
  if (r == FR_OK) return FR_EXIST;
  if (r != FR_NO_FILE) return r;
  uint32_t c = 0;
  if ((r = create_chain(fs, 0, &c)) != FR_OK) return r;
  if ((r = zero_cluster(fs, c)) == FR_OK && (r = move_window(fs, clust2sect(fs, c))) == FR_OK) {
    uint32_t t = now(fs);
    stamp_dot(fs, fs->win, ".", c, t);
    stamp_dot(fs, fs->win + kEntSize, "..", parent_ref(fs, dir.sclust), t);
    fs->wdirty = true;
    r = dir_register(&dir, last, AM_DIR, c, nullptr, &scan);
  }
  if (r != FR_OK) {
    remove_chain(fs, c, 0);
    return r;
  }
  return sync_fs(fs);
}

// Refuses an open entry, a read-only one and a non-empty directory. The entries are marked deleted
// before the chain is freed, and c == 0 (an empty file) has no chain to free.
fat_result unlink_locked(fat_fs* fs, const char* path) {
  if (is_exfat(fs)) return ex_unlink(fs, path);
  fat_dir dir;
  std::u16string last;
  Found f;
  fat_result r = resolve(fs, path, &dir, &last, &f);
  if (r != FR_OK) return r;
  if (lock_busy(fs, f.sect, f.off)) return FR_LOCKED;
  if (f.ent[DIR_Attr] & AM_RDO) return FR_DENIED;
  uint32_t c = ld_clust(fs, f.ent);
  if (f.ent[DIR_Attr] & AM_DIR) {
    if (!valid_clust(fs, c)) return FR_INT_ERR;
    if ((r = dir_empty(fs, c)) != FR_OK) return r;
  }
  if ((r = dir_remove(fs, dir.sclust, f)) != FR_OK) return r;
  if (c && (r = remove_chain(fs, c, 0)) != FR_OK) return r;
  return sync_fs(fs);
}

// A new path that resolves to the old entry itself, as in a case-only change, is allowed. A
// directory moved to another parent must not land inside its own subtree. If registering fails,
// the old short entry's first byte is restored, bringing the file back under its 8.3 name while
// its long entries stay deleted.
fat_result rename_locked(fat_fs* fs, const char* old_path, const char* new_path) {
  if (is_exfat(fs)) return ex_rename(fs, old_path, new_path);
  fat_dir odir, ndir;
  std::u16string oname, nname;
  Found of, nf;
  fat_result r = resolve(fs, old_path, &odir, &oname, &of);
  if (r != FR_OK) return r;
  if (lock_busy(fs, of.sect, of.off)) return FR_LOCKED;
  const fat_result exists = resolve(fs, new_path, &ndir, &nname, &nf);
  if (exists != FR_OK && exists != FR_NO_FILE) return exists;
  const bool is_dir = of.ent[DIR_Attr] & AM_DIR;
  const uint32_t c = ld_clust(fs, of.ent);
  if (is_dir && ndir.sclust != odir.sclust) {
    bool loop = false;
    if ((r = inside(fs, ndir.sclust, c, &loop)) != FR_OK) return r;
    if (loop) return FR_INVALID_NAME;
  }
  if (exists == FR_OK && !(nf.sect == of.sect && nf.off == of.off)) return FR_EXIST;
  if ((r = dir_remove(fs, odir.sclust, of)) != FR_OK) return r;
  // The reopen rewinds the cursor that resolve left behind, and the removal may just have freed
  // entries in this same directory.
  if ((r = dir_open_clust(fs, &ndir, ndir.sclust)) != FR_OK) return r;
  if ((r = dir_register(&ndir, nname, of.ent[DIR_Attr], c, &nf)) != FR_OK) {
    if (move_window(fs, of.sect) == FR_OK) {  // keep the file under its 8.3 name
      fs->win[of.off] = of.sfn[0];
      fs->wdirty = true;
    }
    return r;
  }
  if ((r = move_window(fs, nf.sect)) != FR_OK) return r;
  uint8_t* e = fs->win + nf.off;
  // The new entry keeps the name, attribute and case flags dir_register wrote and takes everything
  // from DIR_CrtTime10 on (times, cluster, size) from the old entry.
  std::memcpy(e + DIR_CrtTime10, of.ent + DIR_CrtTime10, kEntSize - DIR_CrtTime10);
  if (!is_dir) e[DIR_Attr] |= AM_ARC;
  fs->wdirty = true;
  // A directory moved to another parent gets its ".." pointed at the new parent; one without a
  // ".." entry is left as it is.
  if (is_dir && ndir.sclust != odir.sclust && valid_clust(fs, c)) {
    fat_dir d;
    if ((r = dir_open_clust(fs, &d, c)) != FR_OK) return r;
    if ((r = dir_find(&d, u"..", &nf)) == FR_OK) {
      if ((r = move_window(fs, nf.sect)) != FR_OK) return r;
      st_clust(fs, fs->win + nf.off, parent_ref(fs, ndir.sclust));
      fs->wdirty = true;
    } else if (r != FR_NO_FILE) {
      return r;
    }
  }
  return sync_fs(fs);
}

}  // namespace

// Writability and arguments are checked before taking the volume lock, and all the work runs under
// it; f_unlink and f_rename follow the same order.
fat_result f_mkdir(fat_fs* fs, const char* path) {
  fat_result r = writable(fs);
  if (r != FR_OK) return r;
  if (!path) return FR_INVALID_PARAMETER;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  return mkdir_locked(fs, path);
}

fat_result f_unlink(fat_fs* fs, const char* path) {
  fat_result r = writable(fs);
  if (r != FR_OK) return r;
  if (!path) return FR_INVALID_PARAMETER;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  return unlink_locked(fs, path);
}

fat_result f_rename(fat_fs* fs, const char* old_path, const char* new_path) {
  fat_result r = writable(fs);
  if (r != FR_OK) return r;
  if (!old_path || !new_path) return FR_INVALID_PARAMETER;
  VolumeLock lock(fs);
  if (!lock.granted()) return FR_TIMEOUT;
  return rename_locked(fs, old_path, new_path);
}
