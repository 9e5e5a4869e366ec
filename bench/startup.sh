#!/usr/bin/env bash
# Start-up cost of the CLI: whole-process time of `kelm --version` (and
# `kelm --help`, `kelm daemon --help`) against /bin/true (the floor of starting any process here),
# a dynamically linked C++ hello world (bench/hello.cpp) and `git --version`.
# First the paired comparison (bench/spawn_pairs.cpp: the two programs run
# alternately, medians of the wall-time ratios and of the minor page
# faults), the figure that holds on a busy machine. Then hyperfine when
# installed, else a timed loop; with valgrind installed it also counts each
# program's instructions (loader included).
#
#   bench/startup.sh [path/to/kelm] [runs] [pairs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kelm="${1:-$here/../build/kelm}"
runs="${2:-200}"
pairs="${3:-300}"
[[ -x "$kelm" ]] || { echo "no executable at $kelm (build first)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
hello="$work/hello"
"${CXX:-g++}" -O2 -o "$hello" "$here/hello.cpp"
"${CXX:-g++}" -O2 -o "$work/spawn_pairs" "$here/spawn_pairs.cpp"

"$work/spawn_pairs" "$pairs" -- "$hello" -- "$kelm" --version
"$work/spawn_pairs" "$pairs" -- git --version -- "$kelm" --version
[[ "${KELM_BENCH_PAIRS_ONLY:-}" == 1 ]] && exit 0

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$runs" "/bin/true" "$hello" "git --version" "$kelm --version" "$kelm --help" "$kelm daemon --help"
else
  # Mean wall time per run in microseconds over $runs runs.
  per_run_us() {
    local start end i
    for ((i = 0; i < 20; i++)); do "$@" >/dev/null 2>&1 || true; done  # warm the page cache
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
  }
  printf '%-22s %8s us/run\n' \
    "/bin/true" "$(per_run_us /bin/true)" \
    "hello world (C++)" "$(per_run_us "$hello")" \
    "git --version" "$(per_run_us git --version)" \
    "kelm --version" "$(per_run_us "$kelm" --version)" \
    "kelm --help" "$(per_run_us "$kelm" --help)" \
    "kelm daemon --help" "$(per_run_us "$kelm" daemon --help)"
fi

if command -v valgrind >/dev/null 2>&1; then
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  printf '%-22s %12s instructions\n' \
    "hello world (C++)" "$(instructions "$hello")" \
    "git --version" "$(instructions git --version)" \
    "kelm --version" "$(instructions "$kelm" --version)" \
    "kelm daemon --help" "$(instructions "$kelm" daemon --help)"
fi
