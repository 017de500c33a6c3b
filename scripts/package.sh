#!/usr/bin/env bash
# Makes the release packages and checks them.
#   scripts/package.sh deb [--build DIR]
#       out/tarvex-firmware-update_<version>_amd64.deb through CPack, from a
#       release build in build-deb/ with Debian's hardening flags, or from the
#       configured build DIR (CI reuses its test build). Then checks the
#       package: its file list, the desktop entry (desktop-file-validate) and
#       lintian, which must report no error (its warnings are printed) and
#       nothing at all about the man pages.
# The Windows installer and zip: scripts/build-windows.sh --package.
# The release keys: TARVEX_TRUSTED_KEYS (minisign .pub files, separated by ";")
# and TARVEX_REQUIRE_SIGNED (ON or OFF) in the environment are passed on to the
# build, so that the packaged programs trust those keys.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() { echo "usage: $0 deb [--build DIR]" >&2; exit 2; }
[[ ${1:-} == deb ]] || usage
shift
builddir=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) [[ $# -ge 2 ]] || usage; builddir="$(cd "$2" && pwd)"; shift 2 ;;
    *) usage ;;
  esac
done

"$root/scripts/install-deps.sh" --build --package
release_options=()
[[ -v TARVEX_TRUSTED_KEYS ]] && release_options+=(-DTARVEX_TRUSTED_KEYS="$TARVEX_TRUSTED_KEYS")
[[ -v TARVEX_REQUIRE_SIGNED ]] && release_options+=(-DTARVEX_REQUIRE_SIGNED="$TARVEX_REQUIRE_SIGNED")
jobs="${JOBS:-$(nproc)}"
t0=$SECONDS

if [[ -z $builddir ]]; then
  builddir="$root/build-deb"
  # Debian's hardening: fortified functions, read-only relocations, bind now.
  # CMake reads CXXFLAGS and LDFLAGS but not CPPFLAGS, where the fortification is.
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
  cmake -S "$root" -B "$builddir" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=OFF \
    -DTARVEX_BUILD_BENCH=OFF "${release_options[@]}" >/dev/null
else
  # Configured before pandoc was installed, it would make no man pages:
  # a program not found is looked for again at every configure.
  cmake "$builddir" "${release_options[@]}" >/dev/null
fi
# Only what the package holds.
targets=(mcuload tarvex-flash-firmware tarvex-sim package-files)
# tarvex-update joins when its branch has landed.
have_update=false
grep -q '/tarvex-update\.dir$' "$builddir/CMakeFiles/TargetDirectories.txt" && have_update=true
$have_update && targets+=(tarvex-update)
cmake --build "$builddir" -j"$jobs" --target "${targets[@]}"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$builddir/CMakeCache.txt")
deb_name="tarvex-firmware-update_${version}_$(dpkg --print-architecture).deb"
rm -rf "$builddir/packages"
(cd "$builddir" && cpack -G DEB >cpack.log) || { cat "$builddir/cpack.log" >&2; exit 1; }
mkdir -p "$root/out"
cp "$builddir/packages/$deb_name" "$root/out/$deb_name"
deb="$root/out/$deb_name"
echo "== $deb ($(stat -c %s "$deb") bytes, made in $((SECONDS - t0)) s)"

# --- checks -----------------------------------------------------------------
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then echo "PASS: $name"; else echo "FAIL: $name"; failed=1; fi
}

listing=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|')
expected=(
  /usr/bin/mcuload /usr/bin/tarvex-flash-firmware /usr/bin/tarvex-sim
  /usr/share/applications/tarvex-flash-firmware.desktop
  /usr/share/icons/hicolor/16x16/apps/tarvex-flash-firmware.png
  /usr/share/icons/hicolor/32x32/apps/tarvex-flash-firmware.png
  /usr/share/icons/hicolor/48x48/apps/tarvex-flash-firmware.png
  /usr/share/man/man1/mcuload.1.gz /usr/share/man/man1/tarvex-flash-firmware.1.gz
  /usr/share/man/man1/tarvex-sim.1.gz
  /usr/share/doc/tarvex-firmware-update/copyright
  /usr/share/doc/tarvex-firmware-update/README.Debian
  /usr/share/doc/tarvex-firmware-update/changelog.gz
)
$have_update && expected+=(/usr/bin/tarvex-update /usr/share/man/man1/tarvex-update.1.gz)
missing=0
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$listing" || { echo "missing from the package: $f" >&2; missing=1; }
done
echo "$listing" | grep -v '/$' | sed 's/^/   /'
check "the package holds the programs, desktop entry, icons, man pages and documents" test $missing -eq 0

depends=$(dpkg-deb --field "$deb" Depends)
echo "   Depends: $depends"
check "dependencies computed (libwx and libc among them)" \
  bash -c "grep -q 'libwxgtk3.2' <<<'$depends' && grep -q 'libc6' <<<'$depends'"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
check "desktop-file-validate" desktop-file-validate \
  "$unpacked/usr/share/applications/tarvex-flash-firmware.desktop"

lintian_log="$builddir/lintian.log"
lintian --tag-display-limit 0 "$deb" >"$lintian_log" 2>&1 || true
sed 's/^/   /' "$lintian_log"
check "lintian reports no error" bash -c "! grep -q '^E: ' '$lintian_log'"
# The man pages are our own writing: lintian may say nothing about them, not
# even in its informational and pedantic tags.
lintian -I --pedantic --tag-display-limit 0 "$deb" >"$lintian_log.all" 2>&1 || true
grep -E '^[EWIPX]: .*(manpage|usr/share/man/)' "$lintian_log.all" | sed 's/^/   /' || true
check "lintian says nothing about the man pages" \
  bash -c "! grep -qE '^[EWIPX]: .*(manpage|usr/share/man/)' '$lintian_log.all'"

echo "== package and checks: $((SECONDS - t0)) s"
exit $failed
