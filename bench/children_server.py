#!/usr/bin/env python3
"""Loopback stand-in for the service, for the `issue children` benchmark.

Serves, on 127.0.0.1 and a free port (printed on the first line of stdout):
  GET /api/issues/<id>/children  a generated answer of about --mb megabytes
  GET /api/issues/<id>           one issue
  GET /api/agents, /api/members  short lists (the table's assignee names)
The answer is generated once, deterministically, and kept in memory.
  bench/children_server.py --mb 10 [--write FILE]
"""
import argparse
import http.server
import json
import socket
import socketserver
import sys

STATUSES = ["todo", "in_progress", "in_review", "done", "cancelled", "backlog"]
PRIORITIES = ["urgent", "high", "medium", "low", "none"]
AGENT = "a9e0c1d2-0000-4000-8000-000000000001"
MEMBER = "b1e0c1d2-0000-4000-8000-000000000002"


def issue(i):
    stage = None if i % 11 == 0 else (i % 7) + 1
    body = {
        "id": "0190a1b2-c3d4-7e5f-8a9b-%012x" % (0x1000 + i),
        "workspace_id": "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f",
        "number": 1000 + i,
        "identifier": "KEL-%d" % (1000 + i),
        "title": "Fix <script> escaping & \"quotes\" in report #%d — résumé ✓" % i,
        "description": ("Steps:\n1. open the page\n2. type `a < b && c > d`\n\n"
                        "Expected: no crash — résumé ✓\n" * (4 + i % 5)),
        "status": STATUSES[i % len(STATUSES)],
        "priority": PRIORITIES[i % len(PRIORITIES)],
        "assignee_type": ["agent", "member", None][i % 3],
        "assignee_id": [AGENT, MEMBER, None][i % 3],
        "creator_id": "3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d",
        "parent_issue_id": "0190a1b2-c3d4-7e5f-8a9b-000000000fff",
        "position": 65536.5 * i,
        "estimate": None if i % 7 == 0 else 0.25 * i,
        "labels": [{"id": "lbl-%d" % k, "name": "bug", "color": "#ff0000"} for k in range(i % 4)],
        "due_date": None,
        "start_date": "2024-05-01T10:20:30Z",
        "created_at": "2024-05-01T10:20:30.123456Z",
        "updated_at": "2024-05-02T11:22:33Z",
    }
    if stage is not None:
        body["stage"] = stage
    return body


def answer(megabytes):
    want = int(megabytes * 1e6)
    issues, size, i = [], 0, 0
    while size < want:
        text = json.dumps(issue(i), ensure_ascii=False, separators=(",", ":"))
        issues.append(text)
        size += len(text.encode()) + 1
        i += 1
    return ('{"issues":[' + ",".join(issues) + '],"total":%d}' % len(issues)).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=10)
    ap.add_argument("--write", help="write the answer to FILE and exit")
    args = ap.parse_args()
    children = answer(args.mb)
    if args.write:
        with open(args.write, "wb") as f:
            f.write(children)
        return
    one = json.dumps(issue(1)).encode()
    agents = json.dumps([{"id": AGENT, "name": "Builder"}]).encode()
    members = json.dumps([{"user_id": MEMBER, "name": "Ada"}]).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            # Headers and body go out in two writes; without this, the
            # second waits for the client's delayed acknowledgement (40 ms)
            # on every kept-alive request.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def do_GET(self):
            path = self.path.split("?")[0]
            if path.endswith("/children"):
                body = children
            elif path.startswith("/api/issues/"):
                body = one
            elif path.startswith("/api/agents"):
                body = agents
            elif path.startswith("/api/members") or "/members" in path:
                body = members
            else:
                body = b"[]"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    srv = Server(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)
    print("children answer: %d bytes" % len(children), file=sys.stderr, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
