#!/usr/bin/env bash
# Builds wiredial and runs every test under the default, asan and tsan presets,
# then runs the fuzzers, each for a bounded time. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-25}"
fi
echo "all tests passed"
