#!/usr/bin/env bash
# vornfs on host image files against the host's own tools, in one run:
# the same files copied into and out of images by vornfs cp and by mcopy
# (FAT32) or a plain cp of the file on the host (exFAT, littlefs). Each
# figure is the best of ROUNDS runs of the whole command (start-up and the
# image sync at exit included); a ratio is the other tool's time over
# vornfs's, so 1.0x is as fast and more is faster. Also prints the peak
# resident memory of vornfs over its copies (measured in runs of their own).
#
# Usage: bench/image_bench.sh [BUILD_DIR] [ROUNDS]
#   BUILD_DIR defaults to build/default (vornfs is built there when
#   missing); ROUNDS to 3. FAT32 rows need mtools and dosfstools.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

bin=${1:-build/default}
rounds=${2:-3}
if [ ! -x "$bin/tools/vornfs" ]; then
  if [ ! -f "$bin/CMakeCache.txt" ]; then
    echo "image_bench.sh: $bin is not a configured build directory" >&2
    exit 1
  fi
  cmake --build "$bin" --target vornfs
fi
vornfs=$(cd "$bin" && pwd)/tools/vornfs

work=$(mktemp -d "${TMPDIR:-/tmp}/image_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

big=$((32 << 20))
mid=$((4 << 20))
head -c $big /dev/urandom > big.bin
head -c $mid /dev/urandom > mid.bin
mkdir tree
for i in $(seq 1 1000); do head -c 4096 /dev/urandom > "tree/f$i.bin"; done

have_mtools=1
if ! command -v mcopy >/dev/null || ! command -v mkfs.fat >/dev/null; then
  have_mtools=0
  echo "image_bench.sh: mtools or dosfstools missing, FAT32 rows skipped (scripts/deps.sh installs them)" >&2
fi

# Runs a command once; its wall time in microseconds goes to $took.
run() {
  local t0 t1
  t0=${EPOCHREALTIME/./}
  "$@" >/dev/null
  t1=${EPOCHREALTIME/./}
  took=$((t1 - t0))
}

# best PREPARE COMMAND...: the least time of COMMAND over the rounds, each
# after PREPARE (untimed); in $best.
best() {
  local prep=$1 r
  shift
  best=
  for ((r = 0; r < rounds; r++)); do
    eval "$prep"
    run "$@"
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
}

check_same() {
  cmp -s "$1" "$2" || { echo "image_bench.sh: $2 differs from $1" >&2; exit 1; }
}

# row NAME OURS THEIRS THEIR_NAME TARGET
row() {
  awk -v n="$1" -v a="$2" -v b="$3" -v who="$4" -v goal="$5" 'BEGIN {
    r = b / a
    printf "%-28s vornfs %8.1f ms  %-6s %8.1f ms  ratio %5.2fx  target >= %.1fx  %s\n",
           n, a / 1000, who, b / 1000, r, goal, (r >= goal ? "met" : "MISSED")
  }'
}

echo "image_bench: best of $rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# FAT32: both tools on the same kind of image, made by mkfs.fat (4 KiB clusters).
if [ $have_mtools = 1 ]; then
  fresh_fat='rm -f f.img; mkfs.fat -C -F 32 -s 8 f.img 524288 >/dev/null'
  best "$fresh_fat" "$vornfs" --mount /t=fat:f.img cp big.bin ::/t/big.bin
  ours=$best
  best "$fresh_fat" mcopy -i f.img big.bin ::big.bin
  row "fat32 32 MiB in" "$ours" "$best" mcopy 1.0
  best 'rm -f out.bin' "$vornfs" --mount /t=fat:f.img cp ::/t/big.bin out.bin
  ours=$best
  check_same big.bin out.bin
  best 'rm -f out.bin' mcopy -i f.img ::big.bin out.bin
  row "fat32 32 MiB out" "$ours" "$best" mcopy 1.0

  best "$fresh_fat" "$vornfs" --mount /t=fat:f.img cp -r tree ::/t/tree
  ours=$best
  "$vornfs" --mount /t=fat:f.img cp ::/t/tree/f500.bin out.bin
  check_same tree/f500.bin out.bin
  best "$fresh_fat" mcopy -s -i f.img tree ::tree
  row "fat32 1000 x 4 KiB cp -r in" "$ours" "$best" mcopy 1.0
fi

# against_cp NAME FRESH MOUNT VOLUME FILE TARGET: FILE copied into a volume
# made afresh by FRESH and out again, each against a plain cp of FILE on
# the host.
against_cp() {
  local name=$1 fresh=$2 mount=$3 volume=$4 file=$5 goal=$6 ours host
  best "$fresh" "$vornfs" --mount "$mount" cp "$file" "$volume/$file"
  ours=$best
  best 'rm -f out.bin' cp "$file" out.bin
  host=$best
  row "$name in" "$ours" "$host" cp "$goal"
  best 'rm -f out.bin' "$vornfs" --mount "$mount" cp "$volume/$file" out.bin
  check_same "$file" out.bin
  row "$name out" "$best" "$host" cp "$goal"
}

fresh_ex='rm -f x.img; "$vornfs" --mount /x=fat:x.img,size=268435456,format,exfat ls ::/x'
against_cp "exfat 32 MiB" "$fresh_ex" /x=fat:x.img ::/x big.bin 0.7
# littlefs: a fresh 16 MiB volume, 4 KiB blocks.
fresh_lfs='rm -f l.img; "$vornfs" --mount /v=lfs:l.img,size=16777216,format ls ::/v'
against_cp "littlefs 4 MiB" "$fresh_lfs" /v=lfs:l.img ::/v mid.bin 0.5

# Peak resident memory of vornfs, in copies of every size above (untimed).
peak_kb=0
peak() {
  eval "$1"
  shift
  /usr/bin/time -f %M -o rss.txt "$vornfs" "$@" >/dev/null
  local kb
  kb=$(tail -n 1 rss.txt)
  if [ "$kb" -gt "$peak_kb" ]; then peak_kb=$kb; fi
}
peak "$fresh_ex" --mount /x=fat:x.img cp big.bin ::/x/big.bin
peak 'rm -f out.bin' --mount /x=fat:x.img cp ::/x/big.bin out.bin
peak "$fresh_lfs" --mount /v=lfs:l.img cp mid.bin ::/v/mid.bin
if [ $have_mtools = 1 ]; then peak "$fresh_fat" --mount /t=fat:f.img cp -r tree ::/t/tree; fi
awk -v kb="$peak_kb" 'BEGIN {
  printf "%-28s %.1f MiB  target < 64 MiB  %s\n", "vornfs peak resident", kb / 1024, (kb < 65536 ? "met" : "MISSED")
}'
