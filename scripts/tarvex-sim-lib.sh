# Shell helpers for running tarvex-sim in the background; source this file.
#   sim_start PROGRAM [OPTIONS...]  starts the simulator, sets sim_pid and
#                                   sim_port; fails when no port is printed
#                                   within 5 s
#   sim_stop                        SIGTERM, then waits: the simulator writes
#                                   its --dump file; returns its exit status
sim_pid=""
sim_port=""

sim_start() {
  sim_stop || true
  local out
  out=$(mktemp)
  "$@" >"$out" &
  sim_pid=$!
  for _ in $(seq 100); do
    [[ -s "$out" ]] && break
    kill -0 "$sim_pid" 2>/dev/null || break  # it gave up at once (a bad option)
    sleep 0.05
  done
  sim_port=$(head -n 1 "$out")
  rm -f "$out"
  [[ -n "$sim_port" ]] || { echo "tarvex-sim printed no port" >&2; return 1; }
}

sim_stop() {
  [[ -n "$sim_pid" ]] || return 0
  local rc=0
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" || rc=$?
  sim_pid=""
  return $rc
}
