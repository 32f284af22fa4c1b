#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each over a copy of its seeds (so runs never write into the repository) for
# ORBALT_FUZZ_SECONDS seconds (30), as many at once as there are cores. Any crash, broken
# promise, leak, memory blow-up or input that takes over 25 s fails the run (a hang: every
# parser answers in well under a second, and a busy machine may stall for several seconds);
# the input that did it is kept in build/fuzz/crashes/ and belongs in the program's seeds once
# fixed.
# ORBALT_FUZZ_TARGETS="sip_message_fuzz ..." runs only those programs; --build builds them and
# stops there, --run runs what an earlier --build left.
set -euo pipefail
step=${1:-all}
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${ORBALT_FUZZ_SECONDS:-30}
jobs=${ORBALT_FUZZ_JOBS:-$(nproc)}

if [ "$step" != --run ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORBALT_FUZZ=ON -DORBALT_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j "$(nproc)" --target fuzz
fi
[ "$step" = --build ] && exit 0
read -r -a targets <<<"${ORBALT_FUZZ_TARGETS:-$(tr '\n' ' ' <build/fuzz/fuzz/targets.txt)}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
crashes=build/fuzz/crashes
mkdir -p "$crashes"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19

# One program: its seeds into a fresh folder, its dictionary when there is one.
fuzz_one() {
  local t=$1 name=${1%_fuzz}
  local corpus=$work/$name
  mkdir -p "$corpus"
  cp fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$crashes/$name-")
  [ -f fuzz/dict/"$name".dict ] && args+=(-dict=fuzz/dict/"$name".dict)
  if build/fuzz/fuzz/"$t" "${args[@]}" "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" |
      grep -o '[0-9]*$') запусков без ошибок"
  else
    echo "fuzz: $t: ОШИБКА" >&2
    tail -n 60 "$work/$name.log" >&2
    return 1
  fi
}

failed=0
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
[ "$failed" -ne 0 ] && echo "fuzz: входы, на которых программы упали, лежат в $crashes" >&2
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
