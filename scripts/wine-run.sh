#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix, made on first
# use (under a lock, since tests start in parallel).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${PELORIN_WINEPREFIX:-$repo/build/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=/usr/lib/wine/wine64
mkdir -p "$(dirname "$WINEPREFIX")"
# Every wait is bounded: a prefix that cannot be made in time fails the run.
(
  flock -w 900 9 || { echo "wine-run.sh: $WINEPREFIX stayed locked" >&2; exit 1; }
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    echo "wine-run.sh: making the Wine prefix $WINEPREFIX (about half a minute, once)" >&2
    timeout 600 "$wine" wineboot -i >/dev/null 2>&1
    timeout 120 /usr/lib/wine/wineserver64 -w
    touch "$WINEPREFIX/.ready"
  fi
  if [ -n "${PELORIN_WINE_PREPARE_ONLY:-}" ]; then exit 0; fi
  # A wine server that outlives each program makes the next start cheap. Its
  # service processes are started here, away from the caller's output pipes, so
  # a test runner waiting for end of output does not wait for them. wineboot
  # takes well under a second on an idle machine, and up to about 12 s for the
  # first start in a new server under load; its bound stays well below the
  # 90 s the tests give a Windows program to come up, and a failure is said,
  # since nothing else would show where the time went.
  /usr/lib/wine/wineserver64 -p60 </dev/null >/dev/null 2>&1 9>&- || true
  timeout 60 "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- ||
    echo "wine-run.sh: wineboot ended with status $? (124: not within 60 s); starting the program anyway" >&2
) 9>"$WINEPREFIX.lock"
[ -z "${PELORIN_WINE_PREPARE_ONLY:-}" ] || exit 0
exec "$wine" "$@"
