#!/usr/bin/env bash
# Runs the whole test suite again and again under the conditions that break tests which lean on
# timing or on a quiet machine: the AddressSanitizer build's tests and the ThreadSanitizer
# build's (the concurrent packages, as scripts/tsan.sh runs them), each N times (default 5) with
# as many busy processes as there are cores competing for the CPU, N times pinned to two cores,
# and N times beside the load benchmark (bench/load/load.py over and over: a Release exchange
# carrying a few hundred SIPp calls, which hold UDP ports all over the machine, on an RTP range
# of its own below the test programs'). A test that fails here even once is to be mended at its
# cause, never re-run. Not part of scripts/test.sh: it takes hours on a small machine.
#
#   scripts/stress.sh [N]            ORBALT_STRESS_MODES="load pinned beside" ORBALT_STRESS_BUILDS="asan tsan"
#                                    ORBALT_STRESS_CALLS=300 ORBALT_STRESS_RTP_MIN=2000 (the benchmark's)
#                                    ORBALT_STRESS_ORBALT=path (its exchange; a Release build by default)
#
# Prints every run, then every failing test with how many times it failed, and ends with one
# line: runs, tests, failures. Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser

runs=${1:-5}
read -r -a modes <<<"${ORBALT_STRESS_MODES:-load pinned beside}"
read -r -a builds <<<"${ORBALT_STRESS_BUILDS:-asan tsan}"
cores=$(nproc)
jobs=$cores
# Two of the cores this process may use.
pair=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
out=$(mktemp -d /tmp/orbalt-stress.XXXXXX)
calls=${ORBALT_STRESS_CALLS:-300}
program=${ORBALT_STRESS_ORBALT:-build/release/cmd/orbalt/orbalt}
# Above the privileged ports, and below the test programs' ranges (6000 up) for up to 900 calls
# (the benchmark takes four ports a call and 400 more).
rtp_min=${ORBALT_STRESS_RTP_MIN:-2000}

# The same build folders and options as scripts/test.sh and scripts/tsan.sh, so a stress run
# reuses their builds.
for b in "${builds[@]}"; do
  case $b in
    asan)
      CC=clang-19 CXX=clang++-19 cmake -S . -B build/test -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_SANITIZE=ON -DORBALT_TESTS=ON -DORBALT_BENCH=ON \
        >/dev/null
      # Everything, as scripts/test.sh builds it: the browser suite also runs programs that are
      # not test programs (the exchange itself, the unlock page's server).
      cmake --build build/test -j "$jobs"
      ;;
    tsan)
      cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_TSAN=ON \
        -DORBALT_TESTS=ON >/dev/null
      # The packages scripts/tsan.sh runs (its list is the one place that names them).
      read -r -a wanted <<<"$(sed -n 's/.*ORBALT_TSAN_PACKAGES:-\([^}]*\)}.*/\1/p' scripts/tsan.sh)"
      tsan_packages=()
      for p in "${wanted[@]}"; do
        if ninja -C build/tsan -t query "${p}_test" >/dev/null 2>&1; then tsan_packages+=("$p"); fi
      done
      cmake --build build/tsan -j "$jobs" --target "${tsan_packages[@]/%/_test}"
      ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
done
if [[ " ${modes[*]} " == *" beside "* && -z "${ORBALT_STRESS_ORBALT:-}" ]]; then
  # The load benchmark measures a Release exchange, built as bench/panel_wrk.sh builds it.
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBALT_TESTS=OFF >/dev/null
  cmake --build build/release -j "$jobs" --target orbalt
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"

# Busy processes, one per core, for the loaded mode; ended by their own ids.
hogs=()
stop_hogs() {
  for h in "${hogs[@]}"; do kill "$h" 2>/dev/null || true; done
  for h in "${hogs[@]}"; do wait "$h" 2>/dev/null || true; done
  hogs=()
}
start_hogs() {
  for _ in $(seq "$cores"); do
    (while :; do :; done) &
    hogs+=($!)
  done
}

# The load benchmark run over and over in a session of its own, so that it ends with every
# exchange and SIPp it started: an interrupt lets it stop them itself, a kill follows for what
# is left. Its output goes to $out/beside.log.
bench=
start_bench() {
  setsid bash -c 'while :; do
      python3 bench/load/load.py --orbalt "beside=$4" --calls "$1" \
        --record on --rtp-min "$2" --json "$3/beside.$(date +%s).json" || { echo "load.py ended with $?"; sleep 5; }
    done' beside "$calls" "$rtp_min" "$out" "$program" >>"$out/beside.log" 2>&1 &
  bench=$!
}
stop_bench() {
  [ -n "$bench" ] || return 0
  kill -INT -- "-$bench" 2>/dev/null || true
  for _ in $(seq 30); do
    kill -0 -- "-$bench" 2>/dev/null || break
    sleep 1
  done
  kill -KILL -- "-$bench" 2>/dev/null || true
  wait "$bench" 2>/dev/null || true
  bench=
}
trap 'stop_hogs; stop_bench' EXIT

# One run of one build's suite; each ctest call writes a JUnit report into $out.
suite() {
  local b=$1 tag=$2 wrap=("${@:3}") j=$jobs
  [ "${wrap[0]:-}" = taskset ] && j=2
  case $b in
    asan) "${wrap[@]}" ctest --test-dir build/test -j "$j" --timeout 300 --output-on-failure \
            --output-junit "$out/$tag.xml" >"$out/$tag.log" 2>&1 || true ;;
    tsan) "${wrap[@]}" ctest --test-dir build/tsan -L "^($(IFS='|'; echo "${tsan_packages[*]}"))\$" \
            -j "$j" --timeout 600 --output-on-failure \
            --output-junit "$out/$tag.xml" >"$out/$tag.log" 2>&1 || true ;;
  esac
}

# Tests and failures in the reports of one run: "tests failures" and the failing names in
# $out/failed.txt, one line per failure, tagged with the build and the mode.
count() {
  python3 - "$@" <<'EOF'
import sys, xml.etree.ElementTree as ET
tag, label, files = sys.argv[1], sys.argv[2], sys.argv[3:]
tests = failed = 0
with open(sys.argv[3].rsplit("/", 1)[0] + "/failed.txt", "a") as out:
    for f in files:
        for case in ET.parse(f).getroot().iter("testcase"):
            tests += 1
            if case.get("status") != "run" or case.find("failure") is not None:
                failed += 1
                out.write(f"{case.get('name')} ({label})\n")
print(tests, failed)
EOF
}

total_runs=0 total_tests=0 total_failed=0
started=$(date +%s)
for mode in "${modes[@]}"; do
  wrap=()
  case $mode in
    load) start_hogs ;;
    pinned) wrap=(taskset -c "$pair") ;;
    beside) start_bench ;;
    *) echo "unknown mode: $mode" >&2; exit 2 ;;
  esac
  for b in "${builds[@]}"; do
    for i in $(seq "$runs"); do
      tag="$b-$mode-$i"
      t0=$(date +%s)
      suite "$b" "$tag" "${wrap[@]}"
      shopt -s nullglob
      reports=("$out/$tag".*xml)
      shopt -u nullglob
      if [ ${#reports[@]} -eq 0 ]; then
        echo "$tag: no test report (see $out/$tag*.log)"
        total_failed=$((total_failed + 1))
        echo "no report ($b, $mode)" >>"$out/failed.txt"
        continue
      fi
      read -r tests failed < <(count "$tag" "$b, $mode" "${reports[@]}")
      echo "$b, $mode, run $i/$runs: $tests tests, $failed failed, $(($(date +%s) - t0)) s"
      total_runs=$((total_runs + 1))
      total_tests=$((total_tests + tests))
      total_failed=$((total_failed + failed))
    done
  done
  stop_hogs
  stop_bench
done

if [ -s "$out/beside.log" ]; then
  # What the benchmark carried meanwhile: its runs, and those that failed calls or ended in error.
  python3 - "$out" <<'EOF'
import glob, json, sys
runs = bad = 0
for f in glob.glob(sys.argv[1] + "/beside.*.json"):
    for r in json.load(open(f)):
        runs += 1
        bad += "error" in r or r.get("failed", 0) != 0
print(f"beside: the load benchmark ran {runs} times, {bad} of them with failed calls or an error")
EOF
fi
if [ -s "$out/failed.txt" ]; then
  echo "failing tests (times failed, test, build and mode); logs in $out:"
  sort "$out/failed.txt" | uniq -c | sort -rn
fi
echo "stress: $total_runs runs, $total_tests tests, $total_failed failures, $(($(date +%s) - started)) s"
[ "$total_failed" -eq 0 ]
