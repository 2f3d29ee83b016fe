// Control values of a flash mount: the error flags, the serial number, the
// erase hooks, and direct access to logical blocks in record mode.
#include <algorithm>
#include <cstring>

#include "fs/vufs_types.h"
#include "storage/flash_store.h"

namespace {

// Names indexed by the option number that get_name receives once the VUFS_OPT_NAME flag is
// removed.
constexpr const char* kNames[] = {"error flag", "serial number", "erase block", "erase chip"};
constexpr uint32_t kNamed = 4;

// A hook's failure as the control value reports it.
verr_t hook_code(verr_t rc) { return rc == -1 ? VERR_IO : rc; }

// Copies at most *len bytes of the name without a terminator and sets *len to the count copied.
verr_t get_name(uint32_t n, void* buf, uint32_t* len) {
  if (n >= kNamed) return VERR_NOTFOUND;
  const auto size = static_cast<uint32_t>(std::strlen(kNames[n]));
  *len = std::min(*len, size);
  std::memcpy(buf, kNames[n], *len);
  return 0;
}

// The logical block of a block code, or -27 / -40.
verr_t block_of(const vflash_store* s, uint32_t code, uint32_t* n) {
  if (!s->record) return VERR_NOTSUP;
  // Unsigned subtraction: a code below VFLASH_OPT_BLOCK would wrap to a large value and fail here,
  // although both callers check for that first.
  if (code - VFLASH_OPT_BLOCK >= s->logical) return VERR_NOTFOUND;
  *n = code - VFLASH_OPT_BLOCK;
  return 0;
}

// off is relative to base. The absolute address must fall on an erase-block boundary, and a whole
// block must fit before the device end. In record mode the store then forgets the block off /
// erase_size.
verr_t erase_at(vflash_store* s, uint64_t off) {
  vflash_driver& d = *s->drv;
  if (off >= d.device_size || (d.base + off) % d.erase_block_size != 0 ||
      d.device_size - off < d.erase_block_size)
    return VERR_INVAL;
  if (verr_t rc = d.erase_block(d.user, d.base + off); rc != 0) {
    d.error_flags |= VFLASH_ERR_ERASE;
    return hook_code(rc);
  }
  if (s->record) vflash_forget_block(s, static_cast<uint32_t>(off / s->erase_size));
  return 0;
}

verr_t erase_chip(vflash_store* s) {
  vflash_driver& d = *s->drv;
  if (!d.erase_chip) return VERR_NOTSUP;
  if (verr_t rc = d.erase_chip(d.user, 0); rc != 0) {
    d.error_flags |= VFLASH_ERR_ERASE;
    return hook_code(rc);
  }
  if (s->record) vflash_forget_all(s);
  return 0;
}

}  // namespace

// Name requests with the VUFS_OPT_NAME flag are answered before drv is used. Erase codes cannot be
// read. Codes from VFLASH_OPT_BLOCK up read one logical block.
verr_t vflash_getopt(vflash_store* s, uint32_t code, void* buf, uint32_t* len) {
  if (!buf || !len) return VERR_INVAL;
  if (code & VUFS_OPT_NAME) return get_name(code & ~VUFS_OPT_NAME, buf, len);
  vflash_driver& d = *s->drv;
  switch (code) {
    case VFLASH_OPT_ERROR:
      if (*len == 0) return VERR_TOOSMALL;
      *static_cast<uint8_t*>(buf) = d.error_flags;
      *len = 1;
      return 0;
    case VFLASH_OPT_SERIAL:
      if (!d.get_serial) return VERR_NOTSUP;
      if (verr_t rc = d.get_serial(d.user, buf, len); rc != 0) {
        d.error_flags |= VFLASH_ERR_READ;
        return hook_code(rc);
      }
      return 0;
    case VFLASH_OPT_ERASE_BLOCK:
    case VFLASH_OPT_ERASE_CHIP:
      return VERR_NOTSUP;
    default:
      break;
  }
  if (code < VFLASH_OPT_BLOCK) return VERR_NOTFOUND;
  uint32_t n;
  if (verr_t rc = block_of(s, code, &n); rc != 0) return rc;
  *len = std::min(*len, s->data_size);
  // The length is capped at one block's data. *len then holds what vflash_read returned, and the
  // result is 0 whatever that count is.
  vflash_read(s, uint64_t{n} * s->data_size, static_cast<uint8_t*>(buf), len);
  return 0;
}

// A zero length with a null buffer is accepted. For block codes it writes an empty block.
verr_t vflash_setopt(vflash_store* s, uint32_t code, const void* buf, uint32_t* len) {
  if (!len || (*len != 0 && !buf)) return VERR_INVAL;
  vflash_driver& d = *s->drv;
  switch (code) {
    case VFLASH_OPT_ERROR:
      if (*len == 0) return VERR_INVAL;
      d.error_flags = *static_cast<const uint8_t*>(buf);
      *len = 1;
      return 0;
    case VFLASH_OPT_SERIAL:
      if (!d.set_serial) return VERR_NOTSUP;
      if (verr_t rc = d.set_serial(d.user, buf, len); rc != 0) {
        d.error_flags |= VFLASH_ERR_PROGRAM;
        return hook_code(rc);
      }
      return 0;
    case VFLASH_OPT_ERASE_BLOCK: {
      if (*len < 8) return VERR_INVAL;
      uint64_t off;
      // The offset is eight bytes in host byte order.
      std::memcpy(&off, buf, 8);
      *len = 8;
      return erase_at(s, off);
    }
    case VFLASH_OPT_ERASE_CHIP:
      return erase_chip(s);
    default:
      break;
  }
  if (code < VFLASH_OPT_BLOCK) return VERR_NOTFOUND;
  uint32_t n;
  if (verr_t rc = block_of(s, code, &n); rc != 0) return rc;
  vflash_write_block(s, n, static_cast<const uint8_t*>(buf), len);
  return 0;
}
