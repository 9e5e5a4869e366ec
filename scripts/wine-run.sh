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
wineserver -p5 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
