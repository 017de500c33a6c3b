#!/usr/bin/env bash
# Times one 128 KiB unit through tarvex-update on the paced simulated device
# (STM32F1, 128 KiB of 1 KiB pages, the flash at 52.5 us per half-word and
# 22 ms per page erase, the boot loader at 115200 baud): on the boot
# loader's path, and with the RAM flasher at 921600, 460800 and 230400, each
# with and without -k. Prints per run the whole unit (from the start to the
# new identity), the erase-to-verdict time against the flash's own time for
# the same work (every half-word programmed, plus the mass erase, or the page
# erases with -k), and at the end the targets: erase to verdict at 921600
# within 1.3 times the flash's own time, the whole unit at least 3.5 times
# faster than the boot loader's path.
#   scripts/bench-ram-flasher.sh [--markdown]
#   --markdown: also print the table as the manual shows it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build}"
markdown=false
[[ "${1:-}" == "--markdown" ]] && markdown=true
size=131072
page=1024
pages=128
settings_pages=8
halfword_us=52.5
erase_ms=22
boot_baud=115200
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
# With -k the settings pages stay: the program fills the flash below them.
head -c $((size - settings_pages * page)) "$work/image.bin" >"$work/image-k.bin"

# The flash's own time for the work of one unit, in seconds. The mass erase
# takes one page erase's time on the simulated chip, as on the real one
# (RM0008: 20 to 40 ms for either).
flash_time() {  # keep(0|1)
  local bytes=$size erase
  if [[ $1 == 1 ]]; then
    bytes=$((size - settings_pages * page))
    erase=$(echo "($pages - $settings_pages) * $erase_ms / 1000" | bc -l)
  else
    erase=$(echo "$erase_ms / 1000" | bc -l)
  fi
  echo "$bytes / 2 * $halfword_us / 1000000 + $erase" | bc -l
}

rows=()
run() {  # name keep(0|1) tarvex-update options...
  local name=$1 keep=$2
  shift 2
  local out="$work/sim.out" err="$work/sim.err" port start end
  "$build/sim/tarvex-sim" --flash-size 128 --baud "$boot_baud" --page-erase-ms "$erase_ms" \
    --halfword-us "$halfword_us" >"$out" 2>"$err" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$out" ]] && break; sleep 0.05; done
  port=$(head -n1 "$out")
  local keep_option=() image="$work/image.bin"
  [[ $keep == 1 ]] && keep_option=(-k) && image="$work/image-k.bin"
  start=$EPOCHREALTIME
  "$build/tools/tarvex-update" --no-record --baud "$boot_baud" "${keep_option[@]}" "$@" \
    "$image" "$port" 2>/dev/null |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/log" ||
    true
  end=$EPOCHREALTIME
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  grep -qE "Total: 1 unit, 1 ok" "$work/log" ||
    { echo "$name: the unit was not updated:" >&2; cat "$work/log" >&2; exit 1; }
  local wall erased verified took own
  wall=$(echo "$end - $start" | bc -l)
  erased=$(grep -m1 -F "  erasing" "$work/log" | cut -d' ' -f1)
  verified=$(grep -m1 -F "  reconnecting" "$work/log" | cut -d' ' -f1)
  took=$(echo "$verified - $erased" | bc -l)
  own=$(flash_time "$keep")
  printf '%-28s whole unit %5.1f s, erase to verdict %5.2f s, flash %4.2f s (ratio %.2f)\n' \
    "$name" "$wall" "$took" "$own" "$(echo "$took / $own" | bc -l)"
  rows+=("$name|$wall|$took|$own")
  echo "$wall" >"$work/wall-$(echo "$name" | tr ' ,' '__')"
  echo "$took $own" >"$work/erase-$(echo "$name" | tr ' ,' '__')"
}

echo "128 KiB, half-word $halfword_us us, page erase $erase_ms ms, boot loader at $boot_baud baud:"
run "rom 115200" 0 --flasher rom
run "rom 115200, -k" 1 --flasher rom
for rate in 921600 460800 230400; do
  run "ram $rate" 0 --flasher ram --flasher-baud "$rate"
  run "ram $rate, -k" 1 --flasher ram --flasher-baud "$rate"
done

ok=true
for keep in "" "__-k"; do
  label=""
  [[ -n $keep ]] && label=", -k"
  read -r took own <"$work/erase-ram_921600$keep"
  ratio=$(echo "$took / $own" | bc -l)
  printf 'erase to verdict at 921600%s: %.2f x the flash time (target at most 1.3)\n' \
    "$label" "$ratio"
  (($(echo "$ratio <= 1.3" | bc -l))) || ok=false
  speedup=$(echo "$(cat "$work/wall-rom_115200$keep") / $(cat "$work/wall-ram_921600$keep")" | bc -l)
  printf 'whole unit, rom 115200 / ram 921600%s: %.2f x (target at least 3.5)\n' \
    "$label" "$speedup"
  (($(echo "$speedup >= 3.5" | bc -l))) || ok=false
done

if $markdown; then
  echo
  echo "| run | whole unit | erase to verdict | flash's own time | ratio |"
  echo "|---|---|---|---|---|"
  for row in "${rows[@]}"; do
    IFS='|' read -r name wall took own <<<"$row"
    printf '| %s | %.1f s | %.2f s | %.2f s | %.2f |\n' "$name" "$wall" "$took" "$own" \
      "$(echo "$took / $own" | bc -l)"
  done
fi
$ok || { echo "a target was missed" >&2; exit 1; }
