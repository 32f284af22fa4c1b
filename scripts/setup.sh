#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the exchange needs.
# Idempotent: when everything is already there it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libssl-dev libfmt-dev libre2-dev libicu-dev
  libarchive-dev zlib1g-dev libpugixml-dev libc-ares-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-openpyxl python3-gammu sip-tester sox baresip curl
  desktop-file-utils
  clang-19 libclang-rt-19-dev llvm-19
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Нужны пакеты: ${missing[*]}. Запустите от root или установите их вручную." >&2
  exit 1
fi
echo "Устанавливаю пакеты: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
