#!/bin/sh
# Runs one of the window layer's test programs (the smoke program, the page
# bridge's) on a virtual display. Skips (77) only when no display server can
# be started, and fails instead under CI.
program=${1:?usage: gtk_smoke_test.sh <program>}
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run not found"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
# GTK and WebKit keep allocations for the life of the process by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# The program's own guard gives up after 90 s with a message; this bound,
# which also covers the display's start, only catches a program that hangs.
exec timeout 150 xvfb-run -a -s "-screen 0 1024x768x24" "$program"
