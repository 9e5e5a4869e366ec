#!/usr/bin/env bash
# Installs what the build needs (when missing), builds everything and runs the
# whole test suite through CTest. Exits non-zero on any failure. With
# KELM_CI set (as .ci/run does), the sanitizer jobs follow
# (scripts/ci_sanitizers.sh).
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
source scripts/env.sh
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" "$@")
# CI (.ci/run) goes on with the sanitizer builds and short fuzz runs.
if [ -n "${KELM_CI:-}" ]; then
  ./scripts/ci_sanitizers.sh
fi
