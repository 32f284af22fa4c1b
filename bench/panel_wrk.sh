#!/usr/bin/env bash
# Load on the panel's API as browsers put it there: wrk keeps its connections alive and asks
# GET "/api/ping" (open to all) and GET "/api/session" (with the cookie of a logged-in session)
# of a Release build of orbalt running on a temporary data folder, at 64 and at 1,000
# connections. Prints wrk's figures: requests per second and the latency percentiles.
#
# Usage: bench/panel_wrk.sh [seconds per run (15)] [wrk threads (4)]
# ORBALT_BENCH_CPUS="0-3" pins the exchange to those cores (taskset), wrk to the others.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
threads=${2:-4}

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBALT_TESTS=OFF >/dev/null
nice -n 5 cmake --build build/release -j 5 --target orbalt >/dev/null

tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Free ports of the system's choosing, and a configuration that uses them.
read -r ui sip < <(python3 -c '
import socket
t = socket.socket(); t.bind(("", 0))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("", 0))
print(t.getsockname()[1], u.getsockname()[1])')
mkdir -p "$tmp/data"
cat >"$tmp/data/config.json" <<EOF
{"version": 4, "network": {"sip_port": $sip, "ui_port": $ui, "rtp_min": 47000, "rtp_max": 47998}}
EOF

server=(build/release/cmd/orbalt/orbalt --data "$tmp/data")
client=(wrk)
if [ -n "${ORBALT_BENCH_CPUS:-}" ]; then
  server=(taskset -c "$ORBALT_BENCH_CPUS" "${server[@]}")
  rest=$(python3 -c "
import os, sys
pinned = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    pinned.update(range(int(a), int(b or a) + 1))
print(','.join(str(c) for c in sorted(os.sched_getaffinity(0) - pinned)))" "$ORBALT_BENCH_CPUS")
  [ -n "$rest" ] && client=(taskset -c "$rest" wrk)
fi
ORBALT_MACHINE_SECRET="$tmp/secret" "${server[@]}" >"$tmp/output.txt" 2>&1 &
pid=$!

base="http://127.0.0.1:$ui"
for _ in $(seq 600); do
  curl -sf -o /dev/null "$base/api/ping" && break
  sleep 0.1
done
curl -sf -o /dev/null "$base/api/ping" || { cat "$tmp/output.txt" >&2; exit 1; }

# The first administrator, whose session the "session" runs present.
cookie=$(curl -sf -D - -o /dev/null -H 'X-Orbalt: 1' -H 'Content-Type: application/json' \
  -d '{"login":"admin","password":"Bench-Password-1","company":"Бенчмарк","phone":"+374 10 000000"}' \
  "$base/api/setup" | tr -d '\r' | sed -n 's/^Set-Cookie: \(orbalt_session=[0-9a-f]*\);.*/\1/p')
[ -n "$cookie" ] || { echo "вход не удался" >&2; exit 1; }

# 1,000 connections need as many descriptors on wrk's side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "orbalt $(git rev-parse --short HEAD), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for conns in 64 1000; do
  t=$threads
  [ "$t" -gt "$conns" ] && t=$conns
  echo "=== GET /api/ping, $conns connections"
  "${client[@]}" -t "$t" -c "$conns" -d "${seconds}s" --latency "$base/api/ping"
  echo "=== GET /api/session with the cookie, $conns connections"
  "${client[@]}" -t "$t" -c "$conns" -d "${seconds}s" --latency -H "Cookie: $cookie" "$base/api/session"
done
