"""What the console tests under wine share: kelm.exe started through
wine-run.sh on a pseudo-terminal (where wine gives a program a real console),
keys typed there once the test's condition holds, what the terminal
received, the end of the terminal and of the program's logs in the test's
output when a run's hang guard ended it (run_until_end), and one more run of
a case whose program gave its expected output and then failed in wine's own
loader on its way out (run_case).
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

# On a busy machine the Unix process of a wine program now and then fails a
# check of the C library's dynamic loader while it exits, after the Windows
# program has ended: the loader prints this line to the terminal and ends the
# process with exit status 127 in place of the program's own. It is wine's
# process failing, not the program.
LOADER_EXIT_ASSERTION = ("Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: "
                         "Assertion `ns != LM_ID_BASE || i == nloaded' failed!")
LOADER_EXIT_CODE = 127

# How many lines of the terminal and of each log a hang's report shows.
TAIL_LINES = 60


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


def run_on_terminal(cwd, args, env, keys, ready, limit_s, child_setup=None, program=WINE_RUN):
    """Runs wine-run.sh args from cwd on a new pseudo-terminal; writes keys
    (bytes) to the terminal's input once ready(fd) holds, fd being the
    terminal. child_setup, if given, runs in the child on the terminal
    before wine starts. Returns a Session: whether the keys were written,
    the exit code (None when the run was killed at limit_s) and the bytes
    the terminal received. program stands in for wine-run.sh in this
    module's own test."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if child_setup is not None:
                child_setup()
            os.chdir(cwd)
            os.execve(program, [program] + args, env)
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


def tail(text, lines=TAIL_LINES):
    """The last lines of text, with a final line end."""
    kept = text.splitlines()[-lines:]
    return "".join(line + "\n" for line in kept)


def run_until_end(test, what, cwd, args, env, keys, ready, limit_s, logs=(), render=None, program=WINE_RUN):
    """run_on_terminal for a run that limit_s only guards against a hang.
    When the guard ended the run, the last TAIL_LINES lines of what the
    terminal showed (as text, through render when given) and of each file
    of logs that exists go to standard error, each headed by its name (a
    daemon's log, say, in a profile the test removes as it ends), and test
    fails with "<what> did not end within <limit_s> s". Else the Session."""
    session = run_on_terminal(cwd, args, env, keys, ready, limit_s, program=program)
    if session.code is not None:
        return session
    shown = session.raw.decode("utf-8", "replace")
    report = [("the terminal", render(shown) if render else shown)]
    for path in logs:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                report.append((path, f.read()))
        except FileNotFoundError:
            continue
    for name, text in report:
        print(f"{test}: --- last {TAIL_LINES} lines of {name}", file=sys.stderr)
        print(tail(text), end="", file=sys.stderr)
    sys.stderr.flush()
    fail(test, f"{what} did not end within {limit_s} s (keys typed: {session.sent})")


def loader_failed_at_exit(code, text, expected):
    """Whether a run ended in that loader failure after its expected output:
    exit code 127, and the loader's line in text (what the terminal showed)
    after the first place that shows expected. Never for an empty expected."""
    if code != LOADER_EXIT_CODE or not expected:
        return False
    at = text.find(expected)
    return at >= 0 and LOADER_EXIT_ASSERTION in text[at + len(expected):]


def run_case(test, case, attempt, want_code, expected):
    """Runs one case of test. attempt() runs it once and returns (code, text,
    problem): the exit code, what the terminal showed as text, and what else
    is wrong with the run (None when nothing). The case passes when the code
    is want_code and nothing else is wrong; then its text is returned.

    A run whose one fault is that wine's loader failed at the program's exit
    after the terminal had shown expected (loader_failed_at_exit) is run
    once more, and a line naming the case and the loader's message says so;
    any other fault, or any fault of that second run, fails the test."""
    code, text, problem = attempt()
    if code == want_code and problem is None:
        return text
    if problem is None and loader_failed_at_exit(code, text, expected):
        print(f"{test}: {case}: after {expected!r} the program's exit failed in wine's loader "
              f"(exit code {code}, {LOADER_EXIT_ASSERTION}); running the case once more",
              file=sys.stderr, flush=True)
        code, text, problem = attempt()
        if code == want_code and problem is None:
            return text
    faults = [] if code == want_code else [f"exit code {code}, want {want_code}"]
    if problem is not None:
        faults.append(problem)
    fail(test, f"{case}: {'; '.join(faults)}; the terminal showed: {text!r}")
