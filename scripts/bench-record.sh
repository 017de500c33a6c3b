#!/usr/bin/env bash
# The cost of sending a record row to a PostgreSQL server: a private server
# (initdb in a temporary folder, pg_ctl on a Unix socket, as "nobody" when
# run as root, with the server's default durability) takes ROWS rows one by
# one; prints the median per row, and what a unit's thread waits when it
# hands its row to the spool instead.
#   scripts/bench-record.sh [build-folder] [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rows=${2:-1000}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[[ -x "$bindir/initdb" ]] || { echo "No PostgreSQL server programs: scripts/install-deps.sh --test" >&2; exit 2; }
cmake --build "$build" --target record_send_bench >/dev/null

dir=$(mktemp -d /tmp/tarvex-bench-pg-XXXXXX)
as_server_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  else
    "$@"
  fi
}
[[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$dir"
cleanup() {
  as_server_user "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
as_server_user "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C \
  --no-instructions >/dev/null
as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
  -o "-k $dir -p 5433 -c listen_addresses=" start >/dev/null
"$bindir/createdb" -h "$dir" -p 5433 -U postgres bench
"$build/bench/record_send_bench" "postgresql://postgres@/bench?host=$dir&port=5433" \
  "$dir/spool.sqlite" "$rows"
