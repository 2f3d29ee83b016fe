// One request of the HTTP file system (contract in net/fshttp_internal.h).
//
// A synchronous request runs on an iocb of the framework's pool whose
// buffers are one block of its own: the body is copied in before the submit
// and the answer copied out after the wait. The client keeps the iocb (and
// so the block) until it completes the request, which may be after the wait
// gave up: a late answer lands in the block, never in the caller's memory,
// and the block goes when the iocb returns to its pool.
//
// The wait ends early, with -16, once the process is asked to stop (Ctrl-C):
// a server that does not answer must not hold the command for the whole
// time-out.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/vruntime.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "net/fshttp_internal.h"
#include "net/vhttp.h"
#include "platform/pal_signal.h"

namespace {

// A block starts with this many unused bytes: aux_buf is its start, in_buf
// and out_buf point past them, so that only aux_buf matches the block.
constexpr size_t kBlockHead = 16;

// buf_free of a pool iocb, called with each of its three buffers: only the
// block itself is freed.
void free_block(void* buf, void* block) {
  if (buf == block) std::free(buf);
}

// Writes the request's fields into an armed iocb; buffers as given.
verr_t fill(viocb* io, const fshttp_request& req, vhandle path, const void* data, void* buf) {
  if (!vobj_retain(path)) return VERR_INVAL;
  if (io->path) vobj_release(io->path);  // left by an earlier use that never reached a carrier
  io->path = path;
  io->kind = req.op;
  io->position = req.position;
  io->code = req.code;
  io->in_buf = const_cast<void*>(data);
  io->in_len = req.data_len;
  io->out_buf = buf;
  io->out_len = buf ? req.buf_len : 0;
  return 0;
}

// viocb_wait in slices of at most kInterruptPoll ticks, giving up with -16
// once an interrupt request arrived. Codes as viocb_wait's.
constexpr uint32_t kInterruptPoll = 500;  // 50 ms

verr_t wait_interruptible(vhandle iocb, uint32_t timeout, verr_t* result) {
  const int64_t start = vtick();
  for (;;) {
    if (pal_interrupted()) return VERR_INTERRUPTED;
    uint32_t slice = kInterruptPoll;
    if (timeout != VTIMEOUT_INFINITE) {
      const int64_t spent = vtick() - start;
      if (spent >= static_cast<int64_t>(timeout)) return timeout == 0 ? viocb_wait(iocb, 0, result) : VERR_TIMEOUT;
      slice = static_cast<uint32_t>(std::min<int64_t>(slice, static_cast<int64_t>(timeout) - spent));
    }
    const verr_t rc = viocb_wait(iocb, slice, result);
    if (rc != VERR_TIMEOUT) return rc;
  }
}

// Hands iocb to conn: -1, or why it was refused (its path reference is
// dropped then).
verr_t submit(vhandle conn, vhandle iocb, viocb* io) {
  if (vhttp_submit(conn, iocb)) return VERR_PENDING;
  const verr_t e = verr_get();
  vobj_release(io->path);
  io->path = nullptr;
  return e == VERR_PENDING ? VERR_FULL : verr_code_or_unspecified(e);
}

verr_t send_async(vhandle conn, vhandle path, const fshttp_request& req, vhandle iocb) {
  viocb* io = viocb_fields(iocb);
  if (!io) return VERR_INVAL;
  if (verr_t rc = fill(io, req, path, req.data, req.buf); rc != 0) return rc;
  return submit(conn, iocb, io);
}

verr_t send_sync(vhandle conn, vhandle path, const fshttp_request& req, uint32_t timeout, fshttp_answer* out) {
  vobj_ref iocb(viocb_acquire(vufs_iocb_pool()));
  viocb* io = viocb_fields(iocb.get());
  if (!io) return VERR_NOMEM;
  if (verr_t rc = viocb_arm(iocb.get(), nullptr, req.op, nullptr); rc != 0) return rc;
  const size_t in = req.data ? req.data_len : 0;
  const size_t room = req.buf ? req.buf_len : 0;
  uint8_t* data = nullptr;  // in bytes of body, then room bytes for the answer
  if (in + room != 0) {
    auto* block = static_cast<uint8_t*>(std::malloc(kBlockHead + in + room));
    if (!block) {
      viocb_complete_imp(iocb.get(), VERR_NOMEM, true);
      return VERR_NOMEM;
    }
    io->aux_buf = block;
    io->buf_free = free_block;
    io->buf_free_ctx = block;
    data = block + kBlockHead;
    if (in) std::memcpy(data, req.data, in);
  }
  verr_t rc = fill(io, req, path, in ? data : nullptr, room ? data + in : nullptr);
  if (rc == 0) {
    io->timeout = timeout;
    rc = submit(conn, iocb.get(), io);
  }
  if (rc != VERR_PENDING) {
    viocb_complete_imp(iocb.get(), rc, true);
    return rc;
  }
  verr_t result = 0;
  rc = wait_interruptible(iocb.get(), timeout, &result);
  if (rc != 0) {
    viocb_cancel(iocb.get());  // not sent yet: it never will be
    return rc == VERR_PENDING ? VERR_TIMEOUT : rc;  // a time-out of 0 waits not at all
  }
  if (result != 0) return result;
  const uint32_t got = room ? std::min<uint32_t>(io->out_len, req.buf_len) : 0;
  if (got) std::memcpy(req.buf, data + in, got);
  out->count = got;
  out->accepted = io->in_len;
  out->position = io->position;
  return 0;
}

}  // namespace

verr_t fshttp_send(vhandle conn, vhandle path, const fshttp_request& req, vhandle iocb, uint32_t timeout,
                   fshttp_answer* out) {
  if (!conn || !path || !out) return VERR_INVAL;
  return iocb ? send_async(conn, path, req, iocb) : send_sync(conn, path, req, timeout, out);
}
