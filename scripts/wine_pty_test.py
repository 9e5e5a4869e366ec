#!/usr/bin/env python3
"""Tests of wine_pty's one more run of a case whose program failed in wine's
loader at its exit, and of what a run shows that its hang guard ended, as
the cross build's CTest entry "wine_pty_selftest". No wine is needed: the
runs are stand-ins, among them programs on a real pseudo-terminal that
print what such a failure prints, or log and then hang.

Usage: wine_pty_test.py
"""

import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing left in the source tree
import wine_pty  # noqa: E402
from wine_pty import LOADER_EXIT_ASSERTION  # noqa: E402

EXPECTED = "no input"
LOADER_FAILED = f"Error: no input\n{LOADER_EXIT_ASSERTION}\n"


class Attempts:
    """Stands in for a case's runs: gives the planned results in turn and
    counts the calls."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.results.pop(0)


def run_case(attempts, want_code=1, expected=EXPECTED):
    """wine_pty.run_case on attempts: (returned text or None when the case
    failed, what it wrote to standard error)."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        try:
            return wine_pty.run_case("selftest", "the case", attempts, want_code, expected), err.getvalue()
        except SystemExit as e:
            if e.code != 1:
                raise
            return None, err.getvalue()


class LoaderFailedAtExitTest(unittest.TestCase):
    def test_only_that_line_after_the_expected_output_with_status_127(self):
        self.assertTrue(wine_pty.loader_failed_at_exit(127, LOADER_FAILED, EXPECTED))
        for code, text, expected in [
            (1, LOADER_FAILED, EXPECTED),  # another status
            (127, f"{LOADER_EXIT_ASSERTION}\n{EXPECTED}\n", EXPECTED),  # the line before the output
            (127, f"Error: something else\n{LOADER_EXIT_ASSERTION}\n", EXPECTED),  # output not shown
            (127, LOADER_FAILED.replace("dl-fini.c: 87", "dl-fini.c: 88"), EXPECTED),  # another check
            (127, LOADER_FAILED.replace("Inconsistency", "inconsistency"), EXPECTED),
            (127, LOADER_FAILED, None),  # a case that names no output
            (127, LOADER_FAILED, ""),
        ]:
            with self.subTest(code=code, text=text, expected=expected):
                self.assertFalse(wine_pty.loader_failed_at_exit(code, text, expected))


class RunCaseTest(unittest.TestCase):
    def test_a_passing_run_runs_once(self):
        attempts = Attempts((1, "Error: no input\n", None))
        text, err = run_case(attempts)
        self.assertEqual(text, "Error: no input\n")
        self.assertEqual(attempts.calls, 1)
        self.assertEqual(err, "")

    def test_a_loader_failure_after_the_output_runs_once_more_and_says_so(self):
        attempts = Attempts((127, LOADER_FAILED, None), (1, "Error: no input\n", None))
        text, err = run_case(attempts)
        self.assertEqual(text, "Error: no input\n")
        self.assertEqual(attempts.calls, 2)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn("selftest: the case:", lines[0])
        self.assertIn(LOADER_EXIT_ASSERTION, lines[0])
        self.assertIn("once more", lines[0])

    def test_a_second_failure_fails_the_case(self):
        for second in [(127, LOADER_FAILED, None), (1, "Error: no input\n", "the server got a request"),
                       (0, "done\n", None)]:
            with self.subTest(second=second):
                attempts = Attempts((127, LOADER_FAILED, None), second)
                text, err = run_case(attempts)
                self.assertIsNone(text)
                self.assertEqual(attempts.calls, 2, "one more run, not a loop")
                self.assertIn("selftest: the case:", err.splitlines()[-1])

    def test_other_failures_are_not_run_again(self):
        for first in [
            (127, LOADER_FAILED, "the server got a request"),  # something else is wrong as well
            (127, f"Error: something else\n{LOADER_EXIT_ASSERTION}\n", None),  # no expected output first
            (127, "Error: no input\n", None),  # status 127 without the loader's line
            (2, LOADER_FAILED, None),  # another status
            (1, "Error: no input\n", "the terminal did not show it whole"),
        ]:
            with self.subTest(first=first):
                attempts = Attempts(first, (1, "Error: no input\n", None))
                text, err = run_case(attempts)
                self.assertIsNone(text)
                self.assertEqual(attempts.calls, 1)
                self.assertNotIn("once more", err)
                self.assertIn("selftest: the case:", err)

    def test_a_case_that_names_no_output_is_not_run_again(self):
        attempts = Attempts((127, LOADER_FAILED, None), (1, "Error: no input\n", None))
        text, _ = run_case(attempts, expected=None)
        self.assertIsNone(text)
        self.assertEqual(attempts.calls, 1)


class OnATerminalTest(unittest.TestCase):
    """The loader's line as a program on a pseudo-terminal gives it: on its
    standard error, after its output, with the terminal's line ends."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelm-wine-pty-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # The first run prints the output and then the loader's line and
        # ends with status 127; the next one ends as the case wants.
        self.program = os.path.join(self.dir, "stand-in.sh")
        with open(self.program, "w") as f:
            f.write(f"""#!/bin/sh
echo "Error: {EXPECTED}"
if mkdir ran 2>/dev/null; then
  printf '%s\\n' "$LOADER_LINE" >&2
  exit 127
fi
exit 1
""")
        os.chmod(self.program, 0o755)

    def attempt(self):
        env = dict(os.environ, LOADER_LINE=LOADER_EXIT_ASSERTION)
        session = wine_pty.run_on_terminal(self.dir, [], env, b"", lambda fd: True, 60, program=self.program)
        self.assertIsNotNone(session.code, "the stand-in did not end")
        return session.code, session.raw.decode().replace("\r", ""), None

    def test_the_terminal_case_runs_once_more(self):
        text, err = run_case(self.attempt)
        self.assertEqual(text, f"Error: {EXPECTED}\n")
        self.assertIn(LOADER_EXIT_ASSERTION, err)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "ran")))


class HangReportTest(unittest.TestCase):
    """A run that its hang guard ends: the end of what the terminal showed
    and of each log that exists is in the test's output, read while the
    logs are still there."""

    # Only the guard ends the stand-in, which is on its last line, asleep,
    # within milliseconds of its start; so generous a guard only makes sure
    # that it got there first.
    GUARD_S = 5

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelm-wine-pty-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.profile = os.path.join(self.dir, "profile")
        os.mkdir(self.profile)
        with open(os.path.join(self.profile, "daemon.log"), "w") as f:
            f.writelines(f"log {i}\n" for i in range(1, 101))
        self.program = os.path.join(self.dir, "stand-in.sh")
        with open(self.program, "w") as f:
            f.write("""#!/bin/sh
i=1
while [ $i -le 100 ]; do echo "terminal $i"; i=$((i + 1)); done
exec sleep 600
""")
        os.chmod(self.program, 0o755)

    def run_until_end(self, program, limit_s):
        """wine_pty.run_until_end on program with the profile's two logs:
        (whether the test failed, what went to standard error)."""
        logs = [os.path.join(self.profile, name) for name in ("daemon.log", "daemon.err.log")]
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            try:
                wine_pty.run_until_end("selftest", "the stand-in", self.dir, [], dict(os.environ), b"",
                                       lambda fd: True, limit_s, logs, program=program)
            except SystemExit as e:
                self.assertEqual(e.code, 1)
                return True, err.getvalue()
        return False, err.getvalue()

    def test_the_guard_shows_the_end_of_the_terminal_and_of_the_logs(self):
        failed, err = self.run_until_end(self.program, self.GUARD_S)
        self.assertTrue(failed)
        want = "selftest: --- last 60 lines of the terminal\n"
        want += "".join(f"terminal {i}\n" for i in range(41, 101))
        want += f"selftest: --- last 60 lines of {os.path.join(self.profile, 'daemon.log')}\n"
        want += "".join(f"log {i}\n" for i in range(41, 101))
        want += f"selftest: the stand-in did not end within {self.GUARD_S} s (keys typed: True)\n"
        self.assertEqual(err, want)

    def test_a_run_that_ends_shows_nothing(self):
        quick = os.path.join(self.dir, "quick.sh")
        with open(quick, "w") as f:
            f.write("#!/bin/sh\necho done\n")
        os.chmod(quick, 0o755)
        failed, err = self.run_until_end(quick, 60)
        self.assertFalse(failed)
        self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()
