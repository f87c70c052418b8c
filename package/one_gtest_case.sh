#!/bin/sh
# one_gtest_case.sh <Suite.Case> <command...>: runs one case of a GoogleTest
# program (the command, which passes its last arguments on to the program)
# and fails unless exactly that case ran and passed, so that a renamed case
# cannot leave the filter matching nothing. A skipped case ends with 77.
case_name=${1:?usage: one_gtest_case.sh <Suite.Case> <command...>}
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" "--gtest_filter=$case_name" >"$out" 2>&1
status=$?
cat "$out"
[ "$status" -eq 0 ] || exit "$status"
grep -q '^\[  SKIPPED \] 1 test' "$out" && exit 77
grep -q '^\[  PASSED  \] 1 test\.' "$out" || { echo "one_gtest_case.sh: $case_name did not run and pass"; exit 1; }
