#!/usr/bin/env bash
# Times a whole firmware update through the real window: a 128 KiB image on
# the simulated device (STM32F1, 128 KiB of 1 KiB pages, settings not kept)
# paced at the flash worker's 38400 baud with a realistic page-erase time.
# Prints each step's time against its limit, which is the bytes the protocol
# must move times 11 bits (start, 8 data, parity, stop) over the baud rate,
# plus the page-erase times; and the CPU time of the window process.
#   scripts/bench-update.sh [page-erase-ms]     default 20 (STM32F1, typical)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
erase_ms="${1:-20}"
baud=38400
size=131072
pages=128
blocks=$((size / 256))
work="$(mktemp -d)"
source "$root/scripts/tarvex-sim-lib.sh"
source "$root/scripts/xvfb-lib.sh"
cleanup() {
  sim_stop 2>/dev/null || true
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE= >/dev/null
cmake --build "$build" --target tarvex-sim operator_run -j"$(nproc)" >/dev/null

xvfb_start

# A program for the chip (stack pointer in RAM, odd reset vector in flash):
# the window refuses an image without one.
{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c $((size - 8)) /dev/urandom; } >"$work/image.bin"
sim_start "$build/sim/tarvex-sim" --flash-size 128 --baud "$baud" --page-erase-ms "$erase_ms" \
  --dump "$work/flash.bin"

# Each log line with the time it arrived; the window's CPU time from the
# shell's accounting of its finished children.
(
  "$build/tests/operator_run" "$sim_port" "$work/image.bin" |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/log"
  times >"$work/times"
)
sim_stop
cmp -n "$size" "$work/image.bin" "$work/flash.bin" >/dev/null ||
  { echo "the flash does not hold the image" >&2; exit 1; }
grep -q ' Verification OK\.$' "$work/log" || { echo "the update did not succeed" >&2; exit 1; }

at() { grep -m1 -F " $1" "$work/log" | cut -d' ' -f1; }
# Wire bytes of one exchange: command and complement, ACK; address and check
# byte, ACK; then for ERASE the count, page and check byte, ACK; for WRITE
# the count, 256 bytes and check byte, ACK; for READ the count and its
# complement, ACK, 256 bytes.
erase_limit=$(echo "$pages * (7 * 11 / $baud + $erase_ms / 1000)" | bc -l)
write_limit=$(echo "$blocks * (2 + 1 + 5 + 1 + 258 + 1) * 11 / $baud" | bc -l)
verify_limit=$(echo "$blocks * (2 + 1 + 5 + 1 + 2 + 1 + 256) * 11 / $baud" | bc -l)

report() {  # name start-line end-line limit
  local start end took
  start=$(at "$2")
  end=$(at "$3")
  took=$(echo "$end - $start" | bc -l)
  printf '%-8s %8.3f s   limit %8.3f s   %+6.2f %%\n' "$1" "$took" "$4" \
    "$(echo "($took - $4) * 100 / $4" | bc -l)"
  echo "$took $4" >>"$work/sums"
}
echo "128 KiB at $baud baud, page erase $erase_ms ms:"
report erase "Erasing firmware flash..." "Erasing firmware flash finished." "$erase_limit"
report write "Writing firmware into flash..." "Writing firmware into flash finished." "$write_limit"
report verify "Verifying firmware..." "Verification OK." "$verify_limit"
read -r took limit <<<"$(awk '{t += $1; l += $2} END {print t, l}' "$work/sums")"
printf '%-8s %8.3f s   limit %8.3f s   %+6.2f %%\n' "all" "$took" "$limit" \
  "$(echo "($took - $limit) * 100 / $limit" | bc -l)"
# Whole run of the window, from the first line to the last.
wall=$(echo "$(tail -n1 "$work/log" | cut -d' ' -f1) - $(head -n1 "$work/log" | cut -d' ' -f1)" | bc -l)
read -r user sys <<<"$(sed -n 2p "$work/times" | sed 's/[ms]/ /g' |
  awk '{print $1 * 60 + $2, $3 * 60 + $4}')"
printf 'window   CPU %.2f s (user %.2f, system %.2f) over %.1f s of its run: %.1f %%\n' \
  "$(echo "$user + $sys" | bc -l)" "$user" "$sys" "$wall" \
  "$(echo "($user + $sys) * 100 / $wall" | bc -l)"
