#!/usr/bin/env bash
# Installs what the build needs (when missing), configures and builds.
# The program lands at build/kelm. KELM_PRESET=asan|tsan picks another preset;
# KELM_PRESET=windows cross-builds build-windows/kelm.exe (the MinGW dependency
# prefix is built first when absent, see scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
source scripts/env.sh
if [ "$preset" = windows ]; then
  KELM_WINDOWS_PREFIX="$(./scripts/windows-deps.sh)"
  export KELM_WINDOWS_PREFIX
  # A new prefix (new source versions) needs a new configuration.
  if ! grep -q "^KELM_WINDOWS_PREFIX:[A-Z]*=${KELM_WINDOWS_PREFIX}\$" "$build_dir/CMakeCache.txt" 2>/dev/null; then
    rm -f "$build_dir/build.ninja" "$build_dir/CMakeCache.txt"
  fi
fi
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "$build_dir" "$@"
