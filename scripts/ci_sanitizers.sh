#!/usr/bin/env bash
# The sanitizer jobs, run by .ci/run after the other jobs (KELM_SANITIZERS=0
# skips them), or by hand after a normal build (build/kelm must exist):
#   1. ASan + UBSan (the asan preset) on every module but cmd, with the fuzz
#      corpora replayed as tests (fuzz_*). cmd is left out to save its
#      build: its tests drive the kelm executable through the parsers and
#      threads the other modules' tests already cover;
#   2. ThreadSanitizer (the tsan preset) on the modules that run threads
#      (base, platform, net, agent, daemon); cli and cmd start no threads of
#      their own;
#   3. KELM_FUZZ_SECONDS (default 20) of libFuzzer on each target that needs
#      only the base and platform libraries (the JSON reader, the path
#      rules; the writer after its open finding, below): the others would
#      need every library built a third time.
# The tests that start kelm (the CLI harness, the task preparation helper)
# start build/kelm, so neither sanitizer build compiles the command layer.
#
# Time budget: with KELM_CI_DEADLINE (epoch seconds, set by .ci/run) a job
# starts only when the time left covers its tests, and its build stops when
# only that much is left. A job cut short that way is reported and skipped,
# not failed: it happens when the compiler cache is cold (a first run, a
# changed toolchain, an edit to a header everything includes), and the
# cache keeps what was compiled, so the next run goes further. A failing
# build or test fails the run.
#
# KELM_JOBS caps parallel compile and test jobs (default: nproc). Each step
# prints its wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KELM_JOBS:-$(nproc)}"
fuzz_seconds="${KELM_FUZZ_SECONDS:-20}"
deadline="${KELM_CI_DEADLINE:-}"
asan_modules=(base platform net cli agent daemon)
tsan_modules=(base platform net agent daemon)
# libFuzzer picks a new seed each run, so each CI run explores further; a
# failing run's log names the seed and the input's bytes, and the input is
# left in build-fuzz/crashes/TARGET/.
fuzz_targets=(json_reader json_writer win_path)
# Seconds each job's tests take on two cores with warm builds, with room to
# spare (measured: see README, "Sanitizers and fuzzing").
asan_test_budget="${KELM_ASAN_TEST_SECONDS:-600}"
tsan_test_budget="${KELM_TSAN_TEST_SECONDS:-600}"
fuzz_budget=$(( ${#fuzz_targets[@]} * (fuzz_seconds + 15) ))

if [ ! -x build/kelm ]; then
  echo "ci_sanitizers.sh: build/kelm is missing; run ./build.sh first" >&2
  exit 2
fi

skipped=()
left() { echo $(( deadline - $(date +%s) )); }

step() {
  local name="$1"
  shift
  echo "== $name" >&2
  TIMEFORMAT="== $name: %R s wall, %U s user, %S s system"
  time "$@"
}

# build JOB TEST_BUDGET PRESET TARGETS...: configures and builds within the
# time left less TEST_BUDGET; fails only when the build itself fails.
# Returns 3 when the job is cut short by the budget.
build() {
  local job="$1" reserve="$2" preset="$3"
  shift 3
  local limit=()
  if [ -n "$deadline" ]; then
    local secs=$(( $(left) - reserve ))
    if [ "$secs" -lt 60 ]; then
      skipped+=("$job: no time left to start it")
      return 3
    fi
    limit=(timeout "$secs")
  fi
  cmake --preset "$preset" -DKELM_TEST_PROGRAM="$PWD/build/kelm" >/dev/null || return
  local rc=0
  step "$job build" "${limit[@]}" env KELM_PRESET="$preset" ./build.sh -j "$jobs" "$@" || rc=$?
  if [ "$rc" = 124 ]; then
    skipped+=("$job: its build did not finish within the time budget (the compiler cache keeps what was built)")
    return 3
  fi
  return "$rc"
}

# Sanitizer reports fail the test that raised them.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}"

labels() { echo "^($(IFS='|'; echo "$*"))\$"; }
targets() { local t=(); for m in "$@"; do t+=(--target "${m}_test"); done; echo "${t[@]}"; }

# shellcheck disable=SC2046
if build asan $(( asan_test_budget + tsan_test_budget + fuzz_budget )) asan \
    $(targets "${asan_modules[@]}") --target fuzz_all; then
  step "asan tests" ctest --test-dir build-asan --output-on-failure -j "$jobs" \
    -L "$(labels "${asan_modules[@]}" fuzz)"
else
  rc=$?; [ "$rc" = 3 ] || exit "$rc"
fi

# shellcheck disable=SC2046
if build tsan $(( tsan_test_budget + fuzz_budget )) tsan $(targets "${tsan_modules[@]}"); then
  step "tsan tests" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
    -L "$(labels "${tsan_modules[@]}")"
else
  rc=$?; [ "$rc" = 3 ] || exit "$rc"
fi

if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz_build_targets=()
  for t in "${fuzz_targets[@]}"; do fuzz_build_targets+=(--target "fuzz_$t"); done
  if build fuzz "$fuzz_budget" fuzz "${fuzz_build_targets[@]}"; then
    mkdir -p build-fuzz/logs
    for t in "${fuzz_targets[@]}"; do
      log="build-fuzz/logs/$t.log"
      if ! KELM_FUZZ_SKIP_BUILD=1 ./scripts/fuzz.sh "$t" "$fuzz_seconds" >"$log" 2>&1; then
        tail -n 100 "$log" >&2
        echo "== fuzz $t: failed; the input is in build-fuzz/crashes/$t/" >&2
        exit 1
      fi
      # The engine's last status line: executions, coverage, corpus.
      echo "== fuzz $t: $(grep -E '^#[0-9]+' "$log" | tail -n 1)" >&2
    done
  else
    rc=$?; [ "$rc" = 3 ] || exit "$rc"
  fi
fi

if [ ${#skipped[@]} -gt 0 ]; then
  echo "== sanitizer jobs cut short by the time budget (not failures):" >&2
  printf '==   %s\n' "${skipped[@]}" >&2
fi
