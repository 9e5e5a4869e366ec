// The preparation stretch of a task run and the acquisition of its execution
// environment, against FakeServer, a temporary workspaces root, the real
// built kelm as preparation helper and the fake clock for every wait.

#include "daemon/task/prep/task_preparation.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/api/api_errors.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/prepare/env_root.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "daemon/execenv/prepare/prepare.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/operations.h"
#include "daemon/task/env/env_acquisition.h"
#include "daemon/task/env/execution_environment_command.h"
#include "daemon/task/run/resume_gates.h"
#include "daemon/task/run/task_worker_test_support.h"
#include "daemon/task/run/terminal_report.h"
#include "platform/file_lock.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/test_paths.h"

namespace kelm::daemon::testing {
namespace task_preparation_test {
namespace {

namespace fs = std::filesystem;
using kelm::test::FakeResponse;
using kelm::test::RecordedRequest;

// Drives prepareTaskRun against a fake server and checks two things: what a prepared run holds
// while it lives, and that finish or a failure on the way gives it back. The fixture builds a
// daemon whose agents are empty scripts; a test edits the task, the routes or the helper command,
// calls Prepare, inspects the run or the error, and ends with ExpectAllReleased where leaks
// matter. Tests about waiting run the call on a second thread, wait for a visible sign that it is
// blocked, and then advance the fake clock or cancel; the other order would race. A derived
// fixture adds an earlier, still locked environment root.
constexpr const char* kRepoURL = "/nonexistent/kelm-test-origin.git";

class TaskPreparationTest : public TaskDaemonTest {
 protected:
  void SetUp() override {
    StubAgentVersions();
    // Retries return at once instead of sleeping, so a route that answers 500 costs no time. The
    // ended context must still fail here, or a cancelled or timed-out preparation would go on
    // retrying.
    savedSleep_ = setRetrySleep([](const Context& ctx, Duration) -> Status {
      if (ctx.Err()) return Fail(ctx.Err());
      return {};
    });
    // Temporary directories of runs land in tmp_, which holds nothing else. That lets
    // ExpectAllReleased treat whatever it finds there as left behind.
    SetEnv(kelm::test::kTempVar, tmp_.str());
    // Preparation needs the agents to exist as executables but not to do anything, so a script
    // that exits with 0 is enough; the versions come from StubAgentVersions.
    for (const char* name : {"hermes", "claude", "codex", "reasonix", "cursor"}) {
      std::string path = bin_.str() + "/" + name;
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    Build([&](Config& c) {
      for (const char* name : {"hermes", "claude", "codex", "reasonix", "cursor"}) {
        c.Agents[name] = AgentEntry{bin_.str() + "/" + name, name, ""};
      }
      // Daemon-wide Codex arguments. ProviderValuesFollowTheProvider expects them in front of the
      // agent's own arguments, so the marker has to be recognisable.
      c.CodexArgs = {"--config-from-daemon"};
    });
    HostRuntime("rt-1");
    d->executionEnvironmentCommand = nullptr;  // in this process unless a test asks for the helper
  }
  void TearDown() override {
    // The retry sleep is replaced outside the fixture object, so it outlives the test unless it is
    // put back; later tests would otherwise run without any retry delay.
    setRetrySleep(savedSleep_);
    TaskDaemonTest::TearDown();
  }

  Task PrepTask(const std::string& id) {
    Task t = MakeTask(id);
    t.WorkspaceSlug = "acme";
    // The id is part of the identifier, so t1 becomes KEL-t1, and tasks with different ids resolve
    // to different environment roots.
    t.IssueIdentifier = "KEL-" + id;
    t.IssueID = "issue-1";
    t.Agent.emplace();
    // Must equal the task's AgentID: a mismatch is refused with "invalid task identity" before any
    // work, as the refused-tasks test shows.
    t.Agent->ID = t.AgentID;
    t.Agent->Name = "Builder";
    // One repository makes the run take repository refs, which RepoRefsHeld can then observe. The
    // URL is a path that should not exist, so no test depends on a successful mirror.
    t.Repos = {RepoData{kRepoURL, "", "main"}};
    return t;
  }
  using prepared = std::expected<std::unique_ptr<task::preparedTaskRun>, task::taskRunOutcome>;
  prepared Prepare(const Task& t, const std::string& provider = "hermes", const Context& ctx = Background()) {
    // The error side is a whole taskRunOutcome, not just an Error, so a failing test can also
    // check that the result was left empty. Log lines go to capture.
    return d->prepareTaskRun(ctx, t, provider, 0, Logger(capture));
  }
  std::string StableRoot(const Task& t) {
    // Resolves the root from the same five values that the run and ClaimEnvRoot use. The failed
    // check is not fatal, because a function returning a string cannot use ASSERT; the caller then
    // gets an empty path.
    auto stable = execenv::ResolveRootDir(root.str(), t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
    EXPECT_TRUE(stable.has_value());
    return stable.value_or("");
  }
  bool RepoRefsHeld(const std::string& taskID) {
    // The workspace table is shared with the daemon's other threads, so it is read under d->mu. An
    // unknown workspace counts as holding no refs.
    std::lock_guard l(d->mu);
    auto ws = d->workspaces.find("ws-1");
    return ws != d->workspaces.end() && ws->second->taskRepoRefs.count(taskID) > 0;
  }
  // Everything a run takes is given back: no active mark, the root free
  // for a new claim, no repository refs, no temporary directory.
  void ExpectAllReleased(const Task& t) {
    std::string stable = StableRoot(t);
    EXPECT_FALSE(d->isActiveEnvRoot(stable));
    // Claiming the root anew is the proof that its lock is free; looking at the files would not
    // show a lock still held. It also means the caller's run must be finished first, and that the
    // root must not belong to another task.
    auto again = execenv::ClaimEnvRoot(root.str(), t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
    EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().Message());
    EXPECT_FALSE(RepoRefsHeld(t.ID));
    // Reports each leftover entry as its own failure and goes on, so one run shows the full list.
    for (const auto& e : fs::directory_iterator(tmp_.path())) ADD_FAILURE() << "left behind: " << e.path();
  }
  std::vector<std::string> TaskPosts(const std::string& taskID) { return PostPathsOf(taskID); }

  RetrySleepFunc savedSleep_;
  kelm::test::TempDir tmp_{"kelm-prep-tmp-"};
  kelm::test::TempDir bin_{"kelm-prep-bin-"};
};

// ---- the launch command ----------------------------------------------------

TEST_F(TaskPreparationTest, RefusedTasksFailBeforeAnyLeaseSkillOrEnvironmentWork) {
  struct Case {
    std::string name;
    std::string provider;
    std::function<void(Task&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no agent configured", "openclaw", [](Task&) {}, "no agent configured for provider \"openclaw\""},
      {"no workspace", "hermes", [](Task& t) { t.WorkspaceID.clear(); },
       "refusing to spawn agent: task has no workspace_id (task_id=t1)"},
      {"agent mismatch", "hermes", [](Task& t) { t.Agent->ID = "agent-2"; },
       "invalid task identity: task t1 agent_id=agent-1 but agent.id=agent-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = PrepTask("t1");
    // Gives the task a skill that would need fetching. Without it the empty request list below
    // would prove nothing about the order of the checks.
    t.Agent->SkillRefs = {SkillRefData{.ID = "s1", .Source = "workspace", .Name = "s", .Hash = "h"}};
    c.edit(t);
    auto got = Prepare(t, c.provider);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().err.Message(), c.error);
    EXPECT_EQ(got.error().result.Status, "");
    EXPECT_TRUE(server.Requests().empty()) << "a skill or lease request was sent";
    // Counts timers armed with the lease interval on the fake clock; zero means the refresh loop
    // never began to wait.
    EXPECT_EQ(clock.Armed(kPrepareLeaseRefresh), 0u) << "the lease was started";
    EXPECT_FALSE(fs::exists(root.path() / ".task_roots")) << "an environment root was resolved";
    EXPECT_FALSE(RepoRefsHeld(t.ID));
  }
}

TEST_F(TaskPreparationTest, RuntimeProfileLaunchesItsPathWithoutATableEntry) {
  {
    // runtimeIndex is shared daemon state, hence the lock. The ProfileID is the link: the task's
    // runtime points to prof-1, whose recorded launch is then used.
    std::lock_guard l(d->mu);
    d->runtimeIndex["rt-1"].ProfileID = "prof-1";
  }
  d->recordProfileLaunch("prof-1", "/opt/profiles/reasonix-wrapper", "3.4.5", {"--verbose"});
  auto got = Prepare(PrepTask("t1"), "reasonix");
  ASSERT_TRUE(got.has_value()) << got.error().err.Message();
  const task::preparedTaskRun& run = **got;
  // SetUp also configures a reasonix agent under bin_, so this shows the profile's path winning
  // over the configured one. The path need not exist, since preparation does not start the agent.
  EXPECT_EQ(run.launch.entry.Path, "/opt/profiles/reasonix-wrapper");
  EXPECT_EQ(run.launch.version, "3.4.5");
  EXPECT_TRUE(run.launch.runtimeProfile);
  EXPECT_TRUE(capture->Find("task uses custom runtime profile command").has_value());
  // An empty outcome goes in, so an error coming out could only have been put there by a release.
  auto out = (*got)->finish({});
  EXPECT_FALSE(out.err) << out.err.Message();
}

// ---- the success path --------------------------------------------------------

TEST_F(TaskPreparationTest, PreparesThroughTheHelperAndStartsTheTask) {
  int helperCalls = 0;
  // Replaces the in-process preparation by the real program run as helper. The counter shows that
  // the command is resolved once per run.
  d->executionEnvironmentCommand = [&]() -> Result<std::vector<std::string>> {
    ++helperCalls;
    return std::vector<std::string>{KELM_BINARY, "__kelm_execenv_prepare"};
  };
  // The server grants the supplement although hermes will not ask for it. This separates what the
  // client announces from what it does with the answer.
  server.Route("POST", "/api/daemon/tasks/t1/start",
               FakeResponse::Json(200, R"({"supplement_capability":"task-supplement-v1"})"));
  Task t = PrepTask("t1");
  // One plugin-hook tool is enough to make the run start its loopback server, whose address and
  // lifetime are checked below.
  t.PluginHookTools = {PluginHookTool{"inst-1", "hook-1", "lookup", "Looks things up", {}}};
  auto got = Prepare(t);
  ASSERT_TRUE(got.has_value()) << got.error().err.Message();
  task::preparedTaskRun& run = **got;

  EXPECT_EQ(helperCalls, 1);
  // The plugin-hook server is merged into the task's MCP configuration.
  auto mcp = nlohmann::json::parse(run.values.mcpConfig.text);
  std::string url = mcp["mcpServers"]["kelm-plugins"].value("url", "");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << run.values.mcpConfig.text;
  // stoi stops at the first character that is not a digit, so a path after the port does no harm:
  // "4321/mcp" gives 4321.
  int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  EXPECT_TRUE(kelm::test::LoopbackPortAccepts(port));
  const std::string stable = StableRoot(t);
  EXPECT_EQ(run.env.RootDir, stable);
  EXPECT_TRUE(fs::is_directory(run.env.WorkDir)) << run.env.WorkDir;
  EXPECT_FALSE(run.reused);
  EXPECT_TRUE(d->isActiveEnvRoot(stable));
  EXPECT_TRUE(RepoRefsHeld(t.ID));
  // The Hermes memory and session stores are kept from garbage collection.
  EXPECT_FALSE(run.values.hermesMemoryStore.empty());
  // The second member tells whether the reservation succeeded. A store marked by a live run
  // refuses it, which is what keeps the collector away.
  EXPECT_FALSE(d->reserveStoreForDeletion(run.values.hermesMemoryStore).second);
  // The claimed root stays locked while the run lives.
  auto second = execenv::ClaimEnvRoot(root.str(), t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
  EXPECT_FALSE(second.has_value());

  // The private temporary directory exists and is locked.
  ASSERT_TRUE(fs::is_directory(run.tempDir)) << run.tempDir;
  EXPECT_EQ(fs::path(run.tempDir).parent_path(), tmp_.path());
  auto lock = platform::OpenLockFile(run.tempDir + "/.task_lock");
  ASSERT_TRUE(lock.has_value());
  // Tries the lock through a handle of its own. A lock held elsewhere is a successful call that
  // yields false, not an error, so the two checks are separate.
  auto took = platform::LockFileExclusiveNonBlocking(*lock);
  ASSERT_TRUE(took.has_value());
  EXPECT_FALSE(*took) << "the temporary directory is not locked";
  // Closes this probe before finish runs, so that the test's own handle cannot get in the way of
  // removing the directory.
  platform::ReleaseLockFile(*lock);

  // The supplement was granted, yet hermes announces no capability.
  EXPECT_TRUE(run.supplementAccepted);
  EXPECT_NE(run.supplementSignal, nullptr);
  auto starts = Sent("POST", "/api/daemon/tasks/t1/start");
  ASSERT_EQ(starts.size(), 1u);
  auto body = nlohmann::json::parse(starts[0].body);
  // The default makes a missing "capabilities" key and an empty array count the same: either way
  // nothing was announced.
  EXPECT_TRUE(body.value("capabilities", nlohmann::json::array()).empty()) << starts[0].body;

  // "Launching hermes" is step 1 of 2, after the start.
  auto posts = TaskPosts("t1");
  ASSERT_GE(posts.size(), 2u);
  // Counts from the end because other posts for the task may come before the start. What matters
  // is that start is directly followed by progress and that nothing comes after it.
  EXPECT_EQ(posts[posts.size() - 2], "start");
  EXPECT_EQ(posts.back(), "progress");
  auto progress = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t1/progress").at(0).body);
  EXPECT_EQ(progress["summary"], "Launching hermes");
  EXPECT_EQ(progress["step"], 1);
  EXPECT_EQ(progress["total"], 2);

  // Gives everything back in reverse order. The run object itself stays alive, so the paths stored
  // in it can still be used for the checks that follow.
  auto out = run.finish({});
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_FALSE(fs::exists(run.tempDir));
  EXPECT_FALSE(kelm::test::LoopbackPortAccepts(port)) << "the plugin-hook server outlived the run";
  auto reserved = d->reserveStoreForDeletion(run.values.hermesMemoryStore);
  EXPECT_TRUE(reserved.second) << "the memory store is still marked";
  // A reservation that succeeded belongs to the test now and has to be handed back, or the store
  // would stay reserved for deletion.
  if (reserved.second) reserved.first();
  {
    std::lock_guard l(d->taskSupplementSignals.mu);
    EXPECT_EQ(d->taskSupplementSignals.byTask.count("t1"), 0u) << "the guidance subscription outlived the run";
  }
  // Destroys the run, so the reference named run dangles from here on; checks that read it must
  // stay above this line.
  got->reset();
  ExpectAllReleased(t);
}

TEST_F(TaskPreparationTest, SupplementCapabilityNeedsASupportingVersionAndAnIssue) {
  struct Case {
    std::string provider;
    std::string issueID;
    bool announced;
  };
  // Both conditions are varied around the one case that announces: claude with an issue. Taking
  // away the issue, or changing to hermes, must each leave the capability list empty.
  for (const Case& c : {Case{"claude", "issue-1", true}, Case{"claude", "", false}, Case{"hermes", "issue-1", false}}) {
    SCOPED_TRACE(c.provider + "/" + c.issueID);
    server.ClearRequests();
    // The chat variant gets an id of its own, t-claude-chat, so that it shares neither a root nor
    // a start route with t-claude.
    Task t = PrepTask("t-" + c.provider + (c.issueID.empty() ? "-chat" : ""));
    t.IssueID = c.issueID;
    if (c.issueID.empty()) t.ChatSessionID = "chat-1";
    auto got = Prepare(t, c.provider);
    ASSERT_TRUE(got.has_value()) << got.error().err.Message();
    auto starts = Sent("POST", "/api/daemon/tasks/" + t.ID + "/start");
    ASSERT_EQ(starts.size(), 1u);
    auto caps = nlohmann::json::parse(starts[0].body).value("capabilities", nlohmann::json::array());
    EXPECT_EQ(caps == nlohmann::json::array({"task-supplement-v1"}), c.announced) << starts[0].body;
    (*got)->finish({});
  }
}

TEST_F(TaskPreparationTest, ProviderValuesFollowTheProvider) {
  // Codex last: resolving its launch records the version it found.
  d->setAgentVersion("codex", "0.90.0");
  for (const std::string provider : {"reasonix", "cursor", "claude", "codex"}) {
    SCOPED_TRACE(provider);
    Task t = PrepTask("t-" + provider);
    // Three edge cases in one map: surrounding blanks and a newline that must be trimmed, a plain
    // variable that must pass, and a name containing "=", which no environment entry can express
    // and which must be dropped.
    t.Agent->CustomEnv = {{"CURSOR_MCP_AUTH_SOURCE", "  oauth \n"}, {"MY_VAR", "1"}, {"BAD=NAME", "x"}};
    t.Agent->CustomArgs = {"--model", "m1"};
    auto got = Prepare(t, provider);
    ASSERT_TRUE(got.has_value()) << got.error().err.Message();
    const task::taskProviderValues& v = (*got)->values;
    // The launch version (the detected one here) wins for codex only.
    EXPECT_EQ(v.codexVersion, provider == "codex" ? "2.1.200" : "0.90.0");
    EXPECT_EQ(v.cursorMcpAuthSource, provider == "cursor" ? "oauth" : "");
    if (provider == "codex") {
      ASSERT_TRUE(v.codexCustomArgs.has_value());
      EXPECT_EQ(*v.codexCustomArgs, (std::vector<std::string>{"--config-from-daemon", "--model", "m1"}));
      // The store's path is derived from envTask, the task as the environment sees it, so the test
      // asks for the same path that the run marked.
      const std::string store = execenv::CodexSessionStorePath(d->cfg.Profile, (*got)->envTask);
      ASSERT_FALSE(store.empty());
      EXPECT_FALSE(d->reserveStoreForDeletion(store).second) << "the Codex session store is not marked";
    } else {
      EXPECT_FALSE(v.codexCustomArgs.has_value());
    }
    if (provider == "reasonix") {
      ASSERT_TRUE(v.reasonixEnv.has_value());
      EXPECT_EQ(v.reasonixEnv->count("MY_VAR"), 1u);
      EXPECT_EQ(v.reasonixEnv->count("BAD=NAME"), 0u);
    } else {
      EXPECT_FALSE(v.reasonixEnv.has_value());
    }
    (*got)->finish({});
  }
}

TEST_F(TaskPreparationTest, WithoutAHelperCommandPreparesInThisProcess) {
  Task t = PrepTask("t1");
  auto got = Prepare(t);
  ASSERT_TRUE(got.has_value()) << got.error().err.Message();
  EXPECT_TRUE(fs::is_directory((*got)->env.WorkDir));
  // The line reaches this capture because Prepare ran with the daemon's logger. It is the sign
  // that no helper process was involved.
  EXPECT_TRUE(capture->Find("execenv: prepared env").has_value()) << "Prepare did not log in the daemon";
  (*got)->finish({});
}

// ---- failures and the release stack -------------------------------------------

TEST_F(TaskPreparationTest, EveryFailureGivesBackWhatWasTaken) {
  struct Case {
    std::string name;
    std::function<void(Task&)> inject;
    std::string errorPrefix;
  };
  // Each case breaks a different step, so together they unwind stacks of different heights, from a
  // failed skill fetch up to a start call whose answer cannot be read.
  const std::vector<Case> cases = {
      {"skills",
       [&](Task& t) {
         server.Route("POST", "/api/daemon/runtimes/rt-1/tasks/" + t.ID + "/skill-bundles/resolve",
                      FakeResponse::Text(500, "down"));
         t.Agent->SkillRefs = {SkillRefData{.ID = "s1", .Source = "workspace", .Name = "s", .Hash = "h"}};
       },
       ""},
      {"claim",
       [&](Task& t) {
         std::string stable = StableRoot(t);
         fs::create_directories(stable);
         // The root already exists and names another task as its owner, so the claim must fail
         // rather than take the directory over.
         std::ofstream(stable + "/.task_owner") << R"({"workspace_id":"ws-1","task_id":"someone-else"})";
       },
       "claim execution environment: "},
      {"preparation",
       [&](Task&) {
         // The helper is this program; here it cannot be found.
         d->executionEnvironmentCommand = task::defaultExecutionEnvironmentCommand;
         // Makes the default command fail while it looks up its own program, before any process is
         // started. The error then has to carry both the preparation prefix and this cause.
         ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no /proc")); };
       },
       "prepare execution environment: resolve execution-environment helper: no /proc"},
      {"temporary directory",
       [&](Task&) {
         // A helper whose environment names no root: the temporary
         // directory refuses it.
         // The native stream-family fake agent plays it.
         const std::string helper = kelm::test::FakeAgentBinary("stream");
         SetEnv(std::string(kelm::test::kFakeAgentScenarioVar),
                R"([{"read_eof": true}, {"stdout_raw": "{\"environment\":{\"WorkDir\":\"/nowhere\"}}"}])");
         d->executionEnvironmentCommand = [helper]() -> Result<std::vector<std::string>> {
           return std::vector<std::string>{helper};
         };
       },
       "prepare task temp dir: "},
      {"start",
       [&](Task& t) {
         server.Route("POST", "/api/daemon/tasks/" + t.ID + "/start", FakeResponse::Text(500, "broken"));
       },
       "start task failed: "},
      {"start answer",
       [&](Task& t) {
         // The call itself succeeds with 200, and the failure comes from parsing the body. An
         // unreadable answer must not count as a started task.
         server.Route("POST", "/api/daemon/tasks/" + t.ID + "/start", FakeResponse::Json(200, "not json"));
       },
       "start task failed: invalid response body: task start: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, computed from its address in the vector, which works because c is a
    // reference to the element. The tasks are t-0, t-1 and so on, so roots and routes of one case
    // do not affect the next.
    Task t = PrepTask("t-" + std::to_string(&c - cases.data()));
    // Undoes the helper command of the case before. This must come before inject, which may
    // install one of its own.
    d->executionEnvironmentCommand = nullptr;
    c.inject(t);
    auto got = Prepare(t);
    ASSERT_FALSE(got.has_value());
    const Error& err = got.error().err;
    EXPECT_TRUE(err.Message().starts_with(c.errorPrefix)) << err.Message();
    EXPECT_EQ(got.error().result.Status, "");
    if (c.name == "preparation") {
      EXPECT_EQ(task::taskRunFailureReason(err), "environment_prepare_failed");
    }
    if (c.name == "skills") {
      EXPECT_TRUE(Is(err, task::errSkillBundleUnavailable())) << err.Message();
    }
    // Progress is sent after a successful start, so a failure at or before the start must leave no
    // progress post.
    EXPECT_EQ(Sent("POST", "/api/daemon/tasks/" + t.ID + "/progress").size(), 0u);
    // The claim case cannot use the common check: its root still belongs to someone else, so a new
    // claim would fail there too. The marks and refs are checked by themselves below.
    if (c.name != "claim") ExpectAllReleased(t);
    if (c.name == "claim") {
      EXPECT_FALSE(d->isActiveEnvRoot(StableRoot(t)));
      EXPECT_FALSE(RepoRefsHeld(t.ID));
    }
    // The run started a mirror sync of its repository on a thread of its
    // own, which reads the environment; the next case may change it.
    auto [guard, stop] = WithTimeout(Background(), kelm::test::kHangGuard);
    ASSERT_TRUE(d->bgSyncs.Wait(guard).has_value()) << "the mirror sync did not end";
    stop();
  }
}

TEST_F(TaskPreparationTest, RejectedStartClaimStaysInsideTheStartError) {
  // A 409 here stands for a claim that the server has withdrawn. It must remain recognisable
  // through the wrapping, because preparationTimeoutRewrite makes an exception for exactly this
  // error.
  server.Route("POST", "/api/daemon/tasks/t1/start", FakeResponse::Text(409, "claim withdrawn"));
  Task t = PrepTask("t1");
  t.StartClaimSupported = true;
  t.DispatchedAt = "2026-12-15T01:00:00Z";
  auto got = Prepare(t);
  ASSERT_FALSE(got.has_value());
  const Error& err = got.error().err;
  EXPECT_TRUE(err.Message().starts_with("start task failed: ")) << err.Message();
  EXPECT_TRUE(Is(err, errTaskStartClaimRejected())) << err.Message();
  EXPECT_TRUE(Sent("POST", "/api/daemon/tasks/t1/progress").empty()) << "something followed the rejected start";
  ExpectAllReleased(t);
}

TEST(PreparationTimeoutRewriteTest, OnlyAnUnfinishedPreparationPastItsLimitIsRewritten) {
  const Error plain = Error::New("skill fetch failed");
  // Wrapped as the start step wraps it, so the table also shows that the exception looks through
  // the chain and not just at the outermost error.
  const Error rejected = Wrap(errTaskStartClaimRejected(), "start task failed");
  struct Case {
    std::string name;
    Error err;
    bool prepared;
    Error cause;
    bool rewritten;
  };
  // The first case meets all the conditions; each further one breaks a single condition and must
  // leave the error alone. An empty cause stands for a context that has not ended.
  const std::vector<Case> cases = {
      {"timed out", plain, false, task::errTaskPreparationTimedOut(), true},
      {"rejected start after the deadline", rejected, false, task::errTaskPreparationTimedOut(), false},
      {"cancelled task", plain, false, ErrCanceled(), false},
      {"still running", plain, false, Error(), false},
      {"already started", plain, true, task::errTaskPreparationTimedOut(), false},
      {"no error", Error(), false, task::errTaskPreparationTimedOut(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = task::preparationTimeoutRewrite(c.err, c.prepared, c.cause, kTaskPrepareTimeout);
    ASSERT_EQ(got.has_value(), c.rewritten);
    if (got) {
      // The limit is printed as a duration, so the default of 300 seconds reads 5m0s.
      EXPECT_EQ(got->Message(), "task preparation timed out after 5m0s");
      EXPECT_EQ(task::taskRunFailureReason(*got), "timeout");
    }
  }
}

TEST_F(TaskPreparationTest, StalledSkillResolveTimesOutButACancelledTaskDoesNot) {
  for (bool cancelTask : {false, true}) {
    SCOPED_TRACE(cancelTask ? "cancelled" : "timed out");
    Task t = PrepTask(cancelTask ? "t-cancel" : "t-stall");
    t.Agent->SkillRefs = {SkillRefData{.ID = "s1", .Source = "workspace", .Name = "s", .Hash = "h"}};
    std::promise<void> unblock;
    // A shared future can be copied into the handler, which runs on a server thread. The handler's
    // own 10 second cap keeps that thread from blocking for good if the test fails before it opens
    // the gate.
    std::shared_future<void> gate = unblock.get_future().share();
    const std::string path = "/api/daemon/runtimes/rt-1/tasks/" + t.ID + "/skill-bundles/resolve";
    server.RouteFunc("POST", path, [gate](const RecordedRequest&) {
      gate.wait_for(std::chrono::seconds(10));
      return FakeResponse::Text(500, "late");
    });
    // A limit of 0 means the default 300 s.
    d->taskPrepareTimeout = cancelTask ? Duration::zero() : std::chrono::milliseconds(50);
    auto [ctx, cancel] = WithCancel(Background());
    // Prepare blocks until the clock moves or the context ends, so it needs a second thread. The
    // context is copied into the lambda; the rest is captured by reference and outlives the
    // future, whose destructor waits for the thread.
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return Prepare(t, "hermes", ctx); });
    // Waits until the request has arrived. By then the preparation is under way and inside the
    // stalled call, so the cancellation or the clock step hits a known point.
    ASSERT_TRUE(Eventually([&] { return !server.RequestsTo(path).empty(); }));
    if (cancelTask) {
      EXPECT_GE(clock.Armed(kTaskPrepareTimeout), 1u) << "a limit of 0 did not become 300 s";
      cancel();
    } else {
      clock.Advance(std::chrono::milliseconds(50));
    }
    auto got = run.get();
    // Opened after Prepare has returned, which proves that the run gave up by itself and did not
    // wait for the late answer.
    unblock.set_value();
    ASSERT_FALSE(got.has_value());
    const Error& err = got.error().err;
    if (cancelTask) {
      // Both variants end through the same cancelled context; the cause is what tells them apart,
      // and a user's cancellation must not be reported as a timeout.
      EXPECT_EQ(err.Message().find("timed out"), std::string::npos) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "task preparation timed out after 50ms");
      EXPECT_EQ(task::taskRunFailureReason(err), "timeout");
    }
    ExpectAllReleased(t);
  }
}

TEST_F(TaskPreparationTest, HangingHelperIsKilledWhenThePreparationLimitPasses) {
  // The file-driven stand-in of tests/fixtures/fake_cli: whatever its
  // arguments, it appends its process id to "hung" and sleeps.
  const std::string pidFile = bin_.str() + "/hung";
  auto helper = kelm::test::InstallFakeAgent(bin_.str(), "hanging-helper", "cli");
  ASSERT_TRUE(helper.has_value()) << helper.error().Message();
  std::ofstream(bin_.str() + "/hanging-helper_ANY.hang") << "";
  d->executionEnvironmentCommand = [helper = *helper]() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{helper};
  };
  d->taskPrepareTimeout = std::chrono::milliseconds(50);
  Task t = PrepTask("t1");
  auto run = std::async(std::launch::async, [&] { return Prepare(t); });
  // Waits for the line's newline and not merely for the file, since a half-written number such as
  // 123 of 12345 would name the wrong process.
  ASSERT_TRUE(Eventually([&] {
    const std::string line = kelm::test::ReadWholeFile(pidFile);
    return line.ends_with("\n");
  }));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  clock.Advance(std::chrono::milliseconds(50));
  auto got = run.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().err.Message(), "task preparation timed out after 50ms");
  // Polled, because a killed process may take a moment to disappear after the preparation has
  // returned.
  EXPECT_TRUE(Eventually([&] { return !kelm::test::ProcessAlive(pid); })) << "the helper outlived the preparation";
  ExpectAllReleased(t);
}

TEST(TaskRunReleasesTest, UnwindLastFirstAndEachSeesTheOutcomeSoFar) {
  std::vector<std::string> ran;
  task::taskRunReleases releases;
  // Pushed first and so run last. It records the error and work directory it receives, which must
  // be those that the other two releases left.
  releases.push("first", [&](task::TaskResult& r, Error& err) {
    ran.push_back("first:" + err.Message() + ":" + r.WorkDir);
  });
  releases.push("second", [&](task::TaskResult& r, Error&) {
    ran.push_back("second");
    r.WorkDir = "/w";
  });
  releases.push("third", [&](task::TaskResult&, Error& err) {
    ran.push_back("third");
    err = Error::New("kept worktree");
  });
  // The observer hears of each release after it ran, with the outcome as
  // that release left it.
  std::vector<std::string> observed;
  // Called after each release with the current outcome. For "third" the work directory is still
  // empty, because "second", which sets it, has not run yet.
  releases.observe([&](std::string_view name, const task::TaskResult& r, const Error& err) {
    observed.push_back(std::string(name) + "|" + r.WorkDir + "|" + err.Message());
  });
  task::TaskResult result;
  Error err;
  releases.unwind(result, err);
  EXPECT_EQ(ran, (std::vector<std::string>{"third", "second", "first:kept worktree:/w"}));
  EXPECT_EQ(observed, (std::vector<std::string>{"third||kept worktree", "second|/w|kept worktree",
                                                "first|/w|kept worktree"}));
  EXPECT_EQ(releases.size(), 0u);
  releases.unwind(result, err);  // nothing runs twice
  EXPECT_EQ(ran.size(), 3u);
}

// ---- local directories ------------------------------------------------------

TEST_F(TaskPreparationTest, LocalDirectoryRunsGiveTheUserDirectoryBack) {
  if (const std::string why = kelm::test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  // Keeps the machine's system-wide git settings out of the test repository, so that a hook or
  // default configured there cannot change the outcome.
  SetEnv("GIT_CONFIG_NOSYSTEM", "1");
  for (const std::string mode : {"in_place", "worktree"}) {
    SCOPED_TRACE(mode);
    const std::string user = bin_.str() + "/project-" + mode;
    fs::create_directories(user);
    std::ofstream(user + "/README") << "hello\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q", "-b", "main"}, std::vector<std::string>{"add", "-A"},
          std::vector<std::string>{"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"}}) {
      auto out = execenv::runGitTrimmed(Background(), user, args);
      ASSERT_TRUE(out.has_value()) << out.error().Message();
    }
    // Compares the names directly inside the directory, not file contents or deeper levels. The
    // .git directory is part of both listings.
    auto listing = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(user)) names.insert(e.path().filename().string());
      return names;
    };
    const std::set<std::string> before = listing();

    Task t = PrepTask("t-" + mode);
    nlohmann::json ref = {{"local_path", user}, {"daemon_id", "daemon-1"}, {"execution_mode", mode}};
    t.ProjectResources = {ProjectResourceData{"res-1", "local_directory", RawJSON{ref.dump()}, ""}};
    auto got = Prepare(t);
    ASSERT_TRUE(got.has_value()) << got.error().err.Message();
    task::preparedTaskRun& run = **got;
    const std::string workDir = run.env.WorkDir;
    if (mode == "in_place") {
      EXPECT_TRUE(run.env.LocalDirectory);
      EXPECT_EQ(workDir, user);
      // Shows that there was something to clean up. Without it the final comparison would also
      // pass if preparation never touched the directory.
      EXPECT_NE(listing(), before) << "preparation wrote nothing into the user's directory";
    } else {
      ASSERT_NE(run.env.LocalWorktree, nullptr);
      EXPECT_NE(workDir, user);
    }
    // An empty outcome is passed in, so the WorkDir and DurableWorkDir checked below for worktree
    // mode were filled in by the releases. The durable one is the user's directory, not the
    // worktree.
    auto out = run.finish({});
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(listing(), before) << "the runtime's files stayed in the user's directory";
    if (mode == "worktree") {
      EXPECT_EQ(out.result.DurableWorkDir, user);
      EXPECT_EQ(out.result.WorkDir, workDir);
    }
  }
}

// ---- the worktree snapshot wait --------------------------------------------------

TEST(SnapshotWaitingTextTest, HolderIdIsCutToEightCharacters) {
  // Covers the three lengths: no holder drops the bracket altogether, a short id is shown whole,
  // and sixteen characters are cut to the first eight.
  EXPECT_EQ(task::snapshotWaitingText("/w/app", ""), "local_directory /w/app");
  EXPECT_EQ(task::snapshotWaitingText("/w/app", "abc"), "local_directory /w/app (held by task abc)");
  EXPECT_EQ(task::snapshotWaitingText("/w/app", "0123456789abcdef"), "local_directory /w/app (held by task 01234567)");
}

TEST_F(TaskPreparationTest, WorktreeSnapshotWaitsForTheHolderAndCountsAsResourceWait) {
  const std::string user = (fs::path(bin_.str()) / "user-project").string();
  fs::create_directories(user);
  Task t = PrepTask("t1");
  nlohmann::json ref = {{"local_path", user}, {"daemon_id", "daemon-1"}, {"execution_mode", "worktree"}};
  t.ProjectResources = {ProjectResourceData{"res-1", "local_directory", RawJSON{ref.dump()}, ""}};
  // Takes the lock under the resolved path, the key the run will use as well. If the temporary
  // directory were reached through a symbolic link, the plain path would be a different key and
  // the run would not wait.
  auto holder = d->localPathLocks->Acquire(Background(), support::resolveRealPath(user), "abc");
  ASSERT_TRUE(holder.has_value());

  auto [ctx, cancel] = WithCancel(Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return Prepare(t, "hermes", ctx); });
  // The wait post is the sign that the run has met the held lock. Reading the counter or
  // cancelling earlier would race with it.
  ASSERT_TRUE(Eventually([&] { return !Sent("POST", "/api/daemon/tasks/t1/wait-local-directory").empty(); }));
  auto body = nlohmann::json::parse(Sent("POST", "/api/daemon/tasks/t1/wait-local-directory").at(0).body);
  std::string reasons;  // the request's texts as sent, not JSON-escaped
  for (const auto& v : body) {
    if (v.is_string()) reasons += v.get<std::string>();
  }
  EXPECT_NE(reasons.find("local_directory " + user + " (held by task abc)"), std::string::npos) << body.dump();
  EXPECT_EQ(d->resourceWaitTasks.load(), 1);
  cancel();
  // Collected while the holder still has the lock, so it is the cancellation that ends the wait
  // and not the lock coming free.
  auto got = run.get();
  (*holder)();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().err.Message().starts_with("local_directory worktree: wait for a consistent snapshot of " +
                                                    user + ": "))
      << got.error().err.Message();
  // The waiting count must go back down on the error path too, or the daemon would go on counting
  // a task that is gone.
  EXPECT_EQ(d->resourceWaitTasks.load(), 0);
  ExpectAllReleased(t);
}

// ---- the prior environment root --------------------------------------------------

class PriorEnvRootTest : public TaskPreparationTest {
 protected:
  void SetUp() override {
    TaskPreparationTest::SetUp();
    // The previous run of the conversation: its own root, still locked.
    execenv::PrepareParams p;
    // Workspace, issue and agent match what PrepTask gives the next task, while the task id
    // differs: a follow-up run in the same conversation with a root of its own.
    p.WorkspacesRoot = root.str();
    p.WorkspaceID = "ws-1";
    p.WorkspaceSlug = "acme";
    p.TaskID = "prior";
    p.IssueIdentifier = "KEL-prior";
    p.Provider = "hermes";
    p.Task.IssueID = "issue-1";
    p.Task.AgentID = "agent-1";
    auto env = execenv::Prepare(Logger(), p);
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    // The environment is kept in the fixture because it owns the lock. The prior root stays busy
    // until a test calls ReleaseLock.
    prior_ = std::move(*env);
    next_ = PrepTask("next");
    next_.PriorWorkDir = prior_.WorkDir;
    next_.PriorSessionID = "sess-1";
    // Makes sure the general reuse conditions hold, so that a later refusal can be put down to the
    // lock or the root's identity and not to this gate.
    ASSERT_TRUE(task::shouldReusePriorWorkdir(std::nullopt, root.str(), next_).reuse);
  }
  std::future<Result<task::priorEnvRootLock>> LockAsync(const Context& ctx, const std::string& claimed = "") {
    // The context and the claimed path are copied into the thread. An empty claimed path means
    // that the run holds no root which could be the prior one.
    return std::async(std::launch::async,
                      [this, ctx, claimed] { return d->lockReusablePriorEnvRoot(ctx, std::nullopt, claimed, next_); });
  }
  // Lets the waiter's n-th retry sleep pass.
  void PassRetry(std::size_t n) {
    // The count is cumulative, so the n-th call has to pass n. Waiting for the timer before
    // advancing is essential: a step taken too early would be lost and the waiter would sleep on.
    ASSERT_TRUE(clock.WaitArmed(task::kPriorEnvRootRetry, n));
    clock.Advance(task::kPriorEnvRootRetry);
  }

  execenv::Environment prior_;
  Task next_;
};

TEST_F(PriorEnvRootTest, ReleasedAfterOneSecondIsReused) {
  auto lock = LockAsync(Background());
  for (std::size_t i = 1; i <= 3; ++i) PassRetry(i);
  ASSERT_TRUE(clock.WaitArmed(task::kPriorEnvRootRetry, 4));
  // Released while the waiter is in its fourth sleep. Three passed retries make 750 ms and the
  // step below completes one second, so the next attempt finds the root free.
  prior_.ReleaseLock();
  clock.Advance(task::kPriorEnvRootRetry);
  auto got = lock.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->reuse);
  EXPECT_TRUE(got->claim.Held());
  EXPECT_EQ(got->priorWorkDir, prior_.WorkDir);
  ASSERT_TRUE(got->rootIdentity.has_value());
  auto freed = capture->Find("prior workdir freed while waiting for the previous run to exit");
  ASSERT_TRUE(freed.has_value());
  EXPECT_TRUE(capture->Find("prior workdir is still held by the previous run; waiting for it").has_value());
}

TEST_F(PriorEnvRootTest, StillHeldAfterTheBusyWindowStartsFresh) {
  auto lock = LockAsync(Background());
  // 15 s of 250 ms retries: 60 sleeps, then one last held attempt.
  for (std::size_t i = 1; i <= 60; ++i) PassRetry(i);
  auto got = lock.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->reuse);
  EXPECT_FALSE(got->claim.Held());
  auto line = capture->Find("prior workdir is still in use after waiting for it; starting a fresh environment");
  ASSERT_TRUE(line.has_value());
  std::map<std::string, std::string> fields;
  for (const LogField& f : line->fields) fields[f.key] = f.value.Text();
  EXPECT_EQ(fields["waited"], "15s");
  EXPECT_EQ(fields["budget"], "15s");
  EXPECT_EQ(fields["task"], "next");
  EXPECT_EQ(fields["prior_root"], fs::path(prior_.WorkDir).parent_path().filename().string());
  // Exactly 60 sleeps and no 61st: once 60 times 250 ms have used up the 15 seconds, the last
  // attempt must decide.
  EXPECT_EQ(clock.Armed(task::kPriorEnvRootRetry), 60u);
}

TEST_F(PriorEnvRootTest, ReplacedWhileWaitingIsNotReused) {
  auto lock = LockAsync(Background());
  ASSERT_TRUE(clock.WaitArmed(task::kPriorEnvRootRetry, 1));
  const std::string priorRoot = fs::path(prior_.WorkDir).parent_path().string();
  // Moves the held root away and puts a fresh directory at the same path. The path now looks
  // usable, yet it is not the directory the waiter began with, so comparing names alone would
  // accept the wrong one.
  fs::rename(priorRoot, priorRoot + ".old");
  fs::create_directories(priorRoot + "/workdir");
  clock.Advance(task::kPriorEnvRootRetry);
  auto got = lock.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->reuse);
  EXPECT_TRUE(
      capture->Find("prior workdir changed identity before it could be claimed; starting a fresh environment")
          .has_value());
}

TEST_F(PriorEnvRootTest, TheClaimedRootItselfIsReusedWithoutASecondLock) {
  const std::string priorRoot = fs::path(prior_.WorkDir).parent_path().string();
  // Passes the prior root as the one already claimed. prior_ still holds its lock, so an attempt
  // to lock it again would end in the retry wait; the zero timers below show that none was made.
  auto got = d->lockReusablePriorEnvRoot(Background(), std::nullopt, priorRoot, next_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->reuse);
  // Reuse is granted with an empty claim and no identity, so a caller must not take an unheld
  // claim to mean that the prior root was refused.
  EXPECT_FALSE(got->claim.Held());
  EXPECT_FALSE(got->rootIdentity.has_value());
  EXPECT_EQ(clock.Armed(task::kPriorEnvRootRetry), 0u);
}

TEST_F(PriorEnvRootTest, CancelDuringTheWaitEndsTheRunWithItsCauseAndPreparesNothing) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return Prepare(next_, "hermes", ctx); });
  ASSERT_TRUE(clock.WaitArmed(task::kPriorEnvRootRetry, 1));
  const Error cause = Error::New("task cancelled by server");
  // Cancels with a cause of its own, which has to reach the outcome so that the caller can tell
  // why the run ended.
  cancel(cause);
  auto got = run.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error().err, cause)) << got.error().err.Message();
  // The run may already have claimed its own root by now, so the check looks for the workdir
  // inside it, which would be the trace of a prepared environment.
  EXPECT_FALSE(fs::exists(fs::path(StableRoot(next_)) / "workdir")) << "an environment was prepared";
  EXPECT_TRUE(capture->Find("stopped waiting for the prior workdir: the run was cancelled").has_value());
  EXPECT_TRUE(Sent("POST", "/api/daemon/tasks/next/start").empty());
  ExpectAllReleased(next_);
}

TEST_F(PriorEnvRootTest, FreedPriorRootIsReusedByTheRun) {
  prior_.ReleaseLock();
  auto got = Prepare(next_);
  ASSERT_TRUE(got.has_value()) << got.error().err.Message();
  EXPECT_TRUE((*got)->reused);
  EXPECT_EQ((*got)->env.WorkDir, prior_.WorkDir);
  // Both roots are kept from garbage collection while the run lives.
  const std::string priorRoot = fs::path(prior_.WorkDir).parent_path().string();
  EXPECT_TRUE(d->isActiveEnvRoot(priorRoot));
  EXPECT_TRUE(d->isActiveEnvRoot(StableRoot(next_)));
  // The prior root stays locked for the run.
  auto handle = platform::RootedDir::Open(root.str());
  ASSERT_TRUE(handle.has_value());
  auto rel = fs::relative(priorRoot, root.path()).string();
  // Tries the same lock from outside the run. The path is given relative to the opened workspaces
  // root as well as in full.
  auto again = execenv::LockEnvRootForReuse(*handle, rel, priorRoot);
  EXPECT_FALSE(again.has_value());
  (*got)->finish({});
  again = execenv::LockEnvRootForReuse(*handle, rel, priorRoot);
  // Two levels are checked: the call must succeed, and the optional inside must actually hold a
  // lock.
  EXPECT_TRUE(again.has_value() && again->has_value());
  EXPECT_FALSE(d->isActiveEnvRoot(priorRoot)) << "a mark of the prior root outlived the run";
  EXPECT_FALSE(d->isActiveEnvRoot(StableRoot(next_)));
}

}  // namespace
}  // namespace task_preparation_test
}  // namespace kelm::daemon::testing
