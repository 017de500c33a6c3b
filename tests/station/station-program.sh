#!/usr/bin/env bash
# The real tarvex-station on a private display, driven from outside as an
# operator and a service manager would: a refused command line in a box and
# on standard error, status 2; a station file that runs a shift; SIGTERM
# ending it; a close while a unit is written asking first, Yes letting the
# unit finish; a close while the shift already ends ending at once (130).
#   tests/station/station-program.sh STATION TARVEX_SIM
set -uo pipefail
station=$1
tarvex_sim=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/check-lib.sh"
source "$here/../../scripts/xvfb-lib.sh"

tmp=$(mktemp -d)
app_pid=""
sim_pids=()
cleanup() {
  [[ -n "$app_pid" ]] && { kill -9 "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; }
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null; done
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
xvfb_start || exit 1
caption='Tarvex Station'

# A program's vector table first, or the image is refused.
{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c 8184 /dev/urandom; } >"$tmp/firmware.bin"

# A simulated unit behind the link $1; further arguments go to the simulator.
plug() {
  local link=$1
  shift
  "$tarvex_sim" --flash-size 32 --link "$link" "$@" >"$tmp/sim.out" 2>&1 &
  sim_pids+=($!)
  wait_for 5 test -e "$link"
}
unplug_all() {
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  sim_pids=()
}
rows() { sqlite3 "$1" "select outcome from updates order by id" 2>/dev/null | tr '\n' ' '; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
# The window of a kind (NORMAL: the station's own, DIALOG: a box) with the caption.
window_of() {
  local id
  for id in $(xdotool search --onlyvisible --name "^$caption" 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q "_NET_WM_WINDOW_TYPE_$1" &&
      { echo "$id"; return 0; }
  done
  return 1
}
box_shown() { box=$(window_of DIALOG); }
main_shown() { main=$(window_of NORMAL); }
# A close as a window manager asks it, which the program may refuse.
ask_close() { python3 "$here/../../scripts/close-window.py" "$1"; }
# Clicks the button of a GTK box with Yes and No: Yes sits right of No.
click_yes() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove --window "$1" $((WIDTH * 3 / 4)) $((HEIGHT - 16)) click 1
}
start_station() {
  "$station" "$@" >"$tmp/out" 2>"$tmp/err" &
  app_pid=$!
}
finish() {  # finish SECONDS: the exit status, or 255 when the program did not end in time
  if wait_for "$1" ended; then
    wait "$app_pid"
    status=$?
  else
    status=255
    kill -9 "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  app_pid=""
}

# --- Refused command lines: the reason in a box and on standard error, status 2.
printf 'image = "%s"\nport = ["COM3"]\nrecrod = "line3.sqlite"\n' "$tmp/firmware.bin" >"$tmp/typo.toml"
cases=(
  "no record|$tmp/firmware.bin COM3|A station keeps a record"
  "unknown key in the station file|--config $tmp/typo.toml|recrod"
  "a rate the boot loader does not detect|--no-record --baud 1200 $tmp/firmware.bin COM3|'1200' is not a rate"
  "an image that cannot be read|--no-record $tmp/none.bin COM3|Error while reading file '$tmp/none.bin'."
)
for row in "${cases[@]}"; do
  IFS='|' read -r name args text <<<"$row"
  rc=0
  box=""
  # shellcheck disable=SC2086
  start_station $args
  if wait_for 30 box_shown; then
    main_shown && { echo "   the station's window appeared beside the box"; rc=1; }
    ended && { echo "   the program ended with its box open"; rc=1; }
    xdotool windowfocus --sync "$box" && xdotool key Return
  else
    echo "   no message box appeared"; rc=1
  fi
  finish 20
  [[ $status -eq 2 ]] || { echo "   exit status $status, expected 2"; rc=1; }
  grep -qF -e "$text" "$tmp/err" || { echo "   standard error lacks: $text"; cat "$tmp/err"; rc=1; }
  result "refused, $name: the reason in a box and on standard error, status 2" "$rc"

  rc=0
  # shellcheck disable=SC2086
  env -u DISPLAY timeout 20 "$station" $args >"$tmp/out" 2>"$tmp/err"
  status=$?
  [[ $status -eq 2 ]] || { echo "   exit status $status, expected 2"; rc=1; }
  grep -qF -e "$text" "$tmp/err" || { echo "   standard error lacks: $text"; rc=1; }
  result "refused without a display, $name: standard error alone, status 2" "$rc"
done

# --- A station file names everything; the shift updates the unit; SIGTERM ends it.
rc=0
db="$tmp/line3.sqlite"
cat >"$tmp/line3.toml" <<EOF
# Line 3: the fixtures and the record of the shift.
image = "$tmp/firmware.bin"
port = ["$tmp/fixture-a", "$tmp/fixture-b"]
record = "$db"
keep-settings = true
EOF
start_station --config "$tmp/line3.toml"
wait_for 30 main_shown || { echo "   no station window"; rc=1; }
title=$(xdotool getwindowname "$main" 2>/dev/null)
[[ $title == "Tarvex Station"*"firmware.bin"* ]] || { echo "   title: $title"; rc=1; }
plug "$tmp/fixture-a"
wait_for 60 bash -c "[[ \$(sqlite3 '$db' 'select count(*) from updates' 2>/dev/null) == 1 ]]" ||
  { echo "   no row after 60 s"; rc=1; }
kill -TERM "$app_pid"
finish 20
[[ $status -eq 0 ]] || { echo "   exit status $status after SIGTERM, expected 0"; cat "$tmp/err"; rc=1; }
[[ $(rows "$db") == "ok " ]] || { echo "   rows: $(rows "$db")"; rc=1; }
result "the station file runs the shift; SIGTERM ends it with status 0" "$rc"
unplug_all

# --- A close while a unit is written asks; Yes lets it finish, then the window ends.
rc=0
db="$tmp/close.sqlite"
start_station -v --record "$db" "$tmp/firmware.bin" "$tmp/fixture-c"
wait_for 30 main_shown || { echo "   no station window"; rc=1; }
plug "$tmp/fixture-c" --baud 9600
wait_for 60 grep -q "Writing firmware into flash" "$tmp/err" || { echo "   never writing"; rc=1; }
ask_close "$main"
box=""
if wait_for 20 box_shown; then
  ended && { echo "   the program ended under its question"; rc=1; }
  click_yes "$box"
  wait_for 10 eval '! box_shown' || { echo "   the question stayed open"; rc=1; }
else
  echo "   no question after the close"; rc=1
fi
finish 90
[[ $status -eq 0 ]] || { echo "   exit status $status, expected 0"; tail -5 "$tmp/err"; rc=1; }
grep -q "Verification OK" "$tmp/err" || { echo "   the unit did not finish"; rc=1; }
[[ $(rows "$db") == "ok " ]] || { echo "   rows: $(rows "$db")"; rc=1; }
result "a close while a unit is written asks; Yes lets it finish, then the window ends" "$rc"
unplug_all

# --- A close while the shift already ends ends at once: the unit is interrupted, status 130.
rc=0
db="$tmp/twice.sqlite"
start_station -v --record "$db" "$tmp/firmware.bin" "$tmp/fixture-d"
wait_for 30 main_shown || { echo "   no station window"; rc=1; }
plug "$tmp/fixture-d" --baud 9600
wait_for 60 grep -q "Writing firmware into flash" "$tmp/err" || { echo "   never writing"; rc=1; }
kill -TERM "$app_pid"
# Past the 2 s in which a second SIGTERM counts as one: the close alone
# decides, however long after the first request it comes.
sleep 2.5
ask_close "$main"
finish 15
[[ $status -eq 130 ]] || { echo "   exit status $status, expected 130"; tail -5 "$tmp/err"; rc=1; }
[[ $(rows "$db") == "interrupted " ]] || { echo "   rows: $(rows "$db")"; rc=1; }
result "a close while the shift ends ends at once: the unit interrupted, status 130" "$rc"
unplug_all

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
