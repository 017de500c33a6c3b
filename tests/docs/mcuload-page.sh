#!/usr/bin/env bash
# The by-hand block of docs/mcuload.md, run as the page gives it with this
# build's programs, on a firmware.bin and a firmware.hex made here: every
# command must succeed, and the simulator's flash must hold the HEX file's
# data where the page wrote it. Only the port's name is made private to the
# test, and the block waits for the simulator's port before its first
# mcuload, as a reader does who sees the port name printed.
#   tests/docs/mcuload-page.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

block=$(awk '/^```sh$/ { inside = 1; text = ""; next }
  /^```$/ && inside { inside = 0; if (text ~ /^build\/sim\/tarvex-sim /) { printf "%s", text; exit } ; next }
  inside { text = text $0 "\n" }' "$source_dir/docs/mcuload.md")
[[ -n $block ]] || { echo "FAIL: docs/mcuload.md has no block that starts tarvex-sim" >&2; exit 1; }
grep -q -- '-w firmware.hex' <<<"$block" || { echo "FAIL: the block writes no HEX file" >&2; exit 1; }

# 8 KiB with a vector table, then 3 KiB for pages 0 to 3 as a HEX file.
{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c $((8192 - 8)) /dev/urandom; } >firmware.bin
{ printf '\x00\x50\x00\x20\x41\x01\x00\x08'; head -c $((3072 - 8)) /dev/urandom; } >hex-data.bin
srec_cat hex-data.bin -binary -offset 0x08000000 -o firmware.hex -intel

script=$(sed -e "s|build/|$build/|g" -e "s|/tmp/tarvex0|$work/tarvex0|g" <<<"$block" |
  sed "s|--link $work/tarvex0 &.*|--link $work/tarvex0 --dump $work/flash.bin \&\nfor _ in \$(seq 100); do [[ -e $work/tarvex0 ]] \&\& break; sleep 0.05; done|")
echo "$script"
rc=0
# After kill %1, the simulator writes its flash as it ends: wait for it.
timeout 120 bash -e -c "$script"$'\nwait' >out.log 2>&1 || rc=$?
if [[ $rc -ne 0 ]]; then echo "FAIL: the block ended with status $rc" >&2; cat out.log >&2; exit 1; fi
cmp -n 3072 hex-data.bin flash.bin || { echo "FAIL: the flash does not hold the HEX file" >&2; exit 1; }
grep -q '^ERROR' out.log && { echo "FAIL: an ERROR line" >&2; cat out.log >&2; exit 1; }
echo "PASS"
