// The whole task runner against FakeServer, a temporary workspaces root and
// a scripted backend: what the agent is given, what runs around it and the
// result the task worker receives.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "daemon/execenv/hermes/hermes_memory.h"
#include "daemon/execenv/hermes/hermes_sessions.h"
#include "daemon/execenv/prepare/prepare.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/brief/runtime_brief_inject.h"
#include "daemon/operations.h"
#include "daemon/support/remotemcp/remotemcp.h"
#include "daemon/task/run/backend_run.h"
#include "daemon/task/run/task_outcome.h"
#include "daemon/task/prep/task_preparation.h"
#include "daemon/task/run/task_worker_test_support.h"
#include "daemon/task/run/terminal_report.h"
#include "platform/file_lock.h"
#include "platform/path.h"
#include "support/fake_agents.h"
#include "support/fake_backend.h"
#include "support/local_checks.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace kelm::daemon::testing {
namespace task_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kelm::test::FakeResponse;
using OnExecute = std::function<void(const agent::ExecOptions&)>;

// The runner owns the backend it resolves and drops it when the run ends;
// the test keeps the scripted one to read its calls afterwards. onExecute,
// when set, sees the options on the run's thread just before the agent
// would start: the moment everything the run holds is held.
class Forwarding : public agent::Backend {
 public:
  Forwarding(std::shared_ptr<kelm::test::FakeBackend> b, OnExecute onExecute)
      : b_(std::move(b)), onExecute_(std::move(onExecute)) {}
  kelm::Result<agent::Session> Execute(const Context& ctx, const std::string& prompt,
                                       agent::ExecOptions opts) override {
    if (onExecute_) onExecute_(opts);
    return b_->Execute(ctx, prompt, std::move(opts));
  }

 private:
  std::shared_ptr<kelm::test::FakeBackend> b_;
  OnExecute onExecute_;
};

// Whether someone holds the lock file at path (taken and given back at
// once when free).
bool LockHeld(const std::string& path) {
  auto lock = platform::OpenLockFile(path);
  if (!lock) return false;
  auto took = platform::LockFileExclusiveNonBlocking(*lock);
  if (took && *took) platform::ReleaseLockFile(*lock);
  return took && !*took;
}

// A git repository with one commit of files (path -> content).
void MakeRepo(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    std::ofstream(dir + "/" + path) << content;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, std::vector<std::string>{"add", "-A"},
        std::vector<std::string>{"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"}}) {
    auto out = execenv::runGitTrimmed(Background(), dir, args);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
  }
}

void AssignLocalDirectory(Task& t, const std::string& dir, const std::string& mode) {
  nlohmann::json ref = {{"local_path", dir}, {"daemon_id", "daemon-1"}, {"execution_mode", mode}};
  t.ProjectResources = {ProjectResourceData{"res-1", "local_directory", RawJSON{ref.dump()}, ""}};
}

class TaskRunTest : public TaskDaemonTest {
 protected:
  void SetUp() override {
    StubAgentVersions();
    SetEnv(kelm::test::kTempVar, tmp_.str());
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    std::map<std::string, std::string> paths;
    for (const char* name : kProviders) {
      std::string path = bin_.str() + "/" + name;
      if (name == std::string_view("openclaw")) {
        // OpenClaw is asked where its configuration lives before the run:
        // the native stand-in (tests/fixtures/fake_cli) answers (on
        // Windows as openclaw.exe).
        auto installed = kelm::test::InstallFakeAgent(bin_.str(), name, "cli");
        ASSERT_TRUE(installed);
        paths[name] = *installed;
        auto home = platform::UserHomeDir();
        ASSERT_TRUE(home);
        std::ofstream(bin_.str() + "/openclaw_config_file.out", std::ios::binary)
            << platform::JoinPath({*home, ".openclaw", "openclaw.json"}) << "\n";
        continue;
      }
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
      paths[name] = path;
    }
    Build([&](Config& c) {
      for (const char* name : kProviders) c.Agents[name] = AgentEntry{paths[name], name, ""};
      c.ClaudeArgs = {"--from-daemon"};
      c.OpenCodeIdleWatchdog = 7min;
    });
    HostRuntime("rt-1");
    d->executionEnvironmentCommand = nullptr;
    d->taskMessagesSend = [](const Context&, const std::string&, const std::vector<TaskMessageData>&) {
      return Status{};
    };
    d->resolveBackend = [this](std::string_view provider, agent::Config c) -> Result<std::unique_ptr<agent::Backend>> {
      std::lock_guard l(mu_);
      resolved_.push_back({std::string(provider), c});
      backend_ = std::make_shared<kelm::test::FakeBackend>(runs_);
      return std::unique_ptr<agent::Backend>(std::make_unique<Forwarding>(backend_, onExecute_));
    };
  }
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
  task::taskRunOutcome Run(const Task& t, const std::string& provider) {
    return d->runTask(Background(), t, provider, 0, Logger(capture));
  }
  // A run on a thread of its own. Every wait on it is bounded: leaving the
  // scope cancels the run's context first (a held agent and the rollout
  // check both end on it), so a failed check ends the test instead of
  // hanging it on the run.
  class AsyncRun {
   public:
    AsyncRun(TaskRunTest& f, const Task& t, const std::string& provider) {
      auto [ctx, cancel] = WithCancel(Background());
      cancel_ = cancel;
      result_ = std::async(std::launch::async, [&f, t, provider, ctx = ctx] {
        return f.d->runTask(ctx, t, provider, 0, Logger(f.capture));
      });
    }
    ~AsyncRun() { cancel_(); }
    // The run's outcome; nullopt (the run cancelled) when it did not end
    // within the hang guard.
    std::optional<task::taskRunOutcome> Get() {
      if (result_.wait_for(kelm::test::kHangGuard) != std::future_status::ready) {
        cancel_();
        return std::nullopt;
      }
      return result_.get();
    }

   private:
    CancelFunc cancel_;
    std::future<task::taskRunOutcome> result_;
  };
  // The scripted backend of the most recent run, once it was asked to run
  // the agent (within the hang guard).
  std::shared_ptr<kelm::test::FakeBackend> StartedBackend() {
    std::shared_ptr<kelm::test::FakeBackend> started;
    Eventually([&] {
      std::lock_guard l(mu_);
      if (backend_ && !backend_->Calls().empty()) started = backend_;
      return started != nullptr;
    });
    return started;
  }
  // The previous run of a conversation in a root of its own, prepared for
  // provider and no longer locked, so that the task may reuse it.
  execenv::Environment PriorEnvironment(const Task& next, const std::string& provider) {
    execenv::PrepareParams p;
    p.WorkspacesRoot = root.str();
    p.WorkspaceID = next.WorkspaceID;
    p.WorkspaceSlug = next.WorkspaceSlug;
    p.TaskID = next.ID + "-prior";
    p.IssueIdentifier = next.IssueIdentifier + "-prior";
    p.Provider = provider;
    p.Task.IssueID = next.IssueID;
    p.Task.AgentID = next.AgentID;
    auto env = execenv::Prepare(Logger(), p);
    EXPECT_TRUE(env.has_value()) << env.error().Message();
    if (!env) return {};
    env->ReleaseLock();
    return std::move(*env);
  }
  bool RepoRefsHeld(const std::string& taskID) {
    std::lock_guard l(d->mu);
    auto ws = d->workspaces.find("ws-1");
    return ws != d->workspaces.end() && ws->second->taskRepoRefs.count(taskID) > 0;
  }
  bool StoreInUse(const std::string& path) {
    auto reserved = d->reserveStoreForDeletion(path);
    if (reserved.second) reserved.first();
    return !reserved.second;
  }
  bool CheckoutBound(const std::string& token) {
    std::shared_lock l(d->repoCheckoutTasksMu);
    return d->repoCheckoutTasks.count(token) > 0;
  }
  void ExpectTempDirsGone() {
    for (const auto& e : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left behind: " << e.path();
  }

  static constexpr const char* kProviders[] = {"claude", "kimi",    "opencode", "hermes",
                                               "codex",  "qwenpaw", "traecli",  "openclaw"};
  kelm::test::TempDir tmp_{"kelm-run-tmp-"};
  kelm::test::TempDir bin_{"kelm-run-bin-"};
  std::mutex mu_;
  std::vector<kelm::test::FakeRun> runs_{kelm::test::FakeRun{}};
  std::vector<std::pair<std::string, agent::Config>> resolved_;
  std::shared_ptr<kelm::test::FakeBackend> backend_;
  OnExecute onExecute_;
};

TEST_F(TaskRunTest, AgentRunsWithTheTaskIdentityAndItsResultBecomesTheTaskResult) {
  runs_[0].hold = true;
  runs_[0].result = agent::Result{.Status = "completed", .Output = "All done.", .SessionID = "sess-9"};
  runs_[0].result.Usage["model-a"] = agent::TokenUsage{10, 20, 0, 0, 0};
  runs_[0].result.Usage["model-unused"] = agent::TokenUsage{};
  Task t = RunnableTask("t1");
  AsyncRun pending(*this, t, "claude");

  // While the agent runs, its token may check out repositories.
  std::shared_ptr<kelm::test::FakeBackend> backend = StartedBackend();
  ASSERT_NE(backend, nullptr) << "the agent never started";
  EXPECT_EQ(backend->Calls().size(), 1u);
  EXPECT_TRUE(CheckoutBound(t.AuthToken));
  backend->Release();
  std::optional<task::taskRunOutcome> ended = pending.Get();
  ASSERT_TRUE(ended.has_value()) << "the run did not end after the agent did";
  const task::taskRunOutcome& out = *ended;

  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.Status, "completed");
  EXPECT_EQ(out.result.Comment, "All done.");
  EXPECT_EQ(out.result.SessionID, "sess-9");
  ASSERT_EQ(out.result.Usage.size(), 1u);
  EXPECT_EQ(out.result.Usage[0], (TaskUsageEntry{"claude", "model-a", 10, 20, 0, 0, 0}));
  EXPECT_FALSE(out.result.WorkDir.empty());
  EXPECT_TRUE(fs::is_directory(out.result.WorkDir));
  EXPECT_FALSE(out.result.SessionRolloutMissing);
  EXPECT_FALSE(CheckoutBound(t.AuthToken));

  ASSERT_EQ(resolved_.size(), 1u);
  const agent::Config& c = resolved_[0].second;
  EXPECT_EQ(resolved_[0].first, "claude");
  EXPECT_EQ(c.ExecutablePath, platform::JoinPath({bin_.str(), "claude"}));
  EXPECT_TRUE(c.BuiltinRuntime);
  EXPECT_EQ(c.Env.at("KELM_TOKEN"), t.AuthToken);
  EXPECT_EQ(c.Env.at("KELM_TASK_ID"), "t1");
  EXPECT_EQ(c.Env.at("KELM_TASK_SLOT"), "0");

  const agent::ExecOptions o = backend->Calls().at(0).opts;
  EXPECT_EQ(o.Cwd, out.result.WorkDir);
  EXPECT_EQ(o.ExtraArgs, std::vector<std::string>{"--from-daemon"});
  EXPECT_EQ(o.SystemPrompt, "");
  EXPECT_FALSE(o.ResumeExpected);
  EXPECT_FALSE(backend->Calls()[0].prompt.empty());

  auto finished = capture->Find("agent finished");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->Find("status")->Text(), "completed");
  EXPECT_EQ(finished->Find("duration")->Text(), "0s");  // the fake clock did not move
  ExpectTempDirsGone();
}

TEST_F(TaskRunTest, InlineBriefAndIdleWatchdogByProviderAlsoWhenTheBriefCannotBeWritten) {
  struct Case {
    std::string provider;
    bool inlineBrief;
    bool idleWatchdog;
  };
  const Case cases[] = {{"kimi", true, false},      {"qwenpaw", true, false}, {"traecli", true, false},
                        {"openclaw", true, false},  {"claude", false, false}, {"opencode", false, true}};
  std::string briefFile;  // the instruction file as the agent found it
  onExecute_ = [&](const agent::ExecOptions& o) {
    briefFile = kelm::test::ReadWholeFile(execenv::runtimeConfigPath(o.Cwd, resolved_.back().first));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // The task works in a directory of the user's, so the test decides
    // what stands where the brief goes.
    const std::string user = bin_.str() + "/user-" + c.provider;
    fs::create_directories(user);
    Task t = RunnableTask("t-" + c.provider);
    AssignLocalDirectory(t, user, "in_place");
    const std::string instructionFile = execenv::runtimeConfigPath(user, c.provider);
    ASSERT_FALSE(instructionFile.empty());

    auto written = Run(t, c.provider);
    ASSERT_FALSE(written.err) << written.err.Message();
    const agent::ExecOptions o = backend_->Calls().at(0).opts;
    EXPECT_EQ(o.IdleWatchdogTimeout, c.idleWatchdog ? Duration(7min) : Duration(0s));
    ASSERT_NE(briefFile.find(execenv::kRuntimeConfigBeginMarker), std::string::npos) << "no brief was written";
    if (c.inlineBrief) {
      std::string_view inlined = o.SystemPrompt;
      while (inlined.ends_with('\n')) inlined.remove_suffix(1);  // the file's block ends in one line feed
      EXPECT_FALSE(inlined.empty());
      EXPECT_NE(briefFile.find(inlined), std::string::npos) << "the inline prompt is not the brief";
    } else {
      EXPECT_EQ(o.SystemPrompt, "");
    }

    // A directory where the instruction file goes: the brief cannot be
    // written, which only warns; the same brief still goes inline.
    capture->Clear();
    fs::create_directories(instructionFile + "/sub");
    auto unwritable = Run(t, c.provider);
    ASSERT_FALSE(unwritable.err) << unwritable.err.Message();
    EXPECT_TRUE(capture->Find("execenv: inject runtime config failed (non-fatal)").has_value());
    EXPECT_EQ(backend_->Calls().at(0).opts.SystemPrompt, o.SystemPrompt);
    EXPECT_EQ(unwritable.result.Status, "completed");
  }
}

TEST_F(TaskRunTest, ResumeIsExpectedExactlyWhileAPriorSessionIsLeft) {
  struct Case {
    std::string name;
    bool priorWorkDir;     // the prior run's work directory can be reused
    std::string priorSession;
    bool resumeUnavailable;  // the server's flag
    bool resumed;
    std::optional<bool> notice;  // whether the backend gets a continuity notice
  };
  const Case cases[] = {
      {"reusable work directory", true, "sess-old", false, true, true},
      // The prompt carries the notice then.
      {"resumed although the server marks it unavailable", true, "sess-old", true, true, false},
      // Dropping the session marks it unavailable.
      {"session store out of reach", false, "sess-old", false, false, false},
      {"no prior session", true, "", false, false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    Task t = RunnableTask("t" + std::to_string(++n));
    t.PriorSessionID = c.priorSession;
    t.PriorSessionResumeUnavailable = c.resumeUnavailable;
    if (c.priorWorkDir) t.PriorWorkDir = PriorEnvironment(t, "claude").WorkDir;
    auto out = Run(t, "claude");
    ASSERT_FALSE(out.err) << out.err.Message();
    const agent::ExecOptions o = backend_->Calls().at(0).opts;
    EXPECT_EQ(o.ResumeExpected, c.resumed);
    EXPECT_EQ(o.ResumeSessionID, c.resumed ? c.priorSession : "");
    EXPECT_EQ(capture->Find("resuming session").has_value(), c.resumed);
    if (c.notice) {
      EXPECT_EQ(!o.ResumeContinuityNotice.empty(), *c.notice);
    }
    if (!c.priorSession.empty() && !c.resumed) {
      EXPECT_TRUE(capture->Find("dropping prior session: session store not reachable from this run").has_value());
    }
  }
}

TEST_F(TaskRunTest, NonTaskTokenStartsNoAgentAndReleasesEverything) {
  Task t = RunnableTask("t1");
  t.AuthToken = "mul_personal_token";
  auto out = Run(t, "claude");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "server provided non-task-scoped auth token");
  EXPECT_EQ(out.result.Status, "");
  EXPECT_TRUE(resolved_.empty());
  EXPECT_TRUE(capture->Find("task auth token invalid; refusing to start agent").has_value());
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
  EXPECT_FALSE(out.result.WorkDir.empty());
  EXPECT_FALSE(out.result.EnvRoot.empty());
  EXPECT_EQ(backend_ == nullptr ? 0u : backend_->Calls().size(), 0u);
  auto warn = capture->Find(
      "refusing quick-actions refresh task from an older server; complete the daemon upgrade by updating the server");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("target_task")->Text(), "t0");
  EXPECT_FALSE(CheckoutBound(t.AuthToken));
  ExpectTempDirsGone();
}

// ---- the way out ----------------------------------------------------------------

// A development MCP endpoint over TLS, the only kind a broker reaches on
// loopback, offering one tool.
kelm::test::FakeResponse McpAnswer(const kelm::test::RecordedRequest& r) {
  auto msg = nlohmann::json::parse(r.body, nullptr, false);
  const std::string method = msg.is_object() ? msg.value("method", "") : "";
  const nlohmann::json id = msg.is_object() && msg.contains("id") ? msg["id"] : nlohmann::json();
  auto sse = [&](const nlohmann::json& result) {
    const std::string body = nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
    return FakeResponse{.status = 200,
                        .headers = {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "s1"}},
                        .body = "event: message\ndata: " + body + "\n\n"};
  };
  if (method == "initialize") return sse({{"protocolVersion", "2025-03-26"}});
  if (method == "notifications/initialized") return FakeResponse{.status = 202};
  if (method == "tools/list") {
    return sse({{"tools", {{{"name", "echo"}, {"inputSchema", nlohmann::json::object()}}}}});
  }
  return FakeResponse::Json(200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", nlohmann::json::object()}}.dump());
}

int PortOf(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  return url.starts_with(prefix) ? std::stoi(url.substr(prefix.size())) : 0;
}

TEST_F(TaskRunTest, TheWayOutGivesBackEverythingInItsFixedOrder) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  // The way out, last arranged first.
  const std::vector<std::string> kWayOut = {
      "rollout flag",         "retired session",      "checkout registration", "guidance subscription",
      "temp dir",             "runtime files",        "worktree finalization", "environment root",
      "snapshot wait",        "prior root lock",      "codex session store",   "hermes session store",
      "hermes memory store",  "plugin-hook server",   "remote mcp brokers",    "claimed root",
      "prior run's root",     "stable root",          "lease",                 "repositories",
      "preparation context"};

  auto pki = kelm::test::MakeTestPki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki) << pki.error().Message();
  const std::string caFile = bin_.str() + "/ca.pem";
  std::ofstream(caFile) << pki->ca_cert_pem;
  kelm::test::FakeServer upstream(kelm::test::FakeServerOptions{.tls = pki->server});
  upstream.RouteFunc("POST", "/mcp", McpAnswer);
  SetEnv("KELM_PLUGIN_DEV_ORIGINS", upstream.URL());
  SetEnv("KELM_PLUGIN_DEV_CA", caFile);

  // No one run reaches every step: a local directory rules out reusing a
  // prior work directory (and with it the prior root's lock and a root of
  // its own), and each store belongs to its provider. Between them these
  // two runs reach all.
  struct Case {
    std::string provider;
    bool worktree;  // else the prior run's work directory is reused
    std::set<std::string> unreached;
  };
  const Case cases[] = {
      {"hermes", true, {"environment root", "prior root lock", "codex session store"}},
      {"codex",
       false,
       {"runtime files", "worktree finalization", "snapshot wait", "hermes session store", "hermes memory store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    Task t = RunnableTask("t-" + c.provider);
    t.Repos = {RepoData{"/nonexistent/origin.git", "", "main"}};
    t.RemoteMCPDaemonToken = "rmd-token";
    t.PluginHookTools = {PluginHookTool{"inst-1", "hook-1", "lookup", "Looks things up", {}}};
    t.RemoteMCPConnections = {Connection{
        .InstallationID = "inst-1",
        .ContributionID = "conn-1",
        .ContributionKey = "Echo",
        .Endpoint = upstream.URL() + "/mcp",
        .CredentialHeader = "X-Api-Key",
        .ApprovedTools = {Tool{.Name = "echo", .SchemaDigest = remotemcp::DigestBytes("{}")}},
        .FailurePolicy = "required"}};
    server.Route("GET", "/api/daemon/tasks/" + t.ID + "/remote-mcp/conn-1/credential",
                 FakeResponse::Json(200, R"({"credential_header":"X-Api-Key","credential":"secret"})"));
    server.Route("POST", "/api/daemon/tasks/" + t.ID + "/start",
                 FakeResponse::Json(200, R"({"supplement_capability":"task-supplement-v1"})"));
    std::string priorRoot;
    if (c.worktree) {
      const std::string user = bin_.str() + "/user-" + c.provider;
      MakeRepo(user, {{"README", "hello\n"}});
      AssignLocalDirectory(t, user, "worktree");
      priorRoot = root.str() + "/elsewhere";  // only kept from garbage collection
      t.PriorWorkDir = priorRoot + "/workdir";
    } else {
      t.PriorWorkDir = PriorEnvironment(t, c.provider).WorkDir;
      priorRoot = fs::path(t.PriorWorkDir).parent_path().string();
    }
    // A Codex session whose rollout never reaches the task's home is
    // withheld by the outcome, which the rollout flag then records.
    runs_[0] = kelm::test::FakeRun{};
    runs_[0].result = agent::Result{.Status = "completed", .Output = "done", .SessionID = "sess-new"};

    // What the run holds, each with the release that gives it back, looked
    // at while the agent runs and after every release.
    struct Probe {
      std::string release;
      std::function<bool(const task::TaskResult&)> held;
    };
    std::vector<Probe> probes;
    std::vector<bool> whileRunning;
    onExecute_ = [&](const agent::ExecOptions& o) {
      auto stable = execenv::ResolveRootDir(root.str(), t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
      ASSERT_TRUE(stable.has_value());
      const std::string tempDir = resolved_.back().second.Env.at("TMPDIR");
      const auto mcp = nlohmann::json::parse(o.McpConfig)["mcpServers"];
      int pluginPort = 0;
      int brokerPort = 0;
      for (const auto& [name, server] : mcp.items()) {
        (name == "kelm-plugins" ? pluginPort : brokerPort) = PortOf(server.value("url", ""));
      }
      ASSERT_NE(pluginPort, 0) << o.McpConfig;
      ASSERT_NE(brokerPort, 0) << o.McpConfig;
      auto held = [](std::function<bool()> f) { return [f](const task::TaskResult&) { return f(); }; };
      probes = {
          {"checkout registration", held([&] { return CheckoutBound(t.AuthToken); })},
          {"guidance subscription", held([&] {
             std::lock_guard l(d->taskSupplementSignals.mu);
             return d->taskSupplementSignals.byTask.count(t.ID) > 0;
           })},
          {"temp dir", held([tempDir] { return fs::exists(tempDir); })},
          {"plugin-hook server", held([pluginPort] { return kelm::test::LoopbackPortAccepts(pluginPort); })},
          {"remote mcp brokers", held([brokerPort] { return kelm::test::LoopbackPortAccepts(brokerPort); })},
          {"claimed root", held([claimed = *stable] { return LockHeld(claimed + "/.task_lock"); })},
          {"prior run's root", held([&, priorRoot] { return d->isActiveEnvRoot(priorRoot); })},
          {"stable root", held([&, claimed = *stable] { return d->isActiveEnvRoot(claimed); })},
          {"repositories", held([&] { return RepoRefsHeld(t.ID); })},
      };
      if (c.worktree) {
        const std::string brief = execenv::runtimeConfigPath(o.Cwd, c.provider);
        probes.push_back({"runtime files", held([brief] {
                            return kelm::test::ReadWholeFile(brief).find(execenv::kRuntimeConfigBeginMarker) !=
                                   std::string::npos;
                          })});
        probes.push_back({"worktree finalization", held([cwd = o.Cwd] { return fs::exists(cwd); })});
      }
      if (c.provider == "hermes") {
        auto resolved = capture->Find("hermes home resolved");
        ASSERT_TRUE(resolved.has_value());
        const std::string home = resolved->Find("source_home")->Text();
        const std::string memory = execenv::HermesMemoryStorePath(d->cfg.Profile, t.AgentID, home);
        const std::string sessions =
            execenv::HermesSessionStorePath(d->cfg.Profile, t.AgentID, home, t.IssueID, t.ChatSessionID);
        probes.push_back({"hermes memory store", held([&, memory] { return StoreInUse(memory); })});
        probes.push_back({"hermes session store", held([&, sessions] { return StoreInUse(sessions); })});
      }
      if (c.provider == "codex") {
        const std::string store =
            execenv::CodexSessionStorePath(d->cfg.Profile, t.AgentID, t.IssueID, t.ChatSessionID);
        probes.push_back({"codex session store", held([&, store] { return StoreInUse(store); })});
        probes.push_back({"prior root lock", held([priorRoot] { return LockHeld(priorRoot + "/.task_lock"); })});
        probes.push_back({"rollout flag", [](const task::TaskResult& r) { return !r.SessionRolloutMissing; }});
      }
      for (const Probe& p : probes) whileRunning.push_back(p.held({}));
    };
    std::vector<std::string> order;
    std::vector<std::vector<bool>> after;  // per release, each probe's answer
    d->taskReleaseObserver = [&](std::string_view release, const task::TaskResult& r, const Error&) {
      order.emplace_back(release);
      std::vector<bool> now;
      for (const Probe& p : probes) now.push_back(p.held(r));
      after.push_back(std::move(now));
    };

    const std::size_t rolloutPolls = clock.Armed(task::kCodexRolloutPollInterval);
    AsyncRun run(*this, t, c.provider);
    if (c.provider == "codex") {
      ASSERT_TRUE(clock.WaitArmed(task::kCodexRolloutPollInterval, rolloutPolls + 1));
      clock.Advance(task::kCodexRolloutCheckBudget);
    }
    std::optional<task::taskRunOutcome> out = run.Get();
    ASSERT_TRUE(out.has_value()) << "the run did not end";
    ASSERT_FALSE(out->err) << out->err.Message();
    EXPECT_EQ(out->result.Status, "completed");
    d->taskReleaseObserver = nullptr;

    std::vector<std::string> expected;
    for (const std::string& step : kWayOut) {
      if (!c.unreached.contains(step)) expected.push_back(step);
    }
    EXPECT_EQ(order, expected);
    // Each thing was held while the agent ran and stays held exactly until
    // its own release ran.
    ASSERT_EQ(whileRunning.size(), probes.size()) << "the agent never ran";
    for (std::size_t j = 0; j < probes.size(); ++j) {
      SCOPED_TRACE(probes[j].release);
      EXPECT_TRUE(whileRunning[j]) << "not held while the agent ran";
      const std::size_t own = std::find(order.begin(), order.end(), probes[j].release) - order.begin();
      ASSERT_LT(own, order.size()) << "never released";
      for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(after[i][j], i < own) << "after " << order[i];
      }
    }
    if (c.provider == "codex") {
      EXPECT_TRUE(out->result.SessionRolloutMissing);
      EXPECT_EQ(out->result.SessionID, "");
    }
    if (c.worktree) {
      EXPECT_FALSE(out->result.DurableWorkDir.empty());
    }
    onExecute_ = nullptr;
  }
  ExpectTempDirsGone();
}

// ---- a worktree the runtime's files could not be removed from -------------

TEST_F(TaskRunTest, AWorktreeThatStillHoldsTheRuntimesFilesIsKeptWithThePreservedError) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    Error startError;  // the agent could not be started
  };
  const Case cases[] = {{"completed run", Error()}, {"agent that could not start", Error::New("spawn refused")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    // A directory stands where the brief goes, in the user's repository and
    // so in the task's worktree: the brief can be neither written nor
    // removed (the same for any user, root included).
    const std::string user = bin_.str() + "/user-" + std::to_string(&c - cases);
    const std::string briefName = fs::path(execenv::runtimeConfigPath(user, "claude")).filename().string();
    MakeRepo(user, {{"README", "hello\n"}, {briefName + "/notes", "the user's own\n"}});
    Task t = RunnableTask("t" + std::to_string(&c - cases));
    AssignLocalDirectory(t, user, "worktree");
    runs_[0] = kelm::test::FakeRun{};
    runs_[0].start_error = c.startError;
    runs_[0].result = agent::Result{.Status = "completed", .Output = "done"};

    auto out = Run(t, "claude");
    ASSERT_TRUE(out.err) << "a kept worktree must fail the run";
    const auto* kept = As<task::worktreePreservedError>(out.err);
    ASSERT_NE(kept, nullptr) << out.err.Message();
    EXPECT_TRUE(kept->Message().starts_with("local_directory worktree: ")) << kept->Message();
    // Finalizing refused because the runtime's files were still there, not
    // for any other reason.
    EXPECT_NE(kept->Message().find("could not remove the runtime's own files from the worktree before committing: "),
              std::string::npos)
        << kept->Message();
    EXPECT_TRUE(capture->Find("execenv: cleanup runtime config failed").has_value());
    if (c.startError) {
      // The run's own error comes first and stays visible.
      EXPECT_TRUE(Is(out.err, c.startError)) << out.err.Message();
      EXPECT_TRUE(out.err.Message().starts_with("spawn refused\n")) << out.err.Message();
      EXPECT_EQ(out.result.Status, "");
    } else {
      EXPECT_EQ(out.err.Message(), kept->Message());
      EXPECT_EQ(out.result.Status, "completed");
      EXPECT_EQ(out.result.Comment, "done");
    }
    EXPECT_EQ(out.result.DurableWorkDir, "");
    // The kept worktree is named, and it is still there.
    ASSERT_FALSE(out.result.WorkDir.empty());
    EXPECT_FALSE(out.result.EnvRoot.empty());
    EXPECT_TRUE(fs::is_directory(out.result.WorkDir));
    auto line = capture->Find("local_directory: worktree finalize incomplete; keeping the task worktree authoritative");
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(line->Find("preserved_path")->Text().empty());
  }
  ExpectTempDirsGone();
}

}  // namespace
}  // namespace task_run_test
}  // namespace kelm::daemon::testing
