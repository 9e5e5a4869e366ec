#!/usr/bin/env python3
"""Loopback stand-in for the service, for the idle-daemon benchmark.

Serves, on 127.0.0.1 and a free port (printed on the first line of stdout),
one workspace whose registration answers with --runtimes runtimes, and
acknowledges heartbeats; every request is counted per path on stderr at exit.
  bench/daemon_idle_server.py --runtimes 20
"""
import argparse
import collections
import http.server
import json
import signal
import socketserver
import sys

counts = collections.Counter()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runtimes", type=int, default=20)
    args = ap.parse_args()
    register = json.dumps({
        "runtimes": [{"id": "rt-%02d" % i, "name": "Claude", "provider": "claude", "status": "online"}
                     for i in range(args.runtimes)],
        "repos": [], "repos_version": "v1"}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?")[0]
            counts["GET " + path.split("/")[3] if path.startswith("/api/daemon/") else "GET " + path] += 1
            if path == "/api/daemon/workspaces":
                self.answer(200, b'[{"id":"ws-1","name":"bench"}]')
            elif path.endswith("/runtime-profiles"):
                self.answer(200, b'{"workspace_id":"ws-1","runtime_profiles":[]}')
            else:
                self.answer(404, b'{"error":"not found"}')

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            path = self.path.split("?")[0]
            counts["POST " + path.rsplit("/", 1)[-1]] += 1
            if path == "/api/daemon/register":
                self.answer(200, register)
            else:
                self.answer(200, b"{}")

        def log_message(self, *a):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    srv = Server(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)

    def stop(*_):
        sys.stderr.write(json.dumps(dict(counts), sort_keys=True) + "\n")
        sys.stderr.flush()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    srv.serve_forever()


if __name__ == "__main__":
    main()
