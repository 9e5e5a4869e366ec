#!/usr/bin/env python3
"""Loopback stand-in for the service, for the idle-daemon benchmark.

Serves, on 127.0.0.1 and a free port (printed on the first line of stdout),
one workspace whose registration answers with --runtimes runtimes, and
acknowledges heartbeats; every request is counted per path on stderr at exit.
  bench/daemon_idle_server.py --runtimes 20
"""
import argparse
import collections
import json
import signal
import sys

import service_stub

counts = collections.Counter()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runtimes", type=int, default=20)
    args = ap.parse_args()
    register = json.dumps({
        "runtimes": [{"id": "rt-%02d" % i, "name": "Claude", "provider": "claude", "status": "online"}
                     for i in range(args.runtimes)],
        "repos": [], "repos_version": "v1"}).encode()

    class Handler(service_stub.ServiceHandler):
        def seen(self, method, path, body):
            if method == "GET":
                counts["GET " + path.split("/")[3] if path.startswith("/api/daemon/") else "GET " + path] += 1
            else:
                counts["POST " + path.rsplit("/", 1)[-1]] += 1

        def register(self, body):
            return register

    srv = service_stub.Server(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)

    def stop(*_):
        sys.stderr.write(json.dumps(dict(counts), sort_keys=True) + "\n")
        sys.stderr.flush()
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    srv.serve_forever()


if __name__ == "__main__":
    main()
