#!/usr/bin/env bash
# The main job: installs what is missing, builds optimised, and runs velbo on
# 127.0.0.1:11500 against the bundled test node on loopback (salsa20 with the
# http obfuscation, a fresh key each run) until Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release

bin=build/release
port=11500
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
encoded_key=$("$bin/tools/key_encoder/velbo_keygen" "$key")
node_out=$(mktemp)
node_pid=""
velbo_pid=""
cleanup() {
  for pid in $velbo_pid $node_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$node_out"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The node resolves the names it is asked for, so any site can be reached.
"$bin/tools/test_node/velbo_test_node" --listen 127.0.0.1:0 --cipher salsa20 --key "$key" --obfs http \
  --resolve >"$node_out" &
node_pid=$!
node_port=""
for _ in $(seq 200); do
  node_port=$(sed -n 's/^listen .*port=\([0-9]*\).*/\1/p' "$node_out")
  [ -n "$node_port" ] && break
  sleep 0.05
done
[ -n "$node_port" ] || { echo "the test node did not start" >&2; exit 1; }

# Without rule lists, every destination that is not private goes through the node.
"$bin/local_proxy/velbo" -s 127.0.0.1 -p "$node_port" -b 127.0.0.1 -l "$port" -m salsa20 -k "$encoded_key" \
  --obfs http --ip-acl-mode 1 --host-acl-mode 1 &
velbo_pid=$!

cat <<MSG
velbo listens on 127.0.0.1:$port (SOCKS5 and HTTP proxy) and relays through the test node
on 127.0.0.1:$node_port (salsa20, http obfuscation). Point a client at it, for example:
  curl --socks5-hostname 127.0.0.1:$port https://example.com/
  curl -x http://127.0.0.1:$port https://example.com/
Stop both with Ctrl-C.
MSG
wait -n "$velbo_pid" "$node_pid"
