#!/usr/bin/env bash
# Runs ctest in the current folder with the given arguments, for scripts/test.sh and
# scripts/sanitize.sh. A run that finds no test fails. A test that did not run (a GoogleTest
# skip, which ctest reports as "Skipped", or a disabled test) passes ctest; this script names
# each one after ctest's summary, and under CI (CI=true), where everything the tests need is
# installed and they run as root, any one of them fails the run: a CI run must not go green on
# tests that never ran.
set -euo pipefail
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
status=0
ctest --no-tests=error "$@" | tee "$output" || status=$?

# ctest lists them at the end, one a line ("  12 - Suite.Name (Skipped)"), under this heading.
not_run="$(sed -n '/^The following tests did not run:$/,/^$/s/^[[:space:]]*[0-9][0-9]* - //p' "$output")"
if [ -n "$not_run" ]; then
  count="$(printf '%s\n' "$not_run" | wc -l)"
  if [ "${CI:-}" = true ]; then
    printf '\nCI: %s test(s) did not run, and every test must run under CI:\n' "$count" >&2
    status=1
  else
    printf '\nNote: %s test(s) did not run here (under CI=true this fails the run):\n' "$count" >&2
  fi
  sed 's/^/  /' <<<"$not_run" >&2
fi
exit "$status"
