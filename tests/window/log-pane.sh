#!/usr/bin/env bash
# The log pane shows what was logged, once each: after a whole update on the
# real window, once it is idle, the pane's pixels are the same as after every
# window was told to draw itself anew (xrefresh), and its rows show each of
# its last lines once (two rows look alike exactly when their lines are the
# same text); and the pane's text is the operator's lines of standard
# output, line for line. The caret does not blink, so that it cannot differ.
#   tests/window/log-pane.sh OPERATOR_RUN TARVEX_SIM
set -euo pipefail
operator_run=$1
tarvex_sim=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/tarvex-sim-lib.sh"
source "$here/../../scripts/xvfb-lib.sh"

tmp=$(mktemp -d)
cleanup() {
  sim_stop >/dev/null 2>&1 || true
  xvfb_stop
  # TARVEX_KEEP=1 keeps the screenshots and outputs for a look.
  if [[ -n ${TARVEX_KEEP:-} ]]; then echo "kept in $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
xvfb_start
mkdir -p "$tmp/config/gtk-3.0"
printf '[Settings]\ngtk-cursor-blink=false\n' >"$tmp/config/gtk-3.0/settings.ini"
export XDG_CONFIG_HOME=$tmp/config

{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c 19992 /dev/urandom; } >"$tmp/image.bin"
sim_start "$tarvex_sim" --flash-size 32
timeout 120 "$operator_run" "$sim_port" "$tmp/image.bin" --pane-shots "$tmp/pane" >"$tmp/out" 2>"$tmp/err"
sim_stop >/dev/null 2>&1 || true

failures=0
fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}
grep -q '^Connection closed\.$' "$tmp/out" || fail "the update did not end: $(tail -n 5 "$tmp/out")"
for shot in refreshed; do
  if ! cmp -s "$tmp/pane-shown.png" "$tmp/pane-$shot.png"; then
    fail "the pane as shown differs from the pane $shot"
    [[ -n ${TARVEX_PANE_SHOTS:-} ]] && cp "$tmp"/pane-*.png "$TARVEX_PANE_SHOTS"/
  fi
done
rows=$(cat "$tmp/pane-rows.txt" 2>/dev/null || echo "no verdict")
if [[ $rows != ok ]]; then
  fail "the pane does not show its lines once each: $rows"
  [[ -n ${TARVEX_PANE_SHOTS:-} ]] && cp "$tmp"/pane-*.png "$TARVEX_PANE_SHOTS"/
fi
# The operator's lines: not the workers' diagnostic lines (":COMMAND: ..."
# and the identity list), not the test program's own.
grep -vE "^(:|\[|CLOSING$|QUESTION|operator_run:)" "$tmp/out" >"$tmp/operator-lines" || true
if ! diff -u "$tmp/operator-lines" "$tmp/pane-text.txt" >"$tmp/diff"; then
  fail "the pane's text is not standard output's operator lines:"
  cat "$tmp/diff"
fi
if grep -qE 'Sanitizer|runtime error:|terminate called' "$tmp/err"; then
  fail "sanitizer or runtime report"; tail -n 40 "$tmp/err"
fi
[[ $failures -eq 0 ]] && echo "ok: the pane shows each line once, as standard output has it"
exit $((failures > 0))
