#!/usr/bin/env bash
# Builds the exchange (Release) and starts it on the data folder ~/.orbalt, outside the build
# folder, so that removing build/ to rebuild loses nothing. Extra arguments go to the program;
# --data DIR among them chooses another folder, for example --data /var/lib/orbalt.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBALT_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target orbalt

data="$HOME/.orbalt"
chosen=no
for arg in "$@"; do
  case "$arg" in --data | -data | --data=*) chosen=yes ;; esac
done
# Earlier versions of this script left the data beside the program, inside the build folder:
# they move to the data folder once, before anything is made there.
old=build/release/cmd/orbalt/data
if [ "$chosen" = no ] && [ -d "$old" ]; then
  if [ -e "$data" ]; then
    echo "В $PWD/$old остались данные прежних запусков; АТС работает с папкой $data." >&2
  else
    mv "$old" "$data"
    echo "Данные прежних запусков перенесены из $PWD/$old в $data." >&2
  fi
fi
exec build/release/cmd/orbalt/orbalt --data "$data" "$@"
