// Command-line parsing and the help text.
#include "tools/vornfs/cmdline.h"

#include <cstring>

#include "tools/vornfs/commands.h"
#include "tools/vornfs/report.h"

namespace {

// The whole --help text as one literal. vornfs_help_text hands out this pointer, so the text lives
// for the whole run and needs no freeing.
constexpr const char* kHelp =
    "usage: vornfs [--mount PATH=KIND:SOURCE[,OPTION]...]... COMMAND [ARGS]...\n"
    "       vornfs --help | --version\n"
    "\n"
    "Mounts what the --mount options name on the unified file system, runs one\n"
    "command, unmounts cleanly (caches written back) and exits: 0 on success,\n"
    "1 after an error line \"vornfs: OPERATION PATH: NAME (CODE): WHAT\" on\n"
    "stderr. An image is locked while mounted: another run on it fails at once.\n"
    "Ctrl-C stops the command between steps and still unmounts cleanly.\n"
    "An argument that begins with :: is a path of the unified file system\n"
    "(::/lfs/dir/a.txt); any other is a host path, relative to the working\n"
    "directory.\n"
    "\n"
    "Kinds (SOURCE):\n"
    "  flash   a host image file: one flash device, read and written as a file\n"
    "  lfs     a littlefs volume: a host image, or a raw flash mount ::/PATH\n"
    "  sqlite  a database: a host database file or directory (main.db in it),\n"
    "          or a file ::/PATH (a record-mode flash, a file of a volume)\n"
    "  fat     a FAT12/16/32 or exFAT volume: a host image, or a raw flash\n"
    "          mount ::/PATH\n"
    "  rom     a ROM image (wiredial-mkrom makes them), read only: a host file,\n"
    "          or a file ::/PATH of another mount\n"
    "  http    files of remote file agents; SOURCE empty, paths name the host:\n"
    "          ::/h/HOST[:PORT]/PATH (http:// or https:// before HOST allowed);\n"
    "          cat, cp to and from, rm, stat (remote directories are not listed)\n"
    "\n"
    "Options:\n"
    "  erase=BYTES    erase block (default 4096, or the block size of the littlefs\n"
    "                 volume in the image); for fat the sector size of the\n"
    "                 volume in the image (default: its boot sector's, 512 for a\n"
    "                 new one)\n"
    "  unit=BYTES     program unit (default 256; 512 for fat)\n"
    "  size=BYTES     create the image at this size when missing (flash: filled\n"
    "                 with 0xFF if the disk has room; lfs, fat: sparse)\n"
    "  ro             read only: the image is never written (also by itself when\n"
    "                 the image file may not be written)\n"
    "  format         format when no volume is found and the device is blank\n"
    "  reformat       format also over what looks like another volume (a FAT or\n"
    "                 exFAT boot record, littlefs, a partition table)\n"
    "  record         flash record mode (wear levelling, CRC; 1/8 of the blocks spare)\n"
    "  key=HEXFILE    encrypt flash records with the AES key in HEXFILE (32 or 64\n"
    "                 hex digits); implies record. A sealed image mounts only\n"
    "                 with its key\n"
    "  journal=PATH   journal file (::/PATH) of a sqlite database kept in a ::/PATH\n"
    "  fat12, fat16, fat32, exfat\n"
    "                 the FAT type format writes (default: by size); fat12 and\n"
    "                 fat16 both leave the choice between the two to the size\n"
    "  timeout=MS     http: how long a request waits for its answer (default 30 s)\n"
    "  https, ca=PEMFILE\n"
    "                 http: hosts without a scheme use TLS, trusting the\n"
    "                 certificates in PEMFILE (both or neither)\n"
    "\n"
    "Commands:\n"
    "  ls [-l] [-R] PATH    one name per line, directories end in '/';\n"
    "                       -l adds type, size and modification time (UTC)\n"
    "  cat PATH...          write files to standard output\n"
    "  cp [-r] SRC... DST   copy files (-r: trees) between host and framework\n"
    "  mv SRC DST           rename, or copy and remove across mounts\n"
    "  rm [-r] PATH...      remove files (-r: trees)\n"
    "  mkdir [-p] PATH...   make directories (-p: with parents, no error if there)\n"
    "  stat PATH            attributes\n"
    "  df PATH              total, used and free bytes of the mount\n"
    "  sql PATH SQL         run SQL on a sqlite mount; rows as one JSON array\n"
    "  mount [-f] [-d] [-o OPTIONS]... PATH DIRECTORY\n"
    "                       serve the directory PATH (::/PATH) at the empty host\n"
    "                       DIRECTORY through FUSE until fusermount3 -u DIRECTORY\n"
    "                       or Ctrl-C, then write everything back and unmount;\n"
    "                       in the background unless -f (-d: FUSE debug log);\n"
    "                       -o passes mount options (ro: read-only). Modes,\n"
    "                       owners and times set through it are not kept\n"
    "\n"
    "Examples:\n"
    "  vornfs --mount /t=fat:sdcard.img mount ::/t /mnt/sd   (fusermount3 -u /mnt/sd ends it)\n"
    "  vornfs --mount /f=flash:dev.img,size=1048576 cp firmware.bin ::/f\n"
    "  vornfs --mount /f=flash:dev.img,size=1048576,record,key=aes.hex cat ::/f\n"
    "  vornfs --mount /v=lfs:disk.img,erase=8192,unit=64,size=1048576,format \\\n"
    "         cp -r photos ::/v/photos\n"
    "  vornfs --mount /f=flash:raw.img,size=1048576 --mount /v=lfs:::/f,format ls -R ::/v\n"
    "  vornfs --mount /t=fat:fat.img,size=67108864,format,fat32 cp -r photos ::/t/photos\n"
    "  vornfs --mount /x=fat:ex.img,size=8388608,format,exfat cp -r photos ::/x/photos\n"
    "  vornfs --mount /t=fat:sdcard.img ls -lR ::/t\n"
    "  vornfs --mount /f=flash:db.img,size=1048576,record --mount /db=sqlite:::/f \\\n"
    "         sql ::/db \"CREATE TABLE t(a, b)\"\n"
    "  vornfs --mount /db=sqlite:app.db sql ::/db \"SELECT * FROM t\"\n"
    "  vornfs --mount /r=rom:site.rom cp -r ::/r/www www\n"
    "  vornfs --mount /h=http:,timeout=5000 cp firmware.bin ::/h/192.168.1.20:8080/fw/a.bin\n"
    "  vornfs --mount /h=http:,https,ca=ca.pem cat ::/h/files.example/notes.txt\n"
    "  vornfs --mount /v=lfs:disk.img --mount /r=rom:::/v/site.rom ls -lR ::/r\n"
    "  vornfs --mount /v=lfs:disk.img --mount /db=sqlite:::/v/app.db,journal=::/v/app.jnl \\\n"
    "         sql ::/db \"SELECT count(*) AS n FROM t\"\n";

// Reports a command-line fault as an invalid-argument error line, then returns arguments whose
// action is fail. Mounts, command and args stay empty, so the caller only needs to look at what.
vornfs_args failed(std::string_view op, const std::string& what, std::string_view detail) {
  vornfs_report(op, what, VERR_INVAL, {}, detail);
  vornfs_args a;
  a.what = vornfs_args::action::fail;
  return a;
}

}  // namespace

const char* vornfs_help_text() { return kHelp; }

// Options come first and are read left to right until the first argument that does not begin with
// '-'. That argument is the command, and everything after it goes to the command unread. For
// example "vornfs --mount /t=fat:a.img ls -l ::/t" gives one mount, command "ls" and args "-l" and
// "::/t".
vornfs_args vornfs_parse_args(int argc, const char* const* argv) {
  vornfs_args out;
  // Starts at 1 to skip the program name. i outlives the loop because it then indexes the command.
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // Help and version win at once, even after mounts were parsed, and the mounts gathered so far
    // go no further.
    if (a == "--help" || a == "-h") {
      out.what = vornfs_args::action::help;
      return out;
    }
    if (a == "--version") {
      out.what = vornfs_args::action::version;
      return out;
    }
    std::string text;
    if (a == "--mount") {
      // A trailing --mount with nothing after it is a usage error, so argv is never read past
      // argc.
      if (i + 1 >= argc) return failed("usage", a, "needs PATH=KIND:SOURCE[,OPTION]...");
      // The pre-increment consumes the value, so the loop's own ++i then moves past it.
      text = argv[++i];
    } else if (a.starts_with("--mount=")) {
      text = a.substr(std::strlen("--mount="));
    } else if (a.starts_with("-")) {
      return failed("usage", a, "unknown option (see --help)");
    } else {
      // The first plain argument ends the options without being consumed, which leaves i on the
      // command.
      break;
    }
    mount_text m;
    std::string why;
    // Each mount text is parsed as soon as it is read, so a malformed mount fails before the
    // command is looked at. why carries the parser's reason as the error's detail.
    if (mount_text_parse(text, &m, &why) != 0) return failed("mount", text, why);
    // Mounts keep their command-line order. The help's examples rely on it when a source names
    // ::/PATH of a mount given before it.
    out.mounts.push_back(std::move(m));
  }
  // Reached when only options, or nothing at all, follow the program name.
  if (i >= argc) return failed("usage", {}, "no command (see --help)");
  out.command = argv[i++];
  // The check runs before anything is mounted. vornfs_is_command also accepts "mount", which has
  // no table entry.
  if (!vornfs_is_command(out.command)) return failed("usage", out.command, "unknown command (see --help)");
  // Arguments after the command, even ones such as --help, are kept verbatim for the command's own
  // flag parsing.
  for (; i < argc; ++i) out.args.emplace_back(argv[i]);
  // Only a complete parse reaches run. Every early return either keeps the default fail or sets
  // help or version.
  out.what = vornfs_args::action::run;
  return out;
}
