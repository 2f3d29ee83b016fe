// Shared between the files of the socket file system; not for drivers.
#pragma once
#include "fs/vufs_types.h"
#include "net/vsock.h"

// The socket behind a live socket handle, or none.
vsock* vsock_body(vhandle h);
// Completes every request queued on q with code (closing q first when
// close is set); a node that is no iocb leaves -57 in the error slot.
void vsock_fail_queue(vhandle q, verr_t code, bool close);
// The option slots (net/fssocket_options.cpp).
verr_t vsock_getopt(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx);
verr_t vsock_setopt(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx);
