#!/usr/bin/env bash
# The main job: installs what is missing, builds velbo, the test node and the
# key encoder optimised (nothing else), and runs velbo on 127.0.0.1:11500
# against the test node on loopback until Ctrl-C stops both (run-proxy.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
echo "building velbo, the test node and the key encoder (build/release; a few minutes the first time)"
scripts/build.sh release velbo velbo_test_node velbo_keygen
exec scripts/run-proxy.sh build/release
