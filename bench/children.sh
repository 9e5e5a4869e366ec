#!/usr/bin/env bash
# `kelm issue children` on large answers from a loopback server, against curl
# fetching the same answer and `curl | jq .` fetching and re-printing it:
# wall time per run and peak memory (maximum resident set size).
#
#   bench/children.sh [path/to/kelm] [runs]
#
# Answers of 1 MB and 10 MB come from bench/children_server.py. Uses
# hyperfine for the times when installed, else a timed loop; peak memory
# comes from GNU time (/usr/bin/time -v).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
kelm="${1:-$here/../build/kelm}"
runs="${2:-10}"
[[ -x "$kelm" ]] || { echo "no executable at $kelm (build first)" >&2; exit 2; }
kelm="$(cd "$(dirname "$kelm")" && pwd)/$(basename "$kelm")"
id=0b6a3c2e-7d41-4f5a-9b1e-2c3d4e5f6a7b

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A HOME of its own, so no user configuration takes part.
export HOME="$work/home" KELM_WORKSPACE_ID=ws-1
mkdir -p "$HOME"

per_run_ms() {  # mean wall time of "$@" in milliseconds over $runs runs
  local start end i
  "$@" >/dev/null 2>&1 || true
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000000))
}

peak_kib() {  # peak memory of the largest process of "$@"
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
}

for mb in 1 10; do
  python3 "$here/children_server.py" --mb "$mb" >"$work/port" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
  port="$(head -1 "$work/port")"
  export KELM_SERVER_URL="http://127.0.0.1:$port"
  url="$KELM_SERVER_URL/api/issues/$id/children"
  bytes=$(curl -s "$url" | wc -c)
  echo "== answer of $bytes bytes"
  json=("$kelm" issue children "$id" --output json)
  table=("$kelm" issue children "$id" --output table)
  if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 2 --runs "$runs" "${json[*]}" "${table[*]}" "curl -s $url" \
      "sh -c 'curl -s $url | jq .'"
  else
    printf '%-28s %8s ms/run\n' \
      "kelm ... --output json" "$(per_run_ms "${json[@]}")" \
      "kelm ... --output table" "$(per_run_ms "${table[@]}")" \
      "curl" "$(per_run_ms curl -s "$url")" \
      "curl | jq ." "$(per_run_ms sh -c "curl -s '$url' | jq .")"
  fi
  printf 'peak memory (KiB): kelm json %s, kelm table %s, curl %s, jq %s\n' \
    "$(peak_kib "${json[@]}")" "$(peak_kib "${table[@]}")" "$(peak_kib curl -s "$url")" \
    "$(curl -s "$url" | /usr/bin/time -f '%M' jq . 2>&1 >/dev/null | tail -1)"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
