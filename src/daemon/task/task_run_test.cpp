// The whole task runner against FakeServer, a temporary workspaces root and
// a scripted backend: what the agent is given, what runs around it and the
// result the task worker receives.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "daemon/operations.h"
#include "daemon/task/task_preparation.h"
#include "daemon/task/task_worker_test_support.h"
#include "support/fake_backend.h"

namespace kelm::daemon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The runner owns the backend it resolves and drops it when the run ends;
// the test keeps the scripted one to read its calls afterwards.
class Forwarding : public agent::Backend {
 public:
  explicit Forwarding(std::shared_ptr<kelm::test::FakeBackend> b) : b_(std::move(b)) {}
  kelm::Result<agent::Session> Execute(const Context& ctx, const std::string& prompt,
                                       agent::ExecOptions opts) override {
    return b_->Execute(ctx, prompt, std::move(opts));
  }

 private:
  std::shared_ptr<kelm::test::FakeBackend> b_;
};

class TaskRunTest : public TaskDaemonTest {
 protected:
  void SetUp() override {
    // Taken before the hooks below are replaced, so that TearDown can put the shared table back
    // for later tests.
    saved_ = ops();
    // A fixed version, because the stub programs written below print nothing that could be read as
    // one.
    ops().detectVersion = [](const Context&, const agent::Command&) -> Result<std::string> {
      return std::string("2.1.200");
    };
    ops().checkMinVersion = [](std::string_view, const std::string&) { return Error(); };
    // The run's temporary files land in a directory that belongs to this test alone, so whatever
    // ExpectTempDirsGone finds there was left by the run.
    SetEnv("TMPDIR", tmp_.str());
    for (const char* name : kProviders) {
      std::string path = bin_.str() + "/" + name;
      // The stream is a temporary and closes at the end of the statement, so the script is
      // complete before it is made executable. The agent's behaviour comes from the scripted
      // backend, not from this script.
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    Build([&](Config& c) {
      for (const char* name : kProviders) c.Agents[name] = AgentEntry{bin_.str() + "/" + name, name, ""};
      c.ClaudeArgs = {"--from-daemon"};
      c.OpenCodeIdleWatchdog = 7min;
    });
    HostRuntime("rt-1");
    d->executionEnvironmentCommand = nullptr;
    d->taskMessagesSend = [](const Context&, const std::string&, const std::vector<TaskMessageData>&) {
      return Status{};
    };
    // Stands in for the choice of a backend and records what the runner asked for. Each call makes
    // a new FakeBackend, so backend_ holds the calls of the latest run only. The lock is needed
    // because a run may be on another thread while the test polls backend_.
    d->resolveBackend = [this](std::string_view provider, agent::Config c) -> Result<std::unique_ptr<agent::Backend>> {
      std::lock_guard l(mu_);
      resolved_.push_back({std::string(provider), c});
      backend_ = std::make_shared<kelm::test::FakeBackend>(runs_);
      return std::unique_ptr<agent::Backend>(std::make_unique<Forwarding>(backend_));
    };
  }
  void TearDown() override {
    ops() = saved_;
    TaskDaemonTest::TearDown();
  }

  // The token is built from the id, so checkout bindings of different tasks stay apart. Its form
  // matters: the runner refuses a token that is not task-scoped before it starts an agent.
  Task RunnableTask(const std::string& id) {
    Task t = MakeTask(id);
    t.WorkspaceSlug = "acme";
    t.IssueIdentifier = "KEL-" + id;
    t.AuthToken = "kat_task_token_" + id;
    t.Agent.emplace();
    t.Agent->ID = t.AgentID;
    t.Agent->Name = "Builder";
    return t;
  }
  // The slot is always 0, which is the value the agent then sees in KELM_TASK_SLOT.
  task::taskRunOutcome Run(const Task& t, const std::string& provider) {
    return d->runTask(Background(), t, provider, 0, Logger(capture));
  }
  // Takes the daemon's own lock, since a run on another thread may change the map while the test
  // looks.
  bool CheckoutBound(const std::string& token) {
    std::shared_lock l(d->repoCheckoutTasksMu);
    return d->repoCheckoutTasks.count(token) > 0;
  }
  // Reports every leftover entry instead of stopping at the first, so one failure shows all of
  // them.
  void ExpectTempDirsGone() {
    for (const auto& e : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left behind: " << e.path();
  }

  static constexpr const char* kProviders[] = {"claude", "kimi", "opencode", "hermes"};
  Operations saved_;
  kelm::test::TempDir tmp_{"kelm-run-tmp-"};
  kelm::test::TempDir bin_{"kelm-run-bin-"};
  std::mutex mu_;
  // One default script. A test that wants other behaviour edits runs_[0] before Run, because the
  // resolver passes the scripts on when the run asks for its backend.
  std::vector<kelm::test::FakeRun> runs_{kelm::test::FakeRun{}};
  std::vector<std::pair<std::string, agent::Config>> resolved_;
  std::shared_ptr<kelm::test::FakeBackend> backend_;
};

TEST_F(TaskRunTest, AgentRunsWithTheTaskIdentityAndItsResultBecomesTheTaskResult) {
  // Keeps the agent running until Release, which gives the test time to look at the daemon in the
  // middle of a run.
  runs_[0].hold = true;
  runs_[0].result = agent::Result{.Status = "completed", .Output = "All done.", .SessionID = "sess-9"};
  runs_[0].result.Usage["model-a"] = agent::TokenUsage{10, 20, 0, 0, 0};
  // All counts are zero, so this model must not be reported: two models go in and one usage entry
  // comes out.
  runs_[0].result.Usage["model-unused"] = agent::TokenUsage{};
  Task t = RunnableTask("t1");
  auto pending = std::async(std::launch::async, [&] { return Run(t, "claude"); });

  // While the agent runs, its token may check out repositories.
  std::shared_ptr<kelm::test::FakeBackend> backend;
  // Polls for at most 500 × 10 ms, about 5 s. A backend alone is not enough, since it is resolved
  // before it is executed, so the loop also waits for a recorded call.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(mu_);
      backend = backend_;
    }
    if (backend && !backend->Calls().empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(backend, nullptr);
  ASSERT_EQ(backend_->Calls().size(), 1u);
  EXPECT_TRUE(CheckoutBound(t.AuthToken));
  // Without this the held agent would not finish and pending.get() would block.
  backend_->Release();
  task::taskRunOutcome out = pending.get();

  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Comment, "All done.");
  EXPECT_EQ(out.result.SessionID, "sess-9");
  ASSERT_EQ(out.result.Usage.size(), 1u);
  // The entry joins the provider of the run to the model name and keeps the counts in order: 10,
  // 20 and three zeros.
  EXPECT_EQ(out.result.Usage[0], (TaskUsageEntry{"claude", "model-a", 10, 20, 0, 0, 0}));
  EXPECT_FALSE(out.result.WorkDir.empty());
  EXPECT_TRUE(fs::is_directory(out.result.WorkDir));
  EXPECT_FALSE(out.result.SessionRolloutMissing);
  // The binding seen during the run is gone once the run has returned, so the token is good for
  // checkouts only while its task is running.
  EXPECT_FALSE(CheckoutBound(t.AuthToken));

  ASSERT_EQ(resolved_.size(), 1u);
  const agent::Config& c = resolved_[0].second;
  EXPECT_EQ(resolved_[0].first, "claude");
  EXPECT_EQ(c.ExecutablePath, bin_.str() + "/claude");
  EXPECT_TRUE(c.BuiltinRuntime);
  EXPECT_EQ(c.Env.at("KELM_TOKEN"), t.AuthToken);
  EXPECT_EQ(c.Env.at("KELM_TASK_ID"), "t1");
  EXPECT_EQ(c.Env.at("KELM_TASK_SLOT"), "0");

  const agent::ExecOptions o = backend_->Calls().at(0).opts;
  EXPECT_EQ(o.Cwd, out.result.WorkDir);
  EXPECT_EQ(o.ExtraArgs, std::vector<std::string>{"--from-daemon"});
  EXPECT_EQ(o.SystemPrompt, "");
  EXPECT_FALSE(o.ResumeExpected);
  EXPECT_FALSE(backend_->Calls()[0].prompt.empty());

  auto finished = capture->Find("agent finished");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->Find("status")->Text(), "completed");
  EXPECT_EQ(finished->Find("duration")->Text(), "0s");  // the fake clock did not move
  ExpectTempDirsGone();
}

TEST_F(TaskRunTest, InlineBriefAndIdleWatchdogByProvider) {
  struct Case {
    std::string provider;
    bool inlineBrief;
    bool idleWatchdog;
  };
  // Only kimi gets its brief in the system prompt, and only opencode gets the 7 minutes set in
  // SetUp; claude, with neither, is the control case.
  const Case cases[] = {{"kimi", true, false}, {"opencode", false, true}, {"claude", false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    Task t = RunnableTask("t" + std::to_string(++n));
    auto out = Run(t, c.provider);
    ASSERT_FALSE(out.err) << out.err.Message();
    // The resolver replaced backend_ for this run, so call 0 belongs to the current provider and
    // not to an earlier case.
    const agent::ExecOptions o = backend_->Calls().at(0).opts;
    if (c.inlineBrief) {
      EXPECT_FALSE(o.SystemPrompt.empty());
    } else {
      EXPECT_EQ(o.SystemPrompt, "");
    }
    EXPECT_EQ(o.IdleWatchdogTimeout, c.idleWatchdog ? Duration(7min) : Duration(0s));
  }
}

TEST_F(TaskRunTest, APriorSessionTheGatesDropIsNeitherResumedNorExpected) {
  Task t = RunnableTask("t1");
  t.PriorSessionID = "sess-old";  // no prior work directory: its store is out of reach
  auto out = Run(t, "claude");
  ASSERT_FALSE(out.err) << out.err.Message();
  const agent::ExecOptions o = backend_->Calls().at(0).opts;
  EXPECT_EQ(o.ResumeSessionID, "");
  EXPECT_FALSE(o.ResumeExpected);
  // The prompt tells the agent itself, so the backend gets no notice.
  EXPECT_EQ(o.ResumeContinuityNotice, "");
  EXPECT_TRUE(capture->Find("dropping prior session: session store not reachable from this run").has_value());
  // The two log lines exclude each other: a dropped session must not also be announced as resumed.
  EXPECT_FALSE(capture->Find("resuming session").has_value());
}

TEST_F(TaskRunTest, NonTaskTokenStartsNoAgentAndReleasesEverything) {
  Task t = RunnableTask("t1");
  t.AuthToken = "mul_personal_token";
  auto out = Run(t, "claude");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "server provided non-task-scoped auth token");
  EXPECT_EQ(out.result.Status, "");
  // The refusal comes before a backend is even resolved, so no agent can have seen the token.
  EXPECT_TRUE(resolved_.empty());
  EXPECT_TRUE(capture->Find("task auth token invalid; refusing to start agent").has_value());
  // The early exit has to clean up like a full run: no checkout binding and no temporary files
  // stay behind.
  EXPECT_FALSE(CheckoutBound(t.AuthToken));
  ExpectTempDirsGone();
}

TEST_F(TaskRunTest, QuickActionsRefreshCompletesEmptyWithoutAnAgent) {
  Task t = RunnableTask("t1");
  t.RegenerateQuickActionsFor = "t0";
  auto out = Run(t, "claude");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Comment, "");
  // The directories are filled in although no agent runs, so the result still says where the
  // task's environment is.
  EXPECT_FALSE(out.result.WorkDir.empty());
  EXPECT_FALSE(out.result.EnvRoot.empty());
  // The resolver may not have been called at all, which leaves backend_ null; both that and a
  // backend without calls mean that no agent ran.
  EXPECT_EQ(backend_ == nullptr ? 0u : backend_->Calls().size(), 0u);
  auto warn = capture->Find(
      "refusing quick-actions refresh task from an older server; complete the daemon upgrade by updating the server");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("target_task")->Text(), "t0");
  EXPECT_FALSE(CheckoutBound(t.AuthToken));
  ExpectTempDirsGone();
}

}  // namespace
}  // namespace kelm::daemon::testing
