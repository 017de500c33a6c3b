#!/usr/bin/env bash
# Runs the programs and tests of a Windows build under Wine, against COM ports
# that Wine maps to pseudo-terminals: two joined back to back by pty_relay for
# the serial-port tests, one served by tarvex-sim for mcuload.exe.
#   scripts/test-windows.sh --build DIR --native DIR [--screenshot FILE]
#                           [--installer SETUP.EXE --zip ZIP [--signed]]
# DIR: the cross build (build-windows-quick/ or build-windows/); --native: a
# Linux build with tarvex-sim, pty_relay and mcuload. With --screenshot, also
# starts tarvex-flash-firmware.exe on a private Xvfb and saves a screenshot.
# With --installer: a silent install into a fresh Wine prefix, the programs
# run from the install folder (the window with a screenshot beside FILE),
# and a silent uninstall that must leave no program file behind; the zip must
# hold the same programs. With --signed: the setup, every installed program
# and the uninstaller carry a signature that verifies (scripts/sign-windows.sh
# --verify, with the TARVEX_SIGN_* settings of scripts/build-windows.sh).
# Ends with "wine: N passed, M failed"; exits 1 when anything failed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage="usage: $0 --build DIR --native DIR [--screenshot FILE] [--installer SETUP.EXE --zip ZIP [--signed]]"
build="" native="" screenshot="" installer="" zip="" signed=false
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --native) native="$(cd "$2" && pwd)"; shift 2 ;;
    --screenshot) screenshot="$2"; shift 2 ;;
    --installer) installer="$(realpath "$2")"; shift 2 ;;
    --zip) zip="$(realpath "$2")"; shift 2 ;;
    --signed) signed=true; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ -n "$build" && -n "$native" ]] || { echo "$usage" >&2; exit 2; }
[[ -z "$installer" || -n "$zip" ]] || { echo "$usage" >&2; exit 2; }

work="$(mktemp -d)"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: the programs need neither, and Wine would offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
dosdevices="$WINEPREFIX/dosdevices"

source "$root/scripts/tarvex-sim-lib.sh"
relay_pid="" xvfb_pid="" app_pid="" pg_dir="" pg_running=false
cleanup() {
  pg_stop 2>/dev/null || true
  [[ -n "$pg_dir" ]] && rm -rf "$pg_dir"
  sim_stop 2>/dev/null || true
  for pid in $app_pid $relay_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -f "$dosdevices"/com[5-9] "$dosdevices"/com1[0-2]
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/check-lib.sh"
map_port() { ln -sfn "$2" "$dosdevices/$1"; }

t0=$SECONDS
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "== creating the Wine prefix $WINEPREFIX"
  wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
fi
# A server of its own with its own log: a pseudo-terminal that hangs up
# makes wineserver print its state.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p >"$work/wineserver.log" 2>&1
wine cmd /c ver >/dev/null 2>&1 || true
echo "== Wine $(wine --version) ready after $((SECONDS - t0)) s"

# --- a PostgreSQL server for the record's server cases ----------------------------
# Debian's server programs, run as "nobody" when we are root (the server
# refuses root), on a private TCP port of 127.0.0.1 only, with scram-sha-256
# logins and TLS alone. Its certificate is made here from a test CA, for the
# name tarvex-db.test, which the programs reach through hostaddr=127.0.0.1
# (no name look-up). Also made: a second CA that signed nothing of the
# server's, and an expired certificate of the test CA for the same name.
pg_bindir=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -type d -name bin 2>/dev/null | sort -V | tail -n 1 || true)
pg_host=tarvex-db.test
# A password that the address must percent-encode, so that both of its forms
# can be looked for.
pg_password='Wine%St4tion'
pg_password_in_uri='Wine%25St4tion'
as_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}
pg_setup() {
  pg_dir=$(mktemp -d /tmp/tarvex-wine-pg-XXXXXX)
  chmod 755 "$pg_dir"
  local certs="$work/certs" cnf
  mkdir -p "$certs/ca"
  (
    cd "$certs"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 \
      -subj "/CN=Tarvex Wine test CA"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 2 \
      -subj "/CN=Tarvex Wine other CA"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=$pg_host" \
      -addext "subjectAltName=DNS:$pg_host"
    : >ca/index.txt
    echo 01 >ca/serial
    cnf="[ca]
default_ca = test
[test]
database = $certs/ca/index.txt
new_certs_dir = $certs/ca
serial = $certs/ca/serial
private_key = $certs/ca.key
certificate = $certs/ca.crt
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied"
    openssl ca -batch -config <(echo "$cnf") -notext -days 2 -in server.csr -out server.crt
    openssl ca -batch -config <(echo "$cnf") -notext -startdate 20200101000000Z \
      -enddate 20200102000000Z -in server.csr -out expired.crt
  ) >"$work/certs.log" 2>&1 || { cat "$work/certs.log" >&2; return 1; }
  cp "$certs/server.key" "$certs/server.crt" "$certs/expired.crt" "$pg_dir/"
  ln -sfn server.crt "$pg_dir/current.crt"
  echo "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')" >"$pg_dir/pw"
  printf '*:*:*:postgres:%s\n' "$(cat "$pg_dir/pw")" >"$work/admin.pgpass"
  chmod 600 "$work/admin.pgpass" "$pg_dir/server.key"
  [[ $(id -u) -eq 0 ]] && chown -R nobody:nogroup "$pg_dir"
  as_server_user "$pg_bindir/initdb" -D "$pg_dir/data" -U postgres --pwfile="$pg_dir/pw" \
    -A scram-sha-256 -E UTF8 --locale=C --no-sync --no-instructions >"$work/initdb.log" 2>&1 ||
    { cat "$work/initdb.log" >&2; return 1; }
  # Administration over the private Unix socket; the stations over TLS only.
  printf 'local all postgres scram-sha-256\nhostssl all all 127.0.0.1/32 scram-sha-256\n' |
    as_server_user tee "$pg_dir/data/pg_hba.conf" >/dev/null
  # A free port: nothing answers on it now.
  while true; do
    pg_port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$pg_port") 2>/dev/null || break
  done
  pg_start || return 1
  pg_sql postgres "CREATE ROLE station LOGIN PASSWORD '$pg_password'" &&
    pg_sql postgres "CREATE DATABASE tarvex OWNER station ENCODING 'UTF8' TEMPLATE template0"
}
pg_start() {
  as_server_user "$pg_bindir/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/log" -w -t 60 \
    -o "-k $pg_dir -p $pg_port -c listen_addresses=127.0.0.1 -c ssl=on \
        -c ssl_cert_file=$pg_dir/current.crt -c ssl_key_file=$pg_dir/server.key \
        -c fsync=off -c synchronous_commit=off" start >/dev/null ||
    { tail -n 20 "$pg_dir/log" >&2; return 1; }
  pg_running=true
}
pg_stop() {
  $pg_running || return 0
  as_server_user "$pg_bindir/pg_ctl" -D "$pg_dir/data" -w -m fast stop >/dev/null
  pg_running=false
}
# The server shows the certificate that current.crt names from its next
# connection on.
pg_show_certificate() {  # pg_show_certificate FILE
  ln -sfn "$1" "$pg_dir/current.crt"
  as_server_user "$pg_bindir/pg_ctl" -D "$pg_dir/data" reload >/dev/null
}
pg_sql() {  # pg_sql DATABASE SQL: the first column of the rows
  PGPASSFILE="$work/admin.pgpass" psql -X -q -At -h "$pg_dir" -p "$pg_port" -U postgres -d "$1" \
    -c "$2"
}
# The station's address: verify-full against the root certificate FILE, as
# host name HOST (default: the certificate's).
pg_address() {  # pg_address ROOT_CERT [HOST]
  echo "postgresql://station:$pg_password_in_uri@${2:-$pg_host}:$pg_port/tarvex?hostaddr=127.0.0.1&sslmode=verify-full&sslrootcert=Z:$1"
}

# True when the top-level X window titled $1 carries, as the icons that the
# desktop shows (_NET_WM_ICON, made by Wine from the window's icons), exactly
# the images of the program's icon file at each size it holds; Wine's own
# default icon does not match.
x_icons_match() {  # x_icons_match TITLE ICO
  local wid sizes size index pixels
  wid=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$1\"" | awk '{print $1; exit}')
  [[ -n "$wid" ]] || return 1
  pixels="$work/net-wm-icon.txt"
  xprop -id "$wid" -notype 32c _NET_WM_ICON | sed 's/^[^=]*=//' | tr -d ' ' | tr ',' '\n' \
    >"$pixels"
  # Width, height, then width x height ARGB words, for each size.
  local walk='{ v[NR] = $1 } END { for (i = 1; i < NR; i += 2 + v[i] * v[i + 1]) {
    w = v[i]; h = v[i + 1]
    if (want == "") print w "x" h
    else if (w "x" h == want) for (k = i + 2; k < i + 2 + w * h; k++) print (v[k] < 16777216 ? 0 : v[k])
  } }'
  sizes=$(awk -v want= "$walk" "$pixels")
  [[ -n "$sizes" ]] || return 1
  echo "   the desktop's icons of the window: $(echo $sizes)"
  # The title bar's and the task bar's.
  [[ " $(echo $sizes) " == *" 16x16 "* && " $(echo $sizes) " == *" 32x32 "* ]] || return 1
  for size in $sizes; do
    index=$(identify -format '%p %wx%h\n' "$2" | awk -v s="$size" '$2 == s { print $1; exit }')
    [[ -n "$index" ]] || { echo "   no $size image in $2"; return 1; }
    # The file's image as ARGB words; colour does not count where fully transparent.
    convert "$2[$index]" -depth 8 rgba:- | od -An -v -tu1 | tr -s ' ' '\n' | sed '/^$/d' |
      awk '{ c[NR % 4] = $1 } NR % 4 == 0 { a = c[0]; printf "%.0f\n", (a ? a * 16777216 + c[1] * 65536 + c[2] * 256 + c[3] : 0) }' \
      >"$work/expected-$size.txt"
    awk -v want="$size" "$walk" "$pixels" >"$work/actual-$size.txt"
    cmp -s "$work/expected-$size.txt" "$work/actual-$size.txt" ||
      { echo "   the $size icon is not the program's"; return 1; }
  done
}

# The introduction must be in view in the log pane right after start, which
# the window's own stdout cannot tell: asked of the pane itself, together with
# the window's icons. Then the screenshot, once the window has painted: two
# in a row the same.
probe_window() {  # probe_window BUILD SCREENSHOT
  local rc=0 deadline=$((SECONDS + 30))
  while true; do
    rc=0
    wine "$1/tests/windows/window_probe.exe" "Tarvex Firmware Update" \
      "Please disconnect the laser" >"$work/probe.log" 2>&1 || rc=$?
    # 2 and 3: the pane or its first line is not there yet; 1: the pane may
    # not have been laid out with its height yet (seen: "first visible line
    # 10, line 0: "). Asked again until the deadline; the last answer counts.
    [[ $rc -eq 1 || $rc -eq 2 || $rc -eq 3 ]] && [[ $SECONDS -lt $deadline ]] || break
    sleep 0.2
  done
  tr -d '\r' <"$work/probe.log"
  # 4: the pane is right; the icons are asked of the desktop instead.
  if [[ $rc -eq 4 ]]; then
    rc=0
    x_icons_match "Tarvex Firmware Update" "$root/window/tarvex-flash-firmware.ico" || rc=1
  fi
  if [[ $rc -eq 0 ]]; then
    settled() {
      import -window root "$work/shot.png" 2>/dev/null || return 1
      local same=1
      [[ -f "$work/shot-before.png" ]] &&
        same=$(compare -metric AE "$work/shot-before.png" "$work/shot.png" null: 2>&1 || true)
      mv "$work/shot.png" "$work/shot-before.png"
      [[ $same == 0 ]]
    }
    rm -f "$work/shot-before.png"
    if wait_for 20 settled; then cp "$work/shot-before.png" "$2"; else rc=1; fi
  fi
  result "the log pane shows its first line, the introduction, right after start; the window has its icons ($2)" "$rc"
}

run_gtest() {  # run_gtest NAME EXE [ARGS...]
  local name=$1 exe=$2; shift 2
  local log="$work/$name.log" rc=0
  timeout 300 wine "$build/$exe" "$@" >"$log" 2>&1 || rc=$?
  if [[ $rc -eq 0 ]]; then
    tr -d '\r' <"$log" | grep -E '^\[ +(OK|SKIPPED|PASSED) +\]|^Wine ' || true
  else
    tr -d '\r' <"$log"
  fi
  result "$name" "$rc"
}

# --- tests without ports ------------------------------------------------------
run_gtest platform_portable_tests tests/windows/platform_portable_tests.exe
# Built where the cross build has SQLite.
for name in record_win_tests journal_win_tests; do
  [[ -f "$build/tests/windows/$name.exe" ]] && run_gtest "$name" "tests/windows/$name.exe" \
    --gtest_filter=-RecordServer*
done

# --- the record server over TLS -------------------------------------------------
# The record's server cases, each suite in the server's state it needs: running;
# stopped (a row waits in the spool); running again (that row is delivered
# once); showing an expired certificate. Every suite must run its tests, not
# skip them.
run_server_suite() {  # run_server_suite SUITE
  local log="$work/$1.log" rc=0
  timeout 300 wine "$build/tests/windows/record_win_tests.exe" --gtest_filter="$1.*" \
    >"$log" 2>&1 || rc=$?
  tr -d '\r' <"$log" >"$log.lf"
  if [[ $rc -ne 0 ]] || grep -q '^\[  SKIPPED \]' "$log.lf" || ! grep -q '^\[  PASSED  \] [1-9]' "$log.lf"; then
    cat "$log.lf"
    rc=1
  else
    grep -E '^\[ +OK +\]' "$log.lf" || true
  fi
  result "record_win_tests $1" "$rc"
}
if [[ -f "$build/tests/windows/record_win_tests.exe" ]]; then
  if pg_setup; then
    export TARVEX_TEST_PG_ADDRESS TARVEX_TEST_PG_WRONG_CA TARVEX_TEST_PG_WRONG_HOST \
      TARVEX_TEST_PG_PASSWORD="$pg_password" TARVEX_TEST_PG_SPOOL="Z:$work/server-cases.sqlite"
    TARVEX_TEST_PG_ADDRESS=$(pg_address "$work/certs/ca.crt")
    TARVEX_TEST_PG_WRONG_CA=$(pg_address "$work/certs/other-ca.crt")
    TARVEX_TEST_PG_WRONG_HOST=$(pg_address "$work/certs/ca.crt" other-db.test)
    echo "== PostgreSQL $("$pg_bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$pg_port, TLS, scram-sha-256"
    run_server_suite RecordServerWin
    pg_stop
    run_server_suite RecordServerAwayWin
    pg_start
    run_server_suite RecordServerBackWin
    pg_show_certificate expired.crt
    run_server_suite RecordServerExpiredWin
    pg_show_certificate server.crt
    unset TARVEX_TEST_PG_ADDRESS TARVEX_TEST_PG_WRONG_CA TARVEX_TEST_PG_WRONG_HOST \
      TARVEX_TEST_PG_PASSWORD TARVEX_TEST_PG_SPOOL
  else
    result "a PostgreSQL server with TLS for the record's server cases" 1
  fi
fi

# Signatures made here by minisign, verified by the Windows build's libsodium.
if [[ -f "$build/tests/windows/release_win_tests.exe" ]]; then
  minisign -G -W -f -p "$work/release.pub" -s "$work/release.key" >/dev/null
  head -c 5000 /dev/urandom >"$work/release.bin"
  cp "$work/release.bin" "$work/release-legacy.hex"
  minisign -S -s "$work/release.key" -m "$work/release.bin" -t "device-types=12 version=1.2.3-wine" >/dev/null
  minisign -S -l -s "$work/release.key" -m "$work/release-legacy.hex" \
    -t "device-types=12 version=1.2.3-wine" >/dev/null
  run_gtest release_win_tests tests/windows/release_win_tests.exe "Z:$work/release.pub" \
    "Z:$work/release.bin" "Z:$work/release-legacy.hex"
fi

# --- the serial port on two COM ports joined back to back ----------------------
"$native/tests/pty_relay" "$work/ptyA" "$work/ptyB" >"$work/relay.out" &
relay_pid=$!
wait_for 10 test -s "$work/relay.out"
read -r slaveA slaveB <"$work/relay.out"
map_port com5 "$slaveA"
map_port com6 "$slaveB"
: >"$work/plain-file"
map_port com7 "$work/plain-file"
export TARVEX_TEST_PORT=COM5 TARVEX_TEST_PEER=COM6 TARVEX_TEST_FILE_PORT=COM7
run_gtest serial_port_win_tests tests/windows/serial_port_win_tests.exe \
  --gtest_filter=-SerialPortVanish.*

# The same port taken away while in use: the relay ends, both slaves hang up.
vanish_log="$work/vanish.log"
wine "$build/tests/windows/serial_port_win_tests.exe" --gtest_filter=SerialPortVanish.* \
  >"$vanish_log" 2>&1 &
vanish_pid=$!
rc=0
if wait_for 60 grep -q READY "$vanish_log"; then
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  wait_for 60 bash -c "! kill -0 $vanish_pid 2>/dev/null" || { kill "$vanish_pid"; rc=1; }
  wait "$vanish_pid" || rc=$?
else
  kill "$vanish_pid" 2>/dev/null || true
  rc=1
fi
tr -d '\r' <"$vanish_log" | grep -E '^\[ +(OK|FAILED) +\]|^vanished port|Failure' || true
result "port that disappears (SerialPortVanish)" "$rc"

# Line mode's look at its ports: a COM name mapped, held or missing; then one
# that the test waits for while this script maps it and takes it away, twice.
"$native/tests/pty_relay" "$work/ptyC" "$work/ptyD" >"$work/relay2.out" &
relay_pid=$!
wait_for 10 test -s "$work/relay2.out"
read -r slaveC slaveD <"$work/relay2.out"
map_port com5 "$slaveC"
rm -f "$dosdevices/com12"
TARVEX_TEST_PORT=COM5 run_gtest port_names_win_tests tests/windows/port_names_win_tests.exe \
  --gtest_filter=PortNamesWin.*
coming_log="$work/coming.log"
TARVEX_TEST_COMING_PORT=COM12 wine "$build/tests/windows/port_names_win_tests.exe" \
  --gtest_filter=PortNamesComeAndGo.* >"$coming_log" 2>&1 &
coming_pid=$!
rc=0
for round in 1 2; do
  wait_for 60 bash -c "[[ \$(grep -c PLUG '$coming_log') -ge $round ]]" || { rc=1; break; }
  map_port com12 "$slaveD"
  wait_for 30 bash -c "[[ \$(grep -c PULL '$coming_log') -ge $round ]]" || { rc=1; break; }
  rm -f "$dosdevices/com12"
done
wait_for 60 bash -c "! kill -0 $coming_pid 2>/dev/null" || { kill "$coming_pid"; rc=1; }
wait "$coming_pid" || rc=$?
tr -d '\r' <"$coming_log" | grep -E '^\[ +(OK|FAILED) +\]|Failure|never' || true
result "a COM name that appears and vanishes, twice (PortNamesComeAndGo)" "$rc"
rm -f "$dosdevices/com12"
kill "$relay_pid" 2>/dev/null || true
wait "$relay_pid" 2>/dev/null || true
relay_pid=""
unset TARVEX_TEST_PORT TARVEX_TEST_PEER TARVEX_TEST_FILE_PORT

# --- port discovery from the registry ------------------------------------------
echo "== SERIALCOMM as Wine publishes it:"
wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>&1 | tr -d '\r' | grep -v '^$' || true
run_gtest port_discovery_win_tests tests/windows/port_discovery_win_tests.exe

# --- the device link on the simulated device in its normal mode -----------------
build_time="Jan 02 2025 03:04:05"
sim_start "$native/sim/tarvex-sim" --serial-number 4242 --build-time "$build_time"
map_port com9 "$(readlink -f "$sim_port")"
TARVEX_TEST_DEVICE_PORT=COM9 TARVEX_TEST_DEVICE_SERIAL=4242 TARVEX_TEST_DEVICE_BUILD_TIME="$build_time" \
  run_gtest device_link_win_tests tests/windows/device_link_win_tests.exe
sim_stop || true

# --- mcuload.exe on the simulated device ----------------------------------------
{ printf 'TARVEX WINE FIRMWARE\n'; head -c 3001 /dev/urandom; } >"$work/firmware.bin"
sim_start "$native/sim/tarvex-sim" --bootloader --flash-size 64 --dump "$work/flash.bin"
map_port com8 "$(readlink -f "$sim_port")"

rc=0
wine "$build/tools/mcuload.exe" -p COM8 -v -w 'Z:'"$work/firmware.bin" -f \
  >"$work/write.log" 2>&1 || rc=$?
tr -d '\r' <"$work/write.log" | tail -n 3
[[ $rc -eq 0 ]] && grep -q ':VERIFY: OK' "$work/write.log" || rc=1
result "mcuload.exe -p COM8 -v -w IMAGE -f" "$rc"

# A file name outside the ANSI code page: opened through the wide-character
# calls. The flash holds the same image already: erased first (-m).
rc=0
wide_name="$work/прошивка-固件.bin"
cp "$work/firmware.bin" "$wide_name"
LC_ALL=C.UTF-8 wine "$build/tools/mcuload.exe" -p COM8 -v -m -w "Z:$wide_name" -f \
  >"$work/write-wide.log" 2>&1 || rc=$?
tr -d '\r' <"$work/write-wide.log" | tail -n 2
[[ $rc -eq 0 ]] && grep -q ':VERIFY: OK' "$work/write-wide.log" || rc=1
result "mcuload.exe writes from a file named $(basename "$wide_name")" "$rc"

rc=0
wine "$build/tools/mcuload.exe" -p COM8 -d -s 64 >"$work/dump-windows.txt" 2>&1 || rc=$?
"$native/tools/mcuload" -p "$sim_port" -d -s 64 >"$work/dump-linux.txt" 2>&1 || rc=$?
# Windows ends console lines with CR LF.
tr -d '\r' <"$work/dump-windows.txt" >"$work/dump-windows-lf.txt"
diff "$work/dump-linux.txt" "$work/dump-windows-lf.txt" || rc=1
head -n 2 "$work/dump-windows-lf.txt"
result "mcuload.exe -d prints the same dump as on Linux" "$rc"

rc=0
sim_stop || rc=$?
cmp -n "$(stat -c %s "$work/firmware.bin")" "$work/firmware.bin" "$work/flash.bin" || rc=1
result "the simulated flash holds the image written from Windows" "$rc"

# Bad input: a COM name that does not exist, a port another program holds.
rc=0
wine "$build/tools/mcuload.exe" -p COM47 -d -s 16 >"$work/missing.log" 2>&1 || rc=$?
tr -d '\r' <"$work/missing.log"
[[ $rc -eq 1 ]] && grep -q 'ERROR: .*COM47' "$work/missing.log"
result "mcuload.exe on a missing COM port: ERROR and exit 1" $?

# --- tarvex-update.exe on simulated devices --------------------------------------
if [[ -f "$build/tools/tarvex-update.exe" ]]; then
  # A program the image check takes: stack pointer in RAM, reset vector in flash.
  { printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c 6000 /dev/urandom; } >"$work/program.bin"
  image_hash=$(sha256sum "$work/program.bin" | cut -d' ' -f1)
  # A second simulated unit beside sim_start's, with one write block that
  # lands corrupted once: repaired.
  "$native/sim/tarvex-sim" --flash-size 64 --serial-number 4712 --corrupt-block 2 \
    --dump "$work/unit2-flash.bin" >"$work/unit2.out" &
  unit2_pid=$!
  sim_start "$native/sim/tarvex-sim" --flash-size 64 --serial-number 4711 --dump "$work/unit1-flash.bin"
  wait_for 10 test -s "$work/unit2.out"
  map_port com8 "$(readlink -f "$sim_port")"
  map_port com10 "$(readlink -f "$(head -n 1 "$work/unit2.out")")"
  record="$work/line.sqlite"

  rc=0
  timeout 300 wine "$build/tools/tarvex-update.exe" -k --record "Z:$record" "Z:$work/program.bin" \
    COM8 COM10 COM47 >"$work/update.out" 2>"$work/update.err" || rc=$?
  tr -d '\r' <"$work/update.out" | grep -E '^(COM|Total)' | sed 's/^/   /'
  [[ $rc -eq 1 ]] || { echo "   exit status $rc, not 1"; tr -d '\r' <"$work/update.err"; rc=1; }
  [[ $rc -eq 1 ]] && rc=0
  tr -d '\r' <"$work/update.out" >"$work/update-lf.out"
  grep -qE '^COM8 +OK {6}SN 4711  type 12  .+ -> .+  [0-9]+\.[0-9] s  1 verification$' "$work/update-lf.out" || rc=1
  grep -qE '^COM10 +OK {6}SN 4712  .*  2 verifications$' "$work/update-lf.out" || rc=1
  grep -qE '^COM47 +FAILED  Could not connect to device on port COM47\. The port could not be opened: .+\.$' \
    "$work/update-lf.out" || rc=1
  grep -qE '^Total: 3 units, 2 ok, 1 failed, 0 interrupted' "$work/update-lf.out" || rc=1
  # The rows, read by Debian's sqlite3: the same file format on both systems.
  rows=$(sqlite3 -separator '|' "$record" "SELECT port, outcome, serial_number, verifications,
    repairs, image_sha256 = '$image_hash', firmware_id_after IS NOT NULL
    AND firmware_id_after <> firmware_id_before, keep_settings,
    settings_sha256_before = settings_sha256_after FROM updates ORDER BY port")
  echo "$rows" | sed 's/^/   row: /'
  expected_rows="COM10|ok|4712|2|1|1|1|1|1
COM47|failed||0|0|1|0|1|
COM8|ok|4711|1|0|1|1|1|1"
  [[ "$rows" == "$expected_rows" ]] || { echo "   expected rows:"; echo "$expected_rows" | sed 's/^/   row: /'; rc=1; }
  sim_stop || true
  kill "$unit2_pid" 2>/dev/null || true
  wait "$unit2_pid" 2>/dev/null || true
  for flash in "$work/unit1-flash.bin" "$work/unit2-flash.bin"; do
    cmp -n "$(stat -c %s "$work/program.bin")" "$work/program.bin" "$flash" || rc=1
  done
  result "tarvex-update.exe -k on COM8, COM10 (repaired) and COM47 (missing): exit 1, summary, flash and rows" "$rc"

  rc=0
  wine "$build/tools/tarvex-update.exe" --record "Z:$record" --history 4712 \
    >"$work/history.out" 2>&1 || rc=$?
  tr -d '\r' <"$work/history.out" | sed 's/^/   /'
  [[ $(tr -d '\r' <"$work/history.out" | grep -c ' 4712 ') -eq 1 ]] || rc=1
  tr -d '\r' <"$work/history.out" | grep -q '^FINISHED (UTC) ' || rc=1
  result "tarvex-update.exe --history 4712" "$rc"

  # The record server over TLS, as a station uses it (the server of the
  # record's server cases above).
  if $pg_running; then
    station_spool="$work/station-spool.sqlite"
    # Neither form of the password in the program's output or in its spool.
    password_nowhere() {  # password_nowhere FILE...
      local f
      for f in "$@" "$station_spool"*; do
        [[ -f "$f" ]] || continue
        if grep -aqF -e "$pg_password" -e "$pg_password_in_uri" "$f"; then
          echo "   $(basename "$f") holds the password"
          return 1
        fi
      done
    }
    server_rows() { pg_sql tarvex "SELECT count(*) FROM updates WHERE serial_number = $1"; }
    station_update() {  # station_update NAME ADDRESS SERIAL: the status in update_rc
      sim_start "$native/sim/tarvex-sim" --flash-size 64 --serial-number "$3"
      map_port com8 "$(readlink -f "$sim_port")"
      update_rc=0
      timeout 300 wine "$build/tools/tarvex-update.exe" --record "$2" --spool "Z:$station_spool" \
        "Z:$work/program.bin" COM8 >"$work/$1.out" 2>"$work/$1.err" || update_rc=$?
      sim_stop || true
      tr -d '\r' <"$work/$1.out" | grep -E '^(COM8|Total|Record)' | sed 's/^/   /'
      tr -d '\r' <"$work/$1.err" | sed 's/^/   err: /'
    }
    address=$(pg_address "$work/certs/ca.crt")

    rc=0
    station_update tls-up "$address" 4811
    [[ $update_rc -eq 0 ]] || { echo "   exit status $update_rc"; rc=1; }
    [[ $(server_rows 4811) == 1 ]] || { echo "   the row is not on the server"; rc=1; }
    password_nowhere "$work/tls-up.out" "$work/tls-up.err" || rc=1
    result "tarvex-update.exe with sslmode=verify-full: the unit's row on the server, the password nowhere" "$rc"

    rc=0
    pg_stop
    station_update tls-away "$address" 4812
    [[ $update_rc -eq 0 ]] || { echo "   exit status $update_rc"; rc=1; }
    grep -q 'The record server cannot be reached (' "$work/tls-away.err" || rc=1
    [[ $(sqlite3 "$station_spool" "SELECT count(*) FROM updates WHERE serial_number = 4812") == 1 ]] ||
      { echo "   the row is not in the spool"; rc=1; }
    pg_start
    for round in 1 2; do
      forward_rc=0
      timeout 120 wine "$build/tools/tarvex-update.exe" --forward --record "$address" \
        --spool "Z:$station_spool" >"$work/forward-$round.out" 2>&1 || forward_rc=$?
      tr -d '\r' <"$work/forward-$round.out" | sed 's/^/   /'
      [[ $forward_rc -eq 0 ]] || { echo "   --forward ended with $forward_rc"; rc=1; }
      password_nowhere "$work/forward-$round.out" || rc=1
    done
    [[ $(server_rows 4812) == 1 ]] || { echo "   $(server_rows 4812) rows of 4812 on the server"; rc=1; }
    password_nowhere "$work/tls-away.out" "$work/tls-away.err" || rc=1
    result "tarvex-update.exe, server stopped: the row waits in the spool with the line; --forward delivers it once" "$rc"

    # Refused before any port is opened: the unit's COM port is a plain file
    # here, which stays empty.
    for refusal in "other-ca.crt||certificate verify failed" \
      "ca.crt|other-db.test|does not match host name" \
      "ca.crt||certificate verify failed|expired.crt"; do
      IFS='|' read -r rootcert host reason shown <<<"$refusal"
      [[ -n "$shown" ]] && pg_show_certificate "$shown"
      rc=0
      : >"$work/untouched-port"
      map_port com8 "$work/untouched-port"
      timeout 120 wine "$build/tools/tarvex-update.exe" --record "$(pg_address "$work/certs/$rootcert" "$host")" \
        --spool "Z:$station_spool" "Z:$work/program.bin" COM8 >"$work/refused-tls.out" \
        2>"$work/refused-tls.err" || rc=$?
      [[ -n "$shown" ]] && pg_show_certificate server.crt
      tr -d '\r' <"$work/refused-tls.err" | sed 's/^/   err: /'
      [[ $rc -eq 2 ]] && rc=0 || { echo "   exit status $rc, not 2"; rc=1; }
      grep -qF "$reason" "$work/refused-tls.err" || rc=1
      if tr -d '\r' <"$work/refused-tls.out" | grep -q '^COM8'; then echo "   COM8 was updated"; rc=1; fi
      [[ ! -s "$work/untouched-port" ]] || { echo "   bytes were sent to COM8"; rc=1; }
      password_nowhere "$work/refused-tls.out" "$work/refused-tls.err" || rc=1
      result "tarvex-update.exe refuses a server certificate (${shown:-$rootcert}${host:+, host $host}): status 2, '$reason', no port opened" "$rc"
    done
  fi

  # On a console (a pseudo-terminal from script(1), which Wine makes the
  # program's console) the progress is drawn as lines with their percent,
  # which the plain step lines of a pipe never carry.
  rc=0
  # Paced, so that the write and the verification last a few redraws.
  sim_start "$native/sim/tarvex-sim" --flash-size 64 --baud 38400
  map_port com8 "$(readlink -f "$sim_port")"
  timeout 120 script -qfec "wine '$build/tools/tarvex-update.exe' --no-record 'Z:$work/program.bin' COM8" \
    "$work/console.typescript" >/dev/null 2>&1 || rc=$?
  sim_stop || true
  tr -d '\r' <"$work/console.typescript" | grep -qE 'COM8  (writing|verifying) +[0-9]+ %' || rc=1
  tr -d '\r' <"$work/console.typescript" | grep -qE 'COM8  OK  ' || rc=1
  if [[ $rc -eq 0 ]]; then
    tr -d '\r' <"$work/console.typescript" | grep -aoE 'COM8  (writing|verifying) +[0-9]+ %' | head -n 3 | sed 's/^/   /'
  else
    tail -c 2000 "$work/console.typescript" 2>/dev/null | cat -v | sed 's/^/   /'
  fi
  result "tarvex-update.exe on a console draws its progress lines with the percent" "$rc"

  # Ctrl+C reaches the program as the console's event. Once during the write:
  # the unit finishes its update. Twice: the program ends at once with 130
  # and the unit's row says it was interrupted. Paced, so the write lasts.
  { printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c 16000 /dev/urandom; } >"$work/slow.bin"
  for presses in 1 2; do
    rc=0
    sim_start "$native/sim/tarvex-sim" --flash-size 64 --baud 38400
    map_port com8 "$(readlink -f "$sim_port")"
    rm -f "$work/ctrl-c.sqlite"
    wine "$build/tools/tarvex-update.exe" --record "Z:$work/ctrl-c.sqlite" "Z:$work/slow.bin" COM8 \
      >"$work/ctrl-c.out" 2>"$work/ctrl-c.err" &
    update_pid=$!
    wait_for 60 grep -q 'COM8  writing' "$work/ctrl-c.out" || rc=1
    kill -INT "$update_pid"
    if [[ $presses -eq 2 ]]; then
      wait_for 10 grep -q '^Interrupted: ' "$work/ctrl-c.err" || rc=1
      kill -INT "$update_pid"
    fi
    wait_for 120 bash -c "! kill -0 $update_pid 2>/dev/null" || { kill "$update_pid"; rc=1; }
    update_rc=0
    wait "$update_pid" || update_rc=$?
    tr -d '\r' <"$work/ctrl-c.out" | grep -E '^COM8  (OK|INTERRUPTED)' | sed 's/^/   /'
    grep -q '^Interrupted: units not yet erasing stop' "$work/ctrl-c.err" || rc=1
    outcome=$(sqlite3 "$work/ctrl-c.sqlite" "SELECT outcome FROM updates")
    if [[ $presses -eq 1 ]]; then
      [[ $update_rc -eq 0 && $outcome == ok ]] || rc=1
      what="once while writing: the unit finishes, exit 0, row ok"
    else
      [[ $update_rc -eq 130 && $outcome == interrupted ]] || rc=1
      what="twice while writing: exit 130 at once, row interrupted"
    fi
    [[ $rc -eq 0 ]] || echo "   exit status $update_rc, outcome '$outcome'"
    sim_stop || true
    result "tarvex-update.exe, Ctrl+C $what" "$rc"
  done

  # Line mode on COM names that come and go: COM9 is absent at start and
  # mapped later; a unit pulled and plugged again is "already updated"; a
  # port that vanishes in the middle of a write fails its unit and waits
  # again; Ctrl+C lets the unit that writes finish. The names are made and
  # taken away here, as Windows gives and takes them back.
  rc=0
  line_units=() line_pids=()
  line_unit() {  # line_unit SERIAL [OPTIONS...]: its port in line_units[SERIAL]
    local serial=$1; shift
    "$native/sim/tarvex-sim" --flash-size 64 --serial-number "$serial" "$@" \
      >"$work/unit-$serial.out" &
    line_pids+=($!)
    wait_for 10 test -s "$work/unit-$serial.out"
    line_units[$serial]=$(readlink -f "$(head -n 1 "$work/unit-$serial.out")")
  }
  line_seen() {  # line_seen COUNT TEXT: the output holds the line TEXT COUNT times
    [[ $(tr -d '\r' <"$work/line-mode.out" | grep -cxF "$2") -ge $1 ]]
  }
  line_wait() {  # line_wait COUNT TEXT
    wait_for 60 line_seen "$@" || { echo "   no line '$2' (x$1)"; rc=1; }
  }
  line_unit 4721
  line_unit 4722
  # Paced, so that the write lasts while the port goes or Ctrl+C comes.
  line_unit 4723 --baud 19200
  line_unit 4724 --baud 19200
  rm -f "$dosdevices/com8" "$dosdevices/com9"
  wine "$build/tools/tarvex-update.exe" --line --record "Z:$work/line-mode.sqlite" \
    "Z:$work/program.bin" COM8 COM9 >"$work/line-mode.out" 2>"$work/line-mode.err" &
  line_pid=$!
  line_wait 1 "COM8  waiting for a unit"
  line_wait 1 "COM9  waiting for a unit"
  map_port com9 "${line_units[4721]}"
  line_wait 1 "COM9  SN 4721: OK, remove the unit"
  map_port com8 "${line_units[4722]}"
  rm -f "$dosdevices/com9"
  line_wait 2 "COM9  waiting for a unit"
  line_wait 1 "COM8  SN 4722: OK, remove the unit"
  map_port com9 "${line_units[4721]}"
  line_wait 1 "COM9  SN 4721: already updated, remove the unit"
  rm -f "$dosdevices/com9"
  line_wait 3 "COM9  waiting for a unit"
  map_port com9 "${line_units[4723]}"
  line_wait 1 "COM9  SN 4723: writing"
  rm -f "$dosdevices/com9"
  kill "${line_pids[2]}"
  # The plain words depend on how Wine reports the vanished port.
  wait_for 60 bash -c "tr -d '\\r' <'$work/line-mode.out' | grep -q '^COM9  SN 4723: FAILED: '" ||
    { echo "   no line 'COM9  SN 4723: FAILED: ...'"; rc=1; }
  line_wait 4 "COM9  waiting for a unit"
  map_port com9 "${line_units[4724]}"
  line_wait 1 "COM9  SN 4724: writing"
  kill -INT "$line_pid"
  wait_for 120 bash -c "! kill -0 $line_pid 2>/dev/null" || { kill "$line_pid"; rc=1; }
  line_rc=0
  wait "$line_pid" || line_rc=$?
  tr -d '\r' <"$work/line-mode.out" | grep -E 'OK, remove|FAILED|already|^Total' | sed 's/^/   /'
  [[ $line_rc -eq 1 ]] || { echo "   exit status $line_rc, not 1"; rc=1; }
  line_seen 1 "COM9  SN 4724: OK, remove the unit" || rc=1
  tr -d '\r' <"$work/line-mode.out" | grep -q '^Total: 4 units, 3 ok, 1 failed, 0 interrupted' || rc=1
  grep -q '^Interrupted: units not yet erasing stop' "$work/line-mode.err" || rc=1
  rows=$(sqlite3 -separator '|' "$work/line-mode.sqlite" \
    "SELECT port, serial_number, outcome FROM updates ORDER BY id")
  expected_rows="COM9|4721|ok
COM8|4722|ok
COM9|4723|failed
COM9|4724|ok"
  [[ "$rows" == "$expected_rows" ]] || { echo "   rows:"; echo "$rows" | sed 's/^/   row: /'; rc=1; }
  for pid in "${line_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -f "$dosdevices/com8" "$dosdevices/com9"
  [[ $rc -eq 0 ]] || tr -d '\r' <"$work/line-mode.err" | sed 's/^/   err: /'
  result "tarvex-update.exe --line: COM names that come and go, already updated, vanished mid-write, Ctrl+C" "$rc"

  # A bad image is refused before any port is opened: status 2.
  rc=0
  printf 'not a program' >"$work/text.bin"
  wine "$build/tools/tarvex-update.exe" --no-record "Z:$work/text.bin" COM47 \
    >"$work/refused.out" 2>&1 || rc=$?
  tr -d '\r' <"$work/refused.out" | sed 's/^/   /'
  [[ $rc -eq 2 ]] && rc=0 || rc=1
  result "tarvex-update.exe refuses an image that is no program (status 2)" "$rc"
fi

# The window has painted once the screen holds more than one colour: before,
# Xvfb shows its black root alone.
first_paint() {  # first_paint SCREENSHOT
  import -window root "$1" 2>/dev/null || return 1
  local colours
  colours=$(convert "$1" -format %k info: 2>/dev/null) || return 1
  [[ $colours -gt 1 ]]
}

# --- the window ---------------------------------------------------------------
if [[ -n "$screenshot" ]]; then
  display=":$((100 + RANDOM % 400))"
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  export DISPLAY="$display"
  wait_for 20 xdpyinfo >/dev/null 2>&1
  sim_start "$native/sim/tarvex-sim" --flash-size 64
  map_port com8 "$(readlink -f "$sim_port")"
  # Its log lines go to standard output although it is a GUI-subsystem program.
  wine "$build/window/tarvex-flash-firmware.exe" COM8 >"$work/window.log" 2>&1 &
  app_pid=$!
  rc=0
  wait_for 120 bash -c "xwininfo -root -tree 2>/dev/null | grep -q 'Tarvex Firmware Update'" || rc=1
  wait_for 30 grep -q 'Please disconnect the laser' "$work/window.log" || rc=1
  # The first paint follows the mapping of the window.
  [[ $rc -eq 0 ]] && { wait_for 10 import -window root "$screenshot" 2>/dev/null || rc=1; }
  tr -d '\r' <"$work/window.log" | head -n 3
  result "tarvex-flash-firmware.exe shows its window and logs to standard output ($screenshot)" "$rc"
  probe_window "$build" "$screenshot"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  sim_stop || true

  # The station window on two COM ports: one unit plugged into COM9 is
  # updated and recorded; a close as the window manager sends it, with
  # nothing being written, ends the shift with status 0.
  if [[ -f "$build/station/tarvex-station.exe" && -f "$work/program.bin" ]]; then
    rc=0
    rm -f "$dosdevices/com8" "$dosdevices/com9"
    sim_start "$native/sim/tarvex-sim" --flash-size 64 --serial-number 4731
    wine "$build/station/tarvex-station.exe" --record "Z:$work/station.sqlite" \
      "Z:$work/program.bin" COM8 COM9 >"$work/station.log" 2>&1 &
    app_pid=$!
    station_window() { station_id=$(xdotool search --onlyvisible --name '^Tarvex Station' | head -n 1); [[ -n $station_id ]]; }
    wait_for 120 station_window || { echo "   no station window"; rc=1; }
    map_port com9 "$(readlink -f "$sim_port")"
    station_row() {
      [[ $(sqlite3 -separator '|' "$work/station.sqlite" \
        "SELECT port, serial_number, outcome FROM updates" 2>/dev/null) == "COM9|4731|ok" ]]
    }
    wait_for 120 station_row || { echo "   rows: $(sqlite3 "$work/station.sqlite" 'SELECT * FROM updates' 2>&1)"; rc=1; }
    import -window root "$work/station.png" 2>/dev/null && cp "$work/station.png" "${screenshot%.png}-station.png" || true
    [[ -n ${station_id:-} ]] && python3 "$root/scripts/close-window.py" "$station_id"
    station_rc=0
    if wait_for 60 bash -c "! kill -0 $app_pid 2>/dev/null"; then
      wait "$app_pid" || station_rc=$?
    else
      station_rc=255
      kill "$app_pid" 2>/dev/null || true
      wait "$app_pid" 2>/dev/null || true
    fi
    app_pid=""
    [[ $station_rc -eq 0 ]] || { echo "   exit status $station_rc, not 0"; tr -d '\r' <"$work/station.log" | tail -n 5; rc=1; }
    rm -f "$dosdevices/com8" "$dosdevices/com9"
    sim_stop || true
    result "tarvex-station.exe on COM8 and COM9: the unit on COM9 updated and recorded, a close ends the shift (status 0)" "$rc"
  fi

  # An update through the real window (operator_run: the operator's clicks
  # made in the program) started with --log-dir and --record: the row in the
  # named record, the session's log file holding exactly the lines the
  # window logged, and nothing in %LOCALAPPDATA%.
  if [[ -f "$build/tests/windows/operator_run.exe" && -f "$work/program.bin" ]]; then
    rc=0
    local_app_data=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*/AppData/Local' | head -n 1)
    rm -rf "$local_app_data/Tarvex Firmware Update"
    data="$work/station"
    rm -rf "$data"
    sim_start "$native/sim/tarvex-sim" --flash-size 64 --serial-number 4713 --dump "$work/window-flash.bin"
    map_port com8 "$(readlink -f "$sim_port")"
    timeout 180 wine "$build/tests/windows/operator_run.exe" COM8 "Z:$work/program.bin" --keep-settings \
      --log-dir "Z:$data/logs" --record "Z:$data/updates.sqlite" \
      >"$work/operator.out" 2>&1 || rc=$?
    sim_stop || true
    # Standard output also carries the workers' diagnostics (":ERASE_BLOCKS: 3",
    # "['F67D3A03', ...]"), which the window does not log.
    tr -d '\r' <"$work/operator.out" | { grep -vE "^(CLOSING|QUESTION|:|\\[')" || true; } \
      >"$work/window-lines.txt"
    tail -n 4 "$work/window-lines.txt" | sed 's/^/   /'
    [[ $rc -eq 0 ]] || echo "   operator_run ended with status $rc"
    grep -qx 'Verification OK.' "$work/window-lines.txt" || { echo "   no 'Verification OK.'"; rc=1; }
    cmp -n "$(stat -c %s "$work/program.bin")" "$work/program.bin" "$work/window-flash.bin" || rc=1
    row=$(sqlite3 -separator '|' "$data/updates.sqlite" "SELECT port, serial_number, outcome,
      image_sha256 = '$image_hash', firmware_id_after IS NOT NULL, keep_settings,
      settings_sha256_before IS NULL FROM updates" 2>&1) || rc=1
    echo "   row: $row"
    [[ "$row" == "COM8|4713|ok|1|1|1|1" ]] || rc=1
    session_log=$(find "$data/logs" -name '*.log' | head -n 1)
    if [[ -n "$session_log" ]] && diff <(tr -d '\r' <"$session_log") "$work/window-lines.txt" >/dev/null; then
      echo "   $(basename "$session_log"): $(wc -l <"$work/window-lines.txt") lines, the window's own"
    else
      echo "   the session log is missing or differs from the window's lines"; rc=1
    fi
    if [[ -e "$local_app_data/Tarvex Firmware Update" ]]; then
      echo "   the window wrote into %LOCALAPPDATA%"; rc=1
    fi
    result "an update through the window: flash written, its row and its session log where named, nothing in %LOCALAPPDATA%" "$rc"
  fi
fi

# --- the installer and the zip ---------------------------------------------------
if [[ -n "$installer" ]]; then
  echo "== the installer $installer in a fresh Wine prefix"
  wineserver -k 2>/dev/null || true
  sim_stop 2>/dev/null || true
  export WINEPREFIX="$build/wineprefix-install"
  rm -rf "$WINEPREFIX"
  wineboot -i >"$work/wineboot-install.log" 2>&1 || { cat "$work/wineboot-install.log" >&2; exit 1; }
  # As above: a server of our own, kept running, so -w would never return.
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p >"$work/wineserver-install.log" 2>&1
  product="Tarvex Firmware Update"
  folder_win="C:\\Program Files\\$product"
  folder="$WINEPREFIX/drive_c/Program Files/$product"
  shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product.lnk"
  key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvexFirmwareUpdate'
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  station_shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarvex Station.lnk"
  have_window=false have_station=false
  [[ -f "$build/window/tarvex-flash-firmware.exe" ]] && have_window=true
  [[ -f "$build/station/tarvex-station.exe" ]] && have_station=true

  rc=0
  # wine returns when the installer process has ended.
  timeout 120 wine "$installer" /S >"$work/setup.log" 2>&1 || rc=$?
  [[ $rc -eq 0 ]] || cat "$work/setup.log"
  [[ -f "$folder/mcuload.exe" && -f "$folder/uninstall.exe" ]] || rc=1
  if $have_window; then [[ -f "$folder/tarvex-flash-firmware.exe" && -f "$shortcut" ]] || rc=1; fi
  if $have_station; then
    [[ -f "$folder/tarvex-station.exe" && -f "$station_shortcut" ]] || rc=1
    # The entry names the station file, so that an operator starts the station as set up.
    strings -e l "$station_shortcut" | grep -qF -- '--config' || { echo "   the station's entry names no station file"; rc=1; }
  fi
  ls -1 "$folder" 2>/dev/null | sed 's/^/   /'
  result "silent install (/S) into $folder_win, with a Start-menu entry when the window is built" "$rc"

  # The version information that Explorer shows is UTF-16 text in the resources.
  rc=0
  for exe in "$folder"/*.exe; do
    [[ $(basename "$exe") == uninstall.exe ]] && continue
    strings -e l "$exe" | grep -qx "$version" || { echo "   no version $version in $exe"; rc=1; }
  done
  result "the installed programs carry version $version in their version information" "$rc"

  if $signed; then
    rc=0
    "$root/scripts/sign-windows.sh" --verify "$installer" "$folder"/*.exe >"$work/signed.log" 2>&1 ||
      rc=$?
    [[ -f "$folder/uninstall.exe" ]] || rc=1
    sed 's/^/   /' "$work/signed.log"
    result "the setup, the installed programs and the uninstaller are signed and verify" "$rc"
  fi

  rc=0
  wine reg query "$key" /reg:64 >"$work/uninstall-key.log" 2>&1 || rc=$?
  tr -d '\r' <"$work/uninstall-key.log" | grep -E 'Display|Publisher|Uninstall' | sed 's/^ */   /'
  grep -qE "DisplayVersion +REG_SZ +$version" "$work/uninstall-key.log" || rc=1
  grep -qE 'Publisher +REG_SZ +Tarvex' "$work/uninstall-key.log" || rc=1
  grep -qE 'QuietUninstallString' "$work/uninstall-key.log" || rc=1
  result "Apps & features entry with version $version and publisher" "$rc"

  rc=0
  wine "$folder_win\\mcuload.exe" -V >"$work/installed-mcuload.log" 2>&1 || rc=$?
  tr -d '\r' <"$work/installed-mcuload.log"
  tr -d '\r' <"$work/installed-mcuload.log" | grep -qx 'mcuload v0.0.0' || rc=1
  result "mcuload.exe -V from the install folder" "$rc"

  if [[ -f "$build/tools/tarvex-update.exe" ]]; then
    rc=0
    wine "$folder_win\\tarvex-update.exe" --version >"$work/installed-update.log" 2>&1 || rc=$?
    tr -d '\r' <"$work/installed-update.log"
    tr -d '\r' <"$work/installed-update.log" | grep -qx "tarvex-update $version" || rc=1
    result "tarvex-update.exe --version from the install folder" "$rc"
  fi

  if $have_window && [[ -n "${DISPLAY:-}" ]]; then
    installed_shot="${screenshot%.png}-installed.png"
    wine "$folder_win\\tarvex-flash-firmware.exe" >"$work/installed-window.log" 2>&1 &
    app_pid=$!
    rc=0
    wait_for 120 bash -c "xwininfo -root -tree 2>/dev/null | grep -q '\"$product\"'" || rc=1
    # As for the built window: its first line logged, then its first paint.
    # Probed before it has painted, the pane may not have its height yet.
    wait_for 30 grep -q 'Please disconnect the laser' "$work/installed-window.log" || rc=1
    [[ $rc -eq 0 ]] && { wait_for 20 first_paint "$installed_shot" || rc=1; }
    result "the installed window starts and shows its title ($installed_shot)" "$rc"
    probe_window "$build" "$installed_shot"
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
  fi

  rc=0
  # The uninstaller copies itself away and returns at once: wait for the folder.
  wine "$folder_win\\uninstall.exe" /S >"$work/uninstall.log" 2>&1 || rc=$?
  wait_for 60 bash -c "[[ ! -e '$folder' ]]" || rc=1
  wait_for 10 bash -c "[[ ! -e '$shortcut' && ! -e '$station_shortcut' ]]" || rc=1
  if wine reg query "$key" /reg:64 >/dev/null 2>&1; then rc=1; fi
  [[ -e "$folder" ]] && find "$folder" | sed 's/^/   left behind: /'
  result "silent uninstall (/S) leaves no program file, Start-menu entry or registry entry" "$rc"

  rc=0
  zip_list=$(cmake -E tar tf "$zip" | sed 's|^[^/]*/||' | grep -v '^$' | sort)
  installed_list=$(cd "$build/stage" && find . -maxdepth 1 -type f -printf '%P\n' | sort)
  echo "$zip_list" | sed 's/^/   /'
  [[ "$zip_list" == "$installed_list" ]] || rc=1
  result "the zip holds the same programs as the installer" "$rc"
fi

echo "== Wine tests: $((SECONDS - t0)) s"
echo "wine: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
