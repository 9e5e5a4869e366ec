#!/usr/bin/env bash
# Installs what the build needs (when missing), builds everything and runs the
# whole test suite through CTest. Exits non-zero on any failure. With
# KELM_SANITIZERS=1 the sanitizer jobs follow (scripts/ci_sanitizers.sh).
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
source scripts/env.sh
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" "$@")
# The sanitizer builds and short fuzz runs, when asked for.
if [ "${KELM_SANITIZERS:-}" = 1 ]; then
  ./scripts/ci_sanitizers.sh
fi
