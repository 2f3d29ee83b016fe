#!/usr/bin/env bash
# Builds the frame fuzzer (clang, libFuzzer, AddressSanitizer and UBSan) in
# build/fuzz and runs it for $1 seconds (60 by default) on frames of up to
# 2000 bytes. Exits non-zero when the fuzzer finds a crash, a leak, a
# sanitizer report or a time-out; the input that did it is left in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir=build/fuzz

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DWIREDIAL_FUZZ=ON -DWIREDIAL_SANITIZE=address -DWIREDIAL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" --target fuzz_receive

# Seeds: a request for the built-in service and the answer to a call in slot
# 0 (switch byte first, then the frame).
corpus="$dir/corpus-receive"
mkdir -p "$corpus"
header='\x02\x00\x00\x00\x00\x11\x02\x00\x00\x00\x00\x22\xab\x10\x00\x00'
key='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
tail_zero='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
printf "\\x00${header}${key}\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00${tail_zero}" \
  >"$corpus/seed-request"
printf "\\x01${header}${key}\\x02\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00xxx${tail_zero}" \
  >"$corpus/seed-answer"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$dir/fuzz/fuzz_receive" -max_total_time="$seconds" -max_len=2000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$dir/" "$corpus"
