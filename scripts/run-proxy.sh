#!/usr/bin/env bash
# run-proxy.sh BUILD_DIR: the second half of run.sh. Starts the test node and
# velbo from BUILD_DIR on loopback (salsa20 with the http obfuscation, a fresh
# key each run), velbo on 127.0.0.1:11500, says where to point a client once
# velbo's port takes connections, and runs until Ctrl-C stops both. The test
# node's lines (one per connection it carries) follow, marked "test node:".
set -euo pipefail
bin=${1:?usage: run-proxy.sh BUILD_DIR}
port=11500

fail() { echo "run.sh: $*" >&2; exit 1; }

# Sockets of any program on the port velbo needs, TCP or UDP, on 127.0.0.1 or
# on every address, IPv4 or IPv6 (mapped, dual-stack or IPv6-only), bound to
# a device or not: "tcp 0.0.0.0:11500, held by nc (pid 4242)" (the owner
# shows for one's own programs, or to root). ss writes the local address as
# 127.0.0.1:11500, 127.0.0.1%lo:11500, *:11500, [::]:11500 or
# [::ffff:127.0.0.1]%lo:11500: the device after "%" and the brackets go.
port_holders() {
  ss -Hlntup "sport = :$port" | awk -v p="$port" '
    BEGIN { split("127.0.0.1 0.0.0.0 * :: ::ffff:127.0.0.1 ::ffff:0.0.0.0", held, " ")
            for (i in held) holds[held[i]] = 1 }
    {
      host = $5
      if (!sub(":" p "$", "", host)) next
      sub(/%.*/, "", host)
      gsub(/[][]/, "", host)
    }
    host in holds {
      owner = ""
      if (match($0, /\("[^"]*",pid=[0-9]+/)) {
        split(substr($0, RSTART + 2, RLENGTH - 2), f, /",pid=/)
        owner = ", held by " f[1] " (pid " f[2] ")"
      }
      print $1 " " $5 owner
    }'
}

holder=$(port_holders | head -n1)
[ -z "$holder" ] || fail "127.0.0.1:$port is taken ($holder); stop that program, then run again"

key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
encoded_key=$("$bin/tools/key_encoder/velbo_keygen" "$key")
work=$(mktemp -d)
node_pid=""
velbo_pid=""
cleanup() {
  for pid in $velbo_pid $node_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The node resolves the names it is asked for, so any site can be reached. Its
# first line says where it listens.
mkfifo "$work/node"
"$bin/tools/test_node/velbo_test_node" --listen 127.0.0.1:0 --cipher salsa20 --key "$key" --obfs http \
  --resolve >"$work/node" &
node_pid=$!
exec {node_out}<"$work/node"
read -r -t 30 -u "$node_out" listen || fail "the test node did not start"
node_port=$(sed -n 's/^listen .*port=\([0-9]*\).*/\1/p' <<<"$listen")
[ -n "$node_port" ] || fail "the test node did not say where it listens: $listen"
sed -u 's/^/test node: /' <&"$node_out" &

# Rule-list modes 1: with no rule lists, every destination that is not
# private goes through the node (mode 0 would send everything direct).
"$bin/local_proxy/velbo" -s 127.0.0.1 -p "$node_port" -b 127.0.0.1 -l "$port" -m salsa20 -k "$encoded_key" \
  --obfs http --ip-acl-mode 1 --host-acl-mode 1 &
velbo_pid=$!

# velbo says nothing once it listens: watch for its TCP and UDP sockets.
listening() { [ "$(ss -Hlntup "sport = :$port" | grep -c "pid=$velbo_pid,")" -ge 2 ]; }
for _ in $(seq 400); do
  listening && break
  kill -0 "$velbo_pid" 2>/dev/null || break
  sleep 0.05
done
if ! listening; then
  kill -0 "$velbo_pid" 2>/dev/null && fail "velbo did not come to listen on 127.0.0.1:$port in 20 s"
  status=0
  wait "$velbo_pid" || status=$?
  fail "velbo stopped (exit status $status) before it listened on 127.0.0.1:$port; its log is above"
fi

cat <<MSG
velbo listens on 127.0.0.1:$port (SOCKS5 and HTTP proxy) and relays through the test node
on 127.0.0.1:$node_port (salsa20, http obfuscation). Point a client at it, for example:
  curl --socks5-hostname 127.0.0.1:$port https://example.com/
  curl -x http://127.0.0.1:$port https://example.com/
Stop both with Ctrl-C.
MSG
wait -n "$velbo_pid" "$node_pid"
