#!/usr/bin/env bash
# The real window refusing its command line on a private display: the reason
# on standard error and in a message box, before any main window; exit status
# 2 once the box is answered. Without a display the same refusal comes on
# standard error alone, at once.
#   tests/window/start-refusal.sh WINDOW-PROGRAM
set -uo pipefail
window=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/check-lib.sh"
source "$here/../../scripts/xvfb-lib.sh"

tmp=$(mktemp -d)
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && { kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; }
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
minisign -G -W -p "$tmp/release.pub" -s "$tmp/release.key" >/dev/null 2>&1 ||
  { echo "minisign could not make a key"; exit 1; }
printf 'untrusted comment: x\nnot a key\n' >"$tmp/bad.pub"
xvfb_start || exit 1
caption='Tarvex Firmware Update'

# name | arguments | text expected on standard error (grep -F)
cases=(
  "secret key|--trust-key $tmp/release.key|The key file '$tmp/release.key' cannot be used. This is a secret key; give its public key, the .pub file."
  "missing key file|--trust-key $tmp/none.pub|The key file '$tmp/none.pub' cannot be used: the key file cannot be read (No such file or directory)."
  "not a key|--trust-key $tmp/bad.pub|The key file '$tmp/bad.pub' cannot be used: its key line is not base64."
  "server without spool|--record postgresql://station@db/tarvex|option '--record' with a server address needs '--spool FILE'"
  "malformed address|--record postgresql://station@db/tarvex?sslmode=bogus --spool $tmp/s.sqlite|sslmode"
  "missing argument|--log-dir|option '--log-dir' needs an argument"
)

# The box: a dialog window with the program's caption, and no main window
# (that one is a normal window of its own size).
box_shown() {
  local id
  for id in $(xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG &&
      { box=$id; return 0; }
  done
  return 1
}
main_window_shown() {
  local id
  for id in $(xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_NORMAL &&
      return 0
  done
  return 1
}
ended() { ! kill -0 "$app_pid" 2>/dev/null; }

for row in "${cases[@]}"; do
  IFS='|' read -r name args text <<<"$row"
  rc=0
  box=""
  # shellcheck disable=SC2086
  "$window" $args >"$tmp/out" 2>"$tmp/err" &
  app_pid=$!
  if wait_for 30 box_shown; then
    main_window_shown && { echo "   a main window appeared beside the box"; rc=1; }
    # Still waiting for the operator: the box holds the program.
    ended && { echo "   the program ended with its box open"; rc=1; }
    xdotool windowfocus --sync "$box" && xdotool key Return
    wait_for 20 ended || { echo "   the program did not end after the box was answered"; rc=1; }
  else
    echo "   no message box appeared"; rc=1
  fi
  if ended; then
    wait "$app_pid"
    status=$?
    [[ $status -eq 2 ]] || { echo "   exit status $status, expected 2"; rc=1; }
  fi
  app_pid=""
  grep -qF -e "$text" "$tmp/err" || { echo "   standard error lacks: $text"; cat "$tmp/err"; rc=1; }
  result "with a display, $name: the reason in a box, then status 2" "$rc"

  # Without a display: no box to wait for.
  rc=0
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$window" $args >"$tmp/out" 2>"$tmp/err"
  status=$?
  [[ $status -eq 2 ]] || { echo "   exit status $status, expected 2"; rc=1; }
  grep -qF -e "$text" "$tmp/err" || { echo "   standard error lacks: $text"; cat "$tmp/err"; rc=1; }
  result "without a display, $name: standard error alone, status 2" "$rc"
done

# Help and version answer at once, with no box to wait for.
rc=0
timeout 20 "$window" --version >"$tmp/out" 2>"$tmp/err" || { echo "   did not exit 0 at once"; rc=1; }
[[ -s $tmp/err ]] && { echo "   wrote to standard error"; rc=1; }
result "with a display, --version answers without a box" "$rc"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
