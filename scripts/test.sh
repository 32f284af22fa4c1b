#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test;
# then builds the benchmarks (Release, no sanitizers) so that they keep compiling; then runs the
# tests of the concurrent packages under ThreadSanitizer and every parser's fuzz program for a
# bounded time (each in its own build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_SANITIZE=ON \
  -DORBALT_TESTS=ON >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBALT_TESTS=OFF \
  -DORBALT_BENCH=ON >/dev/null
cmake --build build/bench -j "$jobs"

bash scripts/tsan.sh
bash scripts/fuzz.sh
