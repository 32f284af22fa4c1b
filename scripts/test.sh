#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, benchmarks included,
# and runs every test; then runs the tests of the concurrent packages under ThreadSanitizer and
# every parser's fuzz program for a bounded time (each in its own build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser
jobs=$(nproc)

# The benchmarks are compiled here too, only so that they keep compiling: they are measured
# in a Release build without sanitizers.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_SANITIZE=ON \
  -DORBALT_TESTS=ON -DORBALT_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

bash scripts/tsan.sh
bash scripts/fuzz.sh
