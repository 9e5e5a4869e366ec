/*
 * Checks the launch decisions as plain functions: each test fills in a task, an environment or an
 * assignment by hand and compares the answer, with no agent started and no directory created. The
 * paths are therefore only text. Prompt options cannot be compared directly, so they are applied
 * to a promptOpts and judged by the fields they set. The rest covers the resume flags, the choice
 * of model, the backend configuration and the answer to a quick-actions task.
 */
#include "daemon/task/run/task_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/config.h"
#include "daemon/execenv/prepare/environment.h"
#include "daemon/execenv/worktree/local_worktree.h"
#include "daemon/support/local_directory.h"
#include "daemon/api/task_record.h"

namespace kelm::daemon::task {
namespace task_launch_test {
namespace {

// The Hermes rows set history and reused to opposite values, so reading the wrong one of the two
// gives the wrong answer. With a store, history decides; without one, reused does.
TEST(ResumeGateFlags, SessionHomeAndPiCwd) {
  struct Case {
    std::string name, provider, sessionStore;
    bool history, reused, want;
  };
  const Case cases[] = {
      {"hermes store with history", "hermes", "/stores/h1", true, false, true},
      {"hermes store without history, even when reused", "hermes", "/stores/h1", false, true, false},
      {"hermes without store follows the reuse", "hermes", "", false, true, true},
      {"hermes without store, fresh work directory", "hermes", "", true, false, false},
      {"other providers always reachable", "claude", "", false, false, true},
      {"a store is read only for hermes", "codex", "/stores/h1", false, false, true},
  };
  for (const Case& c : cases) {
    // A new environment for each row, so no store or history carries over from the row before.
    execenv::Environment env;
    env.HermesSessionStore = c.sessionStore;
    env.HermesSessionHistoryPresent = c.history;
    EXPECT_EQ(resumeSessionHomeReachable(c.provider, env, c.reused), c.want) << c.name;
  }
  EXPECT_TRUE(resumeChecksPiCwd("pi", false));
  // A custom runtime-profile command turns the check off even for pi.
  EXPECT_FALSE(resumeChecksPiCwd("pi", true));
  EXPECT_FALSE(resumeChecksPiCwd("claude", false));
}

TEST(TaskPromptOptions, SharedDirectoryForInPlaceChatAndReplayConflicts) {
  // Only the execution mode varies. The empty mode has to behave like in_place, which one of the
  // rows checks.
  auto assignment = [](std::string mode) {
    support::localDirectoryAssignment a;
    a.Ref.ExecutionMode = std::move(mode);
    a.AbsPath = "/home/u/proj";
    return std::optional<support::localDirectoryAssignment>(a);
  };
  struct Case {
    std::string name;
    std::optional<support::localDirectoryAssignment> assignment;
    std::string chatSession;
    std::vector<std::string> conflicts;
    bool wantShared;
  };
  const Case cases[] = {
      {"in-place chat shares the directory", assignment("in_place"), "c1", {}, true},
      {"empty mode is in place", assignment(""), "c1", {}, true},
      {"issue task holds the lock instead", assignment("in_place"), "", {}, false},
      {"worktree chat has its own tree", assignment("worktree"), "c1", {"a.go", "b.go"}, false},
      {"no local directory", std::nullopt, "c1", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    task.ChatSessionID = c.chatSession;
    execenv::Environment env;
    // Without conflicts the worktree pointer stays null, so these rows also cover an environment
    // that has no worktree.
    if (!c.conflicts.empty()) {
      env.LocalWorktree = std::make_shared<execenv::LocalWorktree>();
      env.LocalWorktree->ReplayConflicts = c.conflicts;
    }
    promptOpts opts;
    // The options are applied in the order returned, to a promptOpts that starts from its
    // defaults; a field that no option touches shows that the option was left out.
    for (const auto& o : taskPromptOptions(task, c.assignment, env)) o.apply(opts);
    EXPECT_EQ(opts.sharedLocalDirectory, c.wantShared);
    // Compared in the rows without conflicts too, where the list must stay empty.
    EXPECT_EQ(opts.worktreeReplayConflicts, c.conflicts);
  }
  // A worktree without conflicts adds nothing.
  execenv::Environment env;
  // Here the worktree exists but reports nothing, unlike the null pointer in the table, and the
  // result must be just as empty.
  env.LocalWorktree = std::make_shared<execenv::LocalWorktree>();
  EXPECT_TRUE(taskPromptOptions(Task{}, assignment("worktree"), env).empty());
}

TEST(TaskLaunch, ModelBackendConfigAndQuickActionsAnswer) {
  Task task;
  task.ID = "t1";
  task.RuntimeID = "rt1";
  AgentEntry entry{.Path = "/bin/hermes", .Command = "hermes", .Model = "entry-model"};
  EXPECT_EQ(requestedTaskModel(task, entry), "entry-model");
  // An agent without a model of its own: its mere presence must not replace the configured model
  // with an empty one.
  task.Agent = AgentData{};
  EXPECT_EQ(requestedTaskModel(task, entry), "entry-model");
  task.Agent->Model = "agent-model";
  EXPECT_EQ(requestedTaskModel(task, entry), "agent-model");

  // Both values are run because BuiltinRuntime is the negation of the flag; the other fields must
  // come out the same either way.
  for (bool profile : {false, true}) {
    auto c = taskBackendConfig(task, {.executablePath = "/bin/hermes",
                                      .launchVersion = "1.2.3",
                                      .env = {{"KELM_TASK_ID", "t1"}},
                                      .logger = Logger(),
                                      .daemonVersion = "0.9.0",
                                      .codexVersion = "",
                                      .runtimeProfile = profile,
                                      .launchPrefix = {"--profile-free"}});
    EXPECT_EQ(c.ExecutablePath, "/bin/hermes");
    EXPECT_EQ(c.CLIVersion, "1.2.3");
    EXPECT_EQ(c.Env.at("KELM_TASK_ID"), "t1");
    EXPECT_EQ(c.TaskID, "t1");
    EXPECT_EQ(c.RuntimeID, "rt1");
    EXPECT_EQ(c.DaemonVersion, "0.9.0");
    EXPECT_EQ(c.BuiltinRuntime, !profile);
    EXPECT_EQ(c.LaunchPrefix, std::vector<std::string>{"--profile-free"});
    // Still empty here, since the provider is filled in later, when the backend is resolved.
    EXPECT_EQ(c.provider, "");
  }

  execenv::Environment env;
  env.WorkDir = "/ws/w/r/workdir";
  env.RootDir = "/ws/w/r";
  env.CodexHome = "/ws/w/r/codex-home";
  // Only three fields are set, so the comparison also requires the comment, session id and failure
  // reason of the answer to equal those of a new TaskResult.
  TaskResult want;
  want.Status = "completed";
  want.WorkDir = "/ws/w/r/workdir";
  want.EnvRoot = "/ws/w/r";
  auto got = quickActionsRefusalResult(env);
  EXPECT_EQ(std::tie(got.Status, got.Comment, got.WorkDir, got.EnvRoot, got.SessionID, got.FailureReason),
            std::tie(want.Status, want.Comment, want.WorkDir, want.EnvRoot, want.SessionID, want.FailureReason));
  // No agent ran, so there is no usage to report.
  EXPECT_TRUE(got.Usage.empty());
}

}  // namespace
}  // namespace task_launch_test
}  // namespace kelm::daemon::task
