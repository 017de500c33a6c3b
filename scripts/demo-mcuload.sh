#!/usr/bin/env bash
# Tries the loader without hardware: installs what is needed, builds, starts
# the simulated device in its boot loader on a pseudo-terminal and drives it
# with mcuload: write an image with verification, dump a region, start the
# application. Exits non-zero if any step or the final flash check fails.
#   scripts/demo-mcuload.sh                   set up, build in build/, run
#   scripts/demo-mcuload.sh --no-build DIR    run with the programs built in DIR
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if [[ "${1:-}" == "--no-build" ]]; then
  build="$2"
else
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target tarvex-sim mcuload -j"$(nproc)"
fi
sim="$build/sim/tarvex-sim"
mcuload="$build/tools/mcuload"

work="$(mktemp -d)"
source "$root/scripts/tarvex-sim-lib.sh"
cleanup() {
  sim_stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A stand-in firmware of odd length: mcuload pads it to whole words.
{ printf 'TARVEX DEMO FIRMWARE\n'; head -c 3001 /dev/urandom; } >"$work/firmware.bin"

sim_start "$sim" --bootloader --flash-size 64 --dump "$work/flash.bin"
port="$sim_port"
echo "simulated device (STM32F1 boot loader, 64 KiB) on $port"

run() { echo "\$ mcuload $*"; "$mcuload" "$@"; }
run -p "$port" -v -w "$work/firmware.bin" -f
run -p "$port" -d -s 64
run -p "$port" -x

sim_stop
size=$(stat -c %s "$work/firmware.bin")
cmp -n "$size" "$work/firmware.bin" "$work/flash.bin"
echo "the simulated flash holds the firmware ($size bytes); the application was started"
