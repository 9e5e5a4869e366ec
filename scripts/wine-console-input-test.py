#!/usr/bin/env python3
"""Text typed at a console reaching kelm.exe under wine, as the cross build's
CTest entry "console_input_pty".

A wine program started on a pseudo-terminal gets a console that takes what
is written to the terminal's input as typed keys (ReadConsoleW). kelm.exe runs
there from a Windows parent (cmd) that names a profile folder that is not
ASCII, against a fake server on the Linux side of 127.0.0.1; the cases type
text that is not ASCII at a prompt and for a --*-stdin flag, and a line that
begins with Ctrl+Z, the end of typed input on Windows. The text must reach
the server as UTF-8, with the console's line ends ("\\r\\n") handed on as
"\\n"; piped, the same flag keeps the bytes as they are.

The terminal's suspend character is turned off first (as `stty susp undef`
does): wine's console leaves the terminal's signal characters on, and the
terminal itself would take Ctrl+Z as "suspend" and drop the typed line with
it. Keys are written only once wine's console has taken the terminal's
input, which it does at the program's first read (the terminal leaves its
line mode then): written earlier, the terminal's line discipline would
take them, turn each carriage return into a line feed (no Enter for the
console) and echo them itself.

Usage: wine-console-input-test.py <build-windows/kelm.exe>
"""

import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing left in the source tree
import wine_pty  # noqa: E402
from wine_pty import WINE_RUN, to_windows_path, wine_env  # noqa: E402

# A guard against a hang only: a case normally ends in a few seconds.
CASE_LIMIT_S = 120

GREETING = "Gr\u00fc\u00dfe \u5f20\u4f1f"  # "Grüße 张伟"
TOKEN = "kup_\u00dcberpr\u00fcfen\u5f20\u4f1f"  # "kup_Überprüfen张伟"
PROFILE_NAME = "J\u00fcrgen \u00dcnal"  # "Jürgen Ünal"
CTRL_Z = "\x1a"


fail = functools.partial(wine_pty.fail, "console_input_pty")


class FakeServer:
    """Answers the few routes the cases use and records every request."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                # Header values arrive as bytes read as Latin-1.
                auth = (self.headers.get("Authorization") or "").encode("latin-1")
                with outer.lock:
                    outer.requests.append((self.command, self.path.split("?")[0], auth, body))
                if self.command == "GET" and self.path.startswith("/api/me"):
                    answer = {"id": "u-1", "name": "Typist", "email": "typist@example.com"}
                elif self.command == "POST" and self.path.startswith("/api/issues"):
                    sent = json.loads(body or b"{}")
                    answer = {"id": "i-1", "identifier": "KEL-1", "title": sent.get("title", ""),
                              "status": "todo", "priority": "none"}
                else:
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

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _answer

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def take(self):
        with self.lock:
            got, self.requests = self.requests, []
        return got

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def strip_escapes(raw):
    """The terminal's text without its escape sequences and carriage returns."""
    out, i = [], 0
    while i < len(raw):
        c = raw[i]
        if c == "\x1b" and i + 1 < len(raw) and raw[i + 1] == "[":
            j = i + 2
            while j < len(raw) and not raw[j].isalpha():
                j += 1
            i = j + 1
            continue
        if c != "\r":
            out.append(c)
        i += 1
    return "".join(out)


def console_reads(fd):
    """True once wine's console has taken the terminal's input: it turns the
    terminal's line mode off when the program first reads the console."""
    try:
        return not termios.tcgetattr(fd)[3] & termios.ICANON
    except termios.error:  # the terminal is gone: every program ended
        return False


def suspend_off():
    attrs = termios.tcgetattr(0)
    attrs[6][termios.VSUSP] = b"\0"  # stty susp undef
    termios.tcsetattr(0, termios.TCSANOW, attrs)


def run_on_terminal(exe_dir, windows_cmd, env, typed):
    """Runs `cmd /c windows_cmd` under wine on a new pseudo-terminal; once
    the program reads its console, writes typed to the terminal's input.
    Returns the exit code and what the terminal showed, as text."""
    sent, code, shown = wine_pty.run_on_terminal(exe_dir, ["cmd", "/c", windows_cmd], env, typed.encode("utf-8"),
                                                 console_reads, CASE_LIMIT_S, child_setup=suspend_off)
    if code is None:
        fail(f"{windows_cmd!r} did not end within {CASE_LIMIT_S} s; the terminal showed: {shown!r}")
    text = strip_escapes(shown.decode("utf-8", "replace"))
    if not sent:
        fail(f"{windows_cmd!r} ended without reading its console; the terminal showed: {text!r}")
    return code, text


def main():
    if len(sys.argv) != 2:
        fail("usage: wine-console-input-test.py <kelm.exe>")
    exe = os.path.abspath(sys.argv[1])
    if shutil.which("wine") is None:
        fail("wine is needed")
    server = FakeServer()
    tmp = tempfile.mkdtemp(prefix="kelm-console-input-wine-")
    try:
        profile = os.path.join(tmp, PROFILE_NAME)
        os.makedirs(profile)
        env = wine_env()
        env.update({"KELM_SERVER_URL": server.url, "KELM_WORKSPACE_ID": "ws-1"})
        # cmd runs kelm.exe from the working directory (the program's own
        # folder), so no quoted path is needed inside the command line.
        prefix = f"set USERPROFILE={to_windows_path(profile)}&& kelm.exe "
        issue = prefix + "issue create --title t --description-stdin"
        token_env = dict(env, KELM_TOKEN="kup_env")
        cases = [
            # (name, command, environment, typed, exit code, what the server
            #  must get, what the terminal must show)
            ("typed description", issue, token_env, f"{GREETING}\rzweite Zeile\r{CTRL_Z}\rnot read\r", 0,
             ("POST", "/api/issues", b"Bearer kup_env", f"{GREETING}\nzweite Zeile"), None),
            ("Ctrl+Z at once", issue, token_env, f"{CTRL_Z}\r", 1,
             None, "stdin content for --description-stdin is empty"),
            ("typed token", prefix + "login --token", env, f"{TOKEN}\r", 0,
             ("GET", "/api/me", f"Bearer {TOKEN}".encode(), None), "Authenticated as Typist"),
            ("Ctrl+Z at the token prompt", prefix + "login --token", env, f"{CTRL_Z}\r", 1, None, "no input"),
        ]
        exe_dir = os.path.dirname(exe)
        if os.path.basename(exe).lower() != "kelm.exe":
            fail(f"{exe}: the program must be named kelm.exe")
        config = os.path.join(profile, ".kelm", "config.json")

        def check(name, shown, requests, want_request, want_shown):
            """What is wrong with a case's run but its exit code; None when nothing."""
            if want_shown is not None and want_shown not in shown:
                return f"the terminal did not show {want_shown!r}"
            if want_request is None:
                return f"the server got requests, want none: {requests!r}" if requests else None
            method, path, auth, description = want_request
            hits = [r for r in requests if r[0] == method and r[1] == path]
            if len(hits) != 1:
                return f"want one {method} {path}, the server got {requests!r}"
            if hits[0][2] != auth:
                return f"Authorization {hits[0][2]!r}, want {auth!r}"
            if description is not None:
                got = json.loads(hits[0][3]).get("description")
                if got != description:
                    return f"the server got the description {got!r}, want {description!r}"
            if name == "typed token":
                if TOKEN in shown:
                    return "the typed token was shown on the terminal"
                # Saved in the profile folder whose name is not ASCII.
                try:
                    with open(config, encoding="utf-8") as f:
                        saved = json.dumps(json.load(f), ensure_ascii=False)
                except OSError as e:
                    return f"no configuration in the profile folder: {e}"
                if TOKEN not in saved:
                    return f"{config} does not hold the token: {saved!r}"
            return None

        for name, command, case_env, typed, want_code, want_request, want_shown in cases:
            def attempt():
                if name == "typed token" and os.path.exists(config):
                    os.remove(config)  # each run must save the token itself
                code, shown = run_on_terminal(exe_dir, command, case_env, typed)
                return code, shown, check(name, shown, server.take(), want_request, want_shown)

            # A case that names what the terminal must show is run once more
            # when wine's loader failed at the program's exit after that.
            wine_pty.run_case("console_input_pty", name, attempt, want_code, want_shown)

        # Piped, the flag keeps the bytes: no line end is turned.
        piped = f"{GREETING}\r\nzweite Zeile\r\n".encode("utf-8")
        res = subprocess.run([WINE_RUN, exe, "issue", "create", "--title", "t", "--description-stdin"],
                             input=piped, capture_output=True, env=token_env,
                             timeout=CASE_LIMIT_S)
        if res.returncode != 0:
            fail(f"piped description: exit code {res.returncode}; standard error: {res.stderr!r}")
        hits = [r for r in server.take() if r[0] == "POST" and r[1] == "/api/issues"]
        want = f"{GREETING}\r\nzweite Zeile\r"
        if len(hits) != 1 or json.loads(hits[0][3]).get("description") != want:
            fail(f"piped description: want one issue with {want!r}, the server got {hits!r}")
    finally:
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("console_input_pty: typed text reached the server as UTF-8 and Ctrl+Z ended the input")


if __name__ == "__main__":
    main()
