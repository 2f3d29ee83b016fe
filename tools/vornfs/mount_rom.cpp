// Kind "rom": the read-only file tree of a ROM image (as wiredial-mkrom
// packs one), kept in a host file or in a file of the unified file system
// (::/PATH, an image on another mount, a remote file agent's too). A host image is reached through a
// host directory mount of its own on the image's directory, below
// "/.vornfs/". Undo releases the ROM mount first (it holds a reference on
// the image file), then closes the image and unmounts its directory.
#include "fs/fshost.h"
#include "fs/fsrom.h"
#include "fs/vufs.h"
#include "platform/pal_hostfs.h"
#include "tools/vornfs/mounts.h"
#include "tools/vornfs/places.h"

namespace {

// The unified path of a host image: its directory mounted at a hidden path.
verr_t host_image(const std::string& source, mount_context& ctx, std::string* image, std::string* why) {
  vufs_attr a{};
  const verr_t rc = vhost_posix_ops()->stat(nullptr, source.c_str(), &a);
  if (rc != 0) {
    *why = rc == VERR_NOTFOUND ? "image " + source + " does not exist" : "cannot reach image " + source;
    return rc;
  }
  if (!(a.flags & VUFS_ATTR_FILE)) {
    *why = source + " is not a regular file";
    return VERR_INVAL;
  }
  std::string dir, name;
  host_dir_split(source, &dir, &name);
  const std::string hidden = ctx.hidden_path();
  vhandle host = nullptr;
  if (verr_t e = fshost_mount(hidden.c_str(), dir.c_str(), &host); e != 0) {
    *why = "cannot mount the directory " + dir;
    return e;
  }
  ctx.keep_mount(hidden, host);
  *image = hidden + "/" + name;
  return 0;
}

}  // namespace

verr_t mount_rom(const mount_text& text, mount_context& ctx, vornfs_mounted* out, std::string* why) {
  if (text.source.empty()) {
    *why = "the source of kind 'rom' is a ROM image: a host file or a ::/PATH";
    return VERR_INVAL;
  }
  std::string image = place_of(text.source).path;
  if (!text.source.starts_with("::")) {
    if (verr_t rc = host_image(text.source, ctx, &image, why); rc != 0) return rc;
  }
  vhandle file = nullptr;
  if (verr_t rc = ctx.open(image, place_read_mode(image), &file); rc != 0) {
    *why = "cannot open the image " + text.source;
    return rc;
  }
  if (verr_t rc = fsrom_mount(text.path.c_str(), file, &out->mount); rc != 0) {
    *why = "cannot mount the image " + text.source;
    return rc;
  }
  ctx.keep_mount(text.path, out->mount);
  // The type answers any path of a file that is no ROM image with -27; the
  // root tells it at once.
  vufs_attr root{};
  if (!vufs_stat(text.path.c_str(), &root)) {
    *why = text.source + " is not a ROM image (wiredial-mkrom makes them)";
    return verr_last_failure();
  }
  out->image = image;
  return 0;
}
