#!/usr/bin/env bash
# Builds zyq_cli (only what it needs, not the tests or the companions), then runs it with the
# arguments given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" zyq_cli
exec "${ZYQ_BUILD_DIR:-$root/build}/zyq-cli/zyq_cli" "$@"
