#!/usr/bin/env bash
# Builds what is missing, then runs zyq_cli with the arguments given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
exec "${ZYQ_BUILD_DIR:-$root/build}/zyq-cli/zyq_cli" "$@"
