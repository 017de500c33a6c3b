#!/usr/bin/env bash
# Builds libFuzzer targets with clang and runs each for the given time.
#   scripts/fuzz.sh [seconds] [target...]    default 300 seconds, all targets
#   scripts/fuzz.sh --build-only             builds them all and runs none (CI)
# Targets: hex_fuzz (Intel HEX reader), link_fuzz (device link answers),
# mcuload_fuzz (boot-loader client answers), release_fuzz (signature and key files).
# Environment: TARVEX_FUZZ_BUILD_DIR (default build-fuzz), TARVEX_FUZZ_JOBS (build jobs).
# Exits non-zero when a fuzzer reports a finding; the crashing input is written to
# <build dir>/fuzz-artifacts/<target>/.
set -euo pipefail

build_only=false
if [[ "${1:-}" == "--build-only" ]]; then
  build_only=true
  shift
fi
seconds="${1:-300}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
  echo "usage: $0 [seconds] [hex_fuzz|link_fuzz|mcuload_fuzz|release_fuzz ...]" >&2
  exit 2
fi
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(hex_fuzz link_fuzz mcuload_fuzz release_fuzz record_text_fuzz)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TARVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${TARVEX_FUZZ_JOBS:-2}"

# Each target has its checked-in seeds and the inputs it accepts at most.
declare -A seeds=([hex_fuzz]=corpus [link_fuzz]=corpus_link [mcuload_fuzz]=corpus_mcuload
  [release_fuzz]=corpus_release [record_text_fuzz]=corpus_record)
declare -A max_len=([hex_fuzz]=4096 [link_fuzz]=4096 [mcuload_fuzz]=8192
  [release_fuzz]=20000 [record_text_fuzz]=1024)
for target in "${targets[@]}"; do
  if [[ -z "${seeds[$target]:-}" ]]; then
    echo "$0: unknown target '$target'" >&2
    exit 2
  fi
done

# Tests and benchmarks are left out: the fuzz build needs neither and they would slow it down.
cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_BUILD_FUZZ=ON \
  -DTARVEX_BUILD_TESTS=OFF \
  -DTARVEX_BUILD_BENCH=OFF
cmake --build "$build" --target "${targets[@]}" -j"$jobs"
$build_only && exit 0

for target in "${targets[@]}"; do
  # The grown corpus lives in the build folder; the checked-in seeds stay a few small files.
  corpus="$build/corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: $seconds s"
  "$build/fuzz/$target" \
    -max_total_time="$seconds" \
    -max_len="${max_len[$target]}" \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" \
    "$corpus" "$root/fuzz/${seeds[$target]}"
done
