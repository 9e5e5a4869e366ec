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
exec wine "$@"
