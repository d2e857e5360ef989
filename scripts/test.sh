#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest.
# Extra arguments go to ctest (for example: -L unit, -R Url).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${ZYQ_BUILD_DIR:-$root/build}"
# The dashboard's browser test drives Chromium with playwright-core, exactly as locked.
(cd "$root/tests/dashboard" && npm ci --no-audit --no-fund --loglevel=error) >&2
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$build"
exec ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@"
