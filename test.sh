#!/usr/bin/env bash
# Installs what the build needs (when missing), builds everything and runs the
# whole test suite through CTest. Exits non-zero on any failure. The
# sanitizer jobs are scripts/ci_sanitizers.sh (CI runs them after this).
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
source scripts/env.sh
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" "$@")
