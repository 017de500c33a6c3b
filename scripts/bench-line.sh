#!/usr/bin/env bash
# Line mode's two figures:
#  1. what an empty fixture costs: tarvex-update --line on 8 ports for
#     SECONDS (default 60), once with 8 names that are absent, once with 8
#     ports that are there but where nothing answers (simulators fallen
#     silent); the process's CPU time against the wall time;
#  2. the delay from a port's appearance to the start of its unit's update:
#     a simulated unit is plugged (the port's link made) at a random moment,
#     ROUNDS times (default 5) for a unit running its firmware and for a blank
#     unit in its boot loader, on a port that appears with the unit and on
#     one that was there before (an adapter that stays in the fixture); the
#     time until the unit's first step is
#     printed ("connecting"); the link's first byte follows 0.2 s later, the
#     time the device link lets the line settle before its first byte;
#     and for a swap: a unit put in the place of one just updated, the port
#     never missing.
#   scripts/bench-line.sh [SECONDS] [ROUNDS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build}"
seconds="${1:-60}"
rounds="${2:-5}"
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
sim="$build/sim/tarvex-sim"
update="$build/tools/tarvex-update"
ticks=$(getconf CLK_TCK)

{
  printf '\x00\x10\x00\x20\x01\x01\x00\x08'
  head -c $((16384 - 8)) /dev/urandom
} >"$work/image.bin"

# CPU seconds (user + system) the process has used.
cpu_seconds() {
  awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"
}

idle_run() {
  local what=$1 pid before after
  shift
  "$update" --line --no-record "$work/image.bin" "$@" >"$work/idle.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  sleep 2  # past the start-up, which is not what is measured
  before=$(cpu_seconds "$pid")
  sleep "$seconds"
  after=$(cpu_seconds "$pid")
  kill -TERM "$pid"
  wait "$pid" || true
  awk -v w="$what" -v b="$before" -v a="$after" -v s="$seconds" \
    'BEGIN { printf "%-44s CPU %.3f s in %d s = %.3f %% of a core\n", w, a - b, s, 100 * (a - b) / s }'
}

absent=()
for i in $(seq 8); do absent+=("$work/absent$i"); done
idle_run "8 absent ports" "${absent[@]}"

silent=()
for i in $(seq 8); do
  "$sim" --silence-after 0 --link "$work/silent$i" >/dev/null &
  pids+=("$!")
  silent+=("$work/silent$i")
done
for link in "${silent[@]}"; do
  for _ in $(seq 100); do [[ -e "$link" ]] && break; sleep 0.05; done
done
idle_run "8 ports where nothing answers" "${silent[@]}"

# The delay from plug to the update's start, each round at a random moment
# of the station's once-per-second rhythm.
# stays: the port is there from the start with nothing answering, and the
# unit's first answer is what starts the clock (the name is turned to the
# unit's line in one rename).
delay_runs() {
  local what=$1 stays=$2 pid simpid line start port
  shift 2
  : >"$work/delays"
  for round in $(seq "$rounds"); do
    # A unit fresh from the shelf each round.
    "$sim" "$@" >"$work/unit.port" &
    simpid=$!
    for _ in $(seq 100); do [[ -s "$work/unit.port" ]] && break; sleep 0.05; done
    port=$(head -n 1 "$work/unit.port")
    rm -f "$work/fixture"
    [[ "$stays" == stays ]] && ln -s "${silent[0]}" "$work/fixture"
    "$update" --line --no-record "$work/image.bin" "$work/fixture" >"$work/line.out" 2>&1 &
    pid=$!
    for _ in $(seq 100); do grep -q "waiting for a unit" "$work/line.out" && break; sleep 0.05; done
    sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
    start=$(date +%s.%N)
    ln -sfn "$port" "$work/fixture.new"
    mv -T "$work/fixture.new" "$work/fixture"
    for _ in $(seq 1000); do grep -q ": connecting" "$work/line.out" && break; sleep 0.005; done
    line=$(date +%s.%N)
    awk -v a="$start" -v b="$line" 'BEGIN { printf "%.3f\n", b - a }' >>"$work/delays"
    kill -TERM "$pid"
    wait "$pid" || true
    kill "$simpid"
    wait "$simpid" || true
  done
  sort -n "$work/delays" | awk -v w="$what" '{ d[NR] = $1 } END {
    printf "%-44s plug to first step: median %.2f s, longest %.2f s (first byte 0.2 s later)\n",
      w, d[int((NR + 1) / 2)], d[NR] }'
}

# A unit swapped in where one was just updated: the clock starts at the
# swap, and stops at the second unit's first step.
swap_runs() {
  local what=$1 pid firstpid simpid start line first port
  shift
  : >"$work/delays"
  for round in $(seq "$rounds"); do
    "$sim" >"$work/first.port" &
    firstpid=$!
    "$sim" "$@" >"$work/unit.port" &
    simpid=$!
    for _ in $(seq 100); do [[ -s "$work/unit.port" && -s "$work/first.port" ]] && break; sleep 0.05; done
    first=$(head -n 1 "$work/first.port")
    port=$(head -n 1 "$work/unit.port")
    ln -sfn "$first" "$work/fixture"
    "$update" --line --no-record "$work/image.bin" "$work/fixture" >"$work/line.out" 2>&1 &
    pid=$!
    for _ in $(seq 600); do grep -q "OK, remove the unit" "$work/line.out" && break; sleep 0.05; done
    sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
    start=$(date +%s.%N)
    ln -sfn "$port" "$work/fixture.new"
    mv -T "$work/fixture.new" "$work/fixture"
    for _ in $(seq 1000); do [[ $(grep -c ": connecting" "$work/line.out") -ge 2 ]] && break; sleep 0.005; done
    line=$(date +%s.%N)
    awk -v a="$start" -v b="$line" 'BEGIN { printf "%.3f\n", b - a }' >>"$work/delays"
    kill -TERM "$pid"
    wait "$pid" || true
    kill "$simpid" "$firstpid"
    wait "$simpid" "$firstpid" || true
  done
  sort -n "$work/delays" | awk -v w="$what" '{ d[NR] = $1 } END {
    printf "%-44s swap to first step: median %.2f s, longest %.2f s\n",
      w, d[int((NR + 1) / 2)], d[NR] }'
}

swap_runs "unit running its firmware, swapped after OK"
swap_runs "blank unit, swapped after OK" --bootloader --erased-flash
delay_runs "unit running its firmware, port appears" appears
delay_runs "blank unit, port appears" appears --bootloader --erased-flash
delay_runs "unit running its firmware, port stays" stays
delay_runs "blank unit, port stays" stays --bootloader --erased-flash
