#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Does nothing (beyond a dpkg query) when they are all present already.
#   scripts/install-deps.sh            build, test and benchmark dependencies
#   scripts/install-deps.sh --extras   also ImageMagick (screenshots)
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libwxgtk3.2-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  libcli11-dev
  libsqlite3-dev libgcrypt20-dev sqlite3
  xvfb xauth bc
  stm32flash srecord
  clang-14 libclang-rt-14-dev clang-format-14
)
if [[ "${1:-}" == "--extras" ]]; then
  packages+=(imagemagick)
fi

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
