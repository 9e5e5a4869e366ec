// The daemon killed outright (SIGKILL) at random points of a task's life and
// started again: no report is lost or half-written, none reaches the server
// with two different bodies, and nothing of the killed daemon's runs (agents,
// their children that ignore SIGTERM and left the process group, locks)
// outlives the next start. Trials: CRASH_TEST_TRIALS (20 by default; the
// full run of scripts/durability.sh asks for more).

#include <signal.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/task/e2e/durability_rig.h"
#include "support/profile_port.h"

namespace kelm::daemon::durability {
namespace crash_test {
namespace {

enum class KillPoint { preparation, midStream, reportWrite, delivery };
constexpr const char* kKillPointNames[] = {"preparation", "mid-stream", "report write", "delivery"};

TEST(DaemonCrashTest, KilledAtRandomPointsLosesNoReportAndLeavesNothingRunning) {
  const int trials = countFromEnv("CRASH_TEST_TRIALS", 20);
  test::ProfilePort claim("crash", test::LoopbackPortFree);
  ReportLedger ledger;  // before the rig: its server calls into the ledger until it stops
  test::DaemonRig rig(claim.profile());
  ASSERT_TRUE(rig.InstallAgent("hermes", "acp"));
  serveAcpRuntime(rig);
  // Each run leaves a child that ignores SIGTERM in a session of its own
  // while it streams, so a daemon killed mid-run leaves more than a group.
  json steps = acpOpening();
  steps.push_back({{"fork_stubborn", 1}, {"detach", true}});
  steps.push_back({{"repeat", 5}, {"steps", json::array({acpChunk("part "), json{{"sleep_ms", 50}}})}});
  steps.push_back(acpUpdate({{"sessionUpdate", "usage_update"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 2}}}}));
  steps.push_back({{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}});
  steps.push_back({{"await_eof", true}});
  rig.SetAgentScenario(steps);

  const unsigned seed = static_cast<unsigned>(countFromEnv("CRASH_TEST_SEED", int(std::random_device{}() & 0x7fffffff)));
  std::mt19937 rng(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  std::map<std::string, std::string> env = {{"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"}};
  auto d = rig.StartDaemon(env);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(rig.WaitForRequest("POST", "/api/daemon/register", 30s)) << rig.Diagnostics();

  int reportsChecked = 0, redelivered = 0, reaped = 0, queuedAtKill = 0;
  int killsAt[4] = {0, 0, 0, 0};
  std::set<std::string> onDiskEver;  // tasks whose report was on disk at some kill
  for (int trial = 0; trial < trials; ++trial) {
    const std::string id = fmt::format("task-{:04d}", trial);
    const auto point = static_cast<KillPoint>(pick(0, 3));
    SCOPED_TRACE(fmt::format("trial {} ({}), kill during {}", trial, id, kKillPointNames[int(point)]));
    ++killsAt[int(point)];
    ledger.Serve(rig.Server(), id);
    if (point == KillPoint::delivery) ledger.Hold(id, 3s);
    const size_t from = rig.Server().RequestCount();
    rig.QueueClaim(taskRecord(id));
    const std::string base = "/api/daemon/tasks/" + id;
    switch (point) {
      case KillPoint::preparation:
        ASSERT_TRUE(rig.WaitForRequest("POST", base + "/start", 20s, from)) << rig.Diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 150)));
        break;
      case KillPoint::midStream:
        ASSERT_TRUE(rig.WaitForRequest("POST", base + "/start", 20s, from)) << rig.Diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(150, 500)));
        break;
      case KillPoint::reportWrite:
        // The usage goes out just before the terminal report is queued.
        ASSERT_TRUE(rig.WaitForRequest("POST", base + "/usage", 20s, from)) << rig.Diagnostics();
        std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 3000)));
        break;
      case KillPoint::delivery:
        ASSERT_TRUE(rig.WaitForRequest("POST", base + "/complete", 20s, from)) << rig.Diagnostics();
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 100)));
        break;
    }
    const pid_t killedPid = d->pid();
    ASSERT_TRUE(d->Signal(SIGKILL));
    (void)d->Wait(10s);
    ledger.Hold("", 0ms);

    // What the killed daemon left: report files (each whole) and processes.
    QueueState q = readQueue(rig.WorkspacesRoot());
    EXPECT_TRUE(q.damaged.empty()) << "half-written report files: " << q.damaged.front();
    queuedAtKill += static_cast<int>(q.taskIDs.size());
    for (const auto& t : q.taskIDs) onDiskEver.insert(t);
    std::vector<pid_t> pids;
    for (pid_t p : rig.LiveProcesses()) {
      if (p != killedPid) pids.push_back(p);
    }
    const std::vector<NamedProcess> left = namedProcesses(pids);
    std::map<std::string, size_t> heardBefore;  // before the next start: its replay may come at once
    for (const auto& t : q.taskIDs) heardBefore[t] = ledger.Bodies(t).size();

    const size_t restartFrom = rig.Server().RequestCount();
    d = rig.StartDaemon(env);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(rig.WaitForRequest("POST", "/api/daemon/register", 30s, restartFrom)) << rig.Diagnostics();
    // Settled: every queued report delivered after this start, and nothing
    // of the earlier run alive.
    for (const auto& t : q.taskIDs) {
      EXPECT_TRUE(test::Eventually([&] { return ledger.Bodies(t).size() > heardBefore[t]; }, 20s))
          << "report of " << t << " was queued at the kill but not delivered after the next start\n"
          << rig.Diagnostics();
      ++reportsChecked;
    }
    EXPECT_TRUE(test::Eventually([&] { return stillAlive(left) == 0; }, 10s))
        << stillAlive(left) << " of " << left.size() << " processes of the killed daemon still run\n"
        << rig.Diagnostics();
    reaped += static_cast<int>(left.size());
    EXPECT_TRUE(test::Eventually([&] { return readQueue(rig.WorkspacesRoot()).taskIDs.empty(); }, 20s))
        << "reports stay queued after the next start";
    const auto locks = heldLocks(rig.WorkspacesRoot());
    EXPECT_TRUE(locks.empty()) << "lock still held: " << locks.front();
    if (::testing::Test::HasFailure()) break;
  }

  auto stopped = test::DaemonRig::StopDaemon(*d, SIGTERM, 20s);
  EXPECT_FALSE(stopped.timed_out);
  // Exactly once: every task the server heard from has one body, repeated
  // only where a kill cut off the server's answer.
  for (const auto& [task, bodies] : ledger.All()) {
    std::set<std::string> distinct(bodies.begin(), bodies.end());
    EXPECT_EQ(distinct.size(), 1u) << task << " reached the server with different reports";
    redelivered += static_cast<int>(bodies.size()) - 1;
  }
  EXPECT_LE(redelivered, killsAt[int(KillPoint::reportWrite)] + killsAt[int(KillPoint::delivery)]);
  for (const auto& t : onDiskEver) EXPECT_FALSE(ledger.Bodies(t).empty()) << "report of " << t << " lost";
  QueueState end = readQueue(rig.WorkspacesRoot());
  EXPECT_TRUE(end.taskIDs.empty()) << end.taskIDs.size() << " reports still queued, first " << end.taskIDs.front();
  EXPECT_TRUE(end.damaged.empty()) << "half-written report files: " << end.damaged.front();
  // An interrupted write cut off before it was whole stays as a temporary
  // file: the queue keeps what it cannot read (and says so at each listing)
  // rather than delete it. Whole ones are adopted at the next start and
  // count as queued, so the delivery checks above cover them.
  EXPECT_TRUE(rig.LiveProcesses().empty());
  std::cout << fmt::format(
                   "crash test: trials={} kills(preparation={} mid-stream={} report-write={} delivery={}) "
                   "reports_accepted={} reports_queued_at_kill={} reports_checked={} redelivered={} "
                   "processes_reaped={} seed={}",
                   trials, killsAt[0], killsAt[1], killsAt[2], killsAt[3], ledger.All().size(), queuedAtKill,
                   reportsChecked, redelivered, reaped, seed)
            << std::endl;
}

}  // namespace
}  // namespace crash_test
}  // namespace kelm::daemon::durability
