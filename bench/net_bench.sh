#!/usr/bin/env bash
# Network figures of the capture interface, measured side by side in one run
# on a private veth pair between two network namespaces (made here, removed
# on every way out), against the layer-2 floor: a bare 60-byte AF_PACKET
# request echoed by a user process on the same pair (bench_l2_floor).
#   (a) median round trip of one service call (bench_call_rtt: the call only,
#       no process start) against the floor's median, measured in alternating
#       rounds; target: at most 3 times the floor;
#   (b) download and (c) upload of an 8 MiB file with wiredial -d / -u against
#       the stop-and-wait bound, 1024 bytes per floor round trip; target: at
#       least 0.3 of the bound each;
#   (d) the same download while a third party floods the caller's link with
#       50000 unrelated frames a second, against (b); report only;
#   (e) CPU time of an idle interface (the caller's, just after its calls),
#       of the idle station over 10 s, and of a discovery that nobody
#       answers; target: at most 2% of one core each.
# All lines of the summary start with RATIO or IDLE.
#
# Usage (as root): bench/net_bench.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/default; wiredial, wiredial-station,
#   bench_call_rtt and bench_l2_floor are built there first when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
  -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
bench_name=net_bench.sh
# shellcheck source=bench/bench_env.sh
. bench/bench_env.sh
bench_need_root

bin=${1:-build/default}
bench_build_missing "$bin" "wiredial wiredial-station bench_call_rtt bench_l2_floor" \
  tools/wiredial-station bench/bench_call_rtt bench/bench_l2_floor wiredial
bin=$(cd "$bin" && pwd)
tool=$bin/wiredial
station=$bin/tools/wiredial-station
rtt=$bin/bench/bench_call_rtt
floor=$bin/bench/bench_l2_floor

ns_a=wd-bench-$$-a
ns_b=wd-bench-$$-b
rel=bench-$$          # wiredial -d and -u paths are relative to its own folder
work=$bin/$rel
pids=()

cleanup() {
  local code=$?
  set +e
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  "$root/scripts/netns.sh" delete "$ns_a" "$ns_b"
  rm -rf "$work"
  exit $code
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() { echo "net_bench.sh: $*" >&2; exit 1; }

scripts/netns.sh create "$ns_a" "$ns_b"
mac_a=$(scripts/netns.sh mac "$ns_a")
mac_b=$(scripts/netns.sh mac "$ns_b")
mkdir -p "$work"
size=$((8 * 1024 * 1024))
head -c $size /dev/urandom >"$work/big.bin"

ip netns exec "$ns_b" "$station" -i wd0 --get "1:1:$work/big.bin" --put "1:2:$work/up.bin" \
  --max-upload $((size * 2)) 2>"$work/station.log" &
station_pid=$!
pids+=("$station_pid")
ip netns exec "$ns_b" "$floor" echo --ifname=wd0 &
pids+=("$!")
for _ in $(seq 1 500); do
  grep -q "serving on" "$work/station.log" 2>/dev/null && break
  kill -0 "$station_pid" 2>/dev/null || fail "the station did not start: $(cat "$work/station.log")"
  sleep 0.01
done
grep -q "serving on" "$work/station.log" || fail "the station did not come up"

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "(a) call round trip against the layer-2 floor"
rtt_out=$(ip netns exec "$ns_a" "$rtt" --ifname=wd0 --peer="$mac_b" 2>&1) || fail "bench_call_rtt failed: $rtt_out"
printf '%s\n' "$rtt_out" | sed 's/^/  /'
floor_us=$(printf '%s\n' "$rtt_out" | sed -n 's/^floor median \([0-9.]*\) us.*/\1/p')
[ -n "$floor_us" ] || fail "no floor median in the output of bench_call_rtt"
ratio_a=$(printf '%s\n' "$rtt_out" | grep '^RATIO')
idle_a=$(printf '%s\n' "$rtt_out" | sed -n 's/^idle interface cpu \([0-9.]*\) s in \([0-9.]*\) s.*/\1 \2/p')

# Seconds of "time consumed" in a transfer's output.
consumed() { printf '%s\n' "$1" | tr '\r' '\n' | sed -n 's/^time consumed: *\([0-9.e+-]*\) s.*/\1/p'; }

download() {
  rm -f "$work/got.bin"
  local out
  out=$(ip netns exec "$ns_a" "$tool" -iwd0 -t"$mac_b" -s1 -c1 -d"$rel/got.bin")
  printf '%s\n' "$out" | tr '\r' '\n' | grep -E "complete|consumed" | sed 's/^/  /' >&2
  cmp -s "$work/big.bin" "$work/got.bin" || fail "the downloaded file differs"
  consumed "$out"
}

echo "(b) download of 8 MiB"
dl_s=$(download)
[ -n "$dl_s" ] || fail "no time in the download output"

echo "(c) upload of 8 MiB"
rm -f "$work/up.bin"
ul_out=$(ip netns exec "$ns_a" "$tool" -iwd0 -t"$mac_b" -s1 -c2 -u"$rel/big.bin")
printf '%s\n' "$ul_out" | tr '\r' '\n' | grep -E "compelte|consumed" | sed 's/^/  /'
cmp -s "$work/big.bin" "$work/up.bin" || fail "the uploaded file differs"
ul_s=$(consumed "$ul_out")
[ -n "$ul_s" ] || fail "no time in the upload output"

echo "(d) download of 8 MiB under a flood of unrelated frames"
flood_rate=50000
ip netns exec "$ns_b" "$floor" flood --ifname=wd0 --peer="$mac_a" --rate=$flood_rate --seconds=60 >/dev/null &
flood_pid=$!
pids+=("$flood_pid")
sleep 0.2
fl_s=$(download)
kill -TERM "$flood_pid" 2>/dev/null || true
wait "$flood_pid" 2>/dev/null || true
[ -n "$fl_s" ] || fail "no time in the download output"

echo "(e) idle station for 10 s, discovery nobody answers"
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
sleep 1  # let the traffic end
t0=$(date +%s.%N)
c0=$(ticks_of "$station_pid")
sleep 10
c1=$(ticks_of "$station_pid")
t1=$(date +%s.%N)
# Nobody answers on the pair once the station is gone. The discovery waits
# 3 s; its CPU time is taken from 0.5 s to 2.5 s after the start, so that
# the process start does not count, summed over its threads (nanoseconds).
kill -TERM "$station_pid"
wait "$station_pid" 2>/dev/null || true
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s + 0}' || true; }
ip netns exec "$ns_a" "$tool" -iwd0 -tff:ff:ff:ff:ff:ff >/dev/null &
disc_pid=$!
sleep 0.5
d0=$(cpu_ns "$disc_pid"); w0=$(date +%s.%N)
sleep 2
d1=$(cpu_ns "$disc_pid"); w1=$(date +%s.%N)
[ "$d1" -gt 0 ] || fail "the discovery ended before its 3 s"
wait "$disc_pid" || true

echo
echo "=== results (one run, same veth pair; load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "floor: bare 60-byte AF_PACKET request and user-space echo, median $floor_us us"
echo "$ratio_a"
transfer_ratio() {  # label seconds
  awk -v what="$1" -v size="$size" -v secs="$2" -v fl="$floor_us" 'BEGIN {
    tput = size / secs; bound = 1024 / (fl / 1e6); r = tput / bound
    printf "RATIO %s throughput / (1024 B per floor round trip): %.2f (%.2f MB/s in %.3f s vs %.2f MB/s; target >= 0.30) %s\n",
      what, r, tput / 1e6, secs, bound / 1e6, (r >= 0.3 ? "OK" : "MISSED")
  }'
}
transfer_ratio "download 8 MiB" "$dl_s"
transfer_ratio "upload 8 MiB" "$ul_s"
awk -v a="$dl_s" -v b="$fl_s" -v size="$size" -v rate="$flood_rate" 'BEGIN {
  printf "RATIO download 8 MiB under a flood of %d unrelated frames/s / without: %.2f (%.2f vs %.2f MB/s; report only)\n",
    rate, a / b, size / b / 1e6, size / a / 1e6
}'
idle_line() {  # label cpu_seconds wall_seconds
  awk -v what="$1" -v cpu="$2" -v wall="$3" 'BEGIN {
    p = 100 * cpu / wall
    printf "IDLE %s: %.2f%% of one core (%.3f s CPU in %.1f s; target <= 2%%) %s\n", what, p, cpu, wall, (p <= 2 ? "OK" : "MISSED")
  }'
}
if [ -n "$idle_a" ]; then
  # shellcheck disable=SC2086
  idle_line "interface of the caller, idle after its calls" $idle_a
fi
idle_line "station, idle" "$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN {print (b - a) / hz}')" \
  "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
idle_line "discovery nobody answers, while it waits" "$(awk -v a="$d0" -v b="$d1" 'BEGIN {print (b - a) / 1e9}')" \
  "$(awk -v a="$w0" -v b="$w1" 'BEGIN {print b - a}')"
