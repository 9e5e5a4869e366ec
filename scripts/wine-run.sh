#!/usr/bin/env bash
# Runs a Windows program under wine for the cross build's tests (CTest's
# cross-compiling emulator): a private wine prefix, no debug chatter, no
# display, no offer to install Mono or Gecko. The prefix is created once,
# under a lock, so parallel tests do not race to initialise it.
set -euo pipefail
export WINEPREFIX="${KELM_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kelm-wine}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/.kelm-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.kelm-ready" ]; then
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
    touch "$WINEPREFIX/.kelm-ready"
  fi
  exec 9>&-
fi
# The wine process that finds no wineserver starts one, and the server (with
# the service processes it starts) keeps that process's standard output and
# error open until the last wine program of the prefix ends: CTest, waiting
# for the output to close, would count the first tests started as running to
# the end of the whole run, holding their parallel slots. Started here first
# without those descriptors, the server holds nothing of a test's.
# The same holds for the service processes (services, plugplay, winedevice)
# that the first program of a server session starts: a program that does
# nothing starts them here, without a test's descriptors. When they already
# run it costs a fraction of a second.
# A server that has been idle for its persistence time shuts down, and a
# program that joins it during its way out is left without a server. A job
# that runs many programs one after another sets KELM_WINESERVER_PERSIST
# empty: its server then stays until the job ends it (wineserver -k).
wineserver "-p${KELM_WINESERVER_PERSIST-5}" </dev/null >/dev/null 2>&1 || true
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true

# Wine starts every Windows child as a Unix process of its own, forked off
# so that it is no descendant of this script, and that process keeps the
# Unix standard error (and, without handles of its own, standard output) of
# the program that started it. A child the test left running (a job's
# kill-on-close or a kill that wine did not carry out) would so hold the
# program's output pipes (below), and through their copiers CTest's output
# pipe and the test's entry, until its time limit. When the program has
# ended, every process of this prefix still holding one of those pipes is the
# test's own leftover and is ended here. The prefix's shared processes (the
# server and its services) are started above without the test's descriptors
# and are never touched.
endLeftovers() {
  local link pattern pid exe cmdline
  local -A seen=()
  for link in "$outPipe" "$errPipe"; do
    pattern=${link//[/\\[}
    pattern=${pattern//]/\\]}
    while IFS=/ read -r _ _ pid _; do
      [ "$pid" != $$ ] && [ -z "${seen[$pid]:-}" ] || continue
      seen[$pid]=1
      exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
      case "${exe##*/}" in wine*) ;; *) continue ;; esac
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
      cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
      case "$cmdline" in
        *wineserver* | *'\services.exe'* | *'\plugplay.exe'* | *'\winedevice.exe'* | *'\svchost.exe'* | \
          *'\rpcss.exe'* | *'\explorer.exe'*) continue ;;
      esac
      echo "wine-run.sh: ending leftover process $pid ($cmdline)" >&2
      kill -KILL "$pid" 2>/dev/null || true
      ended=1
    done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern" 2>/dev/null)
  done
}

# A wine process whose server is gone never ends by itself: a thread that
# waits through the server reads a pipe whose other end its own process
# holds, so it blocks for good; a test program so left would hold its entry
# until CTest's time limit. The prefix's server is the process whose working
# directory is the prefix's server directory ("server-<device>-<inode>" in
# hex). While the program runs, the server is looked at every second; when
# no server of the prefix has run for kServerGoneLimit seconds on end (a new
# one may take a few seconds to start), the program is ended and the test
# fails at once, saying so.
serverDirName=$(stat -c '%d %i' "$WINEPREFIX" | { read -r dev ino; printf 'server-%x-%x' "$dev" "$ino"; })
kServerGoneLimit=15
findServer() {
  local cwd
  cwd=$(find /proc/[0-9]*/cwd -maxdepth 0 -lname "*/$serverDirName" -print -quit 2>/dev/null) || true
  server=${cwd%/cwd}
  server=${server#/proc/}
  serverDir=$(readlink "$cwd" 2>/dev/null) || server=""
}
watchServer() {
  local server="" serverDir="" gone=0
  while kill -0 "$child" 2>/dev/null; do
    if [ -z "$server" ] || ! [[ /proc/$server/cwd -ef $serverDir ]]; then findServer; fi
    if [ -n "$server" ]; then gone=0; else gone=$((gone + 1)); fi
    if [ "$gone" -ge "$kServerGoneLimit" ]; then
      echo "wine-run.sh: the wine server of $WINEPREFIX has been gone for ${kServerGoneLimit} s while $1 ran;" \
        "its wine process cannot go on: ending it" >&2
      kill -KILL "$child" 2>/dev/null || true
      return
    fi
    sleep 1 </dev/null >/dev/null 2>&1
  done
}

# On a busy machine wine now and then fails to start a Windows program: it
# ends with STATUS_DLL_INIT_FAILED (0xC0000142; the Unix status is its low
# byte) before any code of its own ran, at once and having printed nothing.
# Such a run, and only such a run, runs once more, saying so: a program that
# printed anything, or ended in any other way, is never rerun. So that this
# script sees whether anything was printed, the program writes into two
# named pipes, each copied to this script's own output by a copier that
# keeps the first byte it passes on.
kNotStartedStatus=$((0xC0000142 & 0xff))
# Such a run ends sooner than this (milliseconds); the script's own tests set it.
kNotStartedWithinMs=${KELM_WINE_NOT_STARTED_WITHIN_MS:-10000}
pipes=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXXXX")
trap 'rm -rf "$pipes"' EXIT
outPipe=$pipes/out
errPipe=$pipes/err
mkfifo "$outPipe" "$errPipe"

# Copies the named pipe $1 to standard output, keeping its first byte, if
# one came, in the file $2 (dd reads exactly one). A Ctrl+C is the
# program's to handle (above): the copier goes on.
copyPipe() {
  trap '' INT
  exec <"$1"
  dd bs=1 count=1 status=none >"$2"
  cat "$2"
  exec cat
}

# Runs the program once. Sets rc (its status), printed (1 when it wrote
# anything) and tookMs (how long it ran).
runOnce() {
  local copyOut="" copyErr="" started
  started=$(date +%s%N)
  if [ -t 1 ] || [ -t 2 ]; then
    # On a terminal the program's output is the console wine gives it, and
    # stays so: nothing is copied, so nothing tells whether it printed, and
    # such a run is never run again.
    wine "$@" <&0 &
  else
    copyPipe "$outPipe" "$pipes/out.first" </dev/null &
    copyOut=$!
    copyPipe "$errPipe" "$pipes/err.first" </dev/null >&2 &
    copyErr=$!
    wine "$@" <&0 >"$outPipe" 2>"$errPipe" &
  fi
  child=$!
  watchServer "$1" </dev/null >/dev/null &
  watcher=$!
  trap 'kill -TERM "$child" 2>/dev/null || true' TERM HUP
  # A Ctrl+C typed at the terminal reaches the program too (it shares this
  # script's process group), and wine hands it to the program's console
  # control handlers, which decide whether it ends: the script waits on.
  trap : INT
  rc=0
  while :; do
    wait "$child" && rc=0 || rc=$?
    kill -0 "$child" 2>/dev/null || break
  done
  tookMs=$((($(date +%s%N) - started) / 1000000))
  trap - TERM HUP INT
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  # Again while any was found: one may have started another before its end.
  for _ in 1 2 3; do
    ended=0
    endLeftovers
    [ "$ended" = 1 ] || break
    sleep 0.2
  done
  if [ -z "$copyOut" ]; then
    printed=1
    return
  fi
  # The copiers end with the last writer of their pipes.
  wait "$copyOut" 2>/dev/null || true
  wait "$copyErr" 2>/dev/null || true
  printed=0
  if [ -s "$pipes/out.first" ] || [ -s "$pipes/err.first" ]; then printed=1; fi
}

runOnce "$@"
if [ "$rc" = "$kNotStartedStatus" ] && [ "$printed" = 0 ] && [ "$tookMs" -lt "$kNotStartedWithinMs" ]; then
  echo "wine-run.sh: $1 ended with status $rc (STATUS_DLL_INIT_FAILED) after $tookMs ms and printed nothing:" \
    "wine could not start it; running it once more" >&2
  runOnce "$@"
fi
exit "$rc"
