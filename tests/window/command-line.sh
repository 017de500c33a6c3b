#!/usr/bin/env bash
# The programs' own --help and --version: printed and answered with exit 0
# without a display, and no dash argument taken for a port name. An option
# without its argument is a usage error (2) before any window opens, and so is
# a record server's address that can never work; its password is never shown.
#   command-line.sh WINDOW-PROGRAM SIM-PROGRAM VERSION
set -uo pipefail
window=$1 sim=$2 version=$3

# program | arguments | exit code | text expected (grep -E) | stream
cases=(
  "$window|--version|0|^tarvex-flash-firmware $version\$|out"
  "$window|-V|0|^tarvex-flash-firmware $version\$|out"
  "$window|--help|0|^Usage: tarvex-flash-firmware \\[OPTION\\] \\[PORT\\.\\.\\.\\]|out"
  "$window|-h|0|^Examples:|out"
  "$window|COM3 --help|0|^Usage: tarvex-flash-firmware|out"
  "$window|--port|2|unknown option '--port'|err"
  "$window|/dev/ttyS0 -x|2|unknown option '-x'|err"
  "$window|--help|0|^  --log-dir DIR  |out"
  "$window|--help|0|^  --record FILE  |out"
  "$window|--help|0|--log-dir [^ ]+ --record [^ ]+|out"
  "$window|--log-dir|2|option '--log-dir' needs an argument|err"
  "$window|--record|2|option '--record' needs an argument|err"
  "$window|/dev/ttyS0 --record|2|option '--record' needs an argument|err"
  "$window|--log-dir --record /tmp/r.sqlite|2|option '--log-dir' needs an argument|err"
  "$window|--record=|2|option '--record' needs an argument|err"
  "$window|--record postgresql://station@db/tarvex|2|option '--record' with a server address needs '--spool FILE'|err"
  "$window|--record dbname=tarvex|2|option '--record' with a server address needs '--spool FILE'|err"
  "$window|--record postgresql://station@db/tarvex?sslmode=bogus --spool /nonexistent/s.sqlite|2|^tarvex-flash-firmware: .*sslmode|err"
  "$window|--record postgresql://station@db/tarvex?connect_timeout=abc --spool /nonexistent/s.sqlite|2|^tarvex-flash-firmware: .*connect_timeout|err"
  "$window|--record postgresql://station:Pa55word@db/tarvex?bogus_option=1 --spool /nonexistent/s.sqlite|2|^tarvex-flash-firmware: .*bogus_option|err"
  "$window|--help|0|^  --spool FILE   |out"
  "$window|COM3 --trust-key|2|option '--trust-key' needs an argument|err"
  "$window|--trust-key /nonexistent/release.pub|2|The key file '/nonexistent/release.pub' cannot be used: the key file cannot be read \\(No such file or directory\\)\\.|err"
  "$sim|--version|0|^tarvex-sim $version\$|out"
  "$sim|-V|0|^tarvex-sim $version\$|out"
  "$sim|--help|0|^Examples:|out"
  "$sim|--help|0|pseudo-terminal|out"
)

failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for row in "${cases[@]}"; do
  IFS='|' read -r program args code pattern stream <<<"$row"
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$program" $args >"$work/out" 2>"$work/err"
  rc=$?
  name="$(basename "$program") $args"
  if [[ $rc -ne $code ]]; then
    echo "FAIL: $name: exit $rc, expected $code"; cat "$work/out" "$work/err"; failed=1
  elif ! grep -qE -e "$pattern" "$work/$stream"; then
    echo "FAIL: $name: no line matching '$pattern' on std$stream"; cat "$work/out" "$work/err"; failed=1
  elif [[ $code -eq 0 && -s $work/err ]]; then
    echo "FAIL: $name: wrote to standard error"; cat "$work/err"; failed=1
  elif grep -q Pa55word "$work/out" "$work/err"; then
    echo "FAIL: $name: the password was shown"; cat "$work/out" "$work/err"; failed=1
  else
    echo "PASS: $name"
  fi
done
exit $failed
