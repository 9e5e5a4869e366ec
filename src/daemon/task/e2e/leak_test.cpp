// Many task runs through one daemon, mixing the ways a run ends early
// (server cancels, agent timeouts, idle-watchdog stops) with agents that
// leave children ignoring SIGTERM: afterwards no process of any run is
// left, the daemon holds no more descriptors or threads than after its
// first runs, and its memory is within 10% of that (plus the allocator's
// step, below). Runs: LEAK_TEST_RUNS (20 by default;
// the full run of scripts/durability.sh asks for 100).

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/task/e2e/durability_rig.h"
#include "support/profile_port.h"
#include "support/raw_http.h"

namespace kelm::daemon::durability {
namespace leak_test {
namespace {

int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// One number of /proc/<pid>/status ("VmRSS:" in KiB, "Threads:").
long statusValue(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (in >> key) {
    if (key == name) {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}
long residentKiB(pid_t pid) { return statusValue(pid, "VmRSS:"); }
long threads(pid_t pid) { return statusValue(pid, "Threads:"); }

// The daemon's count of tasks in hand, from its control server; -1 when
// it does not answer.
int activeTasks(int port) {
  test::RawConn c;
  if (!c.Connect(port)) return -1;
  c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto r = c.ReadResponse(5s);
  if (!r || r->status != 200) return -1;
  json j = json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.contains("active_task_count")) return -1;
  return j["active_task_count"].get<int>();
}

// How each run ends; the task id carries the name, which the fake agent's
// scenario branches on.
enum class Ending { complete, serverCancel, agentTimeout, idleWatchdog };
constexpr const char* kEndingNames[] = {"complete", "cancel", "timeout", "idle"};

json leakScenario() {
  json streamForever = {{"repeat", 1000}, {"steps", json::array({acpChunk("tick "), json{{"sleep_ms", 200}}})}};
  json steps = acpOpening();
  steps.push_back(
      {{"by_env", "KELM_TASK_ID"},
       {"cases",
        {
            {"-complete-",
             json::array({json{{"fork_stubborn", 1}, {"detach", true}}, json{{"fork_stubborn", 1}}, acpChunk("done"),
                          json{{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
                          json{{"await_eof", true}}})},
            {"-cancel-", json::array({json{{"fork_stubborn", 2}, {"detach", true}}, streamForever})},
            {"-timeout-", json::array({json{{"ignore_sigterm", true}}, json{{"fork_stubborn", 1}}, streamForever})},
            {"-idle-", json::array({json{{"fork_stubborn", 1}, {"detach", true}}, acpChunk("thinking"),
                                    json{{"sleep_ms", 600000}}})},
        }}});
  return steps;
}

TEST(DaemonLeakTest, ManyRunsEndingEveryWayLeaveNoProcessDescriptorOrMemoryBehind) {
  const int runs = countFromEnv("LEAK_TEST_RUNS", 20);
  const int concurrency = 10;
  test::ProfilePort claim("leak", test::LoopbackPortFree);
  ReportLedger ledger;
  test::DaemonRig rig(claim.profile());
  ASSERT_TRUE(rig.InstallAgent("hermes", "acp"));
  serveAcpRuntime(rig);
  rig.SetAgentScenario(leakScenario());
  // Idle pooled connections (each with its own event loop's descriptors)
  // would make the count depend on how many requests last overlapped: with
  // none kept, a descriptor left over is one a run leaked.
  rig.Server().CloseEveryConnection();

  auto d = rig.StartDaemon({{"KELM_DAEMON_MAX_CONCURRENT_TASKS", std::to_string(concurrency)},
                            // The idle runs wait out the watchdog and the timeout
                            // runs the agent limit; the other runs must never meet
                            // either, even when a loaded machine (or a sanitizer
                            // build) starts and forks an agent slowly: a watchdog
                            // of 1.5 s stopped complete and timeout runs at load.
                            {"KELM_AGENT_TIMEOUT", "10s"},
                            {"KELM_AGENT_IDLE_WATCHDOG", "5s"},
                            {"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"}});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(rig.WaitForRequest("POST", "/api/daemon/register", 30s)) << rig.Diagnostics();
  const pid_t daemonPid = d->pid();

  std::vector<std::pair<std::string, Ending>> tasks;
  int queued = 0;
  auto queue = [&](int n) {
    for (int i = 0; i < n; ++i, ++queued) {
      const auto ending = static_cast<Ending>(queued % 4);
      const std::string id = fmt::format("run-{}-{:04d}", kEndingNames[int(ending)], queued);
      ledger.Serve(rig.Server(), id);
      if (ending == Ending::serverCancel) {
        rig.Server().Route("GET", "/api/daemon/tasks/" + id + "/status",
                           test::FakeResponse::Json(200, R"({"status":"cancelled"})"));
      }
      tasks.push_back({id, ending});
      rig.QueueClaim(taskRecord(id));
    }
  };
  // Settled: every queued task claimed and let go.
  auto settle = [&](std::chrono::milliseconds limit) {
    return test::Eventually(
        [&] { return rig.ClaimsServed() == static_cast<size_t>(queued) && activeTasks(claim.port()) == 0; }, limit);
  };

  // The first runs warm the daemon up (connections, caches, thread arenas):
  // what it holds after them is the baseline.
  const int warmup = std::min(runs, concurrency);
  queue(warmup);
  ASSERT_TRUE(settle(60s)) << rig.Diagnostics();
  const int fdStart = openDescriptors(daemonPid);
  const long rssStart = residentKiB(daemonPid);
  const long threadsStart = threads(daemonPid);
  ASSERT_GT(fdStart, 0);
  ASSERT_GT(rssStart, 0);

  queue(runs - warmup);
  ASSERT_TRUE(settle(std::chrono::seconds(30 + runs))) << rig.Diagnostics();

  // Nothing of any run: only the daemon carries the rig's mark.
  std::vector<pid_t> left;
  EXPECT_TRUE(test::Eventually(
      [&] {
        left.clear();
        for (pid_t p : rig.LiveProcesses()) {
          if (p != daemonPid) left.push_back(p);
        }
        return left.empty();
      },
      10s))
      << left.size() << " processes of finished runs still run";
  // Idle connections may close a moment after the last run.
  int fdEnd = 0;
  EXPECT_TRUE(test::Eventually([&] { return (fdEnd = openDescriptors(daemonPid)) <= fdStart; }, 10s))
      << "descriptors: " << fdStart << " after the warm-up, " << fdEnd << " at the end";
  const long rssEnd = residentKiB(daemonPid);
  long threadsEnd = 0;
  EXPECT_TRUE(test::Eventually([&] { return (threadsEnd = threads(daemonPid)) <= threadsStart; }, 10s))
      << "threads: " << threadsStart << " after the warm-up, " << threadsEnd << " at the end";
  // The allocator keeps part of what the peaks of ten concurrent runs freed
  // (per-thread arenas), a step that comes sooner or later by how the runs
  // overlap: on two cores the daemon's resident memory rose 0.1 MiB over 10
  // runs after the warm-up in one try and 1.9 MiB in another, 1.3 MiB over
  // 50 and 2.3 MiB over 140, a plateau rather than growth per run. A leak
  // grows with the runs (LEAK_TEST_RUNS=100 and more in the durability
  // runs) and passes 10% of the baseline plus that step.
  constexpr long kAllocatorStepKiB = 2 * 1024;
  EXPECT_LE(rssEnd, rssStart + rssStart / 10 + kAllocatorStepKiB)
      << "resident KiB: " << rssStart << " after the warm-up, " << rssEnd << " at the end";

  // Each way of ending happened as meant.
  int ended[4] = {0, 0, 0, 0};
  for (const auto& [id, ending] : tasks) {
    auto bodies = ledger.Bodies(id);
    const std::string body = bodies.empty() ? std::string() : bodies.back();
    switch (ending) {
      case Ending::complete:
        EXPECT_TRUE(body.starts_with("complete ")) << id << ": " << body;
        break;
      case Ending::serverCancel:
        EXPECT_FALSE(body.starts_with("complete ")) << id << ": " << body;
        break;
      case Ending::agentTimeout:
        EXPECT_NE(body.find("timed out"), std::string::npos) << id << ": " << body;
        break;
      case Ending::idleWatchdog:
        // The error text is the agent's own when it reported the stop (for
        // example "execution cancelled"), the idle reason only when it
        // reported nothing: the failure reason is what tells the ending.
        EXPECT_NE(body.find("\"failure_reason\":\"idle_watchdog\""), std::string::npos) << id << ": " << body;
        break;
    }
    ++ended[int(ending)];
  }
  std::ifstream pidsFile(rig.RecordDir() + "/stubborn.pids");
  int stubborn = 0;
  for (std::string line; std::getline(pidsFile, line);) stubborn += line.empty() ? 0 : 1;

  auto stopped = test::DaemonRig::StopDaemon(*d, SIGTERM, 20s);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_TRUE(rig.LiveProcesses().empty());
  std::cout << fmt::format(
                   "leak test: runs={} (complete={} cancel={} timeout={} idle={}) stubborn_children={} "
                   "fds_after_warmup={} fds_end={} threads_after_warmup={} threads_end={} rss_kib_after_warmup={} "
                   "rss_kib_end={}",
                   runs, ended[0], ended[1], ended[2], ended[3], stubborn, fdStart, fdEnd, threadsStart, threadsEnd,
                   rssStart, rssEnd)
            << std::endl;
}

}  // namespace
}  // namespace leak_test
}  // namespace kelm::daemon::durability
