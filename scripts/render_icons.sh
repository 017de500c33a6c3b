#!/bin/sh
# Renders the code-drawn lamp and refresh pictures, enlarged, for a visual check.
# Usage: scripts/render_icons.sh [out-folder] [build-folder]
# Also writes overview.png: every picture on a light and on a dark background, since
# the soft edges only show against a real ground.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-/tmp/tarvex-icons}
build=${2:-$here/build}

mkdir -p "$out"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DTARVEX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target icon_dump -j2 >/dev/null
"$build/tests/icon_dump" "$out" 8

if command -v convert >/dev/null 2>&1; then
  rows=""
  for bg in "#f0f0f0" "#303030"; do
    row="$out/.row-$(echo "$bg" | tr -d '#').png"
    convert -background "$bg" \
      "$out/led_green_on.png" "$out/led_green_off.png" \
      "$out/led_red_on.png" "$out/led_red_off.png" "$out/refresh.png" \
      -bordercolor "$bg" -border 16 -gravity center +append -alpha remove -alpha off +repage "$row"
    rows="$rows $row"
  done
  # shellcheck disable=SC2086
  convert $rows -append +repage "$out/overview.png"
  rm -f $rows
  echo "$out/overview.png"
fi
