#!/usr/bin/env bash
# Network figures of the capture interface, measured side by side in one run
# on a private veth pair between two network namespaces (made here, removed
# on every way out):
#   (a) median round trip of one service call (bench_call_rtt: the call only,
#       no process start) against ping's median round trip over the same
#       pair; target: at most 3 times ping's;
#   (b) download throughput of an 8 MiB file with wiredial -d against the
#       stop-and-wait bound, 1024 bytes per ping round trip; target: at least
#       0.3 of the bound;
#   (c) CPU time of a station whose interface is set up and idle for 10 s;
#       target: at most 2% of one core.
# IPv4 addresses are given to the pair for ping only.
#
# Usage (as root): bench/net_bench.sh [BUILD_DIR]
#   BUILD_DIR defaults to build/default; wiredial, wiredial-station and
#   bench_call_rtt are built there first when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-}" in
  -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "net_bench.sh: run as root (network namespaces and raw frames need it)" >&2
  exit 1
fi

bin=${1:-build/default}
tool=$bin/wiredial
station=$bin/tools/wiredial-station
rtt=$bin/bench/bench_call_rtt
if [ ! -x "$tool" ] || [ ! -x "$station" ] || [ ! -x "$rtt" ]; then
  if [ ! -f "$bin/CMakeCache.txt" ]; then
    if [ "$bin" = build/default ]; then
      cmake --preset default >/dev/null
    else
      echo "net_bench.sh: $bin is not a configured build directory" >&2
      exit 1
    fi
  fi
  cmake --build "$bin" --target wiredial wiredial-station bench_call_rtt
fi
bin=$(cd "$bin" && pwd)
tool=$bin/wiredial
station=$bin/tools/wiredial-station
rtt=$bin/bench/bench_call_rtt

ns_a=wd-bench-$$-a
ns_b=wd-bench-$$-b
rel=bench-$$          # wiredial -d paths are relative to its own folder
work=$bin/$rel
station_pid=

cleanup() {
  local code=$?
  set +e
  if [ -n "$station_pid" ]; then
    kill -TERM "$station_pid" 2>/dev/null
    wait "$station_pid" 2>/dev/null
  fi
  "$root/scripts/netns.sh" delete "$ns_a" "$ns_b"
  rm -rf "$work"
  exit $code
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() { echo "net_bench.sh: $*" >&2; exit 1; }

scripts/netns.sh create "$ns_a" "$ns_b" --ipv4
mac_b=$(scripts/netns.sh mac "$ns_b")
mkdir -p "$work"
size=$((8 * 1024 * 1024))
head -c $size /dev/urandom >"$work/big.bin"

ip netns exec "$ns_b" "$station" -i wd0 --get "1:1:$work/big.bin" 2>"$work/station.log" &
station_pid=$!
for _ in $(seq 1 500); do
  grep -q "serving on" "$work/station.log" 2>/dev/null && break
  kill -0 "$station_pid" 2>/dev/null || fail "the station did not start: $(cat "$work/station.log")"
  sleep 0.01
done
grep -q "serving on" "$work/station.log" || fail "the station did not come up"

# Median of the numbers on standard input.
median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) exit 1; print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "baseline: ping over the pair"
ip netns exec "$ns_a" ping -c 3 -q 10.77.0.2 >/dev/null  # resolves the neighbour first
ping_us=$(ip netns exec "$ns_a" ping -c 500 -i 0.002 10.77.0.2 |
  sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | median | awk '{printf "%.1f", $1 * 1000}')
echo "  ping median round trip: $ping_us us"
# The same with ping's user-to-user times (-U: from its send call to its
# wake-up with the reply, where the default time ends at the kernel's
# receive stamp); shown beside the main figure, not used for a target.
ping_user_us=$(ip netns exec "$ns_a" ping -U -c 500 -i 0.002 10.77.0.2 |
  sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | median | awk '{printf "%.1f", $1 * 1000}')
echo "  ping -U median round trip: $ping_user_us us"

echo "(a) call round trip"
rtt_out=$(ip netns exec "$ns_a" "$rtt" --ifname=wd0 --peer="$mac_b" --baseline-us="$ping_us" 2>&1) ||
  fail "bench_call_rtt failed: $rtt_out"
printf '%s\n' "$rtt_out" | sed 's/^/  /'
call_us=$(printf '%s\n' "$rtt_out" | sed -n 's/^call round trip median \([0-9.]*\) us.*/\1/p')
[ -n "$call_us" ] || fail "no median in the output of bench_call_rtt"

echo "(b) download of 8 MiB"
dl_out=$(ip netns exec "$ns_a" "$tool" -iwd0 -t"$mac_b" -s1 -c1 -d"$rel/got.bin")
printf '%s\n' "$dl_out" | tr '\r' '\n' | grep -E "complete|consumed" | sed 's/^/  /'
cmp -s "$work/big.bin" "$work/got.bin" || fail "the downloaded file differs"
dl_s=$(printf '%s\n' "$dl_out" | tr '\r' '\n' | sed -n 's/^time consumed: *\([0-9.e+-]*\) s.*/\1/p')
[ -n "$dl_s" ] || fail "no time in the download output"

echo "(c) idle interface for 10 s"
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
sleep 1  # let the download's traffic end
t0=$(date +%s.%N)
c0=$(ticks_of "$station_pid")
sleep 10
c1=$(ticks_of "$station_pid")
t1=$(date +%s.%N)

echo
echo "=== results (one run, same veth pair)"
awk -v call="$call_us" -v ping="$ping_us" -v pingu="$ping_user_us" 'BEGIN {
  r = call / ping
  printf "(a) call round trip  %8.1f us vs ping %8.1f us: ratio %5.2f (target <= 3)    %s\n", call, ping, r, (r <= 3 ? "ok" : "MISSED")
  printf "                     (vs ping -U user-to-user %.1f us: ratio %.2f)\n", pingu, call / pingu
}'
awk -v size="$size" -v secs="$dl_s" -v ping="$ping_us" 'BEGIN {
  tput = size / secs; bound = 1024 / (ping / 1e6); r = tput / bound
  printf "(b) download 8 MiB   %8.2f MB/s in %.3f s vs bound 1024 B / ping = %.2f MB/s: ratio %5.2f (target >= 0.3)    %s\n",
    tput / 1e6, secs, bound / 1e6, r, (r >= 0.3 ? "ok" : "MISSED")
}'
awk -v c0="$c0" -v c1="$c1" -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN {
  cpu = (c1 - c0) / hz; wall = t1 - t0; p = 100 * cpu / wall
  printf "(c) idle interface   %.2f s CPU in %.1f s = %.2f%% of one core (target <= 2%%)    %s\n", cpu, wall, p, (p <= 2 ? "ok" : "MISSED")
}'
