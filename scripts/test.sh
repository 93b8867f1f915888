#!/usr/bin/env bash
# Installs what is missing, builds Korvane and runs every test: the whole suite in
# the normal build and again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the thread-stress tests under ThreadSanitizer.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

scripts/setup.sh

jobs="${KORVANE_JOBS:-$(nproc)}"
start=$SECONDS

echo "== normal build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DKORVANE_SANITIZE=address -DKORVANE_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_init_order=1" \
LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread sanitizer (thread-stress tests)"
scripts/build.sh build-tsan -DKORVANE_SANITIZE=thread -DKORVANE_BUILD_BENCHMARKS=OFF -- korvane-stress-tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R Stress

echo "== all tests passed in $((SECONDS - start)) s"
