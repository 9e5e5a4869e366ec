#!/usr/bin/env bash
# The sanitizer jobs, run by test.sh after the normal suite when
# KELM_SANITIZERS=1 (`KELM_SANITIZERS=1 .ci/run`). Not yet part of every CI
# run: with a cold compiler cache they alone pass CI's time budget.
#   1. ASan + UBSan (the asan preset) on every module but cmd, with the fuzz
#      corpora replayed as tests (fuzz_*). cmd is left out to save its
#      build: its tests drive the kelm executable through the parsers and
#      threads the other modules' tests already cover;
#   2. ThreadSanitizer on the modules that run threads (base, platform, net,
#      agent, daemon); cli and cmd start no threads of their own;
#   3. only when KELM_FUZZ_SECONDS > 0 (default 0): a short libFuzzer run of
#      every target, which needs a third build of every library (the fuzz
#      preset) and does not fit CI's budget with a cold compiler cache.
# KELM_JOBS caps parallel compile and test jobs (default: nproc). Each step
# prints its wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KELM_JOBS:-$(nproc)}"
fuzz_seconds="${KELM_FUZZ_SECONDS:-0}"
asan_modules=(base platform net cli agent daemon)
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

labels() { echo "^($(IFS='|'; echo "$*"))\$"; }

# kelm itself: the daemon's tests start it.
asan_targets=(--target kelm --target fuzz_all)
for m in "${asan_modules[@]}"; do asan_targets+=(--target "${m}_test"); done
step "asan build" env KELM_PRESET=asan ./build.sh -j "$jobs" "${asan_targets[@]}"
step "asan tests" ctest --test-dir build-asan --output-on-failure -j "$jobs" -L "$(labels "${asan_modules[@]}" fuzz)"

tsan_targets=()
for m in "${tsan_modules[@]}"; do tsan_targets+=(--target "${m}_test"); done
step "tsan build" env KELM_PRESET=tsan ./build.sh -j "$jobs" "${tsan_targets[@]}"
step "tsan tests" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L "$(labels "${tsan_modules[@]}")"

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
