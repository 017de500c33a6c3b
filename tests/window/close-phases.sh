#!/usr/bin/env bash
# Closes the real window in every phase of an update and checks that the
# process then ends within 2 seconds with status 0 and no sanitizer report,
# even while a worker is blocked in a serial read.
#   tests/window/close-phases.sh OPERATOR_RUN TARVEX_SIM [STALLED_SERVER]
# STALLED_SERVER: a record server that completes its handshake and then
# never answers (tests/support/stalled_server.cpp).
# CLOSE_LIMIT_MS overrides the 2 s for sanitizer builds, whose own work at
# exit (LeakSanitizer scans the whole heap) is not the program's.
set -euo pipefail
limit_ms=${CLOSE_LIMIT_MS:-2000}
operator_run=$1
tarvex_sim=$2
stalled_server=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/tarvex-sim-lib.sh"
source "$here/../../scripts/xvfb-lib.sh"

tmp=$(mktemp -d)
cleanup() {
  sim_stop >/dev/null 2>&1 || true
  [[ -n "${run_pid:-}" ]] && kill -9 "$run_pid" 2>/dev/null || true
  [[ -n "${stalled_pid:-}" ]] && kill -9 "$stalled_pid" 2>/dev/null || true
  xvfb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT
xvfb_start

# A program's vector table first (stack pointer 0x20005000, reset vector
# 0x08000101), or the window refuses the image.
{ printf '\x00\x50\x00\x20\x01\x01\x00\x08'; head -c 19992 /dev/urandom; } >"$tmp/image.bin"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

failures=0
# run_phase NAME asks|quiet "SIMULATOR OPTIONS" OPERATOR_RUN OPTIONS...
run_phase() {
  local name=$1 question=$2 simopts=$3
  shift 3
  # shellcheck disable=SC2086
  sim_start "$tarvex_sim" --flash-size 32 $simopts
  # A background job of a script starts with Ctrl+C ignored, which the
  # program leaves ignored: the window's own handling of it is tested too.
  env --default-signal=INT "$operator_run" "$sim_port" "$tmp/image.bin" "$@" >"$tmp/out" 2>"$tmp/err" &
  run_pid=$!

  local verdict="" took_ms=""
  for _ in $(seq 1200); do  # up to 60 s until the phase is reached
    grep -q '^CLOSING$' "$tmp/out" && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '^CLOSING$' "$tmp/out"; then
    verdict="the phase was never reached"
  else
    local start
    start=$(now_ms)
    while kill -0 "$run_pid" 2>/dev/null && (($(now_ms) - start < limit_ms)); do sleep 0.02; done
    took_ms=$(($(now_ms) - start))
    if kill -0 "$run_pid" 2>/dev/null; then
      verdict="still running $limit_ms ms after the close"
      kill -9 "$run_pid" 2>/dev/null || true
    fi
  fi
  local rc=0
  wait "$run_pid" || rc=$?
  run_pid=""
  [[ -z $verdict && $rc -ne ${expect_status:-0} ]] && verdict="exit status $rc"
  if [[ -z $verdict ]] && grep -qE 'Sanitizer|runtime error:|terminate called' "$tmp/err"; then
    verdict="sanitizer or runtime report"
  fi
  sim_stop >/dev/null 2>&1 || true
  local asked=quiet
  grep -q '^QUESTION' "$tmp/out" && asked=asks
  [[ -z $verdict && $asked != "$question" ]] && verdict="expected the close to be $question, was $asked"

  if [[ -z $verdict ]]; then
    echo "ok: closed while $name (ended ${took_ms:-?} ms after the close)"
  else
    echo "FAILED: closed while $name: $verdict"
    echo "--- standard output"; tail -n 20 "$tmp/out"
    echo "--- standard error"; tail -n 40 "$tmp/err"
    failures=$((failures + 1))
  fi
}

run_phase "idle" quiet "" --close-at "<start>"
run_phase "connecting to a silent port" quiet "--silence-after 0" --close-at "Connecting to port"
run_phase "connected" quiet "" --close-at "Firmware Build Time:"
run_phase "switching" quiet "" --close-at "Switching to firmware flashing mode..."
# Paced at the worker's rate, so the close lands inside the step.
run_phase "erasing" asks "--baud 38400" --close-at "Erasing firmware flash..."
run_phase "writing" asks "--baud 38400" --close-at "Writing firmware into flash..."
run_phase "verifying" asks "--baud 38400" --close-at "Verifying firmware..."
run_phase "stalled" asks "" --stall --close-at "There were errors while updating the firmware."
run_phase "after success" quiet "" --close-at "Connection closed." --nth 2
# A record server that takes the connection and never answers: the window
# still ends in time, and the update's row waits in the spool.
if [[ $(uname -s) != MINGW* ]]; then
  run_phase "after success, record server silent" quiet "" --close-at "Connection closed." --nth 2 \
    --silent-record-server --spool "$tmp/spool.sqlite"
  if grep -q "record server" "$tmp/out"; then
    echo "FAILED: the silent record server was not silent:"; grep "record server" "$tmp/out"
    failures=$((failures + 1))
  fi
  rows=$(sqlite3 "$tmp/spool.sqlite" "SELECT count(*) || ' ' || min(outcome) FROM updates" 2>&1 || true)
  if [[ $rows != "1 ok" ]]; then
    echo "FAILED: the silent record server's row is not in the spool: $rows"
    failures=$((failures + 1))
  fi
fi
# A record server that completes the handshake and then never answers: the
# window ends in time after an update, and the row waits in the spool.
if [[ -n $stalled_server ]]; then
  "$stalled_server" >"$tmp/stalled-port" &
  stalled_pid=$!
  for _ in $(seq 100); do [[ -s "$tmp/stalled-port" ]] && break; sleep 0.05; done
  stalled_uri="postgresql://station@127.0.0.1:$(cat "$tmp/stalled-port")/tarvex?sslmode=disable"
  run_phase "after success, record server stalled" quiet "" --close-at "Connection closed." \
    --nth 2 --record "$stalled_uri" --spool "$tmp/stalled-spool.sqlite"
  rows=$(sqlite3 "$tmp/stalled-spool.sqlite" "SELECT count(*) || ' ' || min(outcome) FROM updates" 2>&1 || true)
  if [[ $rows != "1 ok" ]]; then
    echo "FAILED: the stalled record server's row is not in the spool: $rows"
    failures=$((failures + 1))
  fi
  kill "$stalled_pid" 2>/dev/null || true
  stalled_pid=""
fi

# The requests to stop from outside end the window as a confirmed close
# does: no question, the update in progress recorded as interrupted, every
# row written, within the same limit; a second request ends it at once.
if [[ $(uname -s) != MINGW* ]]; then
  # check_row FILE EXPECTED: the record's rows as "count outcomes".
  check_row() {
    local rows
    rows=$(sqlite3 "$1" "SELECT count(*) || ' ' || group_concat(outcome) FROM updates" 2>&1 || true)
    if [[ $rows != "$2" ]]; then
      echo "FAILED: the record after the signal holds \"$rows\", not \"$2\""
      failures=$((failures + 1))
    fi
  }
  for sig in TERM HUP INT; do
    rm -f "$tmp/signal.sqlite"*
    run_phase "writing, SIG$sig" quiet "--baud 38400" --close-at "Writing firmware into flash..." \
      --signal "$sig" --record "$tmp/signal.sqlite"
    check_row "$tmp/signal.sqlite" "1 interrupted"
    rm -f "$tmp/signal.sqlite"*
    run_phase "idle after success, SIG$sig" quiet "" --close-at "Connection closed." --nth 2 \
      --signal "$sig" --record "$tmp/signal.sqlite"
    check_row "$tmp/signal.sqlite" "1 ok"
  done
  # Two updates in one session: the first row is there, the second update's
  # says interrupted.
  rm -f "$tmp/signal.sqlite"*
  run_phase "the second update's writing, SIGTERM" quiet "--baud 38400" --second-update \
    --close-at "Writing firmware into flash..." --nth 2 --signal TERM --record "$tmp/signal.sqlite"
  rows=$(sqlite3 "$tmp/signal.sqlite" "SELECT count(*) || ' ' || group_concat(outcome) FROM (SELECT outcome FROM updates ORDER BY id)" 2>&1 || true)
  if [[ $rows != "2 ok,interrupted" ]]; then
    echo "FAILED: after two updates and SIGTERM the record holds \"$rows\""
    failures=$((failures + 1))
  fi
  expect_status=130 run_phase "writing, SIGTERM twice" quiet "--baud 38400" \
    --close-at "Writing firmware into flash..." --signal TERM --twice
fi
exit $((failures > 0))
