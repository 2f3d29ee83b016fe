// The lock levels of SQLite's databases between the connections of this
// process: SHARED readers, one RESERVED writer-to-be, PENDING (a writer
// waiting for the readers to leave, which keeps new readers out) and
// EXCLUSIVE (the writer alone), as SQLite's locking protocol asks of a
// VFS's xLock, xUnlock and xCheckReservedLock. A request that conflicts
// answers busy at once; SQLite's busy handling decides whether to retry.
//
// A database is named by a key text; every open of its main file binds
// itself (the sqlite3_file it was given) to that key at open and unbinds at
// close, which gives up what it held. Between processes the database is
// kept apart by the lock on the image or file it lives in, held by whoever
// mounted it for as long as the mount lasts.
//
// Any thread; one process-wide table guarded by its own lock.
#pragma once
#include <string>

// Binds holder (an open main database file) to the database key; no lock
// is held yet. False when memory is short.
bool vsqlite_lock_bind(const void* holder, const std::string& key);
// Releases whatever holder holds and forgets it (nothing for an unbound one).
void vsqlite_lock_unbind(const void* holder);
// Raises holder's lock to level (SQLITE_LOCK_SHARED, _RESERVED or
// _EXCLUSIVE). SQLITE_OK, or SQLITE_BUSY when another holder's lock stands
// in the way (a holder that wanted EXCLUSIVE keeps PENDING, so that no new
// reader comes in while it waits). An unbound holder always gets SQLITE_OK.
int vsqlite_lock_raise(const void* holder, int level);
// Lowers holder's lock to level (SQLITE_LOCK_SHARED or _NONE). SQLITE_OK.
int vsqlite_lock_lower(const void* holder, int level);
// Whether any holder of holder's database holds RESERVED or more.
bool vsqlite_lock_reserved(const void* holder);
