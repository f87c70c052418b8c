#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each from its
# seeds, sharing a time budget; any finding fails.
#   scripts/fuzz.sh [total seconds]   (default 45)
set -euo pipefail
cd "$(dirname "$0")/.."

total=${1:-45}
scripts/build.sh fuzz
targets=(fuzz/*/)
per_target=$(( total / ${#targets[@]} ))
(( per_target > 0 )) || per_target=1
for dir in "${targets[@]}"; do
  name=$(basename "$dir")
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus"
  echo "== fuzzing $name for ${per_target}s"
  if ! "build/fuzz/fuzz/$name/${name}_fuzz" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build/fuzz/$name-" "$corpus" "$dir/seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzing $name found a fault; input and log in build/fuzz/" >&2
    exit 1
  fi
  tail -n 1 "$log"
done
