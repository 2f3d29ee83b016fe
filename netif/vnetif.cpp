// Creation, publication and destruction of the capture network interface
// device (contract in netif/vnetif.h).
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "core/vqueue.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "io/vworker.h"
#include "netif/vmac_frame.h"
#include "netif/vnetif_internal.h"
#include "platform/pal_adapters.h"

namespace {

// The node is opened for read, write and call with the matching share flags plus create, so the
// node is made if absent and other files can open it too; the assert pins the combined value to
// the 0x177 the header promises.
constexpr uint32_t kNodeMode = VUFS_READ | VUFS_WRITE | VUFS_CALL | VUFS_SHARE_READ | VUFS_SHARE_WRITE |
                               VUFS_SHARE_CALL | VUFS_CREATE;  // 0x177
static_assert(kNodeMode == 0x177);

// A zeroed device with empty slots, its two queues and the built-in service
// in slot 0; no adapter, no threads.
verr_t make_device(vnetif** out) {
  // The nothrow new turns an allocation failure into VERR_NOMEM instead of an exception.
  auto* d = new (std::nothrow) vnetif;
  if (!d) return VERR_NOMEM;
  // Slots are initialised before anything can fail, so a vnetif_destroy of a half-built device
  // only finds empty references.
  for (vobj_weakref& s : d->slots) vobj_weakref_init(&s);
  verr_t rc = vqueue_create(VNETIF_QUEUE_LENGTH, sizeof(vnetif_frame), &d->tx_queue);
  if (rc == 0) rc = vqueue_create(VNETIF_QUEUE_LENGTH, sizeof(vnetif_frame), &d->rx_queue);
  // vnetif_destroy copes with this partial state: drain skips a null queue, and workers, adapter
  // and wake-up are still null.
  if (rc != 0) {
    vnetif_destroy(d);
    return rc;
  }
  // Only slot 0 gets a service here; the other service functions stay null until set through the
  // options.
  d->service_fn[0].store(vmac_builtin_service, std::memory_order_release);
  *out = d;
  return 0;
}

// Takes elements without waiting (timeout 0) and frees each buffer still owned by the queue, then
// releases the queue itself.
void drain(vhandle queue) {
  if (!queue) return;
  vnetif_frame e;
  while (vqueue_get(queue, &e, 0) == 0) std::free(e.buffer);
  vobj_release(queue);
}

}  // namespace

verr_t vnetif_create(const char* ifname, vnetif** out) {
  if (!out) return VERR_INVAL;
  *out = nullptr;
  vnetif* d = nullptr;
  if (verr_t rc = make_device(&d); rc != 0) return rc;

  pal_adapter chosen;
  // A null name is passed as "", meaning the first usable adapter; a success that leaves no
  // capture handle also counts as not found.
  if (pal_adapters_choose(ifname ? ifname : "", &chosen, &d->pcap) != 0 || !d->pcap) {
    vnetif_destroy(d);
    return VERR_NOTFOUND;
  }
  std::memcpy(d->mac, chosen.mac, sizeof d->mac);
  // Only frames the engine could take reach user space: a flood of other
  // traffic then costs the kernel, not the I/O thread and its queue. Without
  // the filter (refused by the system) the loops' own checks still hold.
  static constexpr uint8_t kType[2] = {VMAC_ETHER_TYPE_BYTE0, VMAC_ETHER_TYPE_BYTE1};
  pal_capture_accept_only(d->pcap, kType, d->mac, VMAC_HEADER_SIZE);

  // The wake-up must exist before the I/O loop starts, since that loop waits on it and
  // vnetif_destroy signals it.
  verr_t rc = pal_event_create(&d->tx_wake);
  if (rc == 0) {
    d->io_worker = vworker_create(vnetif_io_loop, d, "pcap netif data io");
    if (!d->io_worker) rc = verr_last_failure();
  }
  if (rc == 0) {
    d->proc_worker = vworker_create(vnetif_proc_loop, d, "pcap netif data proc");
    if (!d->proc_worker) rc = verr_last_failure();
  }
  if (rc != 0) {
    vnetif_destroy(d);
    return rc;
  }
  *out = d;
  return 0;
}

verr_t vnetif_create_offline(const uint8_t mac[6], vnetif** out) {
  if (!mac || !out) return VERR_INVAL;
  *out = nullptr;
  vnetif* d = nullptr;
  if (verr_t rc = make_device(&d); rc != 0) return rc;
  std::memcpy(d->mac, mac, sizeof d->mac);
  *out = d;
  return 0;
}

void vnetif_destroy(vnetif* d) {
  if (!d) return;
  // The stop flag is set and the wake-up signalled before the I/O worker is released, so its loop
  // leaves its wait instead of sleeping out the 50 ms bound.
  d->stopping.store(true, std::memory_order_release);
  pal_event_signal(d->tx_wake);
  vobj_release(std::exchange(d->io_worker, nullptr));
  if (d->proc_worker) {
    // The processing loop waits on rx_queue without limit; this element with no buffer is what
    // ends it.
    const vnetif_frame stop{nullptr, 0};
    vqueue_put(d->rx_queue, &stop);
    vobj_release(std::exchange(d->proc_worker, nullptr));
  }
  // Each slot is emptied under slot_lock so no other thread can claim its iocb; the completion
  // with VERR_DOWN then runs outside the lock.
  for (vobj_weakref& s : d->slots) {
    vhandle iocb;
    {
      std::lock_guard g(d->slot_lock);
      iocb = vobj_weakref_get(&s);
      vobj_weakref_set(&s, nullptr);
    }
    if (iocb) {
      viocb_complete(iocb, VERR_DOWN);
      vobj_release(iocb);
    }
  }
  for (auto& key : d->service_key) delete key.exchange(nullptr);
  // Frames never sent or never processed are freed here together with their queues.
  drain(std::exchange(d->tx_queue, nullptr));
  drain(std::exchange(d->rx_queue, nullptr));
  pal_capture_close(std::exchange(d->pcap, nullptr));
  pal_event_destroy(std::exchange(d->tx_wake, nullptr));
  delete d;
}

void vnetif_node_path(const char* ifname, char (&out)[VNETIF_PATH_SIZE]) {
  std::snprintf(out, sizeof out, "%sdev/netif/%s", VSTUB_PREFIX, ifname && *ifname ? ifname : ".");
}

verr_t vnetif_publish(vnetif* d, const char* ifname, vhandle* file_out) {
  // The device belongs to this call even on bad arguments, so it is destroyed on every failure
  // path.
  if (!d || !file_out) {
    vnetif_destroy(d);
    return VERR_INVAL;
  }
  *file_out = nullptr;
  char path[VNETIF_PATH_SIZE];
  vnetif_node_path(ifname, path);
  vhandle file = vufs_open(path, kNodeMode, 0, nullptr, nullptr);
  if (!file) {
    const verr_t rc = verr_last_failure();
    vnetif_destroy(d);
    return rc;
  }
  const vufs_devops ops = vnetif_devops(d);
  uint32_t len = sizeof ops;
  verr_t rc = 0;
  // The stub reports back in len the size it took; any size other than VSTUB_DEVOPS_SIZE is
  // treated as failure.
  if (!vufs_setopt(file, VSTUB_OPT_DEVOPS, &ops, &len))
    rc = verr_last_failure();
  else if (len != VSTUB_DEVOPS_SIZE)
    rc = VERR_UNSPECIFIED;
  if (rc != 0) {
    // The device is not yet bound to this file, so this close leaves it.
    vufs_close(file);
    vnetif_destroy(d);
    return rc;
  }
  // Set only once the operations are installed; it marks the one file whose close destroys the
  // device.
  d->file.store(file, std::memory_order_release);
  *file_out = file;
  return 0;
}

verr_t vnetif_setup_on(const char* ifname, vhandle* file_out) {
  if (!file_out) return VERR_INVAL;
  *file_out = nullptr;
  vnetif* d = nullptr;
  if (verr_t rc = vnetif_create(ifname, &d); rc != 0) return rc;
  return vnetif_publish(d, ifname, file_out);
}

const uint8_t* vnetif_mac(const vnetif* d) { return d ? d->mac : nullptr; }

verr_t vnetif_set_recorder(vnetif* d, const vnetif_recorder* recorder) {
  if (!d) return VERR_INVAL;
  // The release store pairs with the acquire load in the I/O code's record step, so the recorder's
  // fields are visible before it is called.
  d->recorder.store(recorder, std::memory_order_release);
  return 0;
}
