#!/usr/bin/env bash
# Installs what the build needs (when missing), builds everything and runs the
# whole test suite through CTest. Exits non-zero on any failure. The
# sanitizer jobs are scripts/ci_sanitizers.sh (CI runs them after this).
set -euo pipefail
cd "$(dirname "$0")"
./build.sh
source scripts/env.sh
jobs="$(nproc)"
if [ "$preset" = windows ] && [ "$jobs" -lt 8 ]; then
  # Under wine a test spends most of its time waiting for Windows programs
  # to start (a wine start is slow, and the shards start kelm.exe thousands
  # of times), not computing. Eight at once keep two cores busy where two
  # at once leave them mostly idle: cmd_test's eight shards took 7 minutes
  # together on two cores, and each of them about as long alone.
  jobs=8
fi
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" "$@")
