#!/usr/bin/env bash
# kelm.exe's text on a console under wine, as the cross build's CTest entry
# "console_text_pty". Started on a pseudo-terminal, a wine program gets a
# console whose code page is 437 (the OEM page), whatever the terminal's
# encoding: UTF-8 bytes written to it come out as mojibake, while UTF-16
# written to it reaches the terminal whole. An argument that is not ASCII,
# echoed back in an error, must arrive whole on the console (read from the
# wide command line, written through the console writer), and as the same
# UTF-8 bytes on a pipe. (The test program's own console cases cannot run
# here: wine without a display gives a new console no cursor and no input.)
#
# Usage: wine-console-test.sh <build-windows/kelm.exe>
set -euo pipefail
exe="$1"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d "${TMPDIR:-/tmp}/kelm-console-wine-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "console_text_pty: $*" >&2
  exit 1
}
command -v script >/dev/null || fail "script (util-linux) is needed to give wine a terminal"

word="Überprüfen-张伟-✓-naïve"
want="unknown command \"$word\""

# On a terminal: the console path. The terminal's own escapes (cursor
# shown and hidden) are taken out before the text is compared.
export LANG=C.UTF-8
rc=0
script -qec "$(printf '%q ' "$here/wine-run.sh" "$exe" "$word")" "$dir/console.txt" </dev/null >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "kelm.exe on a terminal exited $rc, want 1 (an unknown command); the terminal showed: $(cat -v "$dir/console.txt")"
sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$dir/console.txt" | tr -d '\r' >"$dir/console.plain"
grep -qF -- "$word" "$dir/console.plain" ||
  fail "the console did not show the argument whole; the terminal showed: $(cat "$dir/console.plain")"

# On a pipe: the same text as UTF-8 bytes.
rc=0
"$here/wine-run.sh" "$exe" "$word" >"$dir/out.txt" 2>"$dir/err.txt" || rc=$?
[ "$rc" = 1 ] || fail "kelm.exe on a pipe exited $rc, want 1; standard error: $(cat "$dir/err.txt")"
grep -qF -- "$want" "$dir/err.txt" || fail "standard error on a pipe lost the argument: $(cat -v "$dir/err.txt")"
echo "console_text_pty: the argument reached the console and the pipe whole"
