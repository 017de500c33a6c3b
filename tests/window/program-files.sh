#!/usr/bin/env bash
# The real program and the files it keeps: none by default, whatever HOME and
# XDG_DATA_HOME say; the session log and the record where --log-dir and
# --record name them; one line when they cannot be used, and the window runs.
#   tests/window/program-files.sh WINDOW-PROGRAM
set -uo pipefail
window=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/check-lib.sh"
source "$here/../../scripts/xvfb-lib.sh"

tmp=$(mktemp -d)
app_pid=""
stop_window() {
  [[ -n "$app_pid" ]] && { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; }
  app_pid=""
}
cleanup() {
  stop_window
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
xvfb_start || exit 1
intro='Please disconnect the laser'

# start_window NAME ARGS...: in a working folder and with HOME and
# XDG_DATA_HOME of its own, all empty.
start_window() {
  local name=$1
  shift
  mkdir -p "$tmp/$name/home" "$tmp/$name/data" "$tmp/$name/work"
  (cd "$tmp/$name/work" &&
    HOME="$tmp/$name/home" XDG_DATA_HOME="$tmp/$name/data" exec "$window" "$@") \
    >"$tmp/$name/out" 2>"$tmp/$name/err" &
  app_pid=$!
  wait_for 30 grep -q "$intro" "$tmp/$name/out"
}

# Nothing of the window's own in the three folders (the toolkit may keep its
# caches under HOME; those are not the window's).
left_nothing() {
  local found
  found=$(find "$tmp/$1/data" "$tmp/$1/work" -mindepth 1; find "$tmp/$1/home" -iname '*tarvex*')
  [[ -z "$found" ]] || { echo "   left behind:"; echo "$found" | sed 's/^/   /'; return 1; }
}

rc=0
start_window plain || rc=1
stop_window
left_nothing plain || rc=1
result "without options the window writes no file and uses no data folder" "$rc"

rc=0
start_window kept --log-dir "$tmp/kept/station/logs" --record "$tmp/kept/station/updates.sqlite" || rc=1
log_has_intro() { grep -qs "$intro" "$tmp"/kept/station/logs/*.log; }
wait_for 10 log_has_intro || { echo "   no session log with the introduction"; rc=1; }
record_made() { [[ $(sqlite3 "$tmp/kept/station/updates.sqlite" 'SELECT count(*) FROM updates' 2>/dev/null) == 0 ]]; }
wait_for 10 record_made || { echo "   no record with its table"; rc=1; }
stop_window
result "--log-dir and --record: the session's log and the record where named" "$rc"

# A log folder shared with other programs: the window tidies only its own
# session logs, keeping the newest 100, and leaves every other file.
rc=0
logs="$tmp/shared/logs"
mkdir -p "$logs"
for i in $(seq -w 0 119); do echo "$i" >"$logs/2001-01-01T00-00-00.${i}Z.log"; done
echo other >"$logs/0-support.log"
echo other >"$logs/zz-scanner.log"
start_window shared --log-dir "$logs" || rc=1
new_log() { grep -qs "$intro" "$logs"/20[0-9][0-9]-*.log; }
wait_for 10 new_log || { echo "   no session log with the introduction"; rc=1; }
stop_window
for other in 0-support.log zz-scanner.log; do
  [[ -f $logs/$other ]] || { echo "   $other was removed"; rc=1; }
done
ours=$(find "$logs" -name '20[0-9][0-9]-*Z.log' | wc -l)
[[ $ours -eq 100 ]] || { echo "   $ours session logs kept, not 100"; rc=1; }
[[ ! -e $logs/2001-01-01T00-00-00.020Z.log && -e $logs/2001-01-01T00-00-00.021Z.log ]] ||
  { echo "   not the oldest were removed"; ls "$logs" | head -3; rc=1; }
result "--log-dir: only the window's own session logs are tidied" "$rc"

# case NAME | setup | expected line start
bad_cases=(
  "logfile|touch \$tmp/logfile/a-file|--log-dir|\$tmp/logfile/a-file|The session log cannot be kept in "
  "notsqlite|echo text >\$tmp/notsqlite/notes.sqlite|--record|\$tmp/notsqlite/notes.sqlite|The update record cannot be kept: Cannot use the record file "
)
for row in "${bad_cases[@]}"; do
  IFS='|' read -r name setup option value expected <<<"$row"
  rc=0
  mkdir -p "$tmp/$name"
  eval "$setup"
  start_window "$name" "$option" "$(eval echo "$value")" || rc=1
  said() { [[ $(grep -c "^$expected" "$tmp/$name/out") -eq 1 ]]; }
  wait_for 20 said || { echo "   not said once: $expected"; cat "$tmp/$name/out"; rc=1; }
  kill -0 "$app_pid" 2>/dev/null || { echo "   the window ended"; rc=1; }
  stop_window
  result "$option naming what cannot be used: said in one line, the window runs ($name)" "$rc"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
