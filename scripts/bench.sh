#!/usr/bin/env bash
# Builds serial_bench optimised and compares the median one-byte round trip
# through the serial layer with the same exchange in bare system calls.
# Exits 1 when the layer is slower than BENCH_MAX_RATIO (default 1.5) times bare.
# Extra arguments go to the benchmark program.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
max_ratio="${BENCH_MAX_RATIO:-1.5}"
json="$build/serial_bench.json"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_SANITIZE= \
  -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target serial_bench -j"$(nproc)"

# Interleaving the repetitions keeps a slow phase of the machine from landing
# on one variant only.
"$build/bench/serial_bench" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"

python3 - "$json" "$max_ratio" <<'PY'
import json, sys

path, max_ratio = sys.argv[1], float(sys.argv[2])
with open(path) as f:
    runs = json.load(f)["benchmarks"]
medians = {r["run_name"].split("/")[0]: (r["real_time"], r["time_unit"])
           for r in runs if r.get("aggregate_name") == "median"}
missing = [n for n in ("BM_SerialPort", "BM_BarePoll") if n not in medians]
if missing:
    sys.exit("no median for " + ", ".join(missing) + " in " + path)
layer, unit = medians["BM_SerialPort"]
bare, bare_unit = medians["BM_BarePoll"]
if unit != bare_unit:
    sys.exit("time units differ: %s and %s" % (unit, bare_unit))
ratio = layer / bare
print("median BM_SerialPort: %.2f %s" % (layer, unit))
print("median BM_BarePoll:   %.2f %s" % (bare, unit))
print("ratio layer/bare:     %.3f (limit %.2f)" % (ratio, max_ratio))
sys.exit(0 if ratio <= max_ratio else 1)
PY
