#!/usr/bin/env python3
"""What the daemon adds to a task that takes no time: the real daemon
(`kelm daemon start --foreground`) against a loopback stand-in of the
service, with an agent program that answers at once.

The stand-in serves one workspace with one runtime and hands out --tasks
issue tasks one after another over the HTTP claim (each once the previous
one was completed). The agent is a fake agent of the test build
(tests/fixtures/agents) installed on PATH under the runtime's name behind
bench/stamp_agent.cpp, which notes on the monotonic clock when the agent
process started and when it ended. The stand-in notes when it answered
the claim and when each of the task's requests arrived, on the same clock.
Reported, as medians over the tasks (after --warmup tasks that are not
counted):
  claim answered -> agent process started (aim <= 60 ms)
  agent process ended -> completion POST received (aim <= 20 ms plus the
  round trips the protocol needs in between, which are listed)
and the median of each stretch in between, with the daemon's own task phase
records (daemon.log, whole milliseconds).

  bench/task_overhead.py [--kelm build/kelm] [--agents build/tests/fixtures/agents]
                         [--provider hermes|claude] [--tasks 50] [--warmup 3]
"""
import argparse
import collections
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import service_stub

RUN_LIMIT = 30.0  # seconds one task may take before the benchmark gives up

# Fake agent family and scenario per provider: the smallest run that still
# says something, ends its turn and exits.
SCENARIOS = {
    "hermes": ("fake_acp_agent", [
        {"expect": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {}}},
        {"expect": "session/new", "result": {"sessionId": "s1", "models": {"currentModelId": "m1"}}},
        {"expect": "session/prompt"},
        {"send": {"jsonrpc": "2.0", "method": "session/update",
                  "params": {"sessionId": "s1", "update": {"sessionUpdate": "agent_message_chunk",
                                                           "content": {"type": "text", "text": "done"}}}}},
        {"reply_to": "session/prompt", "result": {"stopReason": "end_turn"}},
        {"await_eof": True},
    ]),
    "claude": ("fake_stream_agent", {"steps": [
        {"stdout": {"type": "system", "subtype": "init", "session_id": "s1", "model": "m1"}},
        {"stdout": {"type": "assistant", "session_id": "s1",
                    "message": {"role": "assistant", "model": "m1", "content": [{"type": "text", "text": "done"}]}}},
        {"stdout": {"type": "result", "subtype": "success", "session_id": "s1", "is_error": False,
                    "result": "done", "usage": {"input_tokens": 10, "output_tokens": 2}}},
    ], "when": [{"args": ["--version"], "steps": [{"stdout_raw": "2.1.0 (Claude Code)"}]}]}),
}


def now():
    return time.monotonic_ns()


class Stand:
    """The stand-in's state: the task to hand out next and what it saw."""

    def __init__(self, provider):
        self.lock = threading.Condition()
        self.pending = None       # the task the next claim hands out
        self.claimed = {}         # task id -> ns the claim answer was sent
        self.seen = collections.defaultdict(list)  # task id -> [(ns, "POST start"), ...]
        self.register = json.dumps({
            "runtimes": [{"id": "rt-1", "name": provider, "provider": provider, "status": "online"}],
            "repos": [], "repos_version": "v1"}).encode()

    def handler(stand):
        class Handler(service_stub.ServiceHandler):
            # As a production server does: without it, an answer's body
            # waits behind its headers for the daemon's delayed ACK.
            disable_nagle_algorithm = True

            def do_GET(self):
                at = now()
                path = self.path.split("?")[0]
                if path.startswith("/api/daemon/tasks/") and path.endswith("/status"):
                    with stand.lock:
                        stand.seen[path.split("/")[4]].append((at, "GET status"))
                    self.answer(200, b'{"status":"running"}')
                elif path.endswith("/repos"):
                    self.answer(200, b'{"workspace_id":"ws-1","repos":[],"repos_version":"v1"}')
                else:
                    super().do_GET()

            def do_POST(self):
                at = now()
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                path = self.path.split("?")[0]
                if path == "/api/daemon/tasks/claim":
                    with stand.lock:
                        task, stand.pending = stand.pending, None
                    self.answer(200, json.dumps({"tasks": [task] if task else []}).encode())
                    if task:
                        self.wfile.flush()
                        with stand.lock:
                            stand.claimed[task["id"]] = now()
                            stand.lock.notify_all()
                    return
                parts = path.split("/")
                if len(parts) >= 6 and parts[:4] == ["", "api", "daemon", "tasks"]:
                    with stand.lock:
                        stand.seen[parts[4]].append((at, "POST " + "/".join(parts[5:])))
                        stand.lock.notify_all()
                self.answer(200, stand.register if path == "/api/daemon/register" else b"{}")

        return Handler

    def run_task(self, task):
        with self.lock:
            self.pending = task
            ok = self.lock.wait_for(lambda: any(w == "POST complete" or w == "POST fail"
                                                for _, w in self.seen.get(task["id"], [])), RUN_LIMIT)
            return ok


def task_record(i):
    return {"id": "task-%03d" % i, "agent_id": "agent-1", "runtime_id": "rt-1", "issue_id": "issue-%03d" % i,
            "workspace_id": "ws-1", "workspace_slug": "bench", "issue_identifier": "BENCH-%d" % i,
            "agent": {"id": "agent-1", "name": "Bench"}, "auth_token": "kat_bench_token"}


def stamps(path):
    """pid -> {"start": ns, "exit": ns, "arg": first argument}"""
    out = {}
    if not os.path.exists(path):
        return out
    for line in open(path):
        f = line.split()
        if len(f) < 4:
            continue
        rec = out.setdefault(f[2], {})
        rec[f[0]] = int(f[1])
        if f[0] == "start":
            rec["arg"] = f[3]
    return out


PHASE = re.compile(r'task phase recorded.*?task_phase=(\w+).*?phase_elapsed_ms=(\d+)')


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--kelm", default=os.path.join(here, "..", "build", "kelm"))
    ap.add_argument("--agents", default=os.path.join(here, "..", "build", "tests", "fixtures", "agents"))
    ap.add_argument("--provider", default="hermes", choices=sorted(SCENARIOS))
    ap.add_argument("--tasks", type=int, default=50)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--keep-log", help="copy the daemon log here at the end")
    args = ap.parse_args()
    kelm = os.path.abspath(args.kelm)
    family, scenario = SCENARIOS[args.provider]
    fake = os.path.join(os.path.abspath(args.agents), family)
    for p in (kelm, fake):
        if not os.access(p, os.X_OK):
            sys.exit("no executable at %s (build first)" % p)

    with tempfile.TemporaryDirectory(prefix="kelm-overhead-") as work:
        home, bindir = os.path.join(work, "home"), os.path.join(work, "bin")
        profile = "overhead%d" % os.getpid()
        pdir = os.path.join(home, ".kelm", "profiles", profile)
        for d in (pdir, bindir, os.path.join(work, "tmp"), os.path.join(work, "workspaces")):
            os.makedirs(d)
        with open(os.path.join(pdir, "config.json"), "w") as f:
            f.write('{"token": "overhead-bench-token"}\n')
        subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-o", os.path.join(bindir, args.provider),
                        os.path.join(here, "stamp_agent.cpp")], check=True)
        with open(os.path.join(work, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        stamp_log = os.path.join(work, "stamps")

        stand = Stand(args.provider)
        srv = service_stub.start(stand.handler())
        env = dict(os.environ, HOME=home, PATH=bindir + ":" + os.environ["PATH"], TMPDIR=os.path.join(work, "tmp"),
                   KELM_SERVER_URL="http://127.0.0.1:%d" % srv.server_address[1],
                   KELM_WORKSPACES_ROOT=os.path.join(work, "workspaces"),
                   KELM_DAEMON_POLL_INTERVAL="50ms", KELM_DAEMON_AUTO_UPDATE="false",
                   KELM_DAEMON_AUTO_RELOAD="false", KELM_GC_ENABLED="false",
                   STAMP_AGENT_EXEC=fake, STAMP_AGENT_LOG=stamp_log,
                   FAKE_AGENT_SCENARIO=os.path.join(work, "scenario.json"))
        proc = subprocess.Popen([kelm, "daemon", "start", "--foreground", "--profile", profile], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(pdir, "daemon.log")
        try:
            for i in range(args.warmup + args.tasks):
                if not stand.run_task(task_record(i)):
                    sys.exit("task %d not completed within %d s:\n%s" % (i, RUN_LIMIT, open(log).read()[-4000:]))
        finally:
            service_stub.stop(proc, srv)
        if args.keep_log:
            shutil.copy(log, args.keep_log)

        runs = sorted((v for v in stamps(stamp_log).values() if v.get("arg") != "--version" and "exit" in v),
                      key=lambda v: v["start"])
        report(args, stand, runs, open(log).read())


def report(args, stand, runs, log):
    ms = lambda ns: ns / 1e6
    ids = ["task-%03d" % i for i in range(args.warmup + args.tasks)]
    stretches = collections.defaultdict(list)
    to_start, to_complete, between = [], [], collections.Counter()
    for tid in ids[args.warmup:]:
        claim = stand.claimed[tid]
        seen = stand.seen[tid]
        done = next(at for at, w in seen if w in ("POST complete", "POST fail"))
        run = next((r for r in runs if claim < r["start"] < done), None)
        if run is None:
            sys.exit("no agent run between the claim and the completion of %s" % tid)
        to_start.append(run["start"] - claim)
        to_complete.append(done - run["exit"])
        events = sorted(seen + [(claim, "claim answered"), (run["start"], "agent started"),
                                (run["exit"], "agent ended")])
        for (a, an), (b, bn) in zip(events, events[1:]):
            stretches["%s -> %s" % (an, bn)].append(b - a)
        after = [w for at, w in seen if run["exit"] <= at < done]
        between[" ".join(after)] += 1
    print("provider %s, %d tasks (after %d warm-up)" % (args.provider, args.tasks, args.warmup))
    print("claim answered -> agent process started: median %.1f ms (aim <= 60 ms)" % ms(statistics.median(to_start)))
    print("agent process ended -> completion received: median %.1f ms (aim <= 20 ms plus round trips)"
          % ms(statistics.median(to_complete)))
    print("requests between the agent's end and the completion: %s"
          % "; ".join("%s (%d tasks)" % (k or "none", n) for k, n in between.most_common()))
    print("stretches (server clock, median ms):")
    for name, vals in stretches.items():
        print("  %-48s %7.1f%s" % (name, ms(statistics.median(vals)),
                                    "" if len(vals) == args.tasks else " (%d tasks)" % len(vals)))
    phases = collections.defaultdict(list)
    for m in PHASE.finditer(log):
        phases[m.group(1)].append(int(m.group(2)))
    if phases:
        print("daemon task phases (daemon.log, median ms since the previous phase):")
        for name, vals in phases.items():
            vals = vals[args.warmup:] if len(vals) > args.tasks else vals
            print("  %-30s %5d" % (name, statistics.median(vals)))


if __name__ == "__main__":
    main()
