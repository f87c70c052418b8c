#!/usr/bin/env bash
# run.sh's start (run-proxy.sh) in network namespaces of its own, where port
# 11500 is the test's: each form of a holder of the port, in a namespace of
# its own, is named in one line and nothing starts; a free port is announced
# only once velbo takes connections, and a client reaches a loopback origin
# through the test node.
#   run_proxy_test.sh BUILD_DIR (with velbo, the test node, the key encoder and velbo_socks5)
set -uo pipefail
build=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)

# What holds the port: KIND ADDRESS [dev=DEVICE] [v6only]. ss shows them as
# 127.0.0.1:11500, 127.0.0.1%lo:11500, 0.0.0.0:11500, 0.0.0.0%lo:11500,
# *:11500 (IPv6 and IPv4), [::]:11500 (IPv6 only), [::ffff:127.0.0.1]:11500
# and [::ffff:127.0.0.1]%lo:11500.
holders=("tcp 127.0.0.1" "tcp 127.0.0.1 dev=lo" "tcp 0.0.0.0" "udp 0.0.0.0 dev=lo" "tcp ::" "tcp :: v6only"
         "udp ::ffff:127.0.0.1" "udp ::ffff:127.0.0.1 dev=lo" "udp 127.0.0.1")

if [ -z "${RUN_PROXY_TEST_CASE:-}" ]; then
  namespaces=(--net)
  [ "$(id -u)" = 0 ] || namespaces+=(--user --map-root-user)
  if ! unshare "${namespaces[@]}" true 2>/dev/null; then
    [ -z "${CI:-}" ] || { echo "FAILED: no network namespace (unshare)"; exit 1; }
    echo "skipped: no network namespace (unshare)"
    exit 77
  fi
  failed_cases=0
  for case in "${holders[@]}" free; do
    unshare "${namespaces[@]}" env RUN_PROXY_TEST_CASE="$case" "$0" "$@" || failed_cases=$((failed_cases + 1))
  done
  [ $failed_cases -eq 0 ] && echo ok
  exit $((failed_cases > 0))
fi
ip link set lo up
failures=0
failed() { echo "FAILED: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# start NAME COMMAND...: runs COMMAND in the background, its output readable
# on the descriptor in ${NAME}_out, its pid in ${NAME}_pid.
start() {
  local name=$1 fd
  shift
  mkfifo "$work/$name"
  "$@" >"$work/$name" 2>&1 &
  printf -v "${name}_pid" %s $!
  exec {fd}<"$work/$name"
  printf -v "${name}_out" %s "$fd"
}

if [ "$RUN_PROXY_TEST_CASE" != free ]; then
  # Holds a socket until killed: holder PORT KIND ADDRESS [dev=DEVICE]
  # [v6only], prints "ready" once bound (and listening, for TCP).
  holder_code='
import signal, socket, sys
port, kind, address, options = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
family = socket.AF_INET6 if ":" in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if "v6only" in options else 0)
for option in options:
    if option.startswith("dev="):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, option[4:].encode())
s.bind((address, port))
if kind == "tcp":
    s.listen()
print("ready", flush=True)
signal.pause()
'
  held=$RUN_PROXY_TEST_CASE
  # shellcheck disable=SC2086 # the case's words are the holder's arguments
  start holder /usr/bin/python3 -c "$holder_code" 11500 $held
  if ! read -r -t 30 -u "$holder_out" _; then
    failed "the holder ($held) did not start"
  else
    out=$(timeout 60 "$repo/scripts/run-proxy.sh" "$build" 2>&1)
    status=$?
    [ $status -ne 0 ] || failed "$held: run-proxy.sh succeeded on a taken port"
    [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] && [[ "$out" == "run.sh: 127.0.0.1:11500 is taken (${held%% *} "* ]] \
      || failed "$held: not one line naming the taken port: $out"
  fi
  kill "$holder_pid"
  wait "$holder_pid" 2>/dev/null
  exit $((failures > 0))
fi

# A free port: an origin that answers one connection, then run-proxy.sh.
start origin /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0))
s.listen()
print("ready", s.getsockname()[1], flush=True)
c, _ = s.accept()
c.recv(100)
c.sendall(b"pong")
c.close()
'
read -r -t 30 -u "$origin_out" _ origin_port || { echo "FAILED: the origin did not start"; exit 1; }

start run "$repo/scripts/run-proxy.sh" "$build"
seen=()
# wait_for PATTERN: reads run-proxy.sh's lines until one matches.
wait_for() {
  local line
  for _ in $(seq 100); do
    IFS= read -r -t 30 -u "$run_out" line || break
    seen+=("$line")
    [[ "$line" == $1 ]] && return 0
  done
  failed "no line like '$1' came; its output was:"
  printf '  %s\n' "${seen[@]}"
  return 1
}
if wait_for "velbo listens on 127.0.0.1:11500 *"; then
  # At once: the announcement promises a port that takes connections.
  reply=$(printf ping | "$build/tools/socks5_client/velbo_socks5" --proxy 127.0.0.1:11500 --connect "localhost:$origin_port")
  [ "$reply" = pong ] || failed "no answer from the origin through velbo: '$reply'"
  wait_for "test node: accept * host=localhost port=$origin_port"
fi
kill -TERM "$run_pid"
wait "$run_pid"
status=$?
[ $status -eq 0 ] || failed "run-proxy.sh ended with status $status after SIGTERM"
[ -z "$(ss -Hlntu 'sport = :11500')" ] || failed "port 11500 is still held after run-proxy.sh ended"

exit $((failures > 0))
