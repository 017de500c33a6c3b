#!/usr/bin/env bash
# The station window's two figures, on a private X server:
#  1. what 8 waiting fixtures cost: tarvex-station on 8 ports where nothing
#     answers (simulators fallen silent) for SECONDS (default 60); the
#     process's CPU time (the window and its line run together) against the
#     wall time, measured as scripts/bench-line.sh measures line mode;
#  2. what the window itself costs while 8 units update at once: the CPU time
#     of the window's thread (the process's main thread) while all 8 units
#     write, against the wall time.
#   scripts/bench-station.sh [SECONDS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build}"
seconds="${1:-60}"
work="$(mktemp -d)"
pids=()
source "$root/scripts/xvfb-lib.sh"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  xvfb_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target tarvex-sim tarvex-station -j2 >/dev/null
sim="$build/sim/tarvex-sim"
station="$build/station/tarvex-station"
ticks=$(getconf CLK_TCK)
xvfb_start

# CPU seconds (user + system) of a process, or of one of its threads.
cpu_seconds() {
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / t }' "$1"
}
report() {  # report WHAT BEFORE AFTER SECONDS
  awk -v w="$1" -v b="$2" -v a="$3" -v s="$4" \
    'BEGIN { printf "%-52s CPU %.3f s in %d s = %.3f %% of a core\n", w, a - b, s, 100 * (a - b) / s }'
}
wait_for() {  # wait_for SECONDS CMD...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [[ $SECONDS -lt $deadline ]] || return 1
    sleep 0.1
  done
}

{
  printf '\x00\x10\x00\x20\x01\x01\x00\x08'
  head -c $((65536 - 8)) /dev/urandom
} >"$work/image.bin"

# 1. Eight fixtures waiting.
silent=()
for i in $(seq 8); do
  "$sim" --silence-after 0 --link "$work/silent$i" >/dev/null &
  pids+=("$!")
  silent+=("$work/silent$i")
done
for link in "${silent[@]}"; do wait_for 5 test -e "$link"; done
"$station" --no-record "$work/image.bin" "${silent[@]}" >"$work/idle.out" 2>&1 &
pid=$!
pids+=("$pid")
sleep 3 # past the start-up, which is not what is measured
before=$(cpu_seconds "/proc/$pid/stat")
xbefore=$(cpu_seconds "/proc/$xvfb_pid/stat")
sleep "$seconds"
after=$(cpu_seconds "/proc/$pid/stat")
xafter=$(cpu_seconds "/proc/$xvfb_pid/stat")
report "8 waiting fixtures: window and line run" "$before" "$after" "$seconds"
report "  (the X server meanwhile)" "$xbefore" "$xafter" "$seconds"
kill -TERM "$pid"
wait "$pid" || true

# 2. Eight units updating at once, on lines paced at 38400 baud: about 19 s
# of writing each.
units=()
for i in $(seq 8); do
  "$sim" --flash-size 128 --baud 38400 --serial-number $((7000 + i)) --link "$work/unit$i" \
    >/dev/null &
  pids+=("$!")
  units+=("$work/unit$i")
done
for link in "${units[@]}"; do wait_for 5 test -e "$link"; done
"$station" -v --no-record "$work/image.bin" "${units[@]}" >"$work/busy.out" 2>"$work/busy.err" &
pid=$!
pids+=("$pid")
writing() { [[ $(grep -c 'Writing firmware into flash\.\.\.' "$work/busy.err") -ge 8 ]]; }
wait_for 60 writing || { echo "the 8 units never wrote at once" >&2; exit 1; }
window=10
before=$(cpu_seconds "/proc/$pid/task/$pid/stat")
all_before=$(cpu_seconds "/proc/$pid/stat")
sleep "$window"
after=$(cpu_seconds "/proc/$pid/task/$pid/stat")
all_after=$(cpu_seconds "/proc/$pid/stat")
finished=$(grep -c 'Writing firmware into flash finished' "$work/busy.err" || true)
report "8 units writing: the window's thread" "$before" "$after" "$window"
report "  (the whole process, units included)" "$all_before" "$all_after" "$window"
[[ $finished -eq 0 ]] || echo "  ($finished of the units finished writing within the window)"
kill -TERM "$pid"
wait "$pid" || true
