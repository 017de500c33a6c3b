#!/usr/bin/env bash
# The tarvex-sim program as an STM32F3 boot loader with EXTENDED_ERASE,
# programmed by Debian's stm32flash over its pseudo-terminal. The flash dump
# the simulator writes when it is stopped must show the new image, the pages
# stm32flash erased around it (2 KiB each on this chip) and the untouched rest.
# Usage: stm32flash-peer-test.sh path/to/tarvex-sim
# Exit status 77 (skipped) when stm32flash is not installed.
set -euo pipefail

sim=${1:?usage: $0 path/to/tarvex-sim}
if ! command -v stm32flash > /dev/null; then
  echo "stm32flash is not installed (Debian package stm32flash): skipped"
  exit 77
fi

dir=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/tarvex-sim-lib.sh"
cleanup() {
  sim_stop 2> /dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

head -c 8192 /dev/urandom > "$dir/old.bin"
head -c 5000 /dev/urandom > "$dir/new.bin"

sim_start "$sim" --bootloader --chip 432 --extended-erase --flash-size 32 \
  --image "$dir/old.bin" --dump "$dir/dump.bin"
port=$sim_port

run() {
  echo "\$ stm32flash $*"
  timeout 30 stm32flash -b 115200 -m 8n1 "$@" "$port" > "$dir/log" 2>&1 || {
    cat "$dir/log"
    exit 1
  }
}

run
grep -q "Device ID    : 0x0432" "$dir/log" || { cat "$dir/log"; echo "chip is not 0x432"; exit 1; }
run -w "$dir/new.bin" -v

sim_stop

# bytes [from, from+count) of a file
# (dd, not tail | head: under pipefail, head closing early can fail the pipe)
part() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=4096 status=none; }

fail=0
cmp <(part "$dir/dump.bin" 0 5000) "$dir/new.bin" || { echo "image not written"; fail=1; }
# 5000 bytes cover three 2 KiB pages: the rest of the third is erased ...
cmp <(part "$dir/dump.bin" 5000 1144) <(head -c 1144 /dev/zero | tr '\0' '\377') ||
  { echo "end of the last written page is not erased"; fail=1; }
# ... and the fourth page still holds the old image.
cmp <(part "$dir/dump.bin" 6144 2048) <(part "$dir/old.bin" 6144 2048) ||
  { echo "a page beyond the image was touched"; fail=1; }
[ "$(stat -c %s "$dir/dump.bin")" -eq 32768 ] || { echo "dump is not 32 KiB"; fail=1; }
settings=$(part "$dir/dump.bin" 16384 21)
[[ "$settings" == TARVEX-SETTINGS-PAGE-* ]] || { echo "settings pages lost"; fail=1; }
[ $fail -eq 0 ] && echo "stm32flash programmed the simulated boot loader"
exit $fail
