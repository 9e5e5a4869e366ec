#!/usr/bin/env python3
"""Time from `kelm daemon start --foreground` to its first register call.

Each run starts a foreground daemon under a throw-away HOME (saved token,
named profile) against a loopback stand-in of the service, with stand-in
agent programs on PATH whose version probe takes --probe seconds (the
slowest takes twice that), and a login shell (bash, SHELL) whose start-up
file takes --shell seconds (the lookup gives up at 3 s), as a shell that
loads a version manager does, and puts one more program (kimi) on PATH. The clock runs from the daemon's
start to the moment the stand-in receives the first POST
/api/daemon/register, and on to the register call that brings the program
only the login shell finds; the daemon is then stopped. Reports the median
over --runs runs against the aim: at most 0.5 s plus the slowest single
version probe (timed on its own, median of the runs).

  bench/daemon_ready.py [--kelm build/kelm] [--runs 5] [--probe 0.3] [--shell 1.5]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import service_stub

# Stand-in programs and the version each prints (above the minimums).
AGENTS = {
    "claude": "2.1.0 (Claude Code)",
    "codex": "codex-cli 0.120.0",
    "opencode": "1.2.0",
    "qwen": "0.30.0",
}
SLOWEST = "codex"  # probes for twice as long as the others
SHELL_ONLY = ("kimi", "kimi 1.0.0")  # on PATH only in the login shell


def serve(registers):
    class Handler(service_stub.ServiceHandler):
        def register(self, body):
            registers.append((time.monotonic(), body))
            runtimes = [{"id": "rt-%d" % i, "name": r.get("name", ""), "provider": r.get("type", ""),
                         "status": "online"} for i, r in enumerate(json.loads(body).get("runtimes", []))]
            return json.dumps({"runtimes": runtimes, "repos": [], "repos_version": "v1"}).encode()

    return service_stub.start(Handler)


def one_run(kelm, work, probe, shell_secs):
    first = []
    srv = serve(first)
    profile = "ready%d" % os.getpid()
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, ".kelm", "profiles", profile))
    with open(os.path.join(home, ".kelm", "profiles", profile, "config.json"), "w") as f:
        f.write('{"token": "ready-bench-token"}\n')
    with open(os.path.join(home, ".bash_profile"), "w") as f:
        f.write('sleep %s\nexport PATH="%s:$PATH"\n' % (shell_secs, os.path.join(work, "shellbin")))
    env = dict(os.environ, HOME=home, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
               SHELL="/bin/bash", KELM_SERVER_URL="http://127.0.0.1:%d" % srv.server_address[1])
    start = time.monotonic()
    proc = subprocess.Popen([kelm, "daemon", "start", "--foreground", "--profile", profile], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 60
        while not first and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.005)
        if not first:
            log = os.path.join(home, ".kelm", "profiles", profile, "daemon.log")
            sys.exit("no register call within 60 s:\n" + (open(log).read() if os.path.exists(log) else ""))
        if os.environ.get("KELM_READY_KEEP_LOG"):
            shutil.copy(os.path.join(home, ".kelm", "profiles", profile, "daemon.log"), os.environ["KELM_READY_KEEP_LOG"])
        at, body = first[0]
        types = [r.get("type") for r in json.loads(body).get("runtimes", [])]

        def shell_found():
            for t, b in list(first):
                if any(r.get("type") == SHELL_ONLY[0] for r in json.loads(b).get("runtimes", [])):
                    return t
            return None
        while shell_found() is None and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.01)
        later = shell_found()
        return at - start, types, (later - start) if later else None
    finally:
        service_stub.stop(proc, srv)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", default=os.path.join(here, "..", "build", "kelm"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--probe", type=float, default=0.3)
    ap.add_argument("--shell", type=float, default=1.5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelm-ready-") as work:
        os.makedirs(os.path.join(work, "bin"))
        for name, version in AGENTS.items():
            secs = args.probe * (2 if name == SLOWEST else 1)
            path = os.path.join(work, "bin", name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nsleep %s\necho "%s"\n' % (secs, version))
            os.chmod(path, 0o755)
        slowest = os.path.join(work, "bin", SLOWEST)
        os.makedirs(os.path.join(work, "shellbin"))
        path = os.path.join(work, "shellbin", SHELL_ONLY[0])
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "%s"\n' % SHELL_ONLY[1])
        os.chmod(path, 0o755)

        ready, probes, sent, shell = [], [], None, []
        for _ in range(args.runs):
            t0 = time.monotonic()
            subprocess.run([slowest, "--version"], stdout=subprocess.DEVNULL, check=True)
            probes.append(time.monotonic() - t0)
            secs, sent, later = one_run(os.path.abspath(args.kelm), work, args.probe, args.shell)
            ready.append(secs)
            shell.append(later)
        r, p = statistics.median(ready), statistics.median(probes)
        print("agents on PATH: %s; login shell start-up %.1f s" % (" ".join(AGENTS), args.shell))
        print("first register: %s" % " ".join(sent))
        print("start -> first register: median %.2f s (runs: %s)" % (r, " ".join("%.2f" % x for x in ready)))
        print("slowest single version probe: %.2f s; aim %.2f s; over the probe: %.2f s" % (p, p + 0.5, r - p))
        if any(x is None for x in shell):
            print("the program only the login shell finds was not registered within 60 s in some runs")
        else:
            print("start -> register of the login shell's program (%s): median %.2f s" %
                  (SHELL_ONLY[0], statistics.median(shell)))


if __name__ == "__main__":
    main()
