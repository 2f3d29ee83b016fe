// The log lines of the completion step and the worker, behind the level
// check that every caller makes.
#pragma once
#include <cstdint>

#include "core/vlog.h"
#include "core/vobj.h"

// Keeps only the low 32 bits of the pointer, matching the %08x fields the messages print.
inline uint32_t vlog_handle32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

inline void vlog_iocb_port_fail(vhandle iocb, vhandle port) {
  // A relaxed load is enough: a level change seen late only adds or drops one line.
  if (vlog_level.load(std::memory_order_relaxed) >= 2)
    vlog_print(0, 1, 2, "viocb_complete_imp: write iocb<0x%08x> into iocp<0x%08x> fail.", vlog_handle32(iocb),
               vlog_handle32(port));
}

inline void vlog_iocb_complete_fail(vhandle iocb, const void* fn) {
  if (vlog_level.load(std::memory_order_relaxed) >= 2)
    vlog_print(0, 1, 2, "viocb_complete_imp: complete iocb<0x%08x> with iocomplete<0x%08x> fail.",
               vlog_handle32(iocb), vlog_handle32(fn));
}

inline void vlog_worker_positive(vhandle iocb) {
  // This site logs from level 1 upward; the others need level 2.
  if (vlog_level.load(std::memory_order_relaxed) >= 1)
    vlog_print(0, 0, 1, "vworker_handle_iocb: async handle return a non-verr_identify positive value, hIOCB=%08x.",
               vlog_handle32(iocb));
}

inline void vlog_type_residual(const char* name) {
  // "> 1" is the same level-2 threshold the other sites write as ">= 2".
  if (vlog_level.load(std::memory_order_relaxed) > 1)
    vlog_print(0, 1, 2, "vufs_destroy: ufs<%s> destroyed with residual device.", name);
}
