#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, benchmarks included,
# and runs every test; then runs the tests of the concurrent packages under ThreadSanitizer and
# every parser's fuzz program for a bounded time (each in its own build folder). The
# ThreadSanitizer and fuzz builds are made while the AddressSanitizer tests run, at the lowest
# priority: most of those tests wait on peers, programs and events, and the builds take the
# processor time they leave. At the end, and also when a phase fails, it prints how long each
# phase took, so that every log shows where the time went.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

times=()
current=""
started=$SECONDS
beside=""
report() {
  local status=$?
  [ -n "$beside" ] && kill -- "-$beside" 2>/dev/null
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
  # The benchmarks are configured here too, only so that they keep compiling (they are measured
  # in a Release build without sanitizers); they are built beside the tests.
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_SANITIZE=ON \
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

# The benchmarks, then the ThreadSanitizer and fuzz builds, in a process group of their own; each
# build's time goes to build/beside.times, its output to build/beside.log.
builds_beside() {
  mkdir -p build
  : >build/beside.times
  # Half the cores (at least one): each job of these builds holds a gigabyte or two beside the
  # tests.
  local n=$(((jobs + 1) / 2))
  setsid nice -n 19 bash -c '
    set -e
    t=$SECONDS; cmake --build build/test -j '"$n"' --target benchmarks
    printf "%-24s %6d s\n" "benchmarks (beside)" $((SECONDS - t)) >>build/beside.times
    t=$SECONDS; ORBALT_BUILD_JOBS='"$n"' bash scripts/tsan.sh --build
    printf "%-24s %6d s\n" "tsan build (beside)" $((SECONDS - t)) >>build/beside.times
    t=$SECONDS; ORBALT_BUILD_JOBS='"$n"' bash scripts/fuzz.sh --build
    printf "%-24s %6d s\n" "fuzz build (beside)" $((SECONDS - t)) >>build/beside.times
  ' >build/beside.log 2>&1 &
  beside=$!
}
# Waits for them; their output is shown when they failed.
rest_of_builds() {
  local pid=$beside status=0
  wait "$pid" || status=$?
  beside=""
  while read -r line; do times+=("$line"); done <build/beside.times
  if [ "$status" -ne 0 ]; then
    tail -n 80 build/beside.log
    return "$status"
  fi
}

phase setup bash scripts/setup.sh --browser
phase "asan build" asan_build
builds_beside
phase "asan tests" asan_tests
phase "rest of those builds" rest_of_builds
phase "tsan run" bash scripts/tsan.sh --run
phase "fuzz run" bash scripts/fuzz.sh --run
