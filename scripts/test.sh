#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (clang), benchmarks
# included, and runs every test; then builds everything again with ThreadSanitizer (GCC) and runs
# the concurrent packages' tests there, and runs every parser's fuzz program for a bounded time
# (each build in its own folder). At the end, and also when a phase fails, it prints how long
# each phase took, so that every log shows where the time went.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

times=()
current=""
started=$SECONDS
report() {
  local status=$?
  [ -n "$current" ] && times+=("$(printf '%-24s %6d s (failed)' "$current" $((SECONDS - phase_start)))")
  echo "time: phases on $jobs cores"
  printf 'time:   %s\n' "${times[@]}"
  printf 'time:   %-24s %6d s\n' total $((SECONDS - started))
  exit "$status"
}
trap report EXIT
phase() {
  current=$1
  phase_start=$SECONDS
  shift
  "$@"
  times+=("$(printf '%-24s %6d s' "$current" $((SECONDS - phase_start)))")
  current=""
}

asan_build() {
  # clang compiles this build: its sanitizer instrumentation of code at -O0 costs far less than
  # GCC's, and the whole build takes half GCC's time. GCC compiles everything again in the
  # ThreadSanitizer build, so every file still passes both compilers. The benchmarks are
  # configured here too, only so that they keep compiling (they are measured in a Release build
  # without sanitizers); they are built after the tests.
  CC=clang-19 CXX=clang++-19 cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_SANITIZE=ON \
    -DORBALT_TESTS=ON -DORBALT_BENCH=ON >/dev/null
  cmake --build build/test -j "$jobs"
}
asan_tests() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # Most tests wait on peers, programs and events rather than compute, so twice as many run at
  # once as there are cores; every test passes on a loaded machine.
  ctest --test-dir build/test --output-on-failure -j $((2 * jobs)) --timeout 300
}

phase setup bash scripts/setup.sh --browser
phase "asan build" asan_build
phase "asan tests" asan_tests
phase "benchmarks" cmake --build build/test -j "$jobs" --target benchmarks
phase "tsan build" bash scripts/tsan.sh --build
phase "tsan run" bash scripts/tsan.sh --run
phase "fuzz build" bash scripts/fuzz.sh --build
phase "fuzz run" bash scripts/fuzz.sh --run
