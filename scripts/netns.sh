#!/usr/bin/env bash
# Two network namespaces joined by a veth pair: a private Ethernet segment for
# the demo and the benchmarks. Each namespace holds one interface, wd0, with a
# fixed MAC (02:00:00:00:00:01 in the first, 02:00:00:00:00:02 in the second);
# nothing is attached to the machine's own namespace. Needs root and iproute2.
#
# Usage:
#   scripts/netns.sh create NS_A NS_B [--ipv4]
#       Creates NS_A and NS_B, the pair and brings wd0 and lo up. With --ipv4
#       wd0 also gets 10.77.0.1/24 in NS_A and 10.77.0.2/24 in NS_B (for ping
#       only; the MAC service protocol needs no IP). Fails, leaving nothing
#       behind, when either namespace exists already or a step fails.
#   scripts/netns.sh delete NS_A [NS_B ...]
#       Removes the namespaces (with them the pair); missing ones are skipped.
#   scripts/netns.sh mac NS
#       Prints the MAC of wd0 in NS.
#
# Callers remove what they create on every way out, failures and Ctrl-C
# included, by setting a trap before creating:
#   a=wd-demo-$$-a; b=wd-demo-$$-b
#   trap 'scripts/netns.sh delete "$a" "$b"' EXIT
#   trap 'exit 130' INT TERM        # makes the EXIT trap run on signals too
#   scripts/netns.sh create "$a" "$b"
#   ip netns exec "$b" ./wiredial-station ... &
#   ip netns exec "$a" ./wiredial -i wd0 ...
# Putting the process id into the names keeps runs apart; `ip netns list`
# shows namespaces left by a run that was killed outright (kill -9).
set -euo pipefail

IF=wd0
MAC_A=02:00:00:00:00:01
MAC_B=02:00:00:00:00:02

usage() {
  sed -n '7,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

exists() { [ -e "/run/netns/$1" ]; }

delete() {
  local ns
  for ns in "$@"; do
    if exists "$ns"; then ip netns delete "$ns"; fi
  done
}

create() {
  local a=$1 b=$2 ipv4=${3:-}
  if [ "$a" = "$b" ]; then echo "netns.sh: the two names must differ" >&2; exit 2; fi
  local ns
  for ns in "$a" "$b"; do
    if exists "$ns"; then echo "netns.sh: namespace $ns exists already" >&2; exit 1; fi
  done
  # Half-made state goes away when any step fails.
  trap 'delete "$a" "$b"' ERR
  ip netns add "$a"
  ip netns add "$b"
  ip -n "$a" link add "$IF" address "$MAC_A" type veth peer name "$IF" address "$MAC_B" netns "$b"
  for ns in "$a" "$b"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "$IF" addrgenmode none
    ip -n "$ns" link set "$IF" up
  done
  if [ "$ipv4" = "--ipv4" ]; then
    ip -n "$a" addr add 10.77.0.1/24 dev "$IF"
    ip -n "$b" addr add 10.77.0.2/24 dev "$IF"
  fi
  # The link runs once both ends report carrier.
  local tries=0
  until ip -n "$a" link show "$IF" | grep -q LOWER_UP && ip -n "$b" link show "$IF" | grep -q LOWER_UP; do
    tries=$((tries + 1))
    if [ $tries -gt 500 ]; then echo "netns.sh: link did not come up" >&2; false; fi
    sleep 0.01
  done
  trap - ERR
}

mac() {
  ip -n "$1" -o link show "$IF" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'
}

[ $# -ge 1 ] || usage
cmd=$1
shift
case "$cmd" in
  create)
    [ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = "--ipv4" ]; } || usage
    create "$@"
    ;;
  delete)
    [ $# -ge 1 ] || usage
    delete "$@"
    ;;
  mac)
    [ $# -eq 1 ] || usage
    mac "$1"
    ;;
  -h | --help | help) usage ;;
  *) usage ;;
esac
