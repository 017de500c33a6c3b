#!/usr/bin/env bash
# Writes and verifies a 64 KiB image on the simulated boot loader paced at a
# real baud rate, once with mcuload and once with Debian's stm32flash, and
# compares both times with the wire limit: the bytes the protocol must move
# (commands, addresses, data, check bytes, acknowledgements) times 11 bits
# (start, 8 data, parity, stop) over the baud rate.
#   scripts/bench-flash.sh [baud]      default 115200
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
baud="${1:-115200}"
size=65536
work="$(mktemp -d)"
source "$root/scripts/tarvex-sim-lib.sh"
cleanup() {
  sim_stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE= \
  -DTARVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tarvex-sim mcuload -j"$(nproc)" >/dev/null

head -c "$size" /dev/urandom >"$work/image.bin"

# Starts a fresh simulator (STM32F1, 128 KiB, erased) and sets $port.
start_sim() {
  rm -f "$work/flash.bin"
  sim_start "$build/sim/tarvex-sim" --bootloader --baud "$baud" --flash-size 128 \
    --dump "$work/flash.bin"
  port="$sim_port"
}

# Stops the simulator and checks that its flash starts with the image.
check_flash() {
  sim_stop
  cmp -n "$size" "$work/image.bin" "$work/flash.bin" >/dev/null ||
    { echo "$1: the flash does not hold the image" >&2; exit 1; }
}

now() { date +%s.%N; }

# Runs each tool once: prints its seconds.
run_mcuload() {
  start_sim
  local t0 t1
  t0=$(now)
  "$build/tools/mcuload" -p "$port" -b "$baud" -w "$work/image.bin" -f -v >"$work/mcuload.log"
  t1=$(now)
  grep -q ":VERIFY: OK" "$work/mcuload.log" || { cat "$work/mcuload.log" >&2; exit 1; }
  check_flash mcuload
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.3f\n", a - b }'
}
run_stm32flash() {
  start_sim
  local t0 t1
  t0=$(now)
  # A pseudo-terminal drops the parity flag, which stm32flash reads back: 8n1.
  # -e 0: the simulator's flash is erased already, as it is for mcuload.
  stm32flash -b "$baud" -m 8n1 -e 0 -w "$work/image.bin" -v "$port" >"$work/stm32flash.log" 2>&1 ||
    { cat "$work/stm32flash.log" >&2; exit 1; }
  t1=$(now)
  check_flash stm32flash
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.3f\n", a - b }'
}

# Alternating runs keep a busy phase of the machine from landing on one tool
# only; the best run of each counts.
have_stm32flash=0
command -v stm32flash >/dev/null && have_stm32flash=1
tm=""; ts=""
for _ in $(seq "${BENCH_RUNS:-3}"); do
  tm="$tm $(run_mcuload)"
  [[ $have_stm32flash == 1 ]] && ts="$ts $(run_stm32flash)"
done
best() { tr ' ' '\n' | grep . | sort -g | sed -n 1p; }
t_mcuload=$(echo "$tm" | best)
t_stm32flash=$( [[ $have_stm32flash == 1 ]] && echo "$ts" | best || echo 0)
echo "runs (s): mcuload$tm; stm32flash${ts:- not installed}"

awk -v size="$size" -v baud="$baud" -v tm="$t_mcuload" -v ts="$t_stm32flash" \
  -v have="$have_stm32flash" 'BEGIN {
  blocks = size / 256
  # Connection: sync 7F/79; GET 00 FF and 15 bytes back; GET_VERSION and
  # GET_ID 2 + 5 each; the flash-size read (11 EE/79, address+check/79,
  # length+complement/79, 2 data bytes).
  setup = 2 + 17 + 7 + 7 + (3 + 6 + 3 + 2)
  # WRITE_MEMORY: 31 CE/79, address+check/79, count+256 data+check/79.
  write = blocks * (3 + 6 + 259)
  # READ_MEMORY: 11 EE/79, address+check/79, length+complement/79, 256 data.
  verify = blocks * (3 + 6 + 3 + 256)
  bytes = setup + write + verify
  limit = bytes * 11 / baud
  printf "image: %d bytes, %d baud\n", size, baud
  printf "wire limit: %d bytes on the line, %.3f s\n", bytes, limit
  reset = 0.3
  printf "mcuload:    %.3f s  (%.2f %% over the wire limit; %.2f %% without its 0.3 s reset pulse)\n", tm, (tm / limit - 1) * 100, ((tm - reset) / limit - 1) * 100
  if (have) {
    printf "stm32flash: %.3f s  (%.2f %% over the wire limit)\n", ts, (ts / limit - 1) * 100
  } else {
    print "stm32flash: not installed, not measured"
  }
}'
