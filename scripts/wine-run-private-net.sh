#!/usr/bin/env bash
# Runs a Windows program under Wine in a network namespace of its own, for
# tests that bind fixed ports. Wine's sockets belong to the wine server of the
# prefix, so the program gets a server of its own: a private prefix that
# shares the project prefix's files (hard links) but not its server, started
# inside the namespace and ended with the program.
#   wine-run-private-net.sh <program.exe> [args...]
#   wine-run-private-net.sh --linux <command> [args...]   a Linux command in a new
#     namespace; the Windows programs it starts through this script join it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
base=${PELORIN_WINEPREFIX:-$repo/build/wine-prefix}

if [ -z "${PELORIN_IN_PRIVATE_NET:-}" ]; then
  # The shared prefix is made (or checked) outside the namespace.
  PELORIN_WINE_PREPARE_ONLY=1 "$repo/scripts/wine-run.sh"
  map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  exec unshare --net "${map[@]}" env PELORIN_IN_PRIVATE_NET=1 "$0" "$@"
fi

ip link set lo up
if [ "${1:-}" = --linux ]; then
  shift
  exec "$@"
fi
work=$(mktemp -d)
prefix=$work/prefix
mkdir "$prefix"
cp -al "$base/drive_c" "$prefix/drive_c"
cp -a "$base/dosdevices" "$base"/*.reg "$prefix/"
cp -a "$base"/.update-timestamp "$base"/.ready "$prefix/" 2>/dev/null || true
cleanup() {
  WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
set +e
PELORIN_WINEPREFIX=$prefix "$repo/scripts/wine-run.sh" "$@"
rc=$?
exit $rc
