# Shell helpers for the scripts that check a build from outside; source this file.
#   result NAME STATUS        prints PASS: or FAIL: NAME and counts it in
#                             passed and failed
#   wait_for SECONDS CMD...   runs CMD until it succeeds; false after SECONDS
passed=0 failed=0

result() {
  if [[ $2 -eq 0 ]]; then
    echo "PASS: $1"; passed=$((passed + 1))
  else
    echo "FAIL: $1"; failed=$((failed + 1))
  fi
}

wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [[ $SECONDS -lt $deadline ]] || return 1
    sleep 0.1
  done
}
