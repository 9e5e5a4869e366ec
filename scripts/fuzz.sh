#!/usr/bin/env bash
# Fuzzes one target with libFuzzer: scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]
# TARGET is a fuzz/<TARGET>_fuzz.cpp name (json_reader, claude_stream, ...);
# `scripts/fuzz.sh list` names them all. Builds the "fuzz" preset first
# (ASan + UBSan, coverage from GCC's trace-pc; see fuzz/CMakeLists.txt).
#
# New inputs go to build-fuzz/corpus/TARGET (the checked-in seeds in
# fuzz/corpus/TARGET are read, never written); a crash or a broken
# invariant leaves its input in build-fuzz/crashes/TARGET/ and fails. Keep
# such an input as a regression case: copy it to fuzz/corpus/TARGET/crash-<what>,
# where the asan build's test run replays it from then on.
#
# KELM_FUZZ_JOBS (default 4) caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

targets() { ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz\.cpp$||'; }
if [ "${1:-}" = list ]; then targets; exit 0; fi
if [ $# -lt 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]  (scripts/fuzz.sh list)" >&2
  exit 2
fi
target="$1" seconds="$2"
shift 2
if ! targets | grep -qx "$target"; then
  echo "fuzz.sh: no target $target (scripts/fuzz.sh list)" >&2
  exit 2
fi

if [ -z "${KELM_FUZZ_SKIP_BUILD:-}" ]; then
  KELM_PRESET=fuzz ./build.sh -j "${KELM_FUZZ_JOBS:-4}" --target "fuzz_$target" >/dev/null
fi

work="$root/build-fuzz/corpus/$target"
crashes="$root/build-fuzz/crashes/$target"
mkdir -p "$work" "$crashes"
# Fixed here rather than inherited: CI's test settings do not suit the engine.
export ASAN_OPTIONS="${KELM_FUZZ_ASAN_OPTIONS:-abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec "$root/build-fuzz/fuzz/fuzz_$target" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$crashes/" "$@" \
  "$work" "$root/fuzz/corpus/$target"
