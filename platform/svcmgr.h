// Service manager: the installed services of this machine, kept in the
// persistent store of platform/svcstore.h.
//
// A manager handle grants reading the service list and, with
// SVC_MANAGER_CREATE, creating services. A service handle carries the rights
// it was opened with; each operation checks them. Changing the store (create,
// start, stop, delete, and opening with any right beyond status queries) needs
// write access to the store, which on a normal system only root has: others
// get SVC_ERR_ACCESS_DENIED (5).
//
// Services here are kernel drivers. Starting one checks that its image file
// exists and marks it running; the stop control marks it stopped; deleting
// removes its record, or, while it is not stopped, marks it for deletion and
// removes it when it stops.
//
// Every call returns 0 or a system error number (platform/svcstore.h);
// handles come out through the last argument and are released with
// svc_close. Handles may be used from any thread, one call at a time each.
#pragma once
#include <cstdint>
#include <string>

#include "platform/svcstore.h"

// Rights on the manager.
constexpr uint32_t SVC_MANAGER_READ = 0x1;
constexpr uint32_t SVC_MANAGER_CREATE = 0x2;
constexpr uint32_t SVC_MANAGER_ALL = SVC_MANAGER_READ | SVC_MANAGER_CREATE;

// Rights on a service.
constexpr uint32_t SVC_ACCESS_QUERY_STATUS = 0x1;
constexpr uint32_t SVC_ACCESS_START = 0x2;
constexpr uint32_t SVC_ACCESS_STOP = 0x4;
constexpr uint32_t SVC_ACCESS_DELETE = 0x8;
constexpr uint32_t SVC_ACCESS_ALL = 0xF;

constexpr uint32_t SVC_TYPE_KERNEL_DRIVER = 1;

// Start types.
constexpr uint32_t SVC_START_BOOT = 0;
constexpr uint32_t SVC_START_SYSTEM = 1;
constexpr uint32_t SVC_START_AUTO = 2;
constexpr uint32_t SVC_START_DEMAND = 3;
constexpr uint32_t SVC_START_DISABLED = 4;

// Error control.
constexpr uint32_t SVC_ERROR_IGNORE = 0;
constexpr uint32_t SVC_ERROR_NORMAL = 1;
constexpr uint32_t SVC_ERROR_SEVERE = 2;
constexpr uint32_t SVC_ERROR_CRITICAL = 3;

// States.
constexpr uint32_t SVC_STATE_STOPPED = 1;
constexpr uint32_t SVC_STATE_START_PENDING = 2;
constexpr uint32_t SVC_STATE_STOP_PENDING = 3;
constexpr uint32_t SVC_STATE_RUNNING = 4;

struct svc_status {
  uint32_t type = 0;
  uint32_t state = 0;
};

struct svc_manager;
struct svc_service;

// Opens the manager with rights access (a non-empty subset of
// SVC_MANAGER_ALL, else 87). SVC_MANAGER_CREATE needs write access to the
// store (5 otherwise). Reading needs no store at all: a missing store simply
// holds no services. Creates nothing.
svc_err_t svc_manager_open(uint32_t access, svc_manager** out);

// Opens the service name (case-insensitive) with rights access (a non-empty
// subset of SVC_ACCESS_ALL, else 87). 6 for a null manager, 123 for an
// invalid name, 1060 when there is no such service, 5 when access asks for
// more than status queries and the caller may not change the store.
svc_err_t svc_open(svc_manager* manager, const char* name, uint32_t access, svc_service** out);

// Creates a stopped kernel-driver service and opens it with rights access.
// 5 unless the manager was opened with SVC_MANAGER_CREATE; 123 for an invalid
// name; 87 for an unknown start type or error control or a display name or
// image path with a line break; 1073 when the name is taken; 1072 when the
// name belongs to a service marked for deletion. A null or empty display name
// means the service name.
svc_err_t svc_create_kernel_driver(svc_manager* manager, const char* name, const char* display_name,
                                   uint32_t access, uint32_t start_type, uint32_t error_control,
                                   const char* image_path, svc_service** out);

// Starts the service: needs SVC_ACCESS_START (5). 1072 when it is marked for
// deletion or was deleted, 1058 when its start type is disabled, 1056 when it
// is not stopped, 2 or 3 when its image file is missing.
svc_err_t svc_start(svc_service* service);

// Sends the stop control: needs SVC_ACCESS_STOP (5). 1062 when the service is
// stopped, 1061 when a stop is already pending, 1072 when it was deleted. On
// success status (when given) receives the state after the control.
svc_err_t svc_stop_control(svc_service* service, svc_status* status);

// Current status: needs SVC_ACCESS_QUERY_STATUS (5); 1072 when the service
// was deleted.
svc_err_t svc_query_status(svc_service* service, svc_status* status);

// Deletes the service: needs SVC_ACCESS_DELETE (5); 1072 when it is already
// marked for deletion or gone.
svc_err_t svc_delete(svc_service* service);

// Releases a handle; null is ignored.
void svc_close(svc_manager* manager);
void svc_close(svc_service* service);

// Path of file_name in the store's drivers folder.
std::string svc_driver_path(const char* file_name);

// Copies the file src to dst. With overwrite false an existing dst gives 80.
// The copy is written beside dst under a temporary name and renamed, so dst
// is never seen half-written. 2 or 3 when src (or dst's folder) is missing,
// 5 when src is a folder or dst's folder is not writable.
svc_err_t file_copy(const char* src, const char* dst, bool overwrite);

// Test seam: while hold is set, the stop control leaves a running service in
// the stop-pending state instead of stopping it, as a driver that does not
// unload would. Only tests call it.
void svc_hold_stop_for_test(bool hold);
