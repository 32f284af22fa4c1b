#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the exchange needs, and with
# --browser also the browser tests' packages (these need node 20 or newer and npm; starting the
# exchange does not). Idempotent: when everything is already there it prints nothing and touches
# nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  libboost1.81-dev nlohmann-json3-dev libssl-dev libfmt-dev libre2-dev libicu-dev
  libarchive-dev zlib1g-dev libpugixml-dev libc-ares-dev libasound2-dev liburing-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-openpyxl python3-gammu python3-websockets sip-tester sox baresip curl
  desktop-file-utils wrk chromium fonts-dejavu-core
  fonts-noto-color-emoji
  clang-19 libclang-rt-19-dev llvm-19
  libgtk-3-dev libnotify-dev libx11-dev
  xvfb xauth openbox trayer dunst xdotool x11-utils imagemagick dbus-daemon dbus-bin
  systemd pkexec udev passwd util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Нужны пакеты: ${missing[*]}. Запустите от root или установите их вручную." >&2
    exit 1
  fi
  echo "Устанавливаю пакеты: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = --browser ] || exit 0

# The browser tests: Playwright from its lock file, driving Debian's chromium (it downloads no
# browser). Node and npm come with the machine: Debian's nodejs is too old for Playwright and its
# npm conflicts with the npm that the machine's nodejs carries, so neither is installed here.
browser="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "Для браузерных тестов нужны node (20 или новее) и npm: их нет в PATH." >&2
  exit 1
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "Для браузерных тестов нужен node 20 или новее, установлен $(node --version)." >&2
  exit 1
fi
stamp="$browser/node_modules/.package-lock.sha256"
want="$(sha256sum "$browser/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "Устанавливаю пакеты браузерных тестов (npm ci)"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" > "$stamp"
fi
