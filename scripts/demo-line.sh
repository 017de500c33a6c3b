#!/usr/bin/env bash
# A production line without hardware: 4 simulated fixtures, on which
# simulated units are plugged, swapped and unplugged in a loop (units running
# their firmware, blank units that only their boot loader answers, and now
# and then one whose flash refuses to erase), with tarvex-update --line
# running on them as on a real line, until Ctrl+C (or SIGTERM). A fixture is
# a symbolic link that appears and vanishes as a USB adapter's name does.
#   scripts/demo-line.sh                  set up, build in build/, run
#   scripts/demo-line.sh --window         the station window instead of the terminal
#   scripts/demo-line.sh --no-build DIR   run with the programs built in DIR
#   scripts/demo-line.sh --for SECONDS    stop by itself after SECONDS, as Ctrl+C does
# The record goes to BUILD/demo-line/line.sqlite.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
window=false
no_build=false
seconds=""
usage() { echo "usage: $0 [--window] [--no-build DIR] [--for SECONDS]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --window) window=true; shift ;;
    --no-build) [[ $# -ge 2 ]] || usage; build="$(cd "$2" && pwd)"; no_build=true; shift 2 ;;
    --for) [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage; seconds=$2; shift 2 ;;
    *) usage ;;
  esac
done

if ! $no_build; then
  "$root/scripts/install-deps.sh" --build
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  targets=(tarvex-sim tarvex-update)
  $window && targets+=(tarvex-station)
  cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null ||
    { $window && echo "The station window tarvex-station cannot be built here yet; run without --window." >&2; exit 2; }
fi
sim="$build/sim/tarvex-sim"
update="$build/tools/tarvex-update"
station="$build/station/tarvex-station"
if $window && [[ ! -x $station ]]; then
  echo "The station window tarvex-station is not built in $build; run without --window." >&2
  exit 2
fi

out="$build/demo-line"
rm -rf "$out"
mkdir -p "$out/units"
record="$out/line.sqlite"

# A stand-in firmware of 16 KiB with a vector table (stack pointer in RAM,
# odd reset vector in the flash), or the line refuses it as no program.
image="$out/firmware.bin"
{
  printf '\x00\x10\x00\x20\x01\x01\x00\x08'
  head -c $((16384 - 8)) /dev/urandom
} >"$image"

fixtures=()
for i in 1 2 3 4; do fixtures+=("$out/fixture$i"); done

loops=()
line_pid=""
cleanup() {
  trap - EXIT INT TERM
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $line_pid ]] && kill -TERM "$line_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # The units the loops had on the bench when they were stopped.
  local pidfile
  for pidfile in "$out"/units/*.pid; do
    [[ -f $pidfile ]] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -f "${fixtures[@]}"
}
trap cleanup EXIT

# The record's rows of one fixture so far (the file appears with the first).
rows_of() {
  [[ -f $record ]] || { echo 0; return; }
  sqlite3 "$record" "SELECT count(*) FROM updates WHERE port = '$1'" 2>/dev/null || echo 0
}

# Makes the fixture's link point at a unit's port, in one step, as a port
# appears; or removes it, as a port vanishes.
plug() { ln -sfn "$2" "$1.new" && mv -T "$1.new" "$1"; }
unplug() { rm -f "$1"; }

# Each fixture's round: a unit is plugged, updated by the line, left a
# moment (the operator reads "remove the unit") and pulled; now and then the
# last good unit comes back ("already updated"). The kinds take turns, each
# fixture starting at another, so that every kind is there from the start.
fixture_loop() {
  local n=$1 fixture=$2 count=0 kind pid port rows deadline last_good="" last_pid=""
  local kinds=(good blank good failing good again)
  while true; do
    kind=${kinds[$(((n + count) % ${#kinds[@]}))]}
    count=$((count + 1))
    if [[ $kind == again ]]; then
      [[ -n $last_good ]] || continue
      plug "$fixture" "$last_good"
      sleep 4
      unplug "$fixture"
      kill "$last_pid" 2>/dev/null || true
      wait "$last_pid" 2>/dev/null || true
      last_good=""
      sleep 1
      continue
    fi
    local options=(--flash-size 64 --baud 115200 --serial-number $((1000 * n + count)))
    case $kind in
      blank) options+=(--bootloader --erased-flash) ;;
      failing) options+=(--refuse-erase-page 3) ;;
    esac
    "$sim" "${options[@]}" >"$out/units/$n.port" 2>/dev/null &
    pid=$!
    echo "$pid" >"$out/units/$n.pid"
    port=""
    for _ in $(seq 200); do
      port=$(head -n 1 "$out/units/$n.port" 2>/dev/null || true)
      [[ -n $port ]] && break
      sleep 0.05
    done
    rows=$(rows_of "$fixture")
    plug "$fixture" "$port"
    # A unit takes a few seconds; a loaded machine may take much longer.
    deadline=$((SECONDS + 180))
    while (($(rows_of "$fixture") <= rows && SECONDS < deadline)); do sleep 0.3; done
    sleep 2
    unplug "$fixture"
    if [[ $kind == good ]]; then
      # Kept on the bench: it may come back.
      [[ -n $last_pid ]] && { kill "$last_pid" 2>/dev/null || true; wait "$last_pid" 2>/dev/null || true; }
      last_good=$port
      last_pid=$pid
      echo "$pid" >"$out/units/$n.last.pid"
    else
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
    sleep 1
  done
}

for i in 1 2 3 4; do
  fixture_loop "$i" "${fixtures[$((i - 1))]}" &
  loops+=("$!")
done

if $window; then
  "$station" --record "$record" "$image" "${fixtures[@]}" &
else
  echo "4 simulated fixtures in $out; tarvex-update --line on them until Ctrl+C." >&2
  "$update" --line -k --baud 115200 --record "$record" "$image" "${fixtures[@]}" &
fi
line_pid=$!

# A job started with & by a script ignores Ctrl+C, and the line keeps it
# ignored: Ctrl+C, SIGTERM and the end of --for reach it as SIGTERM, which it
# takes as the first request to stop (a second within 2 s ends it at once).
stop_line() { kill -TERM "$line_pid" 2>/dev/null || true; }
trap stop_line INT TERM
if [[ -n $seconds ]]; then
  (sleep "$seconds" && kill -TERM "$line_pid" 2>/dev/null) &
  loops+=("$!")
fi
rc=0
while true; do
  wait "$line_pid" && rc=0 || rc=$?
  # A wait cut short by a trapped signal returns above 128 while the line runs on.
  kill -0 "$line_pid" 2>/dev/null || break
done
line_pid=""
echo "The record of this run: $record" >&2
exit "$rc"
