#!/usr/bin/env bash
# The test command: installs what is missing, builds with the sanitizers and
# runs every test (the bridge's threaded tests once more under
# ThreadSanitizer), then the fuzz targets for 45 s. Extra arguments go to
# ctest (e.g. -L velbo).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh asan
scripts/build.sh tsan
scripts/build.sh windows  # before the Linux tests: one of them runs velbo.exe under Wine
# The Wine prefix is made here, where its progress line shows, not inside a test.
PELORIN_WINE_PREPARE_ONLY=1 scripts/wine-run.sh
# Most tests wait on their peers, child processes and Wine rather than
# compute: twice as many at once as there are cores keeps the cores busy.
jobs=$(( $(nproc) * 2 ))
ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" "$@"
ctest --test-dir build/windows --output-on-failure -j "$jobs" "$@"
scripts/fuzz.sh 45
