#!/usr/bin/env bash
# Discovery figures on a crowded segment (bench_discovery_crowd): a broadcast
# call of wiredial answered by N stations in one burst, on a private veth
# pair between two network namespaces (made here, removed on every way out).
# Prints the stations listed against the answers sent (target: all) and the
# time from the first to the last answer printed against the burst's own
# duration measured by a raw capture in the same run.
#
# Usage (as root): bench/crowd_bench.sh [BUILD_DIR] [STATIONS] [ROUNDS]
#   BUILD_DIR defaults to build/default (wiredial and bench_discovery_crowd
#   are built there first when missing); STATIONS to 10000; ROUNDS to 3.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
bench_name=crowd_bench.sh
# shellcheck source=bench/bench_env.sh
. bench/bench_env.sh
bench_need_root

bin=${1:-build/default}
stations=${2:-10000}
rounds=${3:-3}
bench_build_missing "$bin" "wiredial bench_discovery_crowd" wiredial bench/bench_discovery_crowd
bin=$(cd "$bin" && pwd)

ns_a=wd-crowd-$$-a
ns_b=wd-crowd-$$-b
trap 'scripts/netns.sh delete "$ns_a" "$ns_b"' EXIT
trap 'exit 130' INT TERM HUP
scripts/netns.sh create "$ns_a" "$ns_b"

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/bench/bench_discovery_crowd" --tool="$bin/wiredial" --caller-netns="$ns_a" --crowd-netns="$ns_b" \
  --ifname=wd0 --stations="$stations" --rounds="$rounds"
