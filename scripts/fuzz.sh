#!/usr/bin/env bash
# Builds the Intel HEX fuzz target with clang and runs it.
#   scripts/fuzz.sh [seconds]      default 300
# Environment: TARVEX_FUZZ_BUILD_DIR (default build-fuzz), TARVEX_FUZZ_JOBS (build jobs).
# Exits non-zero when the fuzzer reports a finding; the crashing input is written to
# <build dir>/fuzz-artifacts/.
set -euo pipefail

seconds="${1:-300}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${TARVEX_FUZZ_JOBS:-2}"

# Tests and benchmarks are left out: the fuzz build needs neither and they would slow it down.
cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_BUILD_FUZZ=ON \
  -DTARVEX_BUILD_TESTS=OFF \
  -DTARVEX_BUILD_BENCH=OFF
cmake --build "$build" --target hex_fuzz -j"$jobs"

# The grown corpus lives in the build folder; the checked-in seeds stay a few small files.
corpus="$build/hex_corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"

"$build/fuzz/hex_fuzz" \
  -max_total_time="$seconds" \
  -max_len=4096 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  "$corpus" "$root/fuzz/corpus"
