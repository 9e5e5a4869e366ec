#!/usr/bin/env bash
# Installs what the build needs (when missing), configures and builds.
# The program lands at build/kelm. KELM_PRESET=asan|tsan picks another preset.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
source scripts/env.sh
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "$build_dir" "$@"
