// The SQLite VFS of the SQLite file system (vsqlite_vfs): SQLite's file calls
// mapped onto the unified file system, one registered VFS per mount.
//
// Single-file mode serves the database name with the one database file and
// journal names ("...-journal", "...-wal") with the journal file, or with a
// new RAM file when there is none; nameless opens (SQLite's temporary files)
// get a new RAM file in either mode. Path mode opens every name through the
// unified file system below the directory text. The lock methods keep
// SQLite's lock levels between the connections of this process that share a
// database (several mounts on one flash store, or on one path); between
// processes the lock of the image or file below keeps them apart
// (sqlite_lock.h).
//
// Also here: the module lock and the configuration flag that the one-time
// configuration (sqlite_config.cpp) sets up, which registration needs.
//
// Ownership: a registered VFS holds one reference on the database file and
// one on the journal file (single-file mode); unregistration drops them and
// frees the record. Registration and unregistration run under the module
// lock.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

// The lock that guards VFS registration and the mutex slots; none when it
// could not be made.
vhandle vsqlite_module_lock();
// True once vsqlite_init has configured SQLite.
bool vsqlite_configured();

// Where a VFS keeps its files.
struct vsqlite_backing {
  vhandle file;         // single-file mode: the database file; none in path mode
  const char* dir;      // path mode: the directory text (copied)
  vhandle journal;      // single-file mode, optional: the journal file
};

// Registers a VFS called name (not as the default). 0; -57 empty name or no
// backing; -30 SQLite not configured; -11 a VFS of that name exists; -19;
// -100 - s when SQLite refuses with s.
verr_t vsqlite_vfs_register(const char* name, const vsqlite_backing& backing);
// Unlinks the VFS of that name from SQLite, drops its file references and
// frees it; an unknown name changes nothing.
void vsqlite_vfs_unregister(const char* name);

// Device characteristics and sector size of a database file: path mode (no
// file) 0x400 and 4096; a file standing on flash adds what the flash below
// it offers (record mode: atomic writes, sectors of one logical block; raw
// mode: sectors of one erase block and the atomic flag of that size).
void vsqlite_vfs_geometry(vhandle file, int* characteristics, int* sector);
