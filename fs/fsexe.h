// The executable-entry file system "fsexe": a tree of named entries, each
// with six parameter words, whose vufs_call is answered by the exec function
// of the mount argument.
//
// Entries are made by opening their path with VUFS_CREATE (intermediate
// nodes of a longer path stay inactive until opened with create themselves;
// -18 with VUFS_EXCL for an active one) and live while a file is open on
// them: the last close removes an entry with every inactive ancestor left
// without children, and vufs_remove takes it out at once (its open files
// then fail with -5).
// - Opening without create gives the active entry at the path (-27 when
//   missing or inactive). With a user argument (an fsexe_path_arg whose path
//   is the full path given to vufs_open) it gives instead the first entry on
//   the way, the mount root included, whose parameter 0 is set, and moves
//   the argument's offset to where the rest of the path after that entry
//   begins (-27 when no entry on the way has parameter 0).
// - VUFS_LIST: the listing of the entries below the path (flags 0x3000000
//   each; the listing file carries 0x3000000, 0xb000000 for the mount root).
// - call: the exec function gets a copy of the entry's parameter block
//   (the six words and the call's arguments), the code, buffer, length,
//   capacity and ctx; its result is the call's.
// - stat: 0x3000000 for an active entry, 0xb000000 for the mount root, -27
//   otherwise; times and size 0.
//
// Ownership: the mount argument is copied at mount time; the function it
// names must stay callable while the mount lives. Parameter words are the
// caller's business (the entry never dereferences them).
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"

// What the exec function receives: the parameter words and the arguments of
// the call in progress.
struct fsexe_params {
  uintptr_t param[6];
  void* buf;
  uint32_t* len;
  uint32_t cap;
  uint32_t code;
  vufs_opctx* ctx;
};

using fsexe_fn = verr_t (*)(fsexe_params* block, uint32_t code, void* buf, uint32_t* len, uint32_t cap,
                            vufs_opctx* ctx);

// The mount argument of "fsexe".
struct fsexe_arg {
  fsexe_fn exec;  // required
};

// The user argument of an open that looks for the entry owning a path. On
// success path + offset (offset as it was plus the increase) is where the
// rest of the path after the entry begins, also when the path went through
// a link. An entry reached inside a link's target, so that the rest is not
// a tail of path, is not opened (-27).
struct fsexe_path_arg {
  const char* path;  // the full path given to vufs_open
  uint32_t offset;   // increased by the distance to the rest of the path
};

// Control values 0 to 5, "exec param0" to "exec param5": the parameter
// words, 8 bytes each. getopt: a buffer is required (-57), at least 8 bytes
// (-20); setopt: at least 8 bytes (-57); the length becomes 8. Codes with
// bit 31 set name the values (getopt; other numbers -27) or give -40
// (setopt); codes above 5 give -27.
constexpr uint32_t FSEXE_OPT_PARAM0 = 0;
constexpr uint32_t FSEXE_PARAMS = 6;

// Registers "fsexe" (built-in table entry; not mounted).
verr_t fsexe_register();

// Mounts "fsexe" at path with exec as the call function. On success
// *out_mount receives the mount with one reference owned by the caller
// (releasing it unmounts). -57 (missing argument), -27 when "fsexe" is not
// registered, or the mount's code.
verr_t fsexe_mount(const char* path, fsexe_fn exec, vhandle* out_mount);
