#!/usr/bin/env bash
# CPU use of an idle daemon: starts `kelm daemon start --foreground` under a
# throw-away HOME with a saved token, a stand-in agent program on PATH and a
# named profile (so the default profile's port stays free), against a
# loopback stand-in of the service (bench/daemon_idle_server.py) that
# registers RUNTIMES runtimes (20 unless set) and acknowledges their
# heartbeats; once it is running, lets it idle and reports the CPU time it
# used as a share of one core, its threads, and the requests it made. The
# goal is under 0.1 % over 60 s and at most 12 threads.
#
#   [RUNTIMES=20] [SETTLE=2] bench/daemon_idle.sh [path/to/kelm] [seconds]
set -euo pipefail
kelm="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/kelm}"
secs="${2:-60}"
[[ -x "$kelm" ]] || { echo "no executable at $kelm (build first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelm-idle-XXXXXX")
pid=""
srv=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [[ -n "$srv" ]] && kill -0 "$srv" 2>/dev/null; then
    kill -TERM "$srv" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

profile="idle$$"
mkdir -p "$work/home/.kelm/profiles/$profile" "$work/bin"
printf '{"token": "idle-bench-token"}\n' >"$work/home/.kelm/profiles/$profile/config.json"
printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\n' >"$work/bin/claude"
chmod +x "$work/bin/claude"

python3 "$(dirname "$0")/daemon_idle_server.py" --runtimes "${RUNTIMES:-20}" >"$work/port" 2>"$work/requests" &
srv=$!
for _ in $(seq 1 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")

HOME="$work/home" PATH="$work/bin:$PATH" KELM_SERVER_URL="http://127.0.0.1:$port" \
  "$kelm" daemon start --foreground --profile "$profile" </dev/null >/dev/null 2>&1 &
pid=$!

log="$work/home/.kelm/profiles/$profile/daemon.log"
for _ in $(seq 1 200); do
  grep -q "starting daemon" "$log" 2>/dev/null && break
  sleep 0.05
done
grep -q "starting daemon" "$log" || { echo "daemon did not start:" >&2; cat "$log" "${log%.log}.err.log" >&2 || true; exit 1; }
# Idle means after start-up: the window opens once the control port reports
# the daemon running (registered, background loops started) and the one-off
# work right after that (the second agent probe, the first websocket dial)
# has had SETTLE seconds (2 unless set).
addr=$(sed -n 's/.*health server listening .*addr=\([0-9.:]*\).*/\1/p' "$log" | head -1)
for _ in $(seq 1 400); do
  curl -fsS --max-time 1 "http://$addr/health" 2>/dev/null | grep -q '"running"' && break
  sleep 0.05
done
curl -fsS --max-time 1 "http://$addr/health" 2>/dev/null | grep -q '"running"' ||
  { echo "daemon never reported running" >&2; cat "$log" >&2; exit 1; }
sleep "${SETTLE:-2}"

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # utime + stime
# The clock ticks count in 10 ms steps (0.1 % of 60 s is 6 of them): the
# threads' own run time and time slices (schedstat, in ns) say more. A
# thread that ends within the window drops out of this sum.
sched() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{r += $1; n += $3} END {print r, n}'; }
hz=$(getconf CLK_TCK)
read -r run0 slices0 < <(sched)
before=$(ticks)
sleep "$secs"
after=$(ticks)
read -r run1 slices1 < <(sched)
used=$((after - before))
threads=$(ls "/proc/$pid/task" | wc -l)
rss=$(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")
awk -v t="$used" -v hz="$hz" -v s="$secs" -v th="$threads" -v rss="$rss" 'BEGIN {
  printf "idle %d s: %d ticks (%.3f s CPU) = %.4f %% of one core; %d threads, RSS %s\n",
         s, t, t / hz, 100 * t / hz / s, th, rss
}'
echo "threads' run time $(( (run1 - run0) / 1000000 )) ms in $((slices1 - slices0)) time slices"
kill -TERM "$srv" 2>/dev/null || true
wait "$srv" 2>/dev/null || true
srv=""
echo "requests: $(cat "$work/requests")"
