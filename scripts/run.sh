#!/usr/bin/env bash
# The main job on a machine without a Tarvex device: sets the machine up,
# builds, starts the simulated device in its normal mode on a
# pseudo-terminal, writes a sample firmware image and opens the window with
# the device's port listed, ready for Open, Connect and Update Firmware.
# The image is signed as a maker signs a release, with a key made here by
# minisign, and the window trusts that key: it says so when the image opens.
# Without a display it runs the whole operator sequence by itself on a
# private X server and leaves the log and a screenshot of the finished
# window.
#   scripts/run.sh [--headless]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

headless=false
[[ ${1:-} == --headless ]] && headless=true
[[ -z ${DISPLAY:-} ]] && headless=true

# Only what building and running need: not the clang, fuzz and sanitizer tools.
scripts/install-deps.sh --build --demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tarvex-flash-firmware tarvex-sim operator_run

out=$root/build/demo
mkdir -p "$out"
source scripts/tarvex-sim-lib.sh
source scripts/xvfb-lib.sh
cleanup() {
  sim_stop >/dev/null 2>&1 || true
  xvfb_stop
}
trap cleanup EXIT

# A stand-in firmware of 24 KiB; the device's flash is 128 KiB with 1 KiB
# pages, its last 8 pages holding the settings. It starts with a vector
# table (stack pointer 0x20005000, reset vector 0x08000101), or the window
# refuses it as no program. It carries its software version as the
# simulator reads it (see tarvex-sim --help): the simulated device runs 103
# and reports 104 once the image runs, which the release names.
image=$out/sample-firmware.bin
{
  printf '\x00\x50\x00\x20\x01\x01\x00\x08'
  printf 'TARVEX-SOFTWARE-VERSION=104\0'
  head -c 24540 /dev/urandom
} >"$image"
# The demo's release key, made once; its secret half never leaves build/demo.
key=$out/demo-release
[[ -s $key.pub && -s $key.key ]] || minisign -G -W -f -p "$key.pub" -s "$key.key" >/dev/null
minisign -S -s "$key.key" -m "$image" -t "device-types=12 version=1.0.0-demo software-version=104" \
  >/dev/null
port=$out/tarvex-port
sim_start build/sim/tarvex-sim --flash-size 128 --baud 38400 --link "$port" \
  --dump "$out/flash-after.bin"
echo "Simulated device in its normal mode on $port (-> $sim_port)"
echo "Sample firmware image: $image, signed ($image.minisig) with $key.pub"

if ! $headless; then
  echo "Open Firmware File... -> $image, choose $port, Connect, then Update Firmware."
  build/window/tarvex-flash-firmware --trust-key "$key.pub" "$port"
  exit 0
fi

echo "No display: running the operator sequence on a private X server."
xvfb_start

rc=0
build/tests/operator_run "$port" "$image" --keep-settings --screenshot "$out/window.png" \
  --trust-key "$key.pub" \
  | tee "$out/operator.log" || rc=$?
sim_stop || rc=$?

if ((rc == 0)) && grep -q '^Verification OK\.$' "$out/operator.log" &&
  grep -q '^The firmware image is signed: version 1\.0\.0-demo for device type 12 ' "$out/operator.log" &&
  grep -q '^Software Version: 104$' "$out/operator.log" &&
  ! grep -q '^The unit reports .*software version' "$out/operator.log" &&
  cmp -s -n "$(stat -c %s "$image")" "$image" "$out/flash-after.bin"; then
  echo "The update succeeded: the simulated device's flash holds the image."
else
  echo "The update did not succeed (see $out/operator.log)." >&2
  rc=1
fi
echo "Log: $out/operator.log"
echo "Screenshot: $out/window.png"
exit $rc
