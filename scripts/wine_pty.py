"""What the console tests under wine share: kelm.exe started through
wine-run.sh on a pseudo-terminal (where wine gives a program a real console),
keys typed there once the test's condition holds, and what the terminal
received.
"""

import collections
import os
import pty
import select
import signal
import sys
import time

WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-run.sh")

# code is None when the session was killed at the time limit.
Session = collections.namedtuple("Session", "sent code raw")


def fail(test, msg):
    print(f"{test}: {msg}", file=sys.stderr)
    sys.exit(1)


def wine_env():
    # Only the variables a test sets: none of the caller's KELM_ settings
    # (a profile, a server) may reach the program.
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELM_") or k == "KELM_WINEPREFIX"}
    env["LANG"] = "C.UTF-8"
    return env


def to_windows_path(path):
    # Wine's drive Z: is the Linux root.
    return "Z:" + path.replace("/", "\\")


def run_on_terminal(cwd, args, env, keys, ready, limit_s, child_setup=None):
    """Runs wine-run.sh args from cwd on a new pseudo-terminal; writes keys
    (bytes) to the terminal's input once ready(fd) holds, fd being the
    terminal. child_setup, if given, runs in the child on the terminal
    before wine starts. Returns a Session: whether the keys were written,
    the exit code (None when the run was killed at limit_s) and the bytes
    the terminal received."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if child_setup is not None:
                child_setup()
            os.chdir(cwd)
            os.execve(WINE_RUN, [WINE_RUN] + args, env)
        finally:
            os._exit(127)
    shown = b""
    sent = False
    deadline = time.monotonic() + limit_s
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.killpg(pid, signal.SIGKILL)  # the terminal's session: wine-run.sh and wine
                os.waitpid(pid, 0)
                return Session(sent, None, shown)
            # Until the keys are written, the condition is looked at every
            # 50 ms; then only output wakes the loop.
            readable, _, _ = select.select([fd], [], [], left if sent else min(left, 0.05))
            if not sent and ready(fd):
                os.write(fd, keys)
                sent = True
            if not readable:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # EIO: every program of the terminal has ended
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return Session(sent, os.waitstatus_to_exitcode(status), shown)
