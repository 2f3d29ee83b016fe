#!/usr/bin/env bash
# The cost of serving a FAT32 image through `vornfs mount`, measured side by
# side in one run on one image:
#   (a) fio sequential write and (b) sequential read of 64 MiB (1 MiB
#       blocks) through the mount, against `vornfs cp` of the same 64 MiB
#       into and out of the image (process start, mount and write-back
#       included, as a user runs it); target: at least 0.5 of cp each;
#   (c) fio 4 KiB random reads through the mount against the same on a
#       plain host file (the floor); report only.
# All lines of the summary start with RATIO or IOPS.
#
# Usage: bench/mount_bench.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/default; vornfs is built there when missing.
#   Needs fio, fusermount3 and /dev/fuse.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
for t in fio fusermount3 python3; do
  command -v "$t" >/dev/null || { echo "mount_bench.sh: $t is not installed" >&2; exit 1; }
done
[ -w /dev/fuse ] || { echo "mount_bench.sh: /dev/fuse is not usable here" >&2; exit 1; }

bin=${1:-build/default}
if [ ! -x "$bin/tools/vornfs" ]; then
  [ -f "$bin/CMakeCache.txt" ] || cmake --preset default >/dev/null
  cmake --build "$bin" --target vornfs
fi
vornfs=$(cd "$bin" && pwd)/tools/vornfs

work=$(mktemp -d "${TMPDIR:-/tmp}/mount-bench-$$-XXXXXX")
mnt=$work/mnt-$$
server=
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  if [ -n "$server" ]; then wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$mnt"
cd "$work"

img=/t=fat:img
"$vornfs" --mount "$img,size=268435456,format,fat32" ls ::/t >/dev/null
head -c $((64 << 20)) /dev/urandom > src.bin

now() { date +%s.%N; }
# Bytes per second of one fio job (its JSON on standard input).
fio_bw() { python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; print(j[sys.argv[1]]["bw_bytes"])' "$1"; }
fio_iops() { python3 -c 'import json,sys; print(int(json.load(sys.stdin)["jobs"][0]["read"]["iops"]))'; }
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
mib() { python3 -c 'import sys; print("%.1f" % (float(sys.argv[1]) / 1048576))' "$1"; }

# vornfs cp in and out, timed whole.
t0=$(now); "$vornfs" --mount "$img" cp src.bin ::/t/cp.bin; t1=$(now)
"$vornfs" --mount "$img" cp ::/t/cp.bin out.bin; t2=$(now)
cmp -s src.bin out.bin || { echo "mount_bench.sh: vornfs cp changed the bytes" >&2; exit 1; }
cp_write=$(python3 -c "print($((64 << 20)) / ($t1 - $t0))")
cp_read=$(python3 -c "print($((64 << 20)) / ($t2 - $t1))")

"$vornfs" --mount "$img" mount -f ::/t "$mnt" 2>server.err &
server=$!
for _ in $(seq 500); do mountpoint -q "$mnt" && break; sleep 0.02; done
mountpoint -q "$mnt" || { cat server.err >&2; exit 1; }

common="--output-format=json --ioengine=psync --fallocate=none"
# shellcheck disable=SC2086
fio_write=$(fio --name=w --filename="$mnt/fio.bin" --size=64M --bs=1M --rw=write --end_fsync=1 $common | fio_bw write)
# shellcheck disable=SC2086
fio_read=$(fio --name=r --filename="$mnt/fio.bin" --size=64M --bs=1M --rw=read $common | fio_bw read)
# shellcheck disable=SC2086
iops_mount=$(fio --name=rr --filename="$mnt/fio.bin" --size=64M --bs=4k --rw=randread --runtime=3 --time_based $common | fio_iops)
cp src.bin host.bin
# shellcheck disable=SC2086
iops_host=$(fio --name=rh --filename=host.bin --size=64M --bs=4k --rw=randread --runtime=3 --time_based $common | fio_iops)

fusermount3 -u "$mnt"
wait "$server" || { echo "mount_bench.sh: the server failed" >&2; cat server.err >&2; exit 1; }
server=

echo "RATIO seq-write fio-through-mount/vornfs-cp = $(ratio "$fio_write" "$cp_write")" \
  "($(mib "$fio_write") vs $(mib "$cp_write") MiB/s; target >= 0.5)"
echo "RATIO seq-read fio-through-mount/vornfs-cp = $(ratio "$fio_read" "$cp_read")" \
  "($(mib "$fio_read") vs $(mib "$cp_read") MiB/s; target >= 0.5)"
echo "IOPS 4k-randread mount=$iops_mount host-file=$iops_host ratio=$(ratio "$iops_mount" "$iops_host")"
