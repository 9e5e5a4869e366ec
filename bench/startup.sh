#!/usr/bin/env bash
# Start-up cost of the CLI: whole-process time of `kelm --version` (and
# `kelm --help`) against /bin/true, which is the floor of starting any
# process here. Uses hyperfine when installed, else a timed loop.
#
#   bench/startup.sh [path/to/kelm] [runs]
set -euo pipefail
kelm="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/kelm}"
runs="${2:-200}"
[[ -x "$kelm" ]] || { echo "no executable at $kelm (build first)" >&2; exit 2; }

if command -v hyperfine >/dev/null 2>&1; then
  exec hyperfine -N --warmup 20 --runs "$runs" "/bin/true" "$kelm --version" "$kelm --help"
fi

# Mean wall time per run in microseconds over $runs runs.
per_run_us() {
  local start end i
  for ((i = 0; i < 20; i++)); do "$@" >/dev/null 2>&1 || true; done  # warm the page cache
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

t_true=$(per_run_us /bin/true)
t_version=$(per_run_us "$kelm" --version)
t_help=$(per_run_us "$kelm" --help)
printf '%-22s %8s us/run\n' "/bin/true" "$t_true" "kelm --version" "$t_version" "kelm --help" "$t_help"
printf 'kelm --version minus /bin/true: %s us\n' "$((t_version - t_true))"
