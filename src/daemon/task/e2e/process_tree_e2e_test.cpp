// The process trees of agents run by the real daemon (`kelm daemon start
// --foreground` against FakeServer, fake agents on PATH): tools that try to
// leave the task's tree end with it, and the server hears of a run's end
// (its report, or the acknowledgement of its cancellation) only once
// nothing of the run runs any more.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon/task/e2e/durability_rig.h"
#include "platform/tree_cgroup.h"
#include "support/profile_port.h"

namespace kelm::daemon::durability {
namespace process_tree_e2e_test {
namespace {

constexpr auto kRunLimit = 60s;

// Codex app-server steps of the fake agent.
json codexNote(const std::string& method, const json& params) {
  return {{"send", {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}}};
}
json codexOpening() {
  return json::array({
      {{"expect", "initialize"}, {"result", json::object()}},
      {{"expect", "thread/start"}, {"result", {{"thread", {{"id", "th1"}}}}}},
      {{"expect", "turn/start"}, {"result", {{"turn", {{"id", "T1"}}}}}},
      codexNote("turn/started", {{"turn", {{"id", "T1"}}}}),
  });
}
json codexEnding() {
  return json::array({
      codexNote("item/completed",
                {{"turnId", "T1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "done"}, {"phase", "final_answer"}}}}),
      codexNote("turn/completed", {{"turn", {{"id", "T1"}, {"status", "completed"}}}}),
      {{"await_eof", true}},
  });
}
json acpEnding() {
  return json::array({acpChunk("done"),
                      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
                      {{"await_eof", true}}});
}

json concat(std::initializer_list<json> parts) {
  json out = json::array();
  for (const auto& p : parts) {
    for (const auto& s : p) out.push_back(s);
  }
  return out;
}

json taskFor(const std::string& id, const std::string& runtimeID) {
  json t = taskRecord(id);
  t["runtime_id"] = runtimeID;
  return t;
}

bool alive(pid_t pid) {
  auto p = platform::ReadProcInfo(pid);
  return p && p->alive();
}

class ProcessTreeEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port_.profile().empty());
    rig_ = std::make_unique<test::DaemonRig>(port_.profile());
    for (auto [name, family] : {std::pair{"hermes", "acp"}, std::pair{"codex", "codex"}}) {
      auto installed = rig_->InstallAgent(name, family);
      ASSERT_TRUE(installed) << installed.error().Message();
    }
    rig_->ServeWorkspace(
        "ws-1", json::array({{{"id", "rt-h"}, {"name", "Hermes"}, {"provider", "hermes"}, {"status", "online"}},
                             {{"id", "rt-c"}, {"name", "Codex"}, {"provider", "codex"}, {"status", "online"}}}));
  }
  void TearDown() override {
    // Escapes that shed the rig's marker are not found by the rig.
    for (pid_t pid : untracked_) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The pid a tool wrote to file once it exists; 0 when it never did.
  pid_t awaitPid(const std::string& file) {
    pid_t pid = 0;
    (void)test::Eventually(
        [&] {
          std::ifstream in(file);
          return static_cast<bool>(in >> pid);
        },
        30s);
    if (pid > 0) untracked_.push_back(pid);
    return pid;
  }

  // Answers the task's terminal reports, noting whether pid still ran
  // when each arrived.
  void watchReports(const std::string& taskID, const std::function<pid_t()>& pid) {
    for (const char* kind : {"complete", "fail"}) {
      rig_->Server().RouteFunc("POST", "/api/daemon/tasks/" + taskID + "/" + kind,
                               [this, pid, kind](const test::RecordedRequest&) {
                                 std::lock_guard l(mu_);
                                 const pid_t p = pid();
                                 reports_.push_back(std::string(kind) + (p > 0 && alive(p) ? " alive" : " gone"));
                                 return test::FakeResponse::Json(200, "{}");
                               });
    }
  }
  // The reports answered so far, once there is one: the server logs a
  // request before its handler has run.
  std::vector<std::string> reports() {
    (void)test::Eventually([&] {
      std::lock_guard l(mu_);
      return !reports_.empty();
    });
    std::lock_guard l(mu_);
    return reports_;
  }

  test::ProfilePort port_{"pt", test::LoopbackPortFree};
  std::unique_ptr<test::DaemonRig> rig_;
  std::vector<pid_t> untracked_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// A Codex shell tool that double-forks into a session of its own is found
// by the tree's cookie, which Codex's include_only list must let through:
// with the cookie form it is the escape's only mark.
TEST_F(ProcessTreeEndToEndTest, ACodexShellToolThatDetachesEndsWithTheTask) {
  const std::string pidFile = rig_->Home() + "/escaped.pid";
  const std::string script = rig_->Home() + "/escape.sh";
  // The escape notes its environment, then its pid.
  std::ofstream(script) << "( setsid /bin/sh -c 'tr \"\\0\" \"\\n\" </proc/$$/environ >\"$0.env\"; echo $$ "
                           ">\"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 300' \"$1\" </dev/null >/dev/null 2>&1 & )\n";
  rig_->SetAgentScenario(concat(
      {codexOpening(),
       json::array({{{"spawn", "/bin/sh '" + script + "' '" + pidFile + "'"}, {"codex_shell_env", true}, {"await_file", pidFile}}}),
       codexEnding()}));
  pid_t escaped = 0;
  watchReports("run-codex-1", [&] { return escaped; });
  rig_->QueueClaim(taskFor("run-codex-1", "rt-c"));
  auto d = rig_->StartDaemon({{"KELM_DAEMON_PROCESS_TREES", "cookie"}, {"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"}, {"FAKE_AGENT_VERSION", "0.130.0"}});
  ASSERT_NE(d, nullptr);
  escaped = awaitPid(pidFile);
  ASSERT_GT(escaped, 0) << rig_->Diagnostics();
  ASSERT_TRUE(rig_->WaitForRequest(
      [](const test::RecordedRequest& r) { return r.path == "/api/daemon/tasks/run-codex-1/complete"; }, kRunLimit))
      << rig_->Diagnostics();
  // The shell kept the cookie; the tree found the escape by it and ended it
  // before the report.
  const std::string env = test::ReadWholeFile(pidFile + ".env");
  EXPECT_NE(env.find("KELMTREE_COOKIES="), std::string::npos) << env;
  EXPECT_EQ(reports(), std::vector<std::string>{"complete gone"}) << rig_->Diagnostics();
  EXPECT_NE(test::ReadWholeFile(rig_->ProfileDir() + "/daemon.log").find("form=\"process group and cookie\""),
            std::string::npos);
}

// A tool that clears its environment and double-forks into a session of
// its own carries no mark at all; only a cgroup holds it.
TEST_F(ProcessTreeEndToEndTest, AToolThatClearsItsEnvironmentAndDoubleForksEndsWithTheTask) {
  auto form = platform::EnableTreeCgroups();
  platform::DisableTreeCgroups();
  if (form.form != "cgroup") GTEST_SKIP() << "no writable cgroup v2 subtree here: " << form.reason.Message();
  const std::string pidFile = rig_->Home() + "/escaped.pid";
  const std::string script = rig_->Home() + "/escape.sh";
  std::ofstream(script) << "( /usr/bin/setsid /bin/sh -c 'echo $$ >\"$0.tmp\" && /bin/mv \"$0.tmp\" \"$0\"; exec "
                           "/bin/sleep 300' \"$1\" </dev/null >/dev/null 2>&1 & )\n";
  for (const auto& [agent, runtime, opening, ending] :
       {std::tuple{"hermes", "rt-h", acpOpening(), acpEnding()},
        std::tuple{"codex", "rt-c", codexOpening(), codexEnding()}}) {
    SCOPED_TRACE(agent);
    const std::string task = std::string("run-clear-") + agent;
    std::filesystem::remove(pidFile);
    rig_->SetAgentScenario(concat(
        {opening, json::array({{{"spawn", "/usr/bin/env -i /bin/sh '" + script + "' '" + pidFile + "'"},
                                {"await_file", pidFile}}}),
         ending}));
    pid_t escaped = 0;
    watchReports(task, [&] { return escaped; });
    {
      std::lock_guard l(mu_);
      reports_.clear();
    }
    rig_->QueueClaim(taskFor(task, runtime));
    auto d = rig_->StartDaemon({{"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"}, {"FAKE_AGENT_VERSION", "0.130.0"}});
    ASSERT_NE(d, nullptr);
    escaped = awaitPid(pidFile);
    ASSERT_GT(escaped, 0) << rig_->Diagnostics();
    ASSERT_TRUE(rig_->WaitForRequest(
        [&](const test::RecordedRequest& r) { return r.path == "/api/daemon/tasks/" + task + "/complete"; },
        kRunLimit))
        << rig_->Diagnostics();
    EXPECT_EQ(reports(), std::vector<std::string>{"complete gone"}) << rig_->Diagnostics();
    EXPECT_NE(test::ReadWholeFile(rig_->ProfileDir() + "/daemon.log").find("form=cgroup"), std::string::npos)
        << rig_->Diagnostics();
    auto stopped = test::DaemonRig::StopDaemon(*d, SIGTERM, 30s);
    EXPECT_FALSE(stopped.timed_out);
  }
}

// The server cancels a run whose agent left children that ignore SIGTERM,
// some in sessions of their own: the acknowledgement arrives only after
// every process of the run has ended, for each protocol family, in both
// forms of tree.
TEST_F(ProcessTreeEndToEndTest, TheCancelAcknowledgementArrivesOnlyAfterTheRunsTreeIsGone) {
  const json stubborn = json::array({{{"fork_stubborn", 2}, {"detach", true}}, {{"fork_stubborn", 1}}});
  int n = 0;
  for (const char* treeForm : {"cookie", "auto"}) {
    for (const auto& [agent, runtime, opening, working] :
         {std::tuple{"hermes", "rt-h", acpOpening(),
                     json::array({{{"repeat", 1000}, {"steps", json::array({acpChunk("tick "), {{"sleep_ms", 200}}})}}})},
          std::tuple{"codex", "rt-c", codexOpening(), json::array({{{"sleep_ms", 600000}}})}}) {
      SCOPED_TRACE(std::string(agent) + " " + treeForm);
      const std::string task = fmt::format("run-cancel-{}", ++n);
      const std::string pids = rig_->RecordDir() + "/stubborn.pids";
      std::filesystem::remove(pids);
      rig_->SetAgentScenario(concat({opening, stubborn, working}));
      auto stubbornCount = [pids] {
        std::ifstream in(pids);
        int lines = 0;
        for (std::string l; std::getline(in, l);) lines += l.empty() ? 0 : 1;
        return lines;
      };
      rig_->Server().RouteFunc("GET", "/api/daemon/tasks/" + task + "/status",
                               [stubbornCount](const test::RecordedRequest&) {
                                 return test::FakeResponse::Json(
                                     200, stubbornCount() == 3 ? R"({"status":"cancelled"})" : R"({"status":"running"})");
                               });
      pid_t daemonPid = 0;
      std::vector<pid_t> aliveAtAck;
      bool acked = false;
      rig_->Server().RouteFunc("POST", "/api/daemon/tasks/" + task + "/cancel-ack",
                               [&](const test::RecordedRequest&) {
                                 std::lock_guard l(mu_);
                                 std::vector<pid_t> left;
                                 for (pid_t p : rig_->LiveProcesses()) {
                                   if (p != daemonPid) left.push_back(p);
                                 }
                                 aliveAtAck = std::move(left);
                                 acked = true;
                                 return test::FakeResponse::Json(200, "{}");
                               });
      rig_->QueueClaim(taskFor(task, runtime));
      auto d = rig_->StartDaemon({{"KELM_DAEMON_PROCESS_TREES", treeForm}, {"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"}, {"FAKE_AGENT_VERSION", "0.130.0"}});
      ASSERT_NE(d, nullptr);
      {
        std::lock_guard l(mu_);
        daemonPid = d->pid();
      }
      ASSERT_TRUE(rig_->WaitForRequest(
          [&](const test::RecordedRequest& r) { return r.path == "/api/daemon/tasks/" + task + "/cancel-ack"; },
          kRunLimit))
          << rig_->Diagnostics();
      EXPECT_EQ(stubbornCount(), 3);
      // The server logs a request before its handler has run.
      (void)test::Eventually([&] {
        std::lock_guard l(mu_);
        return acked;
      });
      {
        std::lock_guard l(mu_);
        EXPECT_TRUE(acked);
        EXPECT_EQ(aliveAtAck, std::vector<pid_t>{}) << "processes of the run alive when the cancellation was acknowledged";
      }
      auto stopped = test::DaemonRig::StopDaemon(*d, SIGTERM, 30s);
      EXPECT_FALSE(stopped.timed_out);
    }
  }
}

}  // namespace
}  // namespace process_tree_e2e_test
}  // namespace kelm::daemon::durability
