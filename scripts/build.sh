#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (build output goes to stderr).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
build="${ZYQ_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
# Configure every time: a new component folder is picked up without a clean build.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >&2
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" --parallel "$jobs" >&2
