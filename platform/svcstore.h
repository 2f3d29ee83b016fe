// Persistent store of service records behind the service-manager layer.
//
// The store is one fixed system directory, /var/lib/wiredial, holding
//   services/<name>   one text record per service (name folded to lower case),
//   drivers/          image files of kernel-driver services.
// Folders are created with mode 0755 and records with 0644, so on a normal
// system only root may change the store and everyone may read it.
//
// Every record write goes to a temporary file in the services folder, is
// flushed to disk and then renamed over (or linked to) the record's name, so a
// crash leaves the old record or the new one, never a half-written one.
// Read-modify-write sequences hold svc_store_lock, an exclusive lock on the
// services folder that orders them across threads and processes.
//
// Failures are system error numbers (svc_err_t, 0 = success) in the numbering
// the tool prints for its service commands.
#pragma once
#include <cstdint>
#include <string>

using svc_err_t = uint32_t;

constexpr svc_err_t SVC_OK = 0;
constexpr svc_err_t SVC_ERR_FILE_NOT_FOUND = 2;
constexpr svc_err_t SVC_ERR_PATH_NOT_FOUND = 3;
constexpr svc_err_t SVC_ERR_ACCESS_DENIED = 5;
constexpr svc_err_t SVC_ERR_INVALID_HANDLE = 6;
constexpr svc_err_t SVC_ERR_INVALID_DATA = 13;
constexpr svc_err_t SVC_ERR_GEN_FAILURE = 31;
constexpr svc_err_t SVC_ERR_FILE_EXISTS = 80;
constexpr svc_err_t SVC_ERR_INVALID_PARAMETER = 87;
constexpr svc_err_t SVC_ERR_DISK_FULL = 112;
constexpr svc_err_t SVC_ERR_INVALID_NAME = 123;
constexpr svc_err_t SVC_ERR_NAME_TOO_LONG = 206;
constexpr svc_err_t SVC_ERR_ALREADY_RUNNING = 1056;
constexpr svc_err_t SVC_ERR_DISABLED = 1058;
constexpr svc_err_t SVC_ERR_NO_SUCH_SERVICE = 1060;
constexpr svc_err_t SVC_ERR_CANNOT_ACCEPT_CONTROL = 1061;
constexpr svc_err_t SVC_ERR_NOT_ACTIVE = 1062;
constexpr svc_err_t SVC_ERR_MARKED_FOR_DELETE = 1072;
constexpr svc_err_t SVC_ERR_SERVICE_EXISTS = 1073;

// Maps an errno value to a system error number: ENOENT 2, ENOTDIR 3,
// EACCES/EPERM/EROFS/EISDIR 5, EEXIST 80, ENOSPC/EDQUOT 112,
// ENAMETOOLONG 206, anything else 31.
svc_err_t svc_err_from_errno(int err);
// As svc_err_from_errno for a failed call on path, except that ENOENT gives 3
// (path not found) when the folder holding path does not exist either.
svc_err_t svc_err_for_path(int err, const std::string& path);

// One service as the store keeps it.
struct svc_record {
  std::string display_name;
  uint32_t type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string image_path;
  uint32_t state = 0;
  bool delete_pending = false;  // deleted while not stopped; removed on stop
};

// The store's root folder (no trailing '/'): /var/lib/wiredial unless a test
// redirected it.
std::string svc_store_root();
// "<root>/services".
std::string svc_store_services_dir();
// "<root>/drivers/", ending in '/'.
std::string svc_store_drivers_dir();

// Test seam: makes dir the store's root for the whole process; nullptr goes
// back to the fixed system folder. Only tests call it, before any other call
// of the layer.
void svc_store_set_root(const char* dir);

// Creates the root, services and drivers folders that are missing (mode
// 0755). 0, or the number of the first failure (5 for a caller who may not
// write where they belong).
svc_err_t svc_store_prepare();
// Whether the caller may change the store: every existing store folder, or,
// while the root is missing, the nearest existing folder above it, must be
// writable by the caller's effective identity. Creates nothing. 0 or 5
// (or another number when a folder cannot be examined).
svc_err_t svc_store_check_writable();

// Whether name may name a service: 1 to 256 characters, none of them a
// control character, '/' or '\\', and not beginning with '.'.
bool svc_store_valid_name(const std::string& name);

// Reads the record of name. 1060 when there is none, 13 when it is not a
// well-formed record, or the number of the failing file call.
svc_err_t svc_store_read(const std::string& name, svc_record& out);
// Adds the record of name; 1073 when one exists already. Creates the services
// folder when it is missing.
svc_err_t svc_store_create(const std::string& name, const svc_record& rec);
// Replaces the existing record of name.
svc_err_t svc_store_write(const std::string& name, const svc_record& rec);
// Removes the record of name; 1060 when there is none.
svc_err_t svc_store_remove(const std::string& name);

// Exclusive hold on the services folder for one read-modify-write sequence.
// Holding nothing is not an error: when the folder is missing or cannot be
// opened, the sequence's own file calls report the failure.
class svc_store_lock {
 public:
  svc_store_lock();
  ~svc_store_lock();
  svc_store_lock(const svc_store_lock&) = delete;
  svc_store_lock& operator=(const svc_store_lock&) = delete;

 private:
  int fd_ = -1;
};
