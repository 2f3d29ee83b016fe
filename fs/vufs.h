// The unified file system: every resource is a file reached by a path.
//
// Types register by name with a vufs_ops table and serve paths once mounted
// in the one mount tree. Files (vufs_file) are vobjs bound by a weak
// reference to the object that serves them (what the type's open returned,
// or the mount itself). The owner holds one reference for all its open files
// together: a type's open returns a new object with two references (one
// for the caller, which vufs_open drops after binding, and one for its open
// files), or an existing object with one more. When the last file goes the
// core drops the owner's file reference unless the type's keep says
// otherwise; a type that removes an object while files may be open on it
// drops that reference through vufs_owner_retire, never by hand. An object
// a type returns records its vufs_mount with vufs_owner_set_mount (the vobj
// header's ctx word, which only these functions touch).
//
// Conventions: functions returning a handle return none on failure and
// functions returning a truth value return false; both then leave the code
// in the calling thread's error slot (verr_get).
#pragma once
#include <cstdint>
#include <string_view>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"

// ---- registry and mounts ----------------------------------------------------

// Once per process: registry lock, the two iocb pools. 0 or -19 (retried by
// the next call), -11 while another thread initialises.
verr_t vufs_init();
// The general iocb pool (room for 16384, starts empty) and the small pool
// (32 iocbs made up front). None before vufs_init succeeded.
vhandle vufs_iocb_pool();
vhandle vufs_iocb_pool_small();

// Registers a type, or replaces the table of the live type of that name
// (case-insensitive) and returns it. A replaced table is never overwritten:
// operations already running finish with it, later ones get the new one. A
// handle with one reference for the caller, or none: -57 (no name or
// table), -19.
vhandle vufs_register(const char* name, const vufs_ops* ops);
// A live type by name with one reference, or none: -46 no name, -27 absent.
vhandle vufs_find(const char* name);
// The type's name, or none for an invalid handle.
const char* vufs_type_name(vhandle type);

// Mounts type at path with argument arg. On success *out receives the mount
// (one reference, owned by the caller; releasing it unmounts) and the mount
// holds the caller's reference on the type. On failure the caller still owns
// its type reference. -57 (no path, invalid type), -19, or the type's
// create/attach error.
verr_t vufs_mount_at(vhandle* out, const char* path, vhandle type, void* arg);
// A file on the mount itself, mode 375. 0 with the file in out, -19, or a
// sharing error.
verr_t vufs_mount_handle(vhandle mount, vhandle* out);
// The instance data made by the type's create for this mount, or none.
void* vufs_mount_instance(vhandle mount);
// The mount argument of the mount that serves file (or of mount itself);
// none when invalid or detached. Leaves the error slot alone.
void* vufs_mount_arg(vhandle file_or_mount);
// True when h is a live mount.
bool vufs_mount_valid(vhandle h);

// ---- file operations ----------------------------------------------------------

// Opens or creates path. Returns the file, or the object the type handed
// back in place of a file (a directory listing), or none. With an iocb the
// request may stay pending (none with -1); the iocb then carries the file.
vhandle vufs_open(const char* path, uint32_t mode, uint32_t attrs, void* user, vhandle iocb);
bool vufs_read(vhandle file, void* buf, uint32_t* len, void* user, vhandle iocb);
bool vufs_write(vhandle file, const void* buf, uint32_t* len, void* user, vhandle iocb);
bool vufs_call(vhandle file, uint32_t code, void* buf, uint32_t* len, uint32_t cap, void* user, vhandle iocb);
// -1 asks the type for the end (-40 without a seek slot).
bool vufs_seek(vhandle file, int64_t* pos);
// -1 means the current position.
bool vufs_truncate(vhandle file, int64_t* size);
bool vufs_wait(vhandle file, void* reserved1, void* reserved2, uint32_t* bits);
bool vufs_getopt(vhandle file, uint32_t code, void* buf, uint32_t* len);
bool vufs_setopt(vhandle file, uint32_t code, const void* buf, uint32_t* len);
// Runs the type's close and drops the caller's reference (gone either way).
bool vufs_close(vhandle file);
bool vufs_stat(const char* path, vufs_attr* out);
bool vufs_remove(const char* path);
// True when the type serving file is called name (case-insensitive).
bool vufs_is_type(vhandle file, const char* name);

// ---- runs of transfers ---------------------------------------------------------------
//
// For a thread that makes many synchronous reads and writes in a row on a
// file it keeps open (a volume type on its flash file, under its own lock).
// vufs_run_begin takes once what every vufs_read and vufs_write takes for
// its length: references on the file, its owner and the serving mount.
// vufs_run_read and vufs_run_write then behave as vufs_read and vufs_write
// without an iocb (the same checks and codes, the type's current table, the
// position moved on success), and give -5 once the file has been unbound
// from its owner, as the single calls would. vufs_run_end drops the
// references; until then the owner and the mount cannot be destroyed, as
// under one long operation. A run may last long (a volume's whole mount);
// its begin, its transfers and its end do not overlap (one thread at a time,
// or under the caller's lock).
struct vufs_run {
  vhandle file;   // retained; none when the run is not begun
  vhandle owner;  // the file's owner at begin, retained
  vhandle mount;  // the serving mount, retained when it is not the owner; else none
};
// Begins a run on file. 0; -57 invalid handle; -5 owner gone or dying, or
// its mount or type gone. On failure the run stays empty.
verr_t vufs_run_begin(vufs_run* run, vhandle file);
bool vufs_run_read(vufs_run* run, void* buf, uint32_t* len, void* user);
bool vufs_run_write(vufs_run* run, const void* buf, uint32_t* len, void* user);
// Ends the run (nothing for an empty one); it is empty afterwards.
void vufs_run_end(vufs_run* run);

// ---- for types and the completion step -----------------------------------------

bool vufs_file_valid(vhandle h);
uint32_t vufs_file_mode(vhandle file);
// The file's position; all ones for an invalid handle.
uint64_t vufs_file_position(vhandle file);
void vufs_file_set_position(vhandle file, uint64_t pos);
// Makes a new unbound file with the given mode. 0 or -19.
verr_t vufs_file_create(uint32_t mode, vhandle* out);
// Binds file to owner under the sharing rule: -39 when this file's access is
// outside another bound file's share set, -11 when another file's access is
// outside this file's share set, -5 when owner is dying or retired. The
// caller holds a reference on owner. The first file of an owner whose
// reference for its open files was given up takes one again.
verr_t vufs_file_bind(vhandle file, vhandle owner, bool owner_is_mount);
// For a type's remove and unmount: every file bound to owner is unbound
// (its later operations fail with -5), no file binds to it again, and the
// reference standing for its open files is dropped here unless the last
// close already dropped it. Exactly one of the two drops it. The owner also
// forgets its mount. The caller holds a reference on owner (it may be the
// one dropped here, the last thing retire does); a second retire does
// nothing.
void vufs_owner_retire(vhandle owner);
// The file's owner with a new reference (none when gone) and whether it is a
// mount.
vhandle vufs_file_owner(vhandle file, bool* is_mount);
// Records mount as the mount serving obj, before obj is handed out by the
// type's open.
//
// The word is read by every file operation on another thread, and memory of
// a destroyed mount is reused for the next mount: before a mount's detach
// returns, every object recording it must have forgotten it, either through
// vufs_owner_retire (which forgets the mount too) or vufs_owner_forget_mount
// (an object that lives on without its mount). An object that holds a
// counted reference on its mount needs neither. Operations on files of an
// object without a mount fail with -5.
void vufs_owner_set_mount(vhandle obj, vhandle mount);
// Clears the mount recorded by obj; files bound to it stay bound.
void vufs_owner_forget_mount(vhandle obj);

// Case-insensitive (A..Z folded) name comparison, signed bytes; a prefix
// sorts first.
int vufs_name_compare(std::string_view a, std::string_view b);
inline bool vufs_name_equal(std::string_view a, std::string_view b) { return vufs_name_compare(a, b) == 0; }

// ---- directory listings ----------------------------------------------------------

// A new unnamed RAM file for a listing, carrying attribute flags attrs. None
// on failure (error slot set).
vhandle vufs_listing_open(uint32_t attrs);
// Formats one record into rec, the name escaped (fs/vufs_escape.h): its
// length (at most VUFS_LIST_RECORD_MAX - 1 characters, so that the record and
// its terminator fit the buffer), or -1 when it would be longer. The one
// bound every lister applies: any name of up to VUFS_NAME_MAX bytes fits,
// escaped, whatever the fields (a longer one, such as a long name of 255
// characters in UTF-8, fits while its record does).
int vufs_listing_format(char (&rec)[VUFS_LIST_RECORD_MAX], const char* name, const vufs_attr& attr);
// Appends one record. 1 written; 0 the record does not fit the buffer (not
// written); -1 the write stored less than the record.
int vufs_listing_add(vhandle listing, const char* name, const vufs_attr& attr);
// Rewinds the listing to 0. 0 or the seek's code (-98 when none).
verr_t vufs_listing_rewind(vhandle listing);
