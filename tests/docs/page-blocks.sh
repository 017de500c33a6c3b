#!/usr/bin/env bash
# Blocks of the manual that a test can run, run as the pages give them:
#  - docs/window.md: the menu entry with a log folder and a record, made
#    from the package's desktop entry (HOME is the test's; the entry is the
#    source's), must still be a valid desktop entry that starts the window
#    with those options;
#  - docs/production.md: after a unit's update by tarvex-update into the
#    default record, the sqlite3 query of "The record" and --history 4711
#    find its row.
#   tests/docs/page-blocks.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The fenced block of PAGE whose text holds WORDS (its first such block).
block_of() {
  awk -v words="$2" '/^```/ { if (inside) { inside = 0; if (index(text, words)) { printf "%s", text; exit } } else { inside = 1; text = "" } ; next }
    inside { text = text $0 "\n" }' "$source_dir/docs/$1"
}

# --- the window's menu entry ------------------------------------------------
entry=$(block_of window.md "~/.local/share/applications")
[[ -n $entry ]] || fail "window.md: no block that makes the menu entry"
mkdir -p "$work/home"
(cd "$work" && HOME="$work/home" bash -e -c \
  "${entry//\/usr\/share\/applications\/tarvex-flash-firmware.desktop/$source_dir/packaging/linux/tarvex-flash-firmware.desktop}") ||
  fail "window.md: the menu entry's block failed"
made="$work/home/.local/share/applications/tarvex-flash-firmware.desktop"
if [[ -f $made ]]; then
  desktop-file-validate "$made" || fail "window.md: the menu entry it makes is not valid"
  grep -qx 'Exec=tarvex-flash-firmware --log-dir /srv/tarvex/logs --record /srv/tarvex/updates.sqlite' "$made" ||
    fail "window.md: the menu entry does not start the window with the log folder and the record"
  [[ $(grep -c '^Exec=' "$made") -eq $(grep -c '^Exec=' "$source_dir/packaging/linux/tarvex-flash-firmware.desktop") ]] ||
    fail "window.md: the menu entry lost or gained an Exec line"
else
  fail "window.md: no menu entry was made"
fi

# --- the record's query -----------------------------------------------------
query=$(block_of production.md "sqlite3 -header")
[[ -n $query ]] || fail "production.md: no sqlite3 query"
{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c $((4096 - 8)) /dev/urandom; } >"$work/firmware.bin"
"$build/sim/tarvex-sim" --flash-size 64 --link "$work/unit" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do [[ -e $work/unit ]] && break; sleep 0.05; done
(cd "$work" && "$build/tools/tarvex-update" firmware.bin "$work/unit" >update.out 2>&1) ||
  { fail "tarvex-update did not update the simulated unit"; cat "$work/update.out" >&2; }
out=$(cd "$work" && bash -e -c "$query") || fail "production.md: the sqlite3 query failed"
echo "$out"
grep -qE '^finished_at +serial_number +firmware_id_after +outcome +message' <<<"$out" ||
  fail "production.md: the query's header is not the page's columns"
grep -qE ' 4711 +[0-9A-F]{8} +ok' <<<"$out" || fail "production.md: the query found no ok row of SN 4711"
history=$(cd "$work" && "$build/tools/tarvex-update" --history 4711) ||
  fail "production.md: --history 4711 failed"
grep -q 'firmware.bin' <<<"$history" || fail "production.md: --history 4711 does not name the image"
exit $failed
