#!/usr/bin/env bash
# Starts the window on a private X server and writes a PNG screenshot of it.
#   scripts/screenshot.sh [out.png] [port names shown in the list...]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-window.png}")
shift || true
ports=("$@")
[[ ${#ports[@]} -gt 0 ]] || ports=(/dev/ttyUSB0 /dev/ttyS0)

scripts/install-deps.sh --build --extras
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tarvex-flash-firmware -j"$(nproc)" >/dev/null

source scripts/xvfb-lib.sh
tmp=$(mktemp -d)
cleanup() {
  [[ -n "${app:-}" ]] && kill "$app" 2>/dev/null || true
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
xvfb_start

build/window/tarvex-flash-firmware "${ports[@]}" >"$tmp/stdout" &
app=$!

# The window is drawn once the screen holds more than the blank background.
for _ in $(seq 200); do
  if import -window root "$tmp/shot.png" 2>/dev/null &&
     [[ $(identify -format '%k' "$tmp/shot.png") -gt 16 ]]; then
    sleep 0.5  # let the last expose finish before the final picture
    import -window root -crop 800x600+0+0 +repage "$out"
    echo "screenshot written to $out"
    exit 0
  fi
  sleep 0.1
done
echo "the window did not appear" >&2
exit 1
