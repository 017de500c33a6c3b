#!/usr/bin/env bash
# Builds the programs for 64-bit Windows with Debian's mingw-w64 and tests them
# under Wine. Installs what it needs from Debian.
#   scripts/build-windows.sh            everything: wxWidgets for Windows (built
#                                       once into a cache), the window, mcuload
#                                       and the tests in build-windows/, the Wine
#                                       tests and a screenshot of the window
#   scripts/build-windows.sh --quick    no wxWidgets: mcuload.exe, the
#                                       platform, boot-loader and record tests
#                                       in build-windows-quick/, with their
#                                       Wine tests, the record's against a
#                                       PostgreSQL server (what CI runs)
#   scripts/build-windows.sh --wx-only  only the cached wxWidgets build
#   scripts/build-windows.sh --package  everything, then the installer
#                                       out/tarvex-firmware-update-<version>-win64-setup.exe
#                                       (NSIS) and the zip ...-win64.zip, and their
#                                       proof under Wine: a silent install into a
#                                       fresh prefix, the programs run from the
#                                       install folder, a silent uninstall
#                                       (with --quick: mcuload.exe alone)
#   --sign FILE.p12|pkcs11:URI [--sign-pass FILE] [--sign-cert FILE]
#          [--pkcs11-module LIB] [--timestamp URL]
#                                       with any mode: every program signed with
#                                       Authenticode (scripts/sign-windows.sh) before
#                                       anything packs it, the uninstaller and the
#                                       installer too, each checked by
#                                       osslsigncode verify
# Every mode but --wx-only also runs tests/windows/signing.sh on the programs
# it built: copies signed with a throw-away certificate and verified.
# TARVEX_TRUSTED_KEYS (minisign .pub files, separated by ";") and
# TARVEX_REQUIRE_SIGNED (ON or OFF) in the environment are passed on to the build.
# SQLite, libsodium, OpenSSL and libpq for Windows are built in every mode,
# from Debian's source packages, into the same cache.
# Cache: $TARVEX_WIN_CACHE, by default /var/cache/tarvex-wx-mingw for root and
# ~/.cache/tarvex-wx-mingw otherwise. JOBS (default: the number of cores) and
# the niceness of the caller apply to every build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=full
package=false
signing=false
usage() {
  echo "usage: $0 [--quick|--wx-only] [--package] [--sign FILE.p12|pkcs11:URI" \
    "[--sign-pass FILE] [--sign-cert FILE] [--pkcs11-module LIB] [--timestamp URL]]" >&2
  exit 2
}
# The signing settings reach scripts/sign-windows.sh, and through makensis its
# call for the uninstaller, as TARVEX_SIGN_* variables: file names only, never
# a password.
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) mode=quick ;;
    --wx-only) mode=wx ;;
    --package) package=true ;;
    --sign) [[ $# -ge 2 ]] || usage; signing=true
      TARVEX_SIGN=$2
      [[ $2 == pkcs11:* ]] || TARVEX_SIGN=$(realpath "$2")
      export TARVEX_SIGN
      shift ;;
    --sign-pass) [[ $# -ge 2 ]] || usage; TARVEX_SIGN_PASS=$(realpath "$2"); export TARVEX_SIGN_PASS; shift ;;
    --sign-cert) [[ $# -ge 2 ]] || usage; TARVEX_SIGN_CERT=$(realpath "$2"); export TARVEX_SIGN_CERT; shift ;;
    --pkcs11-module) [[ $# -ge 2 ]] || usage; export TARVEX_SIGN_PKCS11_MODULE=$2; shift ;;
    --timestamp) [[ $# -ge 2 ]] || usage; export TARVEX_SIGN_TIMESTAMP=$2; shift ;;
    *) usage ;;
  esac
  shift
done
if ! $signing && [[ -v TARVEX_SIGN_PASS || -v TARVEX_SIGN_CERT || -v TARVEX_SIGN_TIMESTAMP ||
  -v TARVEX_SIGN_PKCS11_MODULE ]]; then
  echo "--sign-pass, --sign-cert, --pkcs11-module and --timestamp need --sign" >&2
  exit 2
fi
if $signing && [[ $TARVEX_SIGN != pkcs11:* && ! -r $TARVEX_SIGN ]]; then
  echo "The signing key '$TARVEX_SIGN' cannot be read." >&2
  exit 2
fi

triple=x86_64-w64-mingw32
jobs="${JOBS:-$(nproc)}"
if [[ $(id -u) -eq 0 ]]; then
  cache="${TARVEX_WIN_CACHE:-/var/cache/tarvex-wx-mingw}"
else
  cache="${TARVEX_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvex-wx-mingw}"
fi
mkdir -p "$cache"
log() { echo "== $*"; }

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What the Linux side needs (tarvex-sim serves the COM ports, a PostgreSQL
# server with a certificate made by openssl serves the record) and the cross
# tools.
install_deps() {
  "$root/scripts/install-deps.sh" --build
  apt_install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 \
    googletest libcli11-dev dpkg-dev make tcl8.6 sqlite3 minisign autoconf automake libtool \
    postgresql openssl
  # Authenticode signing, and the token that its test signs with.
  apt_install osslsigncode softhsm2 libengine-pkcs11-openssl
  if [[ $mode != quick ]]; then
    apt_install libz-mingw-w64-dev imagemagick xvfb xauth x11-utils
  fi
  if $package; then
    apt_install nsis imagemagick xvfb xauth x11-utils
  fi
}

# apt-get source needs Debian's source index: an apt sources file of our own
# adds it when no configured source provides it.
ensure_deb_src() {
  apt-cache showsrc wxwidgets3.2 2>/dev/null | grep -q '^Package: wxwidgets3.2' && return 0
  local list=/etc/apt/sources.list.d/tarvex-deb-src.sources
  log "adding Debian's source index in $list"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -e 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$list" >/dev/null
  else
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\n' \
      "$codename" | "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q
}

# Builds a Debian source package for Windows once, into
# $cache/<package>-<version>[SUFFIX]: the given function gets the unpacked
# source and the prefix, and runs in an empty build folder. The newest version
# in the source index is taken; when the mirror no longer serves it (a
# security update just replaced it), the next one that it serves. Sets
# source_prefix and source_version.
cached_source_build() {  # cached_source_build PACKAGE TITLE FUNCTION [SUFFIX]
  local package=$1 title=$2 build=$3 suffix=${4:-} version
  ensure_deb_src
  local versions
  versions=$(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -V -r -u)
  for version in $versions; do
    source_version=$version
    source_prefix="$cache/$package-$version$suffix"
    if [[ -f "$source_prefix/.complete" ]]; then
      log "$title $version for Windows: cached in $source_prefix"
      return 0
    fi
    local work="$cache/work-$package-$version$suffix" t0=$SECONDS src
    rm -rf "$work" "$source_prefix"
    mkdir -p "$work/build"
    if ! (cd "$work" && apt-get source -q "$package=$version" >apt-source.log 2>&1); then
      log "$title $version: the source is not served ($(grep -m1 '^E:' "$work/apt-source.log" || true)); trying an older one"
      rm -rf "$work"
      continue
    fi
    mkdir -p "$source_prefix"
    log "$title $version for Windows: building in $work"
    src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
    (
      cd "$work/build"
      "$build" "$src" "$source_prefix"
    )
    touch "$source_prefix/.complete"
    rm -rf "$work"
    log "$title $version for Windows: built in $((SECONDS - t0)) s"
    return 0
  done
  echo "no version of Debian's $package source could be fetched" >&2
  exit 1
}

# wxWidgets 3.2, static, base and core only. Debian's repack drops the bundled
# libpng, libjpeg and libtiff and Debian has no mingw build of them: the window
# draws its pictures in code and needs no image file formats.
wx_from_source() {  # wx_from_source SOURCE PREFIX
  "$1/configure" --host=$triple --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$2" --with-msw --disable-shared --disable-tests \
    --with-zlib=sys --without-libpng --without-libjpeg --without-libtiff \
    --without-expat --without-regex --without-liblzma --without-libcurl --without-opengl \
    --disable-html --disable-xrc --disable-aui --disable-propgrid --disable-ribbon \
    --disable-stc --disable-richtext --disable-mediactrl --disable-webview \
    --disable-webrequest --disable-secretstore --disable-svg \
    CC=$triple-gcc-posix CXX=$triple-g++-posix >configure.log
  make -j"$jobs" >make.log
  make install >install.log
}
build_wx() {
  cached_source_build wxwidgets3.2 wxWidgets wx_from_source
  wx_prefix=$source_prefix
}

# SQLite: its single-file form (made by the source's own Tcl scripts on the
# build machine) compiled with mingw-w64 into a static library, with the
# default options of that source.
sqlite_from_source() {  # sqlite_from_source SOURCE PREFIX
  "$1/configure" --disable-tcl >configure.log
  make sqlite3.c >make.log
  mkdir -p "$2/include" "$2/lib"
  $triple-gcc-posix -O2 -c sqlite3.c -o sqlite3.o
  $triple-ar rcs "$2/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$2/include/"
}
build_sqlite() {
  cached_source_build sqlite3 SQLite sqlite_from_source
  sqlite_prefix=$source_prefix
}

# libsodium (the signature check of releases): its own autotools build knows
# the mingw-w64 host; static, as every library of the programs. Debian's
# source is the project's tree without a generated configure, as Debian's own
# build makes it.
sodium_from_source() {  # sodium_from_source SOURCE PREFIX
  (cd "$1" && autoreconf -fi >autoreconf.log 2>&1)
  "$1/configure" --host=$triple --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$2" --disable-shared --enable-static \
    CC=$triple-gcc-posix >configure.log
  make -j"$jobs" >make.log
  make install >install.log
}
build_sodium() {
  cached_source_build libsodium libsodium sodium_from_source
  sodium_prefix=$source_prefix
}

# OpenSSL, for libpq's TLS: its libraries alone (no programs, tests, engines
# or loadable modules), static, without the algorithms and protocols that a
# TLS client checking a server certificate never uses. Its configuration
# file is looked for in a folder that only administrators may write (as in
# OpenSSL's own Windows builds), not under a build path that any user of the
# station could create; Configure takes "C:/..." for a relative path, so
# make gets it.
openssl_from_source() {  # openssl_from_source SOURCE PREFIX
  local openssldir="OPENSSLDIR=C:/Program Files/Common Files/SSL"
  perl "$1/Configure" mingw64 no-shared no-tests no-module no-engine no-dso no-legacy \
    no-aria no-bf no-camellia no-cast no-cmp no-cms no-ct no-dtls no-ec2m no-gost no-idea \
    no-md4 no-mdc2 no-ocsp no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash \
    no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool \
    --prefix="$2" --libdir=lib \
    CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres >configure.log
  make -j"$jobs" build_libs "$openssldir" ENGINESDIR= MODULESDIR= >make.log
  make install_dev "$openssldir" ENGINESDIR= MODULESDIR= >install.log
}
build_openssl() {
  cached_source_build openssl OpenSSL openssl_from_source
  openssl_prefix=$source_prefix
  openssl_version=$source_version
}

# libpq, the PostgreSQL client library, static, with OpenSSL for TLS: only
# what it needs of the tree (the generated headers, src/port, src/common).
# On Windows the tree's libpq.a is the DLL's import library, so the objects
# are put into a static archive here, without two of them: the version
# resource (the programs carry their own) and libpq's own pthread emulation,
# whose pthread_* functions clash with winpthreads, which the static C++
# runtime brings and which serves libpq as well.
libpq_from_source() {  # libpq_from_source SOURCE PREFIX
  local objs
  "$1/configure" --host=$triple --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$2" --without-readline --without-zlib --without-icu --with-ssl=openssl \
    --with-includes="$openssl_prefix/include" --with-libraries="$openssl_prefix/lib" \
    CC=$triple-gcc-posix LIBS="-lws2_32 -lcrypt32" >configure.log 2>&1 ||
    { tail -n 20 configure.log >&2; return 1; }
  {
    make -C src/backend generated-headers
    make -C src/port -j"$jobs" libpgport_shlib.a
    make -C src/common -j"$jobs" libpgcommon_shlib.a
  } >make.log
  objs=$(make -s -C src/interfaces/libpq --no-print-directory \
    --eval 'tarvex-objects: ; @echo $(filter-out pthread-win32.o $(WIN32RES),$(OBJS))' \
    tarvex-objects)
  # shellcheck disable=SC2086  # a list of file names without spaces
  make -C src/interfaces/libpq -j"$jobs" $objs >>make.log
  mkdir -p "$2/include" "$2/lib"
  (cd src/interfaces/libpq && $triple-ar rcs "$2/lib/libpq.a" $objs)
  cp src/port/libpgport_shlib.a "$2/lib/libpgport.a"
  cp src/common/libpgcommon_shlib.a "$2/lib/libpgcommon.a"
  cp "$1/src/interfaces/libpq/libpq-fe.h" "$1/src/interfaces/libpq/libpq-events.h" \
    "$1/src/include/postgres_ext.h" src/include/pg_config_ext.h "$2/include/"
}
build_libpq() {
  build_openssl
  cached_source_build postgresql-15 libpq libpq_from_source "-openssl-$openssl_version"
  libpq_prefix=$source_prefix
}

# GoogleTest for Windows from Debian's googletest sources (/usr/src/googletest).
build_gtest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  gtest_prefix="$cache/googletest-$version"
  [[ -f "$gtest_prefix/.complete" ]] && return 0
  log "GoogleTest $version for Windows"
  rm -rf "$gtest_prefix" "$cache/work-googletest"
  cmake -S /usr/src/googletest -B "$cache/work-googletest" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$cache/work-googletest" -j"$jobs" >/dev/null
  cmake --install "$cache/work-googletest" >/dev/null
  touch "$gtest_prefix/.complete"
  rm -rf "$cache/work-googletest"
}

# CLI11 and nlohmann-json are header-only: a folder of links lets the cross
# build find Debian's copies without putting the host's /usr/include on the
# Windows include path.
stage_cli11() {
  cli11_root="$cache/cli11-headers"
  mkdir -p "$cli11_root/include" "$cli11_root/share/cmake"
  ln -sfn /usr/include/CLI "$cli11_root/include/CLI"
  ln -sfn /usr/share/cmake/CLI11 "$cli11_root/share/cmake/CLI11"
  ln -sfn /usr/include/nlohmann "$cli11_root/include/nlohmann"
  ln -sfn /usr/share/cmake/nlohmann_json "$cli11_root/share/cmake/nlohmann_json"
}

# The Linux side of the Wine tests: the simulated device, the pty relay and
# mcuload for comparison, built natively as for the tests.
build_native() {
  native="$root/build"
  cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$native" --target tarvex-sim pty_relay mcuload -j"$jobs" >/dev/null
}

# Every .exe must run on a bare Windows: no DLL beyond the system's own.
check_dlls() {
  local exe dll bad=0
  local system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|comctl32|comdlg32|winspool\.drv|uuid|rpcrt4|shlwapi|version|winmm|uxtheme|oleacc|ws2_32|imm32|msvcrt|ntdll|crypt32|bcrypt|dwmapi|gdiplus|msimg32|wininet|secur32|setupapi|iphlpapi)(\.dll)?$'
  while IFS= read -r exe; do
    while IFS= read -r dll; do
      if ! grep -qiE "$system_dlls" <<<"$dll"; then
        echo "$exe needs $dll" >&2
        bad=1
      fi
    done < <($triple-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    printf '%8d KiB  %s\n' $(( $(stat -c %s "$exe") / 1024 )) "${exe#"$builddir"/}"
  done < <(find "$builddir" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/wineprefix*/*' \
    -not -path "$builddir/stage/*" -not -path "$builddir/zip/*" | sort)
  [[ $bad -eq 0 ]] || { echo "some programs need DLLs that Windows does not have" >&2; exit 1; }
}

install_deps
if [[ $mode == wx ]]; then
  build_wx
  exit 0
fi

build_gtest
build_sqlite
build_sodium
build_libpq
stage_cli11
roots="$gtest_prefix;$cli11_root;$sqlite_prefix;$sodium_prefix;$libpq_prefix;$openssl_prefix"
cmake_args=()
[[ -v TARVEX_TRUSTED_KEYS ]] && cmake_args+=(-DTARVEX_TRUSTED_KEYS="$TARVEX_TRUSTED_KEYS")
[[ -v TARVEX_REQUIRE_SIGNED ]] && cmake_args+=(-DTARVEX_REQUIRE_SIGNED="$TARVEX_REQUIRE_SIGNED")
if [[ $mode == full ]]; then
  build_wx
  builddir="$root/build-windows"
  roots="$roots;$wx_prefix;/usr/$triple"
  cmake_args+=(-DwxWidgets_CONFIG_EXECUTABLE="$wx_prefix/bin/wx-config")
else
  builddir="$root/build-windows-quick"
  cmake_args+=(-DTARVEX_WITH_WX=OFF)
fi

log "cross build in $builddir"
t0=$SECONDS
cmake -S "$root" -B "$builddir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_ROOT_PATH="$roots" \
  -DTARVEX_BUILD_BENCH=OFF "${cmake_args[@]}" >/dev/null
cmake --build "$builddir" -j"$jobs"
log "cross build: $((SECONDS - t0)) s"

check_dlls

# The programs that ship (the tests' programs do not): signed before the
# setup or the zip packs them, and in the build folder, so that the Wine
# tests run what ships.
shipped_programs() {
  find "$builddir" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/wineprefix*/*' \
    -not -path "$builddir/tests/*" -not -path "$builddir/stage/*" -not -path "$builddir/zip/*" |
    sort
}
mapfile -t programs < <(shipped_programs)
log "signing test: the built programs signed with a throw-away certificate"
"$root/tests/windows/signing.sh" "${programs[@]}"
if $signing; then
  log "signing the programs with $TARVEX_SIGN"
  "$root/scripts/sign-windows.sh" "${programs[@]}"
fi

# The installer and the zip from the programs' install folder. The NSIS script
# takes the file list from here, so that install and uninstall name the same files.
package_windows() {
  local stage="$builddir/stage" version files size_kb
  rm -rf "$stage"
  cmake --install "$builddir" --prefix "$stage" >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$builddir/CMakeCache.txt")
  name="tarvex-firmware-update-$version-win64"
  mkdir -p "$root/out"
  files="$builddir/installer-files.nsh"
  {
    echo '!macro InstallFiles'
    (cd "$stage" && find . -maxdepth 1 -type f -printf '  File "%p"\n' | sed "s|\"\./|\"$stage/|" | sort)
    echo '!macroend'
    echo '!macro RemoveFiles'
    (cd "$stage" && find . -maxdepth 1 -type f -printf '  Delete "$INSTDIR\\%P"\n' | sort)
    echo '!macroend'
    [[ -f "$stage/tarvex-flash-firmware.exe" ]] && echo '!define HAVE_WINDOW'
    [[ -f "$stage/tarvex-station.exe" ]] && echo '!define HAVE_STATION'
  } >"$files"
  size_kb=$(du -sk "$stage" | cut -f1)
  setup="$root/out/$name-setup.exe"
  local nsis_sign=()
  if $signing; then
    # What the setup packs must be what was signed.
    "$root/scripts/sign-windows.sh" --verify "$stage"/*.exe
    nsis_sign=(-DSIGN_SCRIPT="$root/scripts/sign-windows.sh")
  fi
  rm -f "$setup"
  makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DFILELIST="$files" -DSIZE_KB="$size_kb" \
    -DICON="$root/window/tarvex-flash-firmware.ico" -DOUTFILE="$setup" "${nsis_sign[@]}" \
    "$root/packaging/windows/installer.nsi"
  $signing && "$root/scripts/sign-windows.sh" "$setup"
  chmod +x "$setup"
  # One top folder, so that unpacking puts nothing loose beside it.
  rm -rf "$builddir/zip" "$root/out/$name.zip"
  mkdir -p "$builddir/zip"
  cp -r "$stage" "$builddir/zip/$name"
  (cd "$builddir/zip" && cmake -E tar cf "$root/out/$name.zip" --format=zip "$name")
  log "$setup ($(stat -c %s "$setup") bytes)"
  log "$root/out/$name.zip ($(stat -c %s "$root/out/$name.zip") bytes)"
}

if $package; then
  package_windows
fi

build_native
wine_args=(--build "$builddir" --native "$native")
[[ $mode == full ]] && wine_args+=(--screenshot "$builddir/tarvex-flash-firmware.png")
$package && wine_args+=(--installer "$setup" --zip "$root/out/$name.zip")
# The installed programs and the uninstaller are checked for their signature.
$package && $signing && wine_args+=(--signed)
"$root/scripts/test-windows.sh" "${wine_args[@]}"
