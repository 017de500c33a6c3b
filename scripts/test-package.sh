#!/usr/bin/env bash
# Proves the Debian package on this machine: installs it with apt-get, runs
# the programs from PATH (the window on a private X server until it shows its
# title, mcuload on tarvex-sim, man mcuload), then removes it again. It
# changes the machine, so the release runs it, not CI. Needs root or sudo.
#   scripts/test-package.sh [PACKAGE.deb]    default: out/ of scripts/package.sh deb
# Ends with "package: N passed, M failed"; exits 1 when anything failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name=tarvex-firmware-update
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb="$(realpath "${1:-$root/out/${name}_${version}_$(dpkg --print-architecture).deb}")"
[[ -f "$deb" ]] || { echo "no package $deb: make it with scripts/package.sh deb" >&2; exit 2; }

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  echo "$name is installed already; remove it first (apt-get remove $name)" >&2
  exit 2
fi

source "$root/scripts/xvfb-lib.sh"
source "$root/scripts/tarvex-sim-lib.sh"
work=$(mktemp -d)
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  sim_stop >/dev/null 2>&1 || true
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/check-lib.sh"
t0=$SECONDS

rc=0
"${sudo_cmd[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=300 "$deb" >"$work/install.log" 2>&1 || rc=$?
[[ $rc -eq 0 ]] || cat "$work/install.log"
result "apt-get install $(basename "$deb")" "$rc"

# Every program from PATH, each with its version.
for row in "mcuload -V|mcuload v0.0.0" \
  "tarvex-flash-firmware --version|tarvex-flash-firmware $version" \
  "tarvex-station --version|tarvex-station $version" \
  "tarvex-sim --version|tarvex-sim $version"; do
  IFS="|" read -r cmdline expected <<<"$row"
  program=${cmdline%% *}
  rc=0
  out=$(cd / && env -u DISPLAY $cmdline 2>&1) || rc=$?
  [[ $(command -v "$program") == /usr/bin/$program && $out == "$expected" ]] || rc=1
  result "$cmdline from PATH ($(command -v "$program" || echo missing)): $out" "$rc"
done

rc=0
sim_start tarvex-sim --bootloader --flash-size 16 || rc=1
if [[ $rc -eq 0 ]]; then
  head -c 1000 /dev/urandom >"$work/image.bin"
  mcuload -p "$sim_port" -w "$work/image.bin" -f >"$work/mcuload.log" 2>&1 || rc=$?
  tail -n 1 "$work/mcuload.log"
  sim_stop || rc=1
fi
result "mcuload writes and verifies an image on tarvex-sim" "$rc"

xvfb_start
rc=0
tarvex-flash-firmware >"$work/window.log" 2>&1 &
app_pid=$!
wait_for 30 bash -c "xwininfo -root -tree | grep -q '\"Tarvex Firmware Update\"'" || rc=1
wait_for 10 grep -q 'Please disconnect the laser' "$work/window.log" || rc=1
import -window root "$work/window.png" 2>/dev/null && cp "$work/window.png" "$root/out/installed-window-linux.png" || true
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=""
result "tarvex-flash-firmware from PATH shows its title" "$rc"
xvfb_stop

rc=0
MANPAGER=cat MANWIDTH=80 man mcuload >"$work/man.txt" 2>&1 || rc=$?
head -n 8 "$work/man.txt" | sed 's/^/   /'
grep -q 'STM32' "$work/man.txt" && grep -q -- '--port' "$work/man.txt" || rc=1
result "man mcuload renders" "$rc"

rc=0
MANPAGER=cat MANWIDTH=80 man tarvex-station >"$work/man-station.txt" 2>&1 || rc=$?
grep -q -- '--config' "$work/man-station.txt" && grep -q -- '--no-record' "$work/man-station.txt" ||
  rc=1
result "man tarvex-station renders" "$rc"

rc=0
[[ -f /usr/share/applications/tarvex-flash-firmware.desktop &&
  -f /usr/share/applications/tarvex-station.desktop &&
  -f /usr/share/icons/hicolor/48x48/apps/tarvex-flash-firmware.png ]] || rc=1
grep -qx 'Exec=tarvex-station --config /etc/tarvex/station.toml' \
  /usr/share/applications/tarvex-station.desktop || rc=1
result "desktop entry and icon in place" "$rc"

rc=0
"${sudo_cmd[@]}" apt-get remove -y -q -o DPkg::Lock::Timeout=300 "$name" >"$work/remove.log" 2>&1 || rc=$?
[[ $rc -eq 0 ]] || cat "$work/remove.log"
for f in /usr/bin/mcuload /usr/bin/tarvex-flash-firmware /usr/bin/tarvex-sim \
  /usr/bin/tarvex-station /usr/share/applications/tarvex-station.desktop \
  /usr/share/applications/tarvex-flash-firmware.desktop /usr/share/man/man1/mcuload.1.gz; do
  [[ ! -e $f ]] || { echo "   left behind: $f"; rc=1; }
done
result "apt-get remove $name removes the programs" "$rc"

echo "== package test: $((SECONDS - t0)) s"
echo "package: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
