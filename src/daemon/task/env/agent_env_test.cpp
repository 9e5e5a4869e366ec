/*
 * Checks the composed agent environment at two levels. Most tests build a task and an inputs value
 * by hand, call the composing functions and compare the table, or single entries of it, with
 * literal values. The shared helpers give fixed POSIX-style inputs, which a test then changes for
 * the case it needs. The last test goes further: it starts a fake agent through the Hermes backend
 * and compares the environment that the process recorded with the composed table, in both
 * directions for names starting with "KELM_".
 */
#include "daemon/task/env/agent_env.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/backends/hermes/hermes.h"
#include "daemon/execenv/prepare/environment.h"
#include "platform/target_os.h"
#include "support/fake_agents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon::task {
namespace agent_env_test {
namespace {

using ::testing::StartsWith;

// Sets the optional task fields that add entries: both autopilot IDs, the quick-create prompt and
// its attachments. Tests that need those entries missing build a bare Task instead.
Task codexAutopilotQuickCreateTask() {
  Task t;
  t.ID = "task-1";
  t.AgentID = "agent-1";
  t.WorkspaceID = "ws-1";
  t.Agent = AgentData{};
  t.Agent->ID = "agent-1";
  t.Agent->Name = "Builder";
  // One custom name is accepted and one collides with an entry of the base table, so a single task
  // shows both outcomes.
  t.Agent->CustomEnv = {{"MY_VAR", "mine"}, {"KELM_SERVER_URL", "http://evil"}};
  t.AutopilotRunID = "run-9";
  t.AutopilotID = "ap-3";
  t.QuickCreatePrompt = "file a bug";
  // The second ID contains quotes, so the expected JSON array depends on escaping.
  t.QuickCreateAttachmentIDs = {"att-1", "att \"2\""};
  return t;
}

// Comparing the whole table also fails on an extra entry, even though the task has autopilot and
// quick-create fields set: those belong to composeTaskAgentEnv.
TEST(TaskKelmEnvironment, ThirteenEntries) {
  Task t = codexAutopilotQuickCreateTask();
  envTable got = taskKelmEnvironment("Builder", "kat_tok", "/cfg", "/ws", 19514, t, "https://api.example", 3, "/tmp/k");
  EXPECT_EQ(got, (envTable{{"KELM_TOKEN", "kat_tok"},
                           {"KELM_TASK_CONFIG_ROOT", "/cfg"},
                           {"KELM_TASK_WORKSPACES_ROOT", "/ws"},
                           {"KELM_SERVER_URL", "https://api.example"},
                           {"KELM_DAEMON_PORT", "19514"},
                           {"KELM_WORKSPACE_ID", "ws-1"},
                           {"KELM_AGENT_NAME", "Builder"},
                           {"KELM_AGENT_ID", "agent-1"},
                           {"KELM_TASK_ID", "task-1"},
                           {"KELM_TASK_SLOT", "3"},
                           {"TMPDIR", "/tmp/k"},
                           {"TMP", "/tmp/k"},
                           {"TEMP", "/tmp/k"}}));
}

// The result keeps pointers to t and env, so both must outlive it. Process values are fixed here
// and the system is POSIX, which makes the expected PATH the same on whatever host runs the test.
agentEnvInputs inputsFor(const Task& t, const execenv::Environment& env, std::string provider) {
  agentEnvInputs in;
  in.task = &t;
  in.env = &env;
  in.provider = std::move(provider);
  in.slot = 2;
  in.token = "kat_tok";
  in.tempDir = "/tmp/kelm-task-1";
  in.serverURL = "https://api.example";
  in.workspacesRoot = "/ws";
  in.daemonPort = 19514;
  in.process.executable = "/opt/kelm/bin/kelm";
  in.process.path = "/usr/bin:/bin";
  in.process.os = platform::TargetOS::Posix;
  return in;
}

// The full table is compared, so names with no source here, such as HERMES_HOME and
// CURSOR_DATA_DIR, are also shown to be left out. PATH is the directory of "/opt/kelm/bin/kelm"
// put before "/usr/bin:/bin".
TEST(ComposeTaskAgentEnv, CodexAutopilotQuickCreateTask) {
  Task t = codexAutopilotQuickCreateTask();
  execenv::Environment env;
  env.KelmConfigRoot = "/root/kelm-config";
  env.CodexHome = "/root/codex-home";
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  envTable got = composeTaskAgentEnv(inputsFor(t, env, "codex"), &logger);
  EXPECT_EQ(got, (envTable{{"KELM_TOKEN", "kat_tok"},
                           {"KELM_TASK_CONFIG_ROOT", "/root/kelm-config"},
                           {"KELM_TASK_WORKSPACES_ROOT", "/ws"},
                           {"KELM_SERVER_URL", "https://api.example"},
                           {"KELM_DAEMON_PORT", "19514"},
                           {"KELM_WORKSPACE_ID", "ws-1"},
                           {"KELM_AGENT_NAME", "Builder"},
                           {"KELM_AGENT_ID", "agent-1"},
                           {"KELM_TASK_ID", "task-1"},
                           {"KELM_TASK_SLOT", "2"},
                           {"TMPDIR", "/tmp/kelm-task-1"},
                           {"TMP", "/tmp/kelm-task-1"},
                           {"TEMP", "/tmp/kelm-task-1"},
                           {"KELM_REPO_CHECKOUT_MODE", "isolated"},
                           {"KELM_AUTOPILOT_RUN_ID", "run-9"},
                           {"KELM_AUTOPILOT_ID", "ap-3"},
                           {"KELM_QUICK_CREATE_TASK_ID", "task-1"},
                           {"KELM_QUICK_CREATE_ATTACHMENT_IDS", R"(["att-1","att \"2\""])"},
                           {"PATH", "/opt/kelm/bin:/usr/bin:/bin"},
                           {"CODEX_HOME", "/root/codex-home"},
                           {"MY_VAR", "mine"}}));
  // The one blocked key is the custom KELM_SERVER_URL; the table above still holds the base value
  // for it.
  EXPECT_EQ(capture->Count("custom_env: blocked key skipped"), 1u);
}

// Runs one set of inputs through several provider names, changing only the provider between calls,
// so a difference in the result comes from the provider alone.
TEST(ComposeTaskAgentEnv, ByKindAndProvider) {
  Task t;
  t.ID = "task-2";
  t.AgentID = "agent-2";
  t.Agent = AgentData{};
  t.QuickCreatePrompt = "make it";  // quick-create without attachments
  execenv::Environment env;
  env.CursorDataDir = "/c";
  env.OpenclawConfigPath = "/oc/openclaw.json";
  env.OpenclawIncludeRoot = "/oc/root";
  env.HermesHome = "/h";

  auto in = inputsFor(t, env, "reasonix");
  in.process.executable.reset();  // the own executable could not be resolved
  // The leading and trailing separators give empty pieces, and "/oc/root" repeats the task's root.
  // Only "/a" is left to add, hence "/oc/root:/a" below.
  in.process.openclawIncludeRoots = ":/a:/oc/root:";
  in.reasonixStateHome = "/p/reasonix-state/r/a";
  // Both provider folders are filled in at once, so the checks show that the provider name picks
  // the entry, not whether the field is empty.
  in.dazSessionRoot = "/p/daz-sessions/r/a";
  envTable reasonix = composeTaskAgentEnv(in, nullptr);
  EXPECT_FALSE(reasonix.contains("PATH"));
  EXPECT_FALSE(reasonix.contains("KELM_REPO_CHECKOUT_MODE"));
  EXPECT_FALSE(reasonix.contains("KELM_AUTOPILOT_RUN_ID"));
  EXPECT_FALSE(reasonix.contains("KELM_QUICK_CREATE_ATTACHMENT_IDS"));
  EXPECT_FALSE(reasonix.contains("CODEX_HOME"));
  EXPECT_FALSE(reasonix.contains("KELM_DAZ_SESSION_ROOT"));
  EXPECT_EQ(reasonix.at("KELM_QUICK_CREATE_TASK_ID"), "task-2");
  EXPECT_EQ(reasonix.at("CURSOR_DATA_DIR"), "/c");
  EXPECT_EQ(reasonix.at("OPENCLAW_CONFIG_PATH"), "/oc/openclaw.json");
  EXPECT_EQ(reasonix.at("OPENCLAW_INCLUDE_ROOTS"), "/oc/root:/a");
  EXPECT_EQ(reasonix.at("HERMES_HOME"), "/h");
  EXPECT_EQ(reasonix.at("REASONIX_STATE_HOME"), "/p/reasonix-state/r/a");
  // The agent payload has no name, yet the entry is present with an empty value, because the base
  // table is written without conditions.
  EXPECT_EQ(reasonix.at("KELM_AGENT_NAME"), "");

  // reasonixStateHome is still set from the first call, and the provider change alone must drop
  // its entry.
  in.provider = "daz";
  envTable daz = composeTaskAgentEnv(in, nullptr);
  EXPECT_FALSE(daz.contains("REASONIX_STATE_HOME"));
  EXPECT_EQ(daz.at("KELM_DAZ_SESSION_ROOT"), "/p/daz-sessions/r/a");
  EXPECT_EQ(daz.at("DAZ_TELEMETRY_DISABLED"), "1");

  // Provider names are compared exactly.
  in.provider = "Codex";
  EXPECT_FALSE(composeTaskAgentEnv(in, nullptr).contains("KELM_REPO_CHECKOUT_MODE"));
}

// The directory part is taken at the last backslash and joined with ";", also when the test runs
// on a POSIX host, because the os comes from the inputs. The space in "Program Files" needs no
// quoting.
TEST(ComposeTaskAgentEnv, WindowsPathRule) {
  Task t;
  t.Agent = AgentData{};
  execenv::Environment env;
  auto in = inputsFor(t, env, "claude");
  in.process.os = platform::TargetOS::Windows;
  in.process.executable = R"(C:\Program Files\kelm\kelm.exe)";
  in.process.path = R"(C:\Windows;C:\bin)";
  EXPECT_EQ(composeTaskAgentEnv(in, nullptr).at("PATH"), R"(C:\Program Files\kelm;C:\Windows;C:\bin)");
}

// The first two cases are the same list under each separator. "B:A:B" keeps the order of first
// appearance and is not sorted, so it gives "R:B:A". An empty task root gives no value at all,
// even when there are existing roots to keep.
TEST(ComposeOpenclawIncludeRoots, TaskRootFirstPiecesOnce) {
  using platform::TargetOS;
  EXPECT_EQ(composeOpenclawIncludeRoots("R", ";A;R;A;", TargetOS::Windows), "R;A");
  EXPECT_EQ(composeOpenclawIncludeRoots("R", ":A:R:A:", TargetOS::Posix), "R:A");
  EXPECT_EQ(composeOpenclawIncludeRoots("R", "", TargetOS::Posix), "R");
  EXPECT_EQ(composeOpenclawIncludeRoots("R", "B:A:B", TargetOS::Posix), "R:B:A");
  EXPECT_EQ(composeOpenclawIncludeRoots("", "A:B", TargetOS::Posix), std::nullopt);
}

TEST(CurrentAgentEnvProcess, ReadsThisProcess) {
  // Known values are put in this process's own environment, since the function under test reads it
  // directly.
  test::ScopedEnv vars({{"PATH", "/x/bin:/y/bin"}, {"OPENCLAW_INCLUDE_ROOTS", "/inc"}});
  agentEnvProcess p = currentAgentEnvProcess();
  ASSERT_TRUE(p.executable.has_value());
#ifdef _WIN32
  // The running executable is the test program itself, so its file name is what the resolution
  // must end in.
  EXPECT_EQ(std::filesystem::path(*p.executable).filename(), "daemon_test.exe");
#else
  EXPECT_EQ(std::filesystem::path(*p.executable).filename(), "daemon_test");
#endif
  EXPECT_EQ(p.path, "/x/bin:/y/bin");
  EXPECT_EQ(p.openclawIncludeRoots, "/inc");
}

// The composed table handed to a real backend reaches the agent process,
// while the daemon's own KELM_ variables do not.
TEST(ComposeTaskAgentEnv, ReachesTheHermesAgentProcess) {
  test::TempDir dir;
  auto exe = test::InstallFakeAgent(dir / "bin", "hermes", "acp");
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  // One name exists only in the daemon and the other has a different value there than in the
  // composed table, so the record tells which source each value came from.
  test::ScopedEnv daemonVars({{"KELM_DAEMON_ONLY", "leak"}, {"KELM_TOKEN", "kus_daemon"}});

  Task t = codexAutopilotQuickCreateTask();
  execenv::Environment env;
  env.KelmConfigRoot = dir / "kelm-config";
  env.HermesHome = dir / "hermes-home";
  auto in = inputsFor(t, env, "hermes");
  // The real process values replace the fixed ones because the agent is really started; the PATH
  // check at the end uses the same resolved executable.
  in.process = currentAgentEnvProcess();
  envTable composed = composeTaskAgentEnv(in, nullptr);

  const nlohmann::json scenario = nlohmann::json::array(
      {{{"expect", "initialize"}, {"result", {{"protocolVersion", 1}, {"agentCapabilities", nlohmann::json::object()}}}},
       {{"expect", "session/new"}, {"result", {{"sessionId", "s1"}}}},
       {{"expect", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
       {{"await_eof", true}}});
  agent::Config cfg;
  cfg.ExecutablePath = *exe;
  cfg.Env = composed;
  // These two control variables go into the backend's copy only, so composed stays as the function
  // returned it for the comparisons below.
  cfg.Env[std::string(test::kFakeAgentScenarioVar)] = scenario.dump();
  cfg.Env[std::string(test::kFakeAgentRecordDirVar)] = dir.str();
  cfg.Logger = Logger(std::make_shared<CaptureHandler>());
  agent::hermesBackend backend(cfg);
  backend.timings.quiet = std::chrono::milliseconds(20);
  backend.timings.quiescenceMax = std::chrono::milliseconds(500);
  agent::ExecOptions opts;
  opts.Cwd = dir.str();
  auto session = backend.Execute(Background(), "do the task", opts);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // Messages are read until the channel yields no more, and only then is the result taken.
  while (session->Messages->recv(Background())) {
  }
  auto result = session->Result->recv(Background());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status, agent::ResultCompleted) << result->Error;

  auto rec = test::ReadFakeAgentRecord(dir.str());
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  envTable seen;
  for (const std::string& e : rec->env) {
    // The split is at the first "=", so a value that contains "=" stays whole.
    size_t eq = e.find('=');
    if (eq != std::string::npos) seen[e.substr(0, eq)] = e.substr(eq + 1);
  }
  // First direction: what was composed must arrive unchanged. Other variables may arrive too, as
  // the backend passes on much of the daemon's environment.
  for (const auto& [name, value] : composed) {
    ASSERT_TRUE(seen.contains(name)) << name;
    EXPECT_EQ(seen.at(name), value) << name;
  }
  // Second direction, for "KELM_" names only: a name seen by the agent must come from the composed
  // table, so KELM_DAEMON_ONLY fails here if it gets through.
  for (const auto& [name, value] : seen) {
    if (name.starts_with("KELM_")) {
      EXPECT_TRUE(composed.contains(name)) << name << " leaked from the daemon";
    }
  }
  EXPECT_EQ(seen.at("KELM_TOKEN"), "kat_tok");
  // Only the start is compared, since the rest is the PATH of whatever machine runs the test.
  EXPECT_THAT(seen.at("PATH"), StartsWith(std::filesystem::path(*in.process.executable).parent_path().string() +
                                            platform::PathListSeparator(platform::HostTargetOS())));
  EXPECT_EQ(seen.at("HERMES_HOME"), dir / "hermes-home");
  EXPECT_EQ(seen.at("MY_VAR"), "mine");
}

}  // namespace
}  // namespace agent_env_test
}  // namespace kelm::daemon::task
