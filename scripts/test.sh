#!/usr/bin/env bash
# Sets up a machine, builds everything and runs all tests with ctest.
#   scripts/test.sh                      normal build in build/
#   scripts/test.sh --sanitize address   AddressSanitizer + UBSan, in build-address/
#   scripts/test.sh --sanitize thread    ThreadSanitizer, in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --sanitize=*) sanitize="${1#*=}"; shift ;;
    *) echo "usage: $0 [--sanitize address|thread]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

builddir=build${sanitize:+-$sanitize}
cmake -S . -B "$builddir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE="$sanitize"
cmake --build "$builddir" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$builddir" --output-on-failure -j"$(nproc)"
