#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) in
# build/fuzz and runs each for $1 seconds (50 by default, so that the seven
# runs stay near six minutes with the build), one after the other, each on
# a seed corpus of its own:
#   fuzz_receive  captured frames of up to 2000 bytes
#   fuzz_flash    flash device images of up to 32 KiB, attached in record mode
#   fuzz_lfs      littlefs volumes of 32 blocks of 512 bytes, walked and changed
#   fuzz_fat      FAT and exFAT volumes of 128 sectors of 512 bytes, walked and changed
#   fuzz_http_response  byte streams answering a row of pipelined HTTP requests,
#                 parsed directly or served to a client connection by a test driver
#   fuzz_rom      vromfs images of up to 64 KiB, mounted through a RAM file and walked
#   fuzz_ws       byte streams from a websocket server after the upgrade, in frame
#                 mode, or served to a client connection by a test driver
# Exits non-zero when a fuzzer finds a crash, a leak, a sanitizer report or a
# time-out; the input that did it is left in build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-50}"
dir=build/fuzz
targets=(fuzz_receive fuzz_flash fuzz_lfs fuzz_fat fuzz_http_response fuzz_rom fuzz_ws)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DWIREDIAL_FUZZ=ON -DWIREDIAL_SANITIZE=address -DWIREDIAL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" --target "${targets[@]}"

# Seeds of fuzz_receive: a request for the built-in service and the answer to
# a call in slot 0 (switch byte first, then the frame).
corpus="$dir/corpus-receive"
mkdir -p "$corpus"
header='\x02\x00\x00\x00\x00\x11\x02\x00\x00\x00\x00\x22\xab\x10\x00\x00'
key='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
tail_zero='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
printf "\\x00${header}${key}\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00${tail_zero}" \
  >"$corpus/seed-request"
printf "\\x01${header}${key}\\x02\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00xxx${tail_zero}" \
  >"$corpus/seed-answer"

# Seeds of fuzz_flash (switch byte, store blocks, then the image): an erased
# device, and a record of block 0 with 16 data bytes whose checksum the
# harness makes right (switch 0x02), plain and sealed, read and rewritten.
corpus="$dir/corpus-flash"
mkdir -p "$corpus"
record='\x4b\x4b\xa5\xa5\x00\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00'
record="${record}${tail_zero}0123456789abcdef"
printf '\x00\x03' >"$corpus/seed-erased"
printf "\\x02\\x03${record}" >"$corpus/seed-record"
printf "\\x06\\x03${record}" >"$corpus/seed-record-rewrite"
printf "\\x07\\x03${record}" >"$corpus/seed-record-sealed"

# Seeds of fuzz_lfs (switch byte, then patches or an image): the valid small
# volume untouched, one byte of its superblock changed, and an erased device.
corpus="$dir/corpus-lfs"
mkdir -p "$corpus"
printf '\x00' >"$corpus/seed-volume"
printf '\x00\x10\x00\x00' >"$corpus/seed-volume-patched"
printf '\x01' >"$corpus/seed-erased"

# Seeds of fuzz_fat (switch byte, then patches or an image): the valid small
# FAT and exFAT volumes untouched, the FAT one with its sectors-per-cluster
# byte changed, the exFAT one with the FAT entry of its root changed, and
# an empty disk.
corpus="$dir/corpus-fat"
mkdir -p "$corpus"
printf '\x00' >"$corpus/seed-volume"
printf '\x00\x0d\x00\x00\x40' >"$corpus/seed-volume-patched"
printf '\x02' >"$corpus/seed-exfat"
printf '\x02\x2c\x30\x00\x0b' >"$corpus/seed-exfat-patched"
printf '\x01' >"$corpus/seed-empty"

# Seeds of fuzz_http_response (buffer-size switch, read size, then the
# stream): plain, chunked, interim and failing answers back to back, ranged
# answers with a body delimited by the close, and an accepted websocket
# upgrade.
corpus="$dir/corpus-http"
mkdir -p "$corpus"
printf '\x01\x40HTTP/1.1 206 Partial\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Flag: 16777216\r\nContent-Length: 10\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nSet-Cookie: Session-Id=ab12; Path=/\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n4096HTTP/1.1 200 OK\r\nBody-Accept: 3\r\nContent-Length: 0\r\n\r\n' \
  >"$corpus/seed-plain"
printf '\x02\x07HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nHTTP/1.1 404 Not Found\r\nExec-Result: -39\r\nContent-Length: 2\r\n\r\nno' \
  >"$corpus/seed-chunked"
printf '\x01\x11HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4/12\r\ncontent-length:5\r\n\r\nhelloHTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\nHTTP/1.0 416 Range\r\nContent-Range: bytes */12\r\n\r\nto the close' \
  >"$corpus/seed-ranges"
printf '\x08\xffHTTP/1.1 101 Switching\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n' \
  >"$corpus/seed-upgrade"
# The same streams for client mode (mode bit 0x10, request count in the top
# bits, then the read sizes): four requests, and three with reads of 1 and 8.
printf '\x71\x01\x40\x07HTTP/1.1 206 Partial\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Flag: 16777216\r\nContent-Length: 10\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nSet-Cookie: Session-Id=ab12; Path=/\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n4096HTTP/1.1 200 OK\r\nBody-Accept: 3\r\nContent-Length: 0\r\n\r\n' \
  >"$corpus/seed-client"
printf '\x51\x00\x11HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4/12\r\ncontent-length:5\r\n\r\nhelloHTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 12\r\n\r\n0123456789ab' \
  >"$corpus/seed-client-ranges"
printf '\x5a\x01\x00\x07HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nHTTP/1.1 404 Not Found\r\nExec-Result: -39\r\nContent-Length: 2\r\n\r\nno' \
  >"$corpus/seed-client-chunked"

# Seeds of fuzz_rom (switch byte, then patches or an image): the valid small
# image untouched, its root's child count changed, and an image that is one
# bare root entry.
corpus="$dir/corpus-rom"
mkdir -p "$corpus"
printf '\x00' >"$corpus/seed-image"
printf '\x00\x28\x00\x61' >"$corpus/seed-image-patched"
printf '\x01\x30\x00\x00\x00\x00\x00\x00\x00\x30\x00\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00vromfs' \
  >"$corpus/seed-root"

# Seeds of fuzz_ws (buffer and consumer switch, read size, then the stream):
# a text message, a ping, a fragmented message with a pong between its
# frames, a 200-byte binary message (16-bit length) and a close; echoed and
# collected.
corpus="$dir/corpus-ws"
mkdir -p "$corpus"
ws_stream='\x81\x05hello\x89\x04ping\x01\x02ab\x8a\x00\x80\x02cd\x82\x7e\x00\xc8'
ws_stream="${ws_stream}$(printf 'b%.0s' $(seq 200))\x88\x02\x03\xe8"
printf "\\x04\\x10${ws_stream}" >"$corpus/seed-echo"
printf "\\x01\\x03${ws_stream}" >"$corpus/seed-collect"
# Client mode (bit 0x08, then the read sizes): echoed with reads of 17 and
# 4, collected with reads of 6.
printf "\\x0c\\x01\\x10\\x03${ws_stream}" >"$corpus/seed-client-echo"
printf "\\x09\\x00\\x05${ws_stream}" >"$corpus/seed-client-collect"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run() {
  local target="$1" corpus="$2" max_len="$3"
  echo "=== $target: $seconds s ==="
  "$dir/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/$target-" "$corpus"
}
run fuzz_receive "$dir/corpus-receive" 2000
run fuzz_flash "$dir/corpus-flash" 32770
run fuzz_lfs "$dir/corpus-lfs" 16385
run fuzz_fat "$dir/corpus-fat" 65537
run fuzz_http_response "$dir/corpus-http" 8192
run fuzz_rom "$dir/corpus-rom" 65537
run fuzz_ws "$dir/corpus-ws" 65538
