#!/usr/bin/env bash
# Times tarvex-update on the paced simulated device: 1 unit, then 4 units at
# once. 128 KiB image, STM32F1 with 128 KiB of 1 KiB pages, 38400 baud
# (11 bits a byte), a realistic page-erase time, settings not kept.
# Prints each run's wall time, the time from the erase to the verdict
# against the wire limit (the bytes the protocol must move, plus the
# page-erase times), and the program's CPU time against its wall time.
#   scripts/bench-production.sh [page-erase-ms]     default 20
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build}"
erase_ms="${1:-20}"
baud=38400
size=131072
pages=128
blocks=$((size / 256))
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target tarvex-sim tarvex-update -j2 >/dev/null

# A program for the chip: stack pointer in RAM, odd reset vector in flash.
{
  printf '\x00\x10\x00\x20\x01\x01\x00\x08'
  head -c $((size - 8)) /dev/urandom
} >"$work/image.bin"

# Starts n simulators; their ports in $work/ports.
start_units() {
  local n=$1 out
  : >"$work/ports"
  for i in $(seq "$n"); do
    out="$work/sim$i.out"
    "$build/sim/tarvex-sim" --flash-size 128 --baud "$baud" --page-erase-ms "$erase_ms" >"$out" &
    pids+=($!)
    for _ in $(seq 100); do [[ -s "$out" ]] && break; sleep 0.05; done
    head -n1 "$out" >>"$work/ports"
  done
}
stop_units() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

erase_limit=$(echo "$pages * (7 * 11 / $baud + $erase_ms / 1000)" | bc -l)
write_limit=$(echo "$blocks * (2 + 1 + 5 + 1 + 258 + 1) * 11 / $baud" | bc -l)
verify_limit=$(echo "$blocks * (2 + 1 + 5 + 1 + 2 + 1 + 256) * 11 / $baud" | bc -l)
limit=$(echo "$erase_limit + $write_limit + $verify_limit" | bc -l)

run() {  # units
  local n=$1 start end
  start_units "$n"
  start=$EPOCHREALTIME
  (
    # shellcheck disable=SC2046
    "$build/tools/tarvex-update" --no-record "$work/image.bin" $(cat "$work/ports") 2>/dev/null |
      while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/log$n"
    times >"$work/times$n"
  ) || true
  end=$EPOCHREALTIME
  stop_units
  grep -qE "Total: $n units?, $n ok" "$work/log$n" ||
    { echo "not every unit was updated:" >&2; cat "$work/log$n" >&2; exit 1; }
  local wall cpu user sys first port
  wall=$(echo "$end - $start" | bc -l)
  read -r user sys <<<"$(sed -n 2p "$work/times$n" | sed 's/[ms]/ /g' |
    awk '{print $1 * 60 + $2, $3 * 60 + $4}')"
  cpu=$(echo "$user + $sys" | bc -l)
  printf '%d unit(s): wall %.1f s, CPU %.2f s (%.2f %% of the wall time per unit)\n' "$n" "$wall" \
    "$cpu" "$(echo "$cpu * 100 / $wall / $n" | bc -l)"
  while read -r port; do
    local erased verified took
    erased=$(grep -m1 -F " $port  erasing" "$work/log$n" | cut -d' ' -f1)
    verified=$(grep -m1 -F " $port  reconnecting" "$work/log$n" | cut -d' ' -f1)
    took=$(echo "$verified - $erased" | bc -l)
    printf '  %s: erase to verdict %.1f s, wire limit %.1f s (%+.2f %%)\n' "$port" "$took" "$limit" \
      "$(echo "($took - $limit) * 100 / $limit" | bc -l)"
  done <"$work/ports"
  echo "$wall" >"$work/wall$n"
}

echo "128 KiB at $baud baud, page erase $erase_ms ms:"
run 1
run 4
printf '4 units / 1 unit: %.3f (goal at most 1.1)\n' \
  "$(echo "$(cat "$work/wall4") / $(cat "$work/wall1")" | bc -l)"
