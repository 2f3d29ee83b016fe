// The HTTP file system "fshttp": files of remote file agents, reached through
// the process's HTTP client (net/vhttp.h).
//
// A path inside a mount names a host, an optional ":port" and the remote
// path, optionally behind "http://" or "https://" (a host without a scheme
// uses TLS when the mount says so): "/web/files.example:8080/docs/a.txt".
// Every file operation becomes one request of the file agent protocol on the
// pooled connection to that host: remove DELETE, stat HEAD, read a ranged
// GET, write PUT, call POST with "Exec-Command:", truncate and the options
// agent queries 9, 12 and 13. Opening sends nothing: an open file is the pair
// (connection, remote path), shared by every open of the same pair; without
// VUFS_CREATE a pair not open yet gives -27, VUFS_EXCL on an open pair -18.
// Opening the empty path lists the open pairs as "host[:port]/path".
//
// Synchronous operations wait for their answer with the mount's default
// time-out (-3 when it passes; the request is then withdrawn if it was not
// sent yet, and its answer is dropped if it comes later: the caller's
// buffers are never touched after the call has returned). Operations given an
// iocb (vufs_read, vufs_write, vufs_call, and the path operations below)
// return -1 and complete the iocb later; the caller keeps its buffers until
// then. Codes: those of the client (status mapping, "Exec-Result:", -3, -5),
// -30 without a running client, -57 for a path without a host, -19 out of
// memory, -22 when the client refuses a request without saying why.
//
// Threads: any thread may use the files; requests on one file are pipelined
// on its connection in the order they were submitted. The mount's list of
// open files has its own lock.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"
#include "fs/vufs_types.h"

// The mount argument; copied when the mount is made.
struct fshttp_mount_arg {
  uint32_t default_timeout;  // ticks a synchronous request waits for its answer; all ones = no limit
  uint8_t https_default;     // 1: hosts written without a scheme use TLS
};

// Registers the type (the start-up table does this). 0 or the registry's code.
verr_t fshttp_register();

// Mounts fshttp at path. 0 with the mount in *out (releasing it unmounts),
// -57 (no path, no argument, no output), or the registry's code.
verr_t fshttp_mount(const char* path, const fshttp_mount_arg* arg, vhandle* out);

// The iocb forms of the path operations, which vufs_stat and vufs_remove do
// not carry: path is relative to the mount, iocb not armed (it is armed
// here with the operation code, 4 or 1). -1 when the request went out: the
// iocb completes with its result, and for a stat out_len is the length of
// the record that came (anything but 24: no full record). Otherwise the
// code that stopped it, with which the iocb is also completed (as a file
// operation's is). out must stay valid until the iocb completes.
verr_t fshttp_stat_iocb(vhandle mount, const char* path, vufs_attr* out, vhandle iocb);
verr_t fshttp_remove_iocb(vhandle mount, const char* path, vhandle iocb);
