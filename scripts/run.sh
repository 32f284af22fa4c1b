#!/usr/bin/env bash
# Builds the exchange (Release) and starts it; extra arguments go to the program,
# for example --data /var/lib/orbalt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBALT_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target orbalt
exec build/release/cmd/orbalt/orbalt "$@"
