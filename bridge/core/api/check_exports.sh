#!/usr/bin/env bash
# check_exports.sh <nm|objdump> <library> <header>: the library exports exactly
# the 25 VQBridge_ functions the header declares, and nothing else.
set -euo pipefail
lister=$1 library=$2 header=$3

expected=$(grep -oE '\bVQBridge_[A-Za-z0-9]+\(' "$header" | tr -d '(' | sort -u)
case "$lister" in
  *objdump)
    # The export directory's name table: lines "[  n] name" after its heading.
    actual=$("$lister" -p "$library" |
      awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[ *[0-9]+\]/ {print $NF; next} on {on = 0}' | sort -u) ;;
  *)
    actual=$("$lister" -D --defined-only "$library" | awk 'NF == 3 {print $3}' | sort -u) ;;
esac

count=$(grep -c . <<<"$expected" || true)
if [ "$count" -ne 25 ]; then
  echo "the header declares $count VQBridge_ functions, not 25:" >&2
  echo "$expected" >&2
  exit 1
fi
if [ "$expected" != "$actual" ]; then
  echo "exports of $library differ from the header (< header, > library):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "$library exports the $count VQBridge_ functions and nothing else"
