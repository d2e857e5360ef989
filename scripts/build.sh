#!/usr/bin/env bash
# Installs what is missing and builds everything into build/ (build output goes to stderr).
# Arguments, when given, name the only targets to build.
# A build with nothing to do prints nothing; one that builds shows its whole output as it goes,
# and a failed one shows all of it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
build="${ZYQ_BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 2)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi

# Copies its input to stdout, except that the lines of a build with nothing to do are held back
# in file $1 until a line of real work comes (then they are shown first, and the rest passes).
hold_idle_lines() {
  local held="$1" line passing=0
  : >"$held"
  while IFS= read -r line; do
    if [ "$passing" = 0 ]; then
      case "$line" in
        "ninja: Entering directory"* | "ninja: no work to do.")
          printf '%s\n' "$line" >>"$held"
          continue
          ;;
      esac
      passing=1
      cat "$held"
      : >"$held"
    fi
    printf '%s\n' "$line"
  done
}

held="$(mktemp)"
trap 'rm -f "$held"' EXIT
# CMake re-runs by itself when a CMakeLists.txt changes or a component folder appears.
status=0
cmake --build "$build" --parallel "$jobs" ${1:+--target "$@"} 2>&1 | hold_idle_lines "$held" >&2 || status=$?
if [ "$status" != 0 ]; then
  cat "$held" >&2
  exit "$status"
fi
