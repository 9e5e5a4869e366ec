/*
 * Tests the task detection by combining environment variables with marker files planted above the
 * working directory. The fixture gives each test its own tree, moves into its deepest directory
 * and clears the four variables, so that a test sees only the signs it adds itself. Variables are
 * then set directly in the process, and TearDown undoes them through env_ along with the directory
 * change.
 */
#include "cli/task_context.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "platform/process.h"
#include "platform/fs.h"
#include "platform/path_rules.h"

namespace kelm::cli {
namespace task_context_test {
namespace {

namespace fs = std::filesystem;

// These are the variables that the detection reads; one added there belongs here too, or the
// caller's shell could sway the tests.
const char* const kVars[] = {"KELM_AGENT_ID", "KELM_TASK_ID", "KELM_DAEMON_PORT", "KELM_TASK_CONFIG_ROOT"};

// Runs each test in a private directory tree with the task variables cleared.
class TaskContext : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::MkdirTemp(fs::temp_directory_path().string(), "kelm-taskctx-").value_or("");
    old_cwd_ = fs::current_path();
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{});
    // Cleared through env_, not directly, so that the scoped object knows each variable before a
    // test changes it.
    for (const char* v : kVars) env_->Set(v, std::nullopt);
    fs::create_directories(root_ + "/ws/task/work/sub");
    // The markers are planted in ws, ws/task and ws/task/work, all above this directory, so only
    // the upward search can find them.
    fs::current_path(root_ + "/ws/task/work/sub");
  }
  void TearDown() override {
    // Leave the tree before deleting it, because Windows will not remove a process's current
    // directory.
    fs::current_path(old_cwd_);
    env_.reset();
    fs::remove_all(root_);
  }
  std::string Marker(const std::string& dir, const std::string& body) {
    fs::create_directories(dir + "/.kelm");
    // The temporary stream closes at the end of this statement, so the marker is complete on disk
    // before a test looks for it.
    std::ofstream(dir + "/.kelm/daemon_task_context.json") << body;
    return MarkerPath(dir);
  }
  // The marker's path as the search reports it, in the host's form.
  static std::string MarkerPath(const std::string& dir) {
    return platform::HostPathRules().Join(dir, ".kelm/daemon_task_context.json");
  }

  std::string root_;
  fs::path old_cwd_;
  std::optional<test::ScopedEnv> env_;
};

// The search goes on past root_ up to the file system's root, so this result also needs the
// directories above to hold no marker.
TEST_F(TaskContext, PersonsShellIsNotManaged) {
  EXPECT_FALSE(inDaemonManagedExecutionContext());
  EXPECT_FALSE(inDaemonTaskIdentityContext());
  EXPECT_TRUE(requireTaskLocalConfigRoot().has_value());
  EXPECT_TRUE(requireHumanLocalCommand("daemon start").has_value());
}

TEST_F(TaskContext, PortOnlyContext) {
  (void)platform::SetEnv("KELM_DAEMON_PORT", "   ");
  EXPECT_TRUE(inDaemonManagedExecutionContext());
  EXPECT_EQ(daemonPortOnlyContextHint(), "");  // blanks count for the context, not for the hint

  (void)platform::SetEnv("KELM_DAEMON_PORT", "19514");
  EXPECT_TRUE(inDaemonManagedExecutionContext());
  EXPECT_FALSE(inDaemonTaskIdentityContext());
  auto st = requireTaskLocalConfigRoot();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "daemon-managed task requires a task-local Tevalon config root in KELM_TASK_CONFIG_ROOT; "
            "KELM_DAEMON_PORT is set without task identity — if this is a host or container startup shell, "
            "remove that variable and retry");
  // Not an identity context: a person may still run local commands.
  EXPECT_TRUE(requireHumanLocalCommand("daemon start").has_value());

  (void)platform::SetEnv("KELM_TASK_CONFIG_ROOT", "/x");
  // The config root meets the requirement and also gives task identity, which is why the port hint
  // disappears.
  EXPECT_TRUE(requireTaskLocalConfigRoot().has_value());
  EXPECT_EQ(daemonPortOnlyContextHint(), "");
}

TEST_F(TaskContext, WorkspacesRootMarkerIsManagedButNotLeftover) {
  Marker(root_ + "/ws", R"({"managed_by":"kelm-daemon-task"})");
  // A nearer unreadable marker is skipped and the search goes on upward.
  Marker(root_ + "/ws/task/work", "{not json");
  // The search passes sub, which has no marker, work, whose JSON is broken, and task, which has
  // none, and stops at ws.
  EXPECT_EQ(daemonTaskContextMarkerPath(), MarkerPath(root_ + "/ws"));
  EXPECT_TRUE(inDaemonManagedExecutionContext());
  EXPECT_TRUE(inDaemonTaskIdentityContext());
  // This marker names neither agent nor issue, so it is not task-scoped and the refusal below
  // carries no hint.
  EXPECT_EQ(leftoverDaemonTaskMarkerPath(), "");
  auto st = requireHumanLocalCommand("workspace switch");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "workspace switch is not available inside a daemon-managed task");
}

TEST_F(TaskContext, TaskMarkerAboveIsLeftover) {
  // The blank agent_id is trimmed away; issue_id alone makes the marker task-scoped.
  std::string marker =
      Marker(root_ + "/ws/task", R"({"managed_by":"kelm-daemon-task","agent_id":" ","issue_id":"i-1"})");
  // Never reached by the search, which stops at the nearer match in ws/task.
  Marker(root_ + "/ws", R"({"managed_by":"someone-else","issue_id":"x"})");
  EXPECT_EQ(leftoverDaemonTaskMarkerPath(), marker);
  const std::string hint = "; detected a daemon task marker at " + marker +
                           " — if you are not running inside an agent task this is likely a leftover, remove it and retry";
  EXPECT_EQ(requireHumanLocalCommand("login").error().Message(),
            "login is not available inside a daemon-managed task" + hint);
  // No variable is set, so the marker alone makes the context managed, and contextHint picks the
  // leftover text.
  EXPECT_EQ(requireTaskLocalConfigRoot().error().Message(),
            "daemon-managed task requires a task-local Tevalon config root in KELM_TASK_CONFIG_ROOT" + hint);

  // With task identity set, the same marker is the task's own, not a leftover.
  (void)platform::SetEnv("KELM_TASK_ID", "t-1");
  EXPECT_EQ(leftoverDaemonTaskMarkerPath(), "");
  // The first call is true, because only the ids are examined and managed_by is not; the missing
  // file gives false.
  EXPECT_FALSE(markerIsTaskScoped(root_ + "/ws/.kelm/daemon_task_context.json") &&
               markerIsTaskScoped(root_ + "/missing.json"));
}

}  // namespace
}  // namespace task_context_test
}  // namespace kelm::cli
