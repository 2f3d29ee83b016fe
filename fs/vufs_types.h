// Shared types of the unified file system: open-mode bits, attribute flags,
// the attribute record, the operation context and the 21-slot operations
// table every file-system type fills.
//
// Path arguments of the slots are relative to the mount point (leading
// slashes removed). "obj" is the object the type's open returned for the
// file, or none when the file is a handle on the mount itself. Slots return
// 0 or a negative code; open, call, read and write may return -1 (pending)
// when the caller passed an iocb and the type completes it later.
#pragma once
#include <cstdint>

#include "core/verr.h"
#include "core/vobj.h"

constexpr uint32_t VUFS_READ = 0x1;
constexpr uint32_t VUFS_WRITE = 0x2;
constexpr uint32_t VUFS_CALL = 0x4;
constexpr uint32_t VUFS_SHARE_READ = 0x10;
constexpr uint32_t VUFS_SHARE_WRITE = 0x20;
constexpr uint32_t VUFS_SHARE_CALL = 0x40;
constexpr uint32_t VUFS_CREATE = 0x100;
constexpr uint32_t VUFS_EXCL = 0x200;
constexpr uint32_t VUFS_TRUNC = 0x400;
constexpr uint32_t VUFS_LIST = 0x1000;
constexpr uint32_t VUFS_NOFOLLOW = 0x2000;
constexpr uint32_t VUFS_ACCESS_MASK = 0x7;

constexpr uint32_t VUFS_ATTR_FILE = 0x1000000;
constexpr uint32_t VUFS_ATTR_DIR = 0x2000000;
constexpr uint32_t VUFS_ATTR_LINK = 0x4000000;
constexpr uint32_t VUFS_ATTR_MOUNT = 0x8000000;

// Control codes with this bit ask for the name of control value code & ~bit.
constexpr uint32_t VUFS_OPT_NAME = 0x80000000u;

// The directory listing record, one per entry:
// name, flags, size, creation, modification and access time.
#define VUFS_LIST_RECORD_FORMAT "%s,%u,%llu,%u,%u,%u;"
// Names of entries are at most 255 bytes long and escaping (fs/vufs_escape.h)
// at most triples them; a record of such a name with the widest fields ("%u"
// 10 digits, "%llu" 20) is 3 * 255 + 66 characters, and every one fits the
// record buffer with its terminator.
constexpr uint32_t VUFS_NAME_MAX = 255;
constexpr uint32_t VUFS_LIST_RECORD_MAX = 3 * VUFS_NAME_MAX + 66 + 1;
// Where listings live: "%s." on this prefix opens a new unnamed RAM file.
#define VUFS_RAM_PREFIX "/sys/dev/ram/"
constexpr uint32_t VUFS_LISTING_MODE = 259;  // read, write, create

struct vufs_attr {
  uint32_t flags;
  uint32_t ctime;  // seconds (or ticks where the type says so)
  uint32_t mtime;
  uint32_t atime;
  uint64_t size;
};

// The context every slot receives.
struct vufs_opctx {
  vhandle file;   // the vufs_file operated on; none for path operations
  vhandle iocb;   // the caller's iocb, or none
  vhandle mount;  // the vufs_mount that serves the file or path
  void* user;     // the caller's user argument, or none
};

// What statfs, attach and detach receive.
struct vufs_mount_inst {
  void* instance;  // made by create
  void* arg;       // given to vufs_mount_at
};

// Listing callback of the list slot: false stops the listing.
using vufs_list_fn = bool (*)(void* user, const char* name, const vufs_attr* attr, vufs_opctx* ctx);

struct vufs_ops {
  verr_t (*remove)(const char* path, vufs_opctx* ctx);
  verr_t (*list)(const char* path, vufs_list_fn cb, void* cb_user, bool recursive, vufs_opctx* ctx);
  verr_t (*stat)(const char* path, vufs_attr* out, vufs_opctx* ctx);
  verr_t (*rename)(const char* from, const char* to, vufs_opctx* ctx);
  verr_t (*open)(const char* path, uint32_t mode, uint32_t attrs, vhandle* out, vufs_opctx* ctx);
  verr_t (*wait)(vhandle obj, int match, uint32_t timeout, uint32_t* bits, vufs_opctx* ctx);
  verr_t (*call)(vhandle obj, uint32_t code, void* buf, uint32_t* len, uint32_t cap, vufs_opctx* ctx);
  verr_t (*seek)(vhandle obj, int64_t* pos, vufs_opctx* ctx);
  verr_t (*truncate)(vhandle obj, int64_t* size, vufs_opctx* ctx);
  verr_t (*read)(vhandle obj, void* buf, uint32_t* len, vufs_opctx* ctx, void* user, vhandle iocb);
  verr_t (*write)(vhandle obj, const void* buf, uint32_t* len, vufs_opctx* ctx, void* user, vhandle iocb);
  verr_t (*getopt)(vhandle obj, uint32_t code, void* buf, uint32_t* len, vufs_opctx* ctx);
  verr_t (*setopt)(vhandle obj, uint32_t code, const void* buf, uint32_t* len, vufs_opctx* ctx);
  verr_t (*close)(vhandle obj, vufs_opctx* ctx);
  verr_t (*may_close)(vhandle obj);
  verr_t (*keep)(vhandle obj);
  verr_t (*statfs)(vufs_mount_inst* inst, uint64_t* total, uint64_t* used);
  verr_t (*attach)(vufs_mount_inst* inst);
  verr_t (*detach)(vufs_mount_inst* inst);
  verr_t (*create)(void** instance, const char* mount_path);
  verr_t (*free)(void* instance);
};

// Slot numbers; an iocb's kind for a file operation is its slot + 1.
enum vufs_slot : uint8_t {
  VUFS_SLOT_REMOVE, VUFS_SLOT_LIST, VUFS_SLOT_STAT, VUFS_SLOT_RENAME, VUFS_SLOT_OPEN,
  VUFS_SLOT_WAIT, VUFS_SLOT_CALL, VUFS_SLOT_SEEK, VUFS_SLOT_TRUNCATE, VUFS_SLOT_READ,
  VUFS_SLOT_WRITE, VUFS_SLOT_GETOPT, VUFS_SLOT_SETOPT, VUFS_SLOT_CLOSE,
};
constexpr uint8_t VIOCB_KIND_OPEN = VUFS_SLOT_OPEN + 1;          // 5
constexpr uint8_t VIOCB_KIND_CALL = VUFS_SLOT_CALL + 1;          // 7
constexpr uint8_t VIOCB_KIND_SEEK = VUFS_SLOT_SEEK + 1;          // 8
constexpr uint8_t VIOCB_KIND_TRUNCATE = VUFS_SLOT_TRUNCATE + 1;  // 9
constexpr uint8_t VIOCB_KIND_READ = VUFS_SLOT_READ + 1;          // 10
constexpr uint8_t VIOCB_KIND_WRITE = VUFS_SLOT_WRITE + 1;        // 11
constexpr uint8_t VIOCB_KIND_CLOSE = VUFS_SLOT_CLOSE + 1;        // 14
