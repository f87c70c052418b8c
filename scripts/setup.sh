#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++
  libev-dev libudns-dev libmbedtls-dev libmaxminddb-dev zlib1g-dev
  libsodium-dev  # cipher oracle of the tests, benchmark and test node only
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 iproute2
  clang libclang-rt-14-dev
  python3-cryptography libmaxmind-db-writer-perl
  g++-mingw-w64-x86-64-posix wine64
  libasio-dev nlohmann-json3-dev libz-mingw-w64-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
