#!/usr/bin/env bash
# Runs a Windows program, or a Linux command that starts Windows programs,
# in a network namespace of its own, for tests that bind fixed ports.
#   wine-run-private-net.sh <program.exe> [args...]
#   wine-run-private-net.sh --linux <command> [args...]
# Wine's sockets are made by the wine server of the prefix, which would be the
# project prefix's server outside the namespace. So the namespace gets a
# private prefix with a server of its own: the project prefix seen through a
# copy-on-write overlay (in a mount namespace of its own, so the mount ends
# with it), ready at once, and whatever Wine writes stays in the overlay.
# Windows programs that the Linux command starts through this script (or
# through wine-run.sh) use that prefix and server. Signals reach the program,
# and no process of the run outlives it, even when this script is killed.
#
# When the namespace or the overlay cannot be made the run fails with CI set,
# and otherwise ends with status 77 (ctest's SKIP_RETURN_CODE).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
wine_run=$repo/scripts/wine-run.sh

# Started inside the namespace by the command below: its prefix is in place.
if [ -n "${PELORIN_PRIVATE_WINEPREFIX:-}" ]; then
  if [ "${1:-}" = --linux ]; then shift; exec "$@"; fi
  exec "$wine_run" "$@"
fi

cannot() {
  if [ -n "${CI:-}" ]; then
    echo "wine-run-private-net.sh: $1" >&2
    exit 1
  fi
  echo "wine-run-private-net.sh: skipped: $1" >&2
  exit 77
}

# Runs a command in the background and waits until it has really ended,
# passing INT, TERM and HUP on to the process that `signal_target` names: the
# caller signals this script (Ctrl+C to a console program is SIGINT under Wine).
run_passing_signals() {
  set +e
  # A command started in the background would ignore SIGINT from the start,
  # and a shell there could not even trap it.
  env --default-signal=INT,QUIT "$@" &
  child=$!
  for signal in INT TERM HUP; do
    trap 'kill -s '"$signal"' $(signal_target) 2>/dev/null' "$signal"
  done
  while :; do
    wait "$child"
    status=$?
    # A status above 128 is either the command's own end by a signal or a
    # signal that interrupted the wait; only a living command is waited for again.
    if [ "$status" -gt 128 ] && kill -0 "$child" 2>/dev/null; then continue; fi
    return "$status"
  done
}

if [ -z "${PELORIN_PRIVATE_NET_INSIDE:-}" ]; then
  # The project prefix is made (or checked) outside the namespace.
  PELORIN_WINE_PREPARE_ONLY=1 "$wine_run"
  # A process namespace too: when this run ends, or is killed, so is every
  # process in it (the wine server and its services among them). unshare
  # waits for the namespace's first process without passing signals on, and
  # dies with this script.
  namespaces=(--net --mount --pid --fork --kill-child --mount-proc)
  [ "$(id -u)" = 0 ] || namespaces+=(--user --map-root-user)
  unshare "${namespaces[@]}" true 2>/dev/null || cannot "no network, mount and process namespace (unshare)"
  signal_target() { pgrep -P "$child"; }
  run_passing_signals setpriv --pdeathsig KILL unshare "${namespaces[@]}" env PELORIN_PRIVATE_NET_INSIDE=1 "$0" "$@"
  exit "$?"
fi
unset PELORIN_PRIVATE_NET_INSIDE

ip link set lo up
# The ports the kernel picks for unbound sockets (32768-60999 by default)
# include the bridge relays' fixed 34010 and 34011; here they start above them,
# as in the GoogleTest programs' namespaces.
echo "35000 60999" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || cannot "no ephemeral port range of its own in the namespace"
# The range in force, read back, leaves the relays' ports (as the bridge
# defines them) free: a run without it would fail only now and then.
relay_ports=$(sed -n 's/^inline constexpr int [a-z]*_relay_port = \([0-9]*\);$/\1/p' "$repo/bridge/core/engine/packet_filter.h")
read -r low high < /proc/sys/net/ipv4/ip_local_port_range
for port in ${relay_ports:?no relay port found in bridge/core/engine/packet_filter.h}; do
  if [ "$low" -le "$port" ] && [ "$port" -le "$high" ]; then
    echo "wine-run-private-net.sh: the namespace's ephemeral ports $low-$high hold the bridge relay port $port" >&2
    exit 1
  fi
done
base=${PELORIN_WINEPREFIX:-$repo/build/wine-prefix}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelorin-wine.XXXXXX")
prefix=$work/prefix
cleanup() {
  # Bounded: a server that does not go is left to the end of the namespace.
  WINEPREFIX=$prefix timeout 20 /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix timeout 20 /usr/lib/wine/wineserver64 -w >/dev/null 2>&1 || true
  umount "$prefix" 2>/dev/null || umount -l "$prefix" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/changes" "$work/scratch" "$prefix"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/changes,workdir=$work/scratch" "$prefix" 2>/dev/null ||
  cannot "no overlay mount for a private Wine prefix"
export PELORIN_WINEPREFIX=$prefix PELORIN_PRIVATE_WINEPREFIX=$prefix

if [ "${1:-}" = --linux ]; then
  shift
else
  set -- "$wine_run" "$@"
fi
signal_target() { echo "$child"; }
run_passing_signals "$@"
exit "$?"
