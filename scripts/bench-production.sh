#!/usr/bin/env bash
# Times tarvex-update on the paced simulated device: 1 unit, then 4 units at
# once, then 1 unit with an image whose second half is 0xFF. 128 KiB image,
# STM32F1 with 128 KiB of 1 KiB pages, the boot loader at RATE (11 bits a
# byte), a realistic page-erase time, settings not kept.
# Prints each run's wall time, the time from the erase to the verdict
# against the wire limit (the bytes the protocol must move, plus the
# page-erase times), the program's CPU time against its wall time, the
# write commands the device received, and how promptly each side answered.
#   scripts/bench-production.sh [--baud RATE] [--keep-awake] [page-erase-ms]
#   RATE: 9600, 19200, 38400 (default), 57600 or 115200; page-erase-ms: default 20
#   --keep-awake: one busy loop per core at the lowest priority for the whole
#   run. A virtual machine whose cores halt when idle can take milliseconds to
#   wake one, and a single unit leaves them idle between its exchanges; this
#   keeps that cost out, to measure the program rather than the machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build}"
baud=38400
keep_awake=false
while [[ $# -gt 0 ]]; do
  case "$1" in
    --baud) baud="${2:?--baud needs a rate}"; shift 2 ;;
    --keep-awake) keep_awake=true; shift ;;
    *) break ;;
  esac
done
erase_ms="${1:-20}"
size=131072
pages=128
blocks=$((size / 256))
work="$(mktemp -d)"
pids=()
awake=()
cleanup() {
  for pid in "${pids[@]}" "${awake[@]}"; do kill "$pid" 2>/dev/null || true; done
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
# The same program's first half, padded to the flash with 0xFF.
{
  head -c $((size / 2)) "$work/image.bin"
  head -c $((size / 2)) /dev/zero | tr '\0' '\377'
} >"$work/half.bin"

# Starts n simulators; their ports in $work/ports.
start_units() {
  local n=$1 out
  : >"$work/ports"
  for i in $(seq "$n"); do
    out="$work/sim$i.out"
    "$build/sim/tarvex-sim" --flash-size 128 --baud "$baud" --page-erase-ms "$erase_ms" \
      --counts >"$out" 2>"$work/sim$i.err" &
    pids+=($!)
    for _ in $(seq 100); do [[ -s "$out" ]] && break; sleep 0.05; done
    head -n1 "$out" >>"$work/ports"
  done
}
stop_units() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

# The erase: one ERASE command with the list of all pages, and each page's
# erase time. Write: per block sent, command, address and data with their
# acknowledgements. Verify: per block, command, address and length with
# theirs, and the 256 bytes.
erase_limit=$(echo "(2 + 1 + 1 + $pages + 1 + 1) * 11 / $baud + $pages * $erase_ms / 1000" | bc -l)
write_limit() { echo "$1 * (2 + 1 + 5 + 1 + 258 + 1) * 11 / $baud" | bc -l; }
verify_limit=$(echo "$blocks * (2 + 1 + 5 + 1 + 2 + 1 + 256) * 11 / $baud" | bc -l)

run() {  # name units image blocks-sent
  local name=$1 n=$2 image=$3 sent=$4 start end limit
  limit=$(echo "$erase_limit + $(write_limit "$sent") + $verify_limit" | bc -l)
  start_units "$n"
  start=$EPOCHREALTIME
  (
    # shellcheck disable=SC2046
    "$build/tools/tarvex-update" --no-record --baud "$baud" "$image" $(cat "$work/ports") \
      2>/dev/null |
      while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/log$name"
    times >"$work/times$name"
  ) || true
  end=$EPOCHREALTIME
  stop_units
  grep -qE "Total: $n units?, $n ok" "$work/log$name" ||
    { echo "not every unit was updated:" >&2; cat "$work/log$name" >&2; exit 1; }
  local wall cpu user sys
  wall=$(echo "$end - $start" | bc -l)
  read -r user sys <<<"$(sed -n 2p "$work/times$name" | sed 's/[ms]/ /g' |
    awk '{print $1 * 60 + $2, $3 * 60 + $4}')"
  cpu=$(echo "$user + $sys" | bc -l)
  printf '%s, %d unit(s): wall %.1f s, CPU %.2f s (%.2f %% of the wall time per unit)\n' \
    "$name" "$n" "$wall" "$cpu" "$(echo "$cpu * 100 / $wall / $n" | bc -l)"
  local i=0 port erased verified took writes
  while read -r port; do
    i=$((i + 1))
    erased=$(grep -m1 -F " $port  erasing" "$work/log$name" | cut -d' ' -f1)
    verified=$(grep -m1 -F " $port  reconnecting" "$work/log$name" | cut -d' ' -f1)
    took=$(echo "$verified - $erased" | bc -l)
    writes=$(sed -n 's/^write commands: //p' "$work/sim$i.err")
    printf '  %s: erase to verdict %.1f s, wire limit %.1f s (ratio %.3f), %s write commands\n' \
      "$port" "$took" "$limit" "$(echo "$took / $limit" | bc -l)" "$writes"
    # Where the time above the limit went: the simulator's own late answers,
    # and how soon after an answer the host's next byte reached it (the
    # program and the kernel's pseudo-terminal together).
    printf '    simulator: %s; %s\n' "$(sed -n 's/^answers: //p' "$work/sim$i.err")" \
      "$(sed -n 's/^host turnaround: //p' "$work/sim$i.err")"
  done <"$work/ports"
  echo "$wall" >"$work/wall$name"
}

if $keep_awake; then
  for _ in $(seq "$(nproc)"); do
    nice -n 19 bash -c 'while :; do :; done' &
    awake+=($!)
  done
fi

echo "128 KiB at $baud baud, page erase $erase_ms ms$($keep_awake && echo ', cores kept awake'):"
run image 1 "$work/image.bin" "$blocks"
run image4 4 "$work/image.bin" "$blocks"
printf '4 units / 1 unit: %.3f (goal at most 1.1)\n' \
  "$(echo "$(cat "$work/wallimage4") / $(cat "$work/wallimage")" | bc -l)"
run half-0xFF 1 "$work/half.bin" $((blocks / 2))
