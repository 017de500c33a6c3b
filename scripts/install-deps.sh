#!/usr/bin/env bash
# Installs the Debian packages the project needs, through apt-get (as root, or
# with sudo). Does nothing (beyond a dpkg query) when they are all present.
#   scripts/install-deps.sh              build, run and test (what scripts/test.sh needs)
#   scripts/install-deps.sh --build      only building and running the programs
#   scripts/install-deps.sh --test       only the test, benchmark, fuzz and sanitizer
#                                        tools (clang with its runtimes, stm32flash, ...)
#   scripts/install-deps.sh --package    only the packaging tools (pandoc, lintian, ...)
#   scripts/install-deps.sh --extras     only ImageMagick (screenshots)
#   scripts/install-deps.sh --demo       only minisign, with which scripts/run.sh
#                                        signs its sample image
# The options combine: --build --package.
set -euo pipefail

# Building and running: the compiler, wxWidgets, CLI11, the small GoogleTest
# and benchmark libraries (the default build configures the tests and the
# benchmarks, and run.sh's operator sequence is one of the tests) and a
# private X server for a run without a display.
build_packages=(
  build-essential cmake g++ pkg-config
  libwxgtk3.2-dev
  libcli11-dev
  libsqlite3-dev sqlite3 libpq-dev
  nlohmann-json3-dev
  libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  # The RAM flasher is built for the chip from source, and the simulated
  # device runs it on an emulated Cortex-M3.
  gcc-arm-none-eabi libunicorn-dev
)
test_packages=(
  bc
  stm32flash srecord minisign
  # Finding and answering the window's message box on a private display.
  xdotool x11-utils
  # A full redraw of every window (xrefresh), for the log pane's screenshots.
  x11-xserver-utils
  # A private PostgreSQL server; the locale sources let one speak German,
  # and openssl makes the certificates of one that speaks TLS.
  postgresql locales openssl
  clang-14 libclang-rt-14-dev clang-format-14
  # The man pages, made and checked as the package makes them.
  pandoc man-db groff-base
  # The menu entry that the window's page makes, checked.
  desktop-file-utils
)
package_packages=(
  dpkg-dev pandoc groff-base lintian desktop-file-utils
)
extra_packages=(imagemagick)
demo_packages=(minisign)

packages=()
if [[ $# -eq 0 ]]; then
  packages=("${build_packages[@]}" "${test_packages[@]}")
fi
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) packages+=("${build_packages[@]}") ;;
    --test) packages+=("${test_packages[@]}") ;;
    --package) packages+=("${package_packages[@]}") ;;
    --extras) packages+=("${extra_packages[@]}") ;;
    --demo) packages+=("${demo_packages[@]}") ;;
    *) echo "usage: $0 [--build] [--test] [--package] [--extras] [--demo]" >&2; exit 2 ;;
  esac
  shift
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
