#!/usr/bin/env bash
# Builds everything with ThreadSanitizer (g++) and runs the tests of the packages whose code runs
# on several threads; a data race, a lock-order inversion or a failing test fails the run. The
# build takes in every program and test, not only the ones run here: it is where GCC compiles
# them (the AddressSanitizer build of scripts/test.sh is clang's).
# ORBALT_TSAN_PACKAGES="base sip" runs only those packages (and builds only their tests);
# --build builds and stops there, --run runs what an earlier --build left.
set -euo pipefail
step=${1:-all}
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# base: channels, signals, the thread owner and the clock; sip: transport and digest nonces;
# rtp: the media I/O loop and its sessions; audio: the paced pump of modem voice ports (a reader
# and a writer thread); media: the media clock and the recorder; store: the configuration store
# and the logs, shared by every task; pbx: the engine; serialport: reads, writes and a cancelling
# close on one port; modem: the AT session's reader and its callers; modemsim: the modem
# simulator (tests/modemsim), its responder, timers and voice pumps; ipguard: the IP guard, asked
# by every request; i18n: the dictionary built on first use and its cache, from any task; app:
# the logs, the event hub, the engine's hooks, housekeeping and the discovery responder, the
# panel's sessions and handlers and the command socket; http: the connection threads, their
# eviction and the server's Close; campaign: the campaign workers, the saver and the single SMSes
# that share the manager; softphone: the embedded SIP agent's receive loop, refresh, call and key
# tasks against its callers and the media loop; ws: a WebSocket's reader, its writers and a
# Close from any thread; deskphone: the desk phone engine's start lock, browsers, tones and
# re-check; platform: the sound card's playback and recording tasks.
read -r -a wanted <<<"${ORBALT_TSAN_PACKAGES:-base sip rtp audio media store pbx serialport modem modemsim ipguard i18n http app campaign softphone ws deskphone platform}"

if [ "$step" != --run ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBALT_TSAN=ON \
    -DORBALT_TESTS=ON >/dev/null
fi
packages=()
for p in "${wanted[@]}"; do
  # Packages not written yet, or without tests, are left out.
  if ninja -C build/tsan -t query "${p}_test" >/dev/null 2>&1; then packages+=("$p"); fi
done
if [ "$step" != --run ]; then
  if [ -n "${ORBALT_TSAN_PACKAGES:-}" ]; then
    cmake --build build/tsan -j "$jobs" --target "${packages[@]/%/_test}"
  else
    cmake --build build/tsan -j "$jobs"
  fi
fi
[ "$step" = --build ] && exit 0
if [ "${#packages[@]}" -eq 0 ]; then
  echo "tsan: нет собранных тестов в build/tsan: сначала scripts/tsan.sh --build" >&2
  exit 1
fi

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
# One CTest run over every chosen package (each test is labelled with its package), so that one
# package's last long tests run beside the next one's; twice as many tests as cores, since most
# of them wait on peers and events, as in the AddressSanitizer run.
labels=$(IFS='|'; echo "${packages[*]}")
echo "tsan: ${packages[*]}"
ctest --test-dir build/tsan --output-on-failure -L "^(${labels})\$" -j $((2 * jobs)) --timeout 600
