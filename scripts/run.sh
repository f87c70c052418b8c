#!/usr/bin/env bash
# The main job: installs what is missing, builds optimised and runs velbo on
# 127.0.0.1:11500 until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release

port=11500
cat <<MSG
velbo listens on 127.0.0.1:$port (SOCKS5 and HTTP proxy). Stop it with Ctrl-C.
MSG
exec build/release/local_proxy/velbo -s 127.0.0.1 -p 8388 -b 127.0.0.1 -l "$port" -m none --obfs none
