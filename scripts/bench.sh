#!/usr/bin/env bash
# Benchmarks: installs what is missing, builds optimised and runs every
# benchmark, or only those whose names are given (e.g. scripts/bench.sh velbo_cipher_bench).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release
names=("$@")
if ((${#names[@]} == 0)); then mapfile -t names < build/release/benchmarks.txt; fi
# velbo_wine_bench runs velbo.exe and Wine's own loopback copy from the
# Windows flavour.
for name in "${names[@]}"; do
  [ "$name" != velbo_wine_bench ] || scripts/build.sh windows velbo wine_loopback_copy
done
for name in "${names[@]}"; do
  exe=$(find build/release/bench -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$exe" ] || { echo "no benchmark named $name" >&2; exit 2; }
  echo "== $name"
  "$exe"
done
