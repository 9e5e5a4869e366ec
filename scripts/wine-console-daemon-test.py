#!/usr/bin/env python3
"""The foreground daemon on a console under wine, as the cross build's CTest
entry "console_daemon_pty".

`kelm.exe daemon start --foreground` runs on a pseudo-terminal (where wine
gives a program a real console) against a fake server on the Linux side of
127.0.0.1, with a native stand-in for claude as its one agent. Once its
poll loop asks for work, Ctrl+C is typed at the terminal: the console's
control handler must stop the daemon as a stop request does (the poll loop
stops, the runtimes are deregistered) and the program must end with exit
code 0, leaving no process behind.

Its log lines must reach the console in the plain form. Wine 8's console
takes the virtual-terminal mode but prints each colour sequence as text,
so coloured lines wrap early, counting the escape bytes, and a sequence cut
at the screen's edge leaves "[2m" in view: no part of the logger's colour
sequences may reach the terminal.

The daemon finds its saved token in the profile folder wine gives it (a
USERPROFILE set from Linux does not reach a wine program), under a profile
of the test's own, removed at the end.

Usage: wine-console-daemon-test.py <build-windows/kelm.exe> <fake_cli.exe>
"""

import functools
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing left in the source tree
import wine_pty  # noqa: E402
from wine_pty import WINE_RUN, to_windows_path, wine_env  # noqa: E402

# A guard against a hang only: the run normally ends in well under a minute.
RUN_LIMIT_S = 180
# Not a "KELM_" name: the daemon passes it on to every program it starts.
MARK_VAR = "CONSOLE_DAEMON_PTY_MARK"
# The logger's colour sequences (faint, reset, the level colours) without
# their escape byte: a cut sequence leaves these in view.
COLOUR_FRAGMENTS = ["[2m", "[0m", "[91m", "[92m", "[93m", "[94m"]
# The shared processes of the wine prefix, started by wine-run.sh and
# living on after a test (as wine-run.sh lists them).
SHARED_WINE = ("wineserver", "\\services.exe", "\\plugplay.exe", "\\winedevice.exe", "\\svchost.exe",
               "\\rpcss.exe", "\\explorer.exe")


fail = functools.partial(wine_pty.fail, "console_daemon_pty")


class FakeServer:
    """The routes a daemon needs to reach its poll loop with one runtime,
    and the request log."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.claimed = threading.Event()
        outer = self
        runtime = {"id": "rt-claude", "name": "Claude", "provider": "claude", "status": "online"}
        answers = {
            ("GET", "/api/daemon/workspaces"): [{"id": "ws-1", "name": "Console"}],
            ("GET", "/api/daemon/workspaces/ws-1/runtime-profiles"): {"workspace_id": "ws-1",
                                                                      "runtime_profiles": []},
            ("GET", "/api/daemon/workspaces/ws-1/repos"): {"workspace_id": "ws-1", "repos": [],
                                                           "repos_version": "v1"},
            ("POST", "/api/daemon/register"): {"runtimes": [runtime], "repos": [], "repos_version": "v1"},
            ("POST", "/api/daemon/heartbeat"): {},
            ("POST", "/api/daemon/deregister"): {},
            ("POST", "/api/daemon/tasks/claim"): {"tasks": []},
        }

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                path = self.path.split("?")[0]
                with outer.lock:
                    outer.requests.append((self.command, path, body))
                answer = answers.get((self.command, path))
                if answer is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                if path == "/api/daemon/tasks/claim":
                    outer.claimed.set()

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _answer

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def seen(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1] == path]

    def reset(self):
        """Forgets the requests so far, for a new run."""
        with self.lock:
            self.requests = []
            self.claimed.clear()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def health_port(profile):
    # The daemon's rule for a profile's health port.
    return 19515 + sum(profile.encode()) % 1000


def claim_profile():
    """A profile whose health port nothing listens on, with a claim on that
    port that the other tests honour (a UDP socket bound to it, as their
    LoopbackPortClaim); the claim ends with the socket."""
    for _ in range(500):
        profile = "cdp%08x" % random.getrandbits(32)
        port = health_port(profile)
        if port == 19514:
            continue
        claim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            claim.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        return profile, claim
    fail("no profile with a free health port")


def wine_output(args):
    res = subprocess.run([WINE_RUN] + args, stdin=subprocess.DEVNULL, capture_output=True, env=wine_env(),
                         timeout=RUN_LIMIT_S)
    if res.returncode != 0:
        fail(f"{args!r} exited {res.returncode}: {res.stderr!r}")
    return res.stdout.decode("utf-8", "replace").strip()


def wine_profile_folder():
    """The Linux path of the profile folder wine gives its programs."""
    windows = wine_output(["cmd", "/c", "echo %USERPROFILE%"])
    if not windows or "%" in windows:
        fail(f"wine names no profile folder: {windows!r}")
    return wine_output(["winepath", "-u", windows])


def render(raw):
    """What the terminal shows, as text: wine's console draws with cursor
    escapes, among them a move to the right in place of blanks; those
    become the blanks, the others are dropped, and so are carriage
    returns."""
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), raw)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r", "")


def marked_processes(mark):
    """The processes that carry this run's mark, but for the prefix's
    shared ones."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:  # gone, or not ours to read
            continue
        if any(s in cmdline for s in SHARED_WINE):
            continue
        found.append((int(entry), cmdline))
    return found


def run_daemon(exe_dir, args, env, server, profile_dir):
    """Runs kelm.exe args under wine on a new pseudo-terminal; once the
    daemon asks the server for work, types Ctrl+C. Returns whether Ctrl+C
    was typed, the exit code and what the terminal received. A daemon that
    did not end within RUN_LIMIT_S fails the test, after the end of its log
    is shown: on the console that is the terminal; the profile's daemon.log
    and daemon.err.log are shown too when there are any."""
    logs = [os.path.join(profile_dir, name) for name in ("daemon.log", "daemon.err.log")]
    sent, code, shown = wine_pty.run_until_end("console_daemon_pty", "the daemon", exe_dir, ["kelm.exe"] + args, env,
                                               b"\x03", lambda fd: server.claimed.is_set(), RUN_LIMIT_S, logs,
                                               render)
    return sent, code, shown.decode("utf-8", "replace")


def main():
    if len(sys.argv) != 3:
        fail("usage: wine-console-daemon-test.py <kelm.exe> <fake_cli.exe>")
    exe, fake_cli = (os.path.abspath(a) for a in sys.argv[1:])
    if os.path.basename(exe).lower() != "kelm.exe":
        fail(f"{exe}: the program must be named kelm.exe")
    if shutil.which("wine") is None:
        fail("wine is needed")
    profile, claim = claim_profile()
    server = FakeServer()
    tmp = tempfile.mkdtemp(prefix="kelm-console-daemon-wine-")
    made = []  # folders made in wine's profile folder, deepest last
    try:
        # The stand-in agent answers "claude --version" from a file beside it.
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        claude = os.path.join(bin_dir, "claude.exe")
        shutil.copyfile(fake_cli, claude)
        with open(os.path.join(bin_dir, "claude_--version.out"), "w") as f:
            f.write("2.1.0 (Claude Code)\n")

        folder = wine_profile_folder()
        profile_dir = os.path.join(folder, ".kelm", "profiles", profile)
        for d in (os.path.join(folder, ".kelm"), os.path.join(folder, ".kelm", "profiles"), profile_dir):
            if not os.path.isdir(d):
                os.mkdir(d)
                made.append(d)
        with open(os.path.join(profile_dir, "config.json"), "w") as f:
            json.dump({"token": "kelm_console_token"}, f)

        mark = f"{MARK_VAR}={random.getrandbits(64):016x}"
        env = wine_env()
        env.update({
            MARK_VAR: mark.split("=", 1)[1],
            "KELM_SERVER_URL": server.url,
            "KELM_CLAUDE_PATH": to_windows_path(claude),
            "KELM_WORKSPACES_ROOT": to_windows_path(os.path.join(tmp, "workspaces")),
            "KELM_DAEMON_AUTO_UPDATE": "false",
            "KELM_DAEMON_AUTO_RELOAD": "false",
            "KELM_GC_ENABLED": "false",
        })
        args = ["daemon", "start", "--foreground", "--profile", profile]

        def attempt():
            server.reset()
            sent, code, raw = run_daemon(os.path.dirname(exe), args, env, server, profile_dir)
            shown = render(raw)

            # Nothing of the run may be left: wine ends its programs as Unix
            # processes of their own, which need not be gone yet.
            left = marked_processes(mark)
            until = time.monotonic() + 30
            while left and time.monotonic() < until:
                time.sleep(0.1)
                left = marked_processes(mark)
            for p, _ in left:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass

            if not sent:
                return code, shown, "the daemon ended before it asked for work"
            for line in ("INF poll loop stopping, waiting for in-flight tasks", "INF deregistered runtimes"):
                # The terminal echoes the typed Ctrl+C as "^C" where the cursor
                # stands, which may be the start of the next log line.
                if not re.search(r"(?m)^(?:\^C)?\d\d:\d\d:\d\d\.\d{3} " + re.escape(line) + r"\b", shown):
                    return code, shown, f"the terminal showed no plain line {line!r}"
            if not server.seen("POST", "/api/daemon/deregister"):
                return code, shown, "the server got no deregistration"
            cut = [f for f in COLOUR_FRAGMENTS if f in raw]
            if cut:
                return code, shown, (f"colour sequences {cut!r} reached a console that prints them; "
                                     f"the terminal received: {raw!r}")
            if left:
                return code, shown, f"processes of the run outlived it (ended now): {left!r}"
            if os.path.exists(os.path.join(profile_dir, "daemon.pid")):
                return code, shown, "the daemon left its pid file"
            return code, shown, None

        # Run once more when wine's loader failed at the daemon's exit after
        # its last log line.
        wine_pty.run_case("console_daemon_pty", "Ctrl+C at the foreground daemon", attempt, 0,
                          "INF deregistered runtimes")
    finally:
        server.close()
        claim.close()
        shutil.rmtree(tmp, ignore_errors=True)
        if made:
            # Only what this run made: the first folder made holds it all.
            shutil.rmtree(made[0], ignore_errors=True)
    print("console_daemon_pty: Ctrl+C stopped the daemon cleanly and its log lines reached the console plain")


if __name__ == "__main__":
    main()
