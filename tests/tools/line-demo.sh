#!/usr/bin/env bash
# scripts/demo-line.sh for a minute without a terminal, with this build's
# programs: the line must have updated units of every kind and failed the
# unit whose flash refuses to erase, and say so in its summary.
#   tests/tools/line-demo.sh BUILD-DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT

rc=0
"$root/scripts/demo-line.sh" --no-build "$build" --for 60 </dev/null >"$log" 2>&1 || rc=$?
fail() { echo "FAIL: $*" >&2; sed 's/^/  | /' "$log" >&2; exit 1; }

# Some unit failed, so the line's status is 1; anything else is a fault.
[[ $rc -eq 1 ]] || fail "the line ended with status $rc, not 1"
total=$(grep -E '^Total: [0-9]+ units?, ' "$log" | tail -n 1) || fail "no Total line"
ok=$(sed -E 's/.* ([0-9]+) ok, .*/\1/' <<<"$total")
failed=$(sed -E 's/.* ([0-9]+) failed, .*/\1/' <<<"$total")
# The summary of the whole run: the unit lines right above its Total line.
summary=$(awk '{ line[NR] = $0 } /^Total: /{ last = NR }
  END { for (i = last - 1; i > 0 && line[i] ~ /^[^ ]+  (OK|FAILED|INTERRUPTED)  /; i--) print line[i] }' "$log")
ok_lines=$(grep -cE '/fixture[1-4]  OK      SN [0-9]+ ' <<<"$summary" || true)
failed_lines=$(grep -cE '/fixture[1-4]  FAILED  ' <<<"$summary" || true)
echo "$total; summary lines: $ok_lines OK, $failed_lines FAILED"
((ok >= 4 && ok_lines >= 4)) || fail "fewer than 4 units OK"
((failed >= 1 && failed_lines >= 1)) || fail "no unit FAILED"
grep -q ': already updated, remove the unit$' "$log" || fail "no unit came back as already updated"
grep -q 'Blank unit: erasing$' "$log" || fail "no blank unit was updated"
leftover=$(find "$build/demo-line" -maxdepth 1 -name 'fixture*' | wc -l)
((leftover == 0)) || fail "the fixtures' links were left behind"
echo "PASS"
