#include "app/driver_cmd.h"

#include <cstdio>
#include <memory>
#include <string>

#include "core/vruntime.h"
#include "platform/module_path.h"
#include "platform/svcmgr.h"

namespace {

constexpr const char* kServiceName = "npf";
constexpr const char* kDriverFile = "npf.sys";
constexpr uint32_t kPollTicks = 100;            // 10 ms between status queries
constexpr int64_t kStartLimitTicks = 10000;     // 1 s for the start
constexpr int64_t kStopLimitTicks = 30000;      // 3 s for the stop

struct svc_closer {
  void operator()(svc_manager* m) const { svc_close(m); }
  void operator()(svc_service* s) const { svc_close(s); }
};
using manager_ptr = std::unique_ptr<svc_manager, svc_closer>;
using service_ptr = std::unique_ptr<svc_service, svc_closer>;

int number(svc_err_t err) { return static_cast<int>(err); }

// Opens the manager, printing the failure. Null on failure.
manager_ptr open_manager(uint32_t access) {
  svc_manager* m = nullptr;
  if (svc_err_t err = svc_manager_open(access, &m)) {
    std::printf("OpenSCManager fail: %d.\r\n", number(err));
    return nullptr;
  }
  return manager_ptr(m);
}

// Polls the service's status every kPollTicks until done(state) holds, a query
// fails, or more than limit ticks have passed since the first poll began.
template <typename Done>
void wait_for_state(svc_service* service, svc_status status, int64_t limit, Done done) {
  int64_t start = vtick();
  while (!done(status.state)) {
    vsleep(kPollTicks);
    if (svc_query_status(service, &status) != SVC_OK) break;
    if (vtick() - start > limit) break;
  }
}

}  // namespace

void driver_query_cmd() {
  manager_ptr manager = open_manager(SVC_MANAGER_READ);
  if (!manager) return;
  svc_service* raw_service = nullptr;
  svc_err_t err = svc_open(manager.get(), kServiceName, SVC_ACCESS_QUERY_STATUS, &raw_service);
  service_ptr service(raw_service);
  if (err == SVC_OK)
    std::printf("winpcap driver is installed.\r\n");
  else if (err == SVC_ERR_NO_SUCH_SERVICE)
    std::printf("winpcap driver isn't installed.\r\n");
  else
    std::printf("OpenService fail: %d.\r\n", number(err));
}

void driver_install_cmd() {
  std::string path;
  int os_error = 0;
  if (module_path(path, &os_error) != VERR_OK) {
    std::printf("GetModuleFileName fail: %d.\r\n", number(svc_err_from_errno(os_error)));
    return;
  }
  driver_install_from(path.c_str());
}

void driver_install_from(const char* module_file) {
  std::string path = module_file ? module_file : "";
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    std::printf("invalid module path name: %s\r\n", path.c_str());
    return;
  }
  std::string source = path.substr(0, slash) + "/driver/" + kDriverFile;
  std::string installed = svc_driver_path(kDriverFile);
  // A store that cannot be prepared shows up as the copy's failure.
  svc_store_prepare();
  if (file_copy(source.c_str(), installed.c_str(), true) != SVC_OK) {
    std::printf("copy sys file fail: %s", source.c_str());
    return;
  }

  manager_ptr manager = open_manager(SVC_MANAGER_ALL);
  if (!manager) return;
  svc_service* raw_service = nullptr;
  svc_err_t err = svc_open(manager.get(), kServiceName, SVC_ACCESS_START | SVC_ACCESS_QUERY_STATUS, &raw_service);
  if (err == SVC_ERR_NO_SUCH_SERVICE) {
    err = svc_create_kernel_driver(manager.get(), kServiceName, kServiceName, SVC_ACCESS_ALL, SVC_START_AUTO,
                                   SVC_ERROR_NORMAL, installed.c_str(), &raw_service);
    if (err != SVC_OK) {
      manager.reset();
      std::printf("CreateService fail: %d.\r\n", number(err));
      return;
    }
  } else if (err != SVC_OK) {
    manager.reset();
    std::printf("OpenService fail: %d.\r\n", number(err));
    return;
  }
  service_ptr service(raw_service);

  // A service that is running already refuses the start; that is no failure.
  if (svc_start(service.get()) == SVC_OK) {
    svc_status status{};
    status.state = SVC_STATE_START_PENDING;
    wait_for_state(service.get(), status, kStartLimitTicks,
                   [](uint32_t state) { return state == SVC_STATE_RUNNING; });
  }
  service.reset();
  manager.reset();
  std::printf("winpcap driver install successfully.\r\n");
}

void driver_uninstall_cmd() {
  manager_ptr manager = open_manager(SVC_MANAGER_ALL);
  if (!manager) return;
  svc_service* raw_service = nullptr;
  svc_err_t err = svc_open(manager.get(), kServiceName, SVC_ACCESS_ALL, &raw_service);
  if (err == SVC_ERR_NO_SUCH_SERVICE) return;
  if (err != SVC_OK) {
    std::printf("OpenService fail: %d.\r\n", number(err));
    return;
  }
  service_ptr service(raw_service);

  // A service that is not running refuses the stop; deleting it still follows.
  svc_status status{};
  if (svc_stop_control(service.get(), &status) == SVC_OK)
    wait_for_state(service.get(), status, kStopLimitTicks,
                   [](uint32_t state) { return state == SVC_STATE_STOPPED; });

  err = svc_delete(service.get());
  service.reset();
  manager.reset();
  if (err == SVC_OK)
    std::printf("winpcap driver uninstall successfully.\r\n");
  else
    std::printf("DeleteService fail: %d.\r\n", number(err));
}
