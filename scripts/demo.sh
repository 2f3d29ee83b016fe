#!/usr/bin/env bash
# The main job, end to end on one machine (as root, Debian 12): installs what
# is missing, builds, joins two network namespaces with a veth pair, starts
# wiredial-station in one and runs wiredial in the other: a discovery, calls
# to the built-in service, a multi-chunk download and an upload, then checks
# that both files arrived intact. The namespaces, the station and the demo
# files are removed on every way out, failures and Ctrl-C included.
#
# Usage: scripts/demo.sh [--no-build [BUILD_DIR]]
#   --no-build   skip installing and building; use the binaries already in
#                BUILD_DIR (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=1
bin=$root/build/default
case "${1:-}" in
  "") ;;
  --no-build)
    build=0
    if [ -n "${2:-}" ]; then bin=$(cd "$2" && pwd); fi
    ;;
  -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (network namespaces and raw frames need it)" >&2
  exit 1
fi

step() { printf '\n=== %s\n' "$*"; }
fail() { echo "demo.sh: FAILED: $*" >&2; exit 1; }

if [ $build -eq 1 ]; then
  step "dependencies"
  scripts/deps.sh
  step "build"
  cmake --preset default
  # Only what the demo runs; scripts/test.sh builds the tests and benchmarks.
  cmake --build --preset default --target wiredial wiredial-station
fi

tool=$bin/wiredial
station=$bin/tools/wiredial-station
[ -x "$tool" ] && [ -x "$station" ] || fail "missing $tool or $station (build first)"

# wiredial -d/-u paths are relative to the tool's own directory.
rel=demo-$$
work=$bin/$rel
ns_a=wd-demo-$$-a
ns_b=wd-demo-$$-b
station_pid=

cleanup() {
  local code=$?
  set +e
  if [ -n "$station_pid" ]; then
    kill -TERM "$station_pid" 2>/dev/null
    wait "$station_pid" 2>/dev/null
  fi
  if [ $code -ne 0 ] && [ -s "$work/station.log" ]; then
    echo "--- station log" >&2
    cat "$work/station.log" >&2
  fi
  "$root/scripts/netns.sh" delete "$ns_a" "$ns_b"
  rm -rf "$work"
  exit $code
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step "namespaces $ns_a and $ns_b joined by a veth pair (wd0)"
scripts/netns.sh create "$ns_a" "$ns_b"
mac_b=$(scripts/netns.sh mac "$ns_b")
echo "station MAC: $mac_b"

mkdir -p "$work/station"
head -c 5000 /dev/urandom >"$work/station/served.bin"  # five chunks, the last 904 bytes
head -c 3000 /dev/urandom >"$work/send.bin"            # three chunks, the last 952 bytes

step "station in $ns_b"
ip netns exec "$ns_b" "$station" -i wd0 -v \
  --get "1:1:$work/station/served.bin" \
  --put "1:2:$work/station/uploaded.bin" --max-upload 1048576 \
  2>"$work/station.log" &
station_pid=$!
for _ in $(seq 1 500); do
  grep -q "serving on" "$work/station.log" 2>/dev/null && break
  kill -0 "$station_pid" 2>/dev/null || fail "the station did not start"
  sleep 0.01
done
grep -q "serving on" "$work/station.log" || fail "the station did not come up"
cat "$work/station.log"

# Runs wiredial in the first namespace, shows its command line and output,
# and keeps the output in $out for the checks.
out=
run() {
  echo "\$ wiredial $*"
  out=$(ip netns exec "$ns_a" "$tool" "$@")
  printf '%s\n' "$out"
}

step "discovery: every station on the segment"
run -iwd0 -tff:ff:ff:ff:ff:ff
grep -q "^$mac_b, code: 0, data: xxx" <<<"$out" || fail "discovery did not list $mac_b"

step "service 0, command 0"
run -iwd0 -t"$mac_b" -s0 -c0
grep -q "^$mac_b, code: 0, data: xxx" <<<"$out" || fail "expected data xxx"

step "service 0, command 5"
run -iwd0 -t"$mac_b" -s0 -c5
grep -q "^$mac_b, code: -104" <<<"$out" || fail "expected code -104"

step "download of a 5000-byte file (service 1, command 1)"
run -iwd0 -t"$mac_b" -s1 -c1 -d"$rel/received.bin"
cmp "$work/station/served.bin" "$work/received.bin" || fail "the downloaded file differs"
echo "received.bin matches the station's file (cmp)"

step "upload of a 3000-byte file (service 1, command 2)"
run -iwd0 -t"$mac_b" -s1 -c2 -u"$rel/send.bin"
cmp "$work/send.bin" "$work/station/uploaded.bin" || fail "the uploaded file differs"
echo "the station's uploaded.bin matches send.bin (cmp)"

step "station log"
kill -TERM "$station_pid"
wait "$station_pid" || fail "the station did not stop cleanly"
station_pid=
cat "$work/station.log"

step "demo passed"
