#!/usr/bin/env python3
"""Tests of wine-run.sh's one more run of a program that wine could not
start, and of the leftovers it ends, as the cross build's CTest entry
"wine_run_selftest". No wine is needed: a stand-in "wine" on PATH runs the
"Windows program", a shell script that does what the case needs and counts
its runs.

Usage: wine_run_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine-run.sh")
NOT_STARTED = 0xC0000142 & 0xFF  # the Unix status of STATUS_DLL_INIT_FAILED
RERUN_LINE = "wine could not start it; running it once more"
# Only guards against a hang: every run here ends by itself at once.
HANG_GUARD_S = 60


def write_program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class WineRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wine-run-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        # wine runs the program as it is; "wine cmd /c exit 0" (the start of
        # the prefix's services) does nothing.
        write_program(os.path.join(self.bin, "wine"), '[ "$1" = cmd ] && exit 0\nexec "$@"\n')
        write_program(os.path.join(self.bin, "wineserver"), "exit 0\n")
        self.prefix = os.path.join(self.dir, "prefix")
        os.mkdir(self.prefix)
        open(os.path.join(self.prefix, ".kelm-ready"), "w").close()
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.count = os.path.join(self.dir, "runs")

    def program(self, first, then="exit 0\n"):
        """A program that does first at its first run, then at every later one."""
        path = os.path.join(self.dir, "prog.exe")
        write_program(
            path,
            f'echo run >>"{self.count}"\n'
            f'if [ "$(wc -l <"{self.count}")" -eq 1 ]; then\n{first}\nelse\n{then}\nfi\n',
        )
        return path

    def run_script(self, program, within_ms=None):
        env = dict(os.environ)
        env.update(PATH=self.bin + os.pathsep + env["PATH"], KELM_WINEPREFIX=self.prefix, TMPDIR=self.tmp)
        env.pop("KELM_WINE_NOT_STARTED_WITHIN_MS", None)
        if within_ms is not None:
            env["KELM_WINE_NOT_STARTED_WITHIN_MS"] = str(within_ms)
        r = subprocess.run([WINE_RUN, program], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=HANG_GUARD_S)
        # The script's named pipes go with it.
        self.assertEqual(os.listdir(self.tmp), [])
        return r

    @staticmethod
    def kill_recorded(pid_file):
        try:
            with open(pid_file) as f:
                os.kill(int(f.read()), 9)
        except (OSError, ValueError):
            pass

    def runs(self):
        with open(self.count) as f:
            return len(f.readlines())

    def test_a_run_that_wine_could_not_start_runs_once_more(self):
        # The second run's output passes through whole, NUL bytes and all.
        big = "x" * 300000
        prog = self.program(f"exit {NOT_STARTED}",
                            f"printf 'a\\000b\\n{big}\\n'; printf 'e\\n' >&2; exit 3")
        r = self.run_script(prog)
        self.assertEqual(self.runs(), 2)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, b"a\x00b\n" + big.encode() + b"\n")
        err = r.stderr.decode()
        self.assertTrue(err.startswith(f"wine-run.sh: {prog} ended with status {NOT_STARTED} "
                                       "(STATUS_DLL_INIT_FAILED) after "), err)
        self.assertEqual(err.splitlines()[0].split(" ms and ")[1], f"printed nothing: {RERUN_LINE}")
        self.assertTrue(err.endswith("\ne\n"), err)

    def test_only_once_more(self):
        prog = self.program(f"exit {NOT_STARTED}", f"exit {NOT_STARTED}")
        r = self.run_script(prog)
        self.assertEqual(self.runs(), 2)
        self.assertEqual(r.returncode, NOT_STARTED)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode().count(RERUN_LINE), 1, r.stderr)

    def test_any_other_run_runs_once(self):
        cases = [  # what, the first run, its output, its errors (None: bash's own words), its status
            ("printed on standard output", f"printf x; exit {NOT_STARTED}", b"x", b"", NOT_STARTED),
            ("printed on standard error", f"printf x >&2; exit {NOT_STARTED}", b"", b"x", NOT_STARTED),
            ("printed one NUL byte", f"printf '\\000'; exit {NOT_STARTED}", b"\x00", b"", NOT_STARTED),
            ("printed only a line end", f"echo; exit {NOT_STARTED}", b"\n", b"", NOT_STARTED),
            ("another status", "exit 1", b"", b"", 1),
            ("passed", "exit 0", b"", b"", 0),
            ("ended by a signal", "kill -KILL $$", b"", None, 128 + 9),
        ]
        for what, first, out, err, code in cases:
            with self.subTest(what):
                if os.path.exists(self.count):
                    os.remove(self.count)
                prog = self.program(first, "echo second run; exit 0")
                r = self.run_script(prog)
                self.assertEqual(self.runs(), 1)
                self.assertEqual(r.returncode, code)
                self.assertEqual(r.stdout, out)
                if err is not None:
                    self.assertEqual(r.stderr, err)
                self.assertNotIn(RERUN_LINE, r.stderr.decode())

    def test_a_run_that_took_its_time_runs_once(self):
        # The limit stands in for a program that ran longer than a start that
        # wine failed ever takes.
        prog = self.program(f"exit {NOT_STARTED}", "echo second run; exit 0")
        r = self.run_script(prog, within_ms=0)
        self.assertEqual(self.runs(), 1)
        self.assertEqual(r.returncode, NOT_STARTED)
        self.assertEqual(r.stderr, b"")

    def test_a_leftover_holding_the_output_is_ended(self):
        # A process of the prefix (its executable's name begins with "wine")
        # that the program left running with its output: the script ends it
        # and does not wait for it.
        leftover = os.path.join(self.bin, "wine-leftover")
        shutil.copy(shutil.which("sleep"), leftover)
        pid_file = os.path.join(self.dir, "leftover.pid")
        prog = self.program(f'WINEPREFIX="{self.prefix}" "{leftover}" {HANG_GUARD_S * 2} &\n'
                            f'echo $! >"{pid_file}"; echo started; exit 0')
        self.addCleanup(self.kill_recorded, pid_file)  # should the script have missed it
        r = self.run_script(prog)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"started\n")
        self.assertRegex(r.stderr.decode(), r"^wine-run.sh: ending leftover process \d+ \(" + leftover + " ")


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    unittest.main()
