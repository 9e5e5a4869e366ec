#!/usr/bin/env bash
# The sanitizer jobs of CI, run by test.sh after the normal suite when
# KELM_CI is set (.ci/run sets it):
#   1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#      (the asan preset), fuzz corpora replayed as tests among it;
#   2. the modules that run threads (base, platform, net, agent, daemon)
#      under ThreadSanitizer; cli and cmd are left out (their tests drive the
#      program through one thread, or through child processes TSan does not
#      follow), which saves their build;
#   3. a short libFuzzer run of every fuzz target (KELM_FUZZ_SECONDS each,
#      default 10; 0 skips the fuzz build).
# KELM_JOBS caps parallel compile and test jobs (default: nproc).
# Each step prints its wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KELM_JOBS:-$(nproc)}"
fuzz_seconds="${KELM_FUZZ_SECONDS:-10}"
tsan_modules=(base platform net agent daemon)

step() {
  local name="$1"
  shift
  echo "== $name" >&2
  TIMEFORMAT="== $name: %R s wall, %U s user, %S s system"
  time "$@"
}

# Sanitizer reports fail the test that raised them.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}"

step "asan build" env KELM_PRESET=asan ./build.sh -j "$jobs"
step "asan tests" ctest --test-dir build-asan --output-on-failure -j "$jobs"

tsan_targets=()
for m in "${tsan_modules[@]}"; do tsan_targets+=(--target "${m}_test"); done
label_regex="^($(IFS='|'; echo "${tsan_modules[*]}"))\$"
step "tsan build" env KELM_PRESET=tsan ./build.sh -j "$jobs" "${tsan_targets[@]}"
step "tsan tests" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L "$label_regex"

if [ "$fuzz_seconds" -gt 0 ]; then
  step "fuzz build" env KELM_PRESET=fuzz ./build.sh -j "$jobs" --target fuzz_all
  mkdir -p build-fuzz/logs
  for t in $(./scripts/fuzz.sh list); do
    log="build-fuzz/logs/$t.log"
    if ! KELM_FUZZ_SKIP_BUILD=1 ./scripts/fuzz.sh "$t" "$fuzz_seconds" >"$log" 2>&1; then
      tail -n 100 "$log" >&2
      echo "== fuzz $t: failed; the input is in build-fuzz/crashes/$t/" >&2
      exit 1
    fi
    # The engine's last status line: executions, coverage, corpus.
    echo "== fuzz $t: $(grep -E '^#[0-9]+' "$log" | tail -n 1)" >&2
  done
fi
