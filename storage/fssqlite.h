// The SQLite file system "fssqlite": a mount that is one SQLite database.
//
// The mount handle is the only file. vufs_call on it with code 0 runs the
// SQL text in the buffer; each result row is appended to the cJSON container
// given as the call's user argument (when not null) as a new object with one
// string member per column whose name is non-empty and whose value is not
// NULL. When SQLite reports an error message and a container is given, a
// string item "er" holding the message is appended as well. The call gives 0,
// -56 for another code, or -100 minus SQLite's result code (a row whose
// object cannot be built stops the statement: -104).
//
// Storage arrangements, chosen by the mount argument (vsqlite_arg):
// - single-file mode (file set): the database is the open file given, a
//   record-mode flash file or a file of a littlefs or FAT mount (a raw-mode
//   flash file gives -40). SQLite's rollback journal goes to the journal file
//   when one is given. Without one it goes to a fresh RAM file: such a
//   database is NOT protected against power loss in the middle of a commit
//   (the journal vanishes with the power). Give a journal file on a second
//   record-mode flash file wherever a commit must survive a power cut.
// - path mode (name set): the database is the file of that name (under 32
//   characters, else -57) below the mount path, and its journal sits beside
//   it; both are opened through the unified file system, so the mount must be
//   placed below a mount that holds files (for example a directory inside a
//   host file-system mount: the outer mount serves the names).
//
// Every attach registers a SQLite VFS of its own, "sqlite3_vornvfs%u"
// numbered from a process-wide counter, and opens the connection in
// full-mutex mode with "PRAGMA JOURNAL_MODE=TRUNCATE;". The first attach
// configures SQLite once for the framework (allocator, page cache, lookaside,
// framework locks); when SQLite was initialised before that, the
// configuration (and so the attach) fails with -98 and SQLite is left alone.
//
// Ownership: the argument is read during attach only; the mount holds its
// own reference on each file given and drops it at detach. The connection
// serialises calls from any number of threads.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// The mount argument. Exactly one of file and name is set.
struct vsqlite_arg {
  vhandle file;         // single-file mode: the open database file
  const char* name;     // path mode: the database name below the mount path
  vhandle journal;      // single-file mode, optional: the open journal file
};

// The call code that runs SQL text.
constexpr uint32_t VSQLITE_CALL_EXEC = 0;

// The one-time configuration of SQLite for the framework. 0 (also when it
// was done before), or -98 (SQLite already in use, or a configuration step
// refused; the thread error is set and SQLite is left unconfigured).
verr_t vsqlite_init();

// Registers the type "fssqlite" (built-in type entry 11).
verr_t fssqlite_register();

// The name of the SQLite VFS a live fssqlite mount registered ("" for any
// other handle); for tools and tests that reach the database's files.
const char* fssqlite_vfs_name(vhandle mount);
