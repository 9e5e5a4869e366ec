#!/usr/bin/env bash
# The daemon's crash and leak tests in full (CI runs them with 20 trials and
# 20 runs as part of daemon_test):
#   - crash test: a real `kelm daemon` killed with SIGKILL at random points
#     of a task (preparation, mid-stream, report write, delivery) and started
#     again, CRASH_TEST_TRIALS times (default 100);
#   - leak test: LEAK_TEST_RUNS task runs (default 100) through one daemon,
#     mixing server cancels, agent timeouts, idle-watchdog stops and agents
#     whose children ignore SIGTERM.
# Builds what they need first (kelm, daemon_test; KELM_JOBS caps the build
# jobs, default 4). Prints each test's figures ("crash test: …",
# "leak test: …") and exits non-zero when either fails. CRASH_TEST_SEED
# replays one random sequence of kill points. Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."
./build.sh -j "${KELM_JOBS:-4}" --target kelm daemon_test >/dev/null
source scripts/env.sh
export CRASH_TEST_TRIALS="${CRASH_TEST_TRIALS:-100}"
export LEAK_TEST_RUNS="${LEAK_TEST_RUNS:-100}"
log="$(mktemp -t kelm-durability-XXXXXX.log)"
trap 'rm -f "$log"' EXIT
status=0
"$build_dir/daemon_test" --gtest_filter='DaemonCrashTest.*:DaemonLeakTest.*' >"$log" 2>&1 || status=$?
grep -E '^(crash test|leak test):|^\[ *(OK|FAILED|PASSED) *\]' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "durability tests failed; their output:" >&2
  grep -vE ' (DBG|INF) ' "$log" | tail -n 80 >&2
fi
exit "$status"
