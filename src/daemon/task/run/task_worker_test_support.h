#pragma once
// Shared fixture of the task-worker and claim-loop tests: a Daemon against
// FakeServer on a fake clock that records every wait armed on it, one
// hosted runtime, a scripted task runner, and helpers to read what the
// server received.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/local_checks.h"

namespace kelm::daemon::testing {

using namespace std::chrono_literals;

// A fake clock that counts what was armed on it per duration (timers,
// tickers, sleeps and context deadlines alike), so a test advances time
// only once the code under test sits in the wait it means.
class RecordingClock : public FakeClock {
 public:
  std::uint64_t ScheduleAfter(Duration d, std::function<void()> fn) override {
    auto id = FakeClock::ScheduleAfter(d, std::move(fn));
    {
      std::lock_guard l(mu_);
      ++armed_[d];
    }
    cv_.notify_all();
    return id;
  }
  // Waits (real time, within the hang guard) until waits of d were armed n times in
  // all.
  bool WaitArmed(Duration d, std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kelm::test::kHangGuard, [&] { return armed_[d] >= n; });
  }
  std::size_t Armed(Duration d) {
    std::lock_guard l(mu_);
    return armed_[d];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Duration, std::size_t> armed_;
};

// A gate a scripted runner waits at: it opens for one task (by id) or for
// all. Safe for concurrent use.
class RunnerGate {
 public:
  void Open(const std::string& taskID) {
    std::lock_guard l(mu_);
    open_.push_back(taskID);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard l(mu_);
    all_ = true;
    cv_.notify_all();
  }
  // Waits until opened for taskID, or (when ctx is given) until ctx ends.
  void Wait(const std::string& taskID, const Context* ctx = nullptr) {
    DoneRegistration reg;
    if (ctx) reg = ctx->OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] {
      return all_ || std::find(open_.begin(), open_.end(), taskID) != open_.end() || (ctx && ctx->Done());
    });
  }
  // Closes the gate again and forgets who entered; only while no runner
  // waits at it.
  void Reset() {
    std::lock_guard l(mu_);
    open_.clear();
    all_ = false;
    entered_.clear();
  }
  // Records that taskID entered the runner with slot.
  void Entered(const std::string& taskID, int slot) {
    std::lock_guard l(mu_);
    entered_[taskID] = slot;
    cv_.notify_all();
  }
  bool WaitEntered(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kelm::test::kHangGuard, [&] { return entered_.size() >= n; });
  }
  std::map<std::string, int> EnteredSlots() {
    std::lock_guard l(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> open_;
  bool all_ = false;
  std::map<std::string, int> entered_;
};

class TaskDaemonTest : public DaemonEnvTest {
 protected:
  // cfgEdit adjusts the configuration before New.
  void Build(const std::function<void(Config&)>& cfgEdit = {}) {
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.DaemonID = "daemon-1";
    cfg.WorkspacesRoot = root.str();
    cfg.PollInterval = 30s;
    cfg.WSClaimPollInterval = 180s;
    cfg.MaxConcurrentTasks = 1;
    if (cfgEdit) cfgEdit(cfg);
    d = New(cfg, Logger(capture), clock);
    d->client->SetToken("tok");
    // Answers for every task call a test does not script itself.
    server.RoutePrefix("POST", "/api/daemon/tasks/", [](const kelm::test::RecordedRequest&) {
      return kelm::test::FakeResponse::Json(200, "{}");
    });
    server.RoutePrefix("GET", "/api/daemon/tasks/", [](const kelm::test::RecordedRequest&) {
      return kelm::test::FakeResponse::Json(200, R"({"status":"running"})");
    });
  }
  void HostRuntime(const std::string& runtimeID, const std::string& workspaceID = "ws-1") {
    std::lock_guard l(d->mu);
    Runtime rt;
    rt.ID = runtimeID;
    rt.Name = "Claude";
    rt.Provider = "claude";
    rt.Status = "online";
    d->runtimeIndex[runtimeID] = rt;
    auto& ws = d->workspaces[workspaceID];
    if (!ws) {
      ws = std::make_shared<workspaceState>();
      ws->workspaceID = workspaceID;
    }
    ws->runtimeIDs.push_back(runtimeID);
  }
  void SetRunner(task::taskRunFunc fn) { d->runner = std::make_shared<task::taskRunnerFunc>(std::move(fn)); }
  // Every agent's version probe answers "2.1.200" and passes the minimum,
  // so stub agent programs need not answer --version; TearDown puts the
  // real operations back once the task workers are gone.
  void StubAgentVersions() {
    if (!savedOps_) savedOps_ = ops();
    ops().detectVersion = [](const Context&, const agent::Command&) -> Result<std::string> {
      return std::string("2.1.200");
    };
    ops().checkMinVersion = [](std::string_view, const std::string&) { return Error(); };
  }

  // Requests to path with the given method.
  std::vector<kelm::test::RecordedRequest> Sent(std::string_view method, std::string_view path) const {
    std::vector<kelm::test::RecordedRequest> out;
    for (auto& r : server.RequestsTo(path)) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> PostPathsOf(const std::string& taskID) const {
    std::vector<std::string> out;
    const std::string prefix = "/api/daemon/tasks/" + taskID + "/";
    for (auto& r : server.Requests()) {
      if (r.method == "POST" && r.path.starts_with(prefix)) out.push_back(r.path.substr(prefix.size()));
    }
    return out;
  }
  // Waits (real time, within the hang guard) until pred holds.
  static bool Eventually(const std::function<bool()>& pred) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  // Task workers hold the Daemon until they end; the test may drop it only
  // after they did.
  void TearDown() override {
    if (d) {
      EXPECT_TRUE(Eventually([&] { return d.use_count() == 1; })) << "a task worker outlived the test";
    }
    if (savedOps_) ops() = *savedOps_;
  }

  kelm::test::FakeServer server;
  kelm::test::TempDir root{"kelm-task-root-"};
  RecordingClock clock;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;

 private:
  std::optional<Operations> savedOps_;
};

inline Task MakeTask(const std::string& id, const std::string& runtimeID = "rt-1") {
  Task t;
  t.ID = id;
  t.RuntimeID = runtimeID;
  t.WorkspaceID = "ws-1";
  t.AgentID = "agent-1";
  t.IssueID = "issue-" + id;
  return t;
}

}  // namespace kelm::daemon::testing
