#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest.
# Extra arguments go to ctest (for example: -L unit, -R Url). No test found, or under CI
# (CI=true) a test that did not run, fails it (scripts/run-ctest.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
# The MCP SDK client that drives zyq_mcp in the end-to-end tests, exactly as locked.
(cd "$root/tests/mcp-client" && npm ci --no-audit --no-fund >&2)
# The dashboard's browser test drives Chromium with playwright-core, exactly as locked.
(cd "$root/tests/dashboard" && npm ci --no-audit --no-fund >&2)
build="${ZYQ_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$build"
exec bash "$root/scripts/run-ctest.sh" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
