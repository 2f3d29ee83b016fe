# shellcheck shell=bash
# Shared by the bench scripts that need root and programs of a build
# directory. Sourced from the source tree's top (the scripts cd there first)
# with bench_name set to the script's name for its messages.

# Ends the script unless it runs as root.
bench_need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "${bench_name:-bench}: run as root (network namespaces and raw frames need it)" >&2
    exit 1
  fi
}

# bench_build_missing BIN TARGETS PROGRAM...: builds TARGETS (a list split
# at spaces) in the build directory BIN when one of the PROGRAMs (paths
# below BIN) is missing; configures build/default first when it is not yet,
# and ends the script for any other directory that is not configured.
bench_build_missing() {
  local bin=$1 targets=$2 program missing=
  shift 2
  for program in "$@"; do
    [ -x "$bin/$program" ] || missing=1
  done
  [ -n "$missing" ] || return 0
  if [ ! -f "$bin/CMakeCache.txt" ]; then
    if [ "$bin" = build/default ]; then
      cmake --preset default >/dev/null
    else
      echo "${bench_name:-bench}: $bin is not a configured build directory" >&2
      exit 1
    fi
  fi
  # shellcheck disable=SC2086
  cmake --build "$bin" --target $targets
}
