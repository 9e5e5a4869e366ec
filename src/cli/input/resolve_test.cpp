#include "cli/input/resolve.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/config.h"
#include "support/scoped_env.h"
#include "platform/process.h"
#include "platform/fs.h"
#include "platform/remove_all.h"

namespace kelm::cli {
namespace resolve_test {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {test::kHomeVar,           "KELM_SERVER_URL",  "KELM_WORKSPACE_ID", "KELM_TOKEN",
                             "KELM_AGENT_ID",  "KELM_TASK_ID",     "KELM_DAEMON_PORT",  "KELM_TASK_CONFIG_ROOT"};

// What a probe command saw when it ran.
struct Seen {
  std::string server, workspace, token, agent, task;
  Error err;
};

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = platform::MkdirTemp(fs::temp_directory_path().string(), "kelm-resolve-").value_or("");
    old_cwd_ = fs::current_path();
    fs::current_path(home_);
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{});
    for (const char* v : kVars) env_->Set(v, std::nullopt);
    (void)platform::SetEnv(test::kHomeVar, home_);
    CLIConfig cfg;
    cfg.ServerURL = "wss://profile.example.test/ws";
    cfg.WorkspaceID = "ws-profile";
    cfg.Token = "profile-token";
    ASSERT_TRUE(SaveCLIConfigForProfile("", cfg).has_value());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    env_.reset();
    fs::remove_all(home_);
  }

  // Runs "kelm probe <args>" in a tree with the global flags and resolves
  // everything the way a command does.
  Seen Run(std::vector<std::string> args) {
    Seen seen;
    Command root("kelm", "");
    auto& g = root.PersistentFlags();
    g.String("server-url", "", "", "");
    g.String("workspace-id", "", "", "");
    g.String("profile", "", "", "");
    root.silence_errors = true;
    root.silence_usage = true;
    Command& probe = root.Add("probe", "");
    probe.run = [&](Command& cmd, const std::vector<std::string>&) -> Error {
      seen.server = tryResolveServerURL(cmd);
      seen.workspace = resolveWorkspaceID(cmd);
      seen.token = resolveToken(cmd);
      auto client = newAPIClient(cmd);
      if (!client) return client.error();
      seen.agent = client->AgentID;
      seen.task = client->TaskID;
      return Error();
    };
    args.insert(args.begin(), "probe");
    seen.err = root.Execute(args).err;
    return seen;
  }

  std::string home_;
  fs::path old_cwd_;
  std::optional<test::ScopedEnv> env_;
};

TEST_F(Resolve, PersonsShellPrecedence) {
  Seen profile = Run({});
  EXPECT_FALSE(profile.err) << profile.err.Message();
  EXPECT_EQ(profile.server, "https://profile.example.test");
  EXPECT_EQ(profile.workspace, "ws-profile");
  EXPECT_EQ(profile.token, "profile-token");

  (void)platform::SetEnv("KELM_SERVER_URL", " http://env.example.test/ ");
  (void)platform::SetEnv("KELM_WORKSPACE_ID", "ws-env");
  (void)platform::SetEnv("KELM_TOKEN", " env-token ");
  Seen env = Run({});
  EXPECT_EQ(env.server, "http://env.example.test");
  EXPECT_EQ(env.workspace, "ws-env");
  EXPECT_EQ(env.token, "env-token");

  Seen flags = Run({"--server-url", "ftp://kept-as-given", "--workspace-id=ws-flag"});
  EXPECT_EQ(flags.server, "ftp://kept-as-given");  // refused by the normaliser, used as given
  EXPECT_EQ(flags.workspace, "ws-flag");

  // A flag given empty skips the environment and falls back to the profile.
  Seen empty = Run({"--server-url=", "--workspace-id", ""});
  EXPECT_EQ(empty.server, "https://profile.example.test");
  EXPECT_EQ(empty.workspace, "ws-profile");
}

TEST_F(Resolve, PortOnlyShellNeverReadsProfileToken) {
  (void)platform::SetEnv("KELM_DAEMON_PORT", "19514");
  (void)platform::SetEnv("KELM_SERVER_URL", "http://s");
  Seen s = Run({});
  EXPECT_EQ(s.workspace, "");
  EXPECT_EQ(s.token, "");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.Message(),
            "agent execution context requires KELM_TOKEN to be a task-scoped kat_ token; KELM_DAEMON_PORT is set "
            "without task identity — if this is a host or container startup shell, remove that variable and retry");
}

TEST_F(Resolve, TaskContextIdentity) {
  const std::string root = home_ + "/task-root";
  (void)platform::SetEnv("KELM_TASK_CONFIG_ROOT", root);
  CLIConfig local;
  local.ServerURL = "http://task-local.example.test";
  local.WorkspaceID = "never-used";
  ASSERT_TRUE(SaveCLIConfigForProfile("", local).has_value());

  (void)platform::SetEnv("KELM_AGENT_ID", "agent-1");
  (void)platform::SetEnv("KELM_TASK_ID", "task-1");
  (void)platform::SetEnv("KELM_TOKEN", "kat_");  // the prefix alone passes
  Seen s = Run({});
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.server, "http://task-local.example.test");
  EXPECT_EQ(s.workspace, "");
  EXPECT_EQ(s.agent, "agent-1");
  EXPECT_EQ(s.task, "task-1");

  (void)platform::SetEnv("KELM_TOKEN", "personal-token");
  Seen bad = Run({});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), "agent execution context requires KELM_TOKEN to be a task-scoped kat_ token");
}

TEST_F(Resolve, MissingServerEndsTheProcess) {
  (void)platform::SetEnv("KELM_AGENT_ID", "a");
  (void)platform::SetEnv("KELM_TOKEN", "kat_x");
  // The dying child is a new run of this program for this test alone (as on
  // Windows, where there is no fork): a fork would inherit the threads of
  // earlier tests in the same process, whose state at exit is not this
  // test's. It made a home of its own in SetUp and its exit skips TearDown,
  // so it removes that home on its way out.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::string dyingHome;
  dyingHome = home_;
  auto runAndRemoveHomeAtExit = [this] {
    std::atexit([] {
      std::error_code ec;
      fs::current_path(fs::temp_directory_path(ec), ec);
      (void)platform::RemoveAll(dyingHome);
    });
    Run({});
  };
  // Inside a task without a task-local root the profile's server is not used.
  EXPECT_EXIT(runAndRemoveHomeAtExit(), ::testing::ExitedWithCode(1),
              "^No server configured. Run 'kelm setup' first.\n$");
}

TEST_F(Resolve, RequireWorkspaceIDMessages) {
  Command root("kelm", "");
  root.PersistentFlags().String("workspace-id", "", "", "");
  root.PersistentFlags().String("profile", "", "", "");
  fs::remove(home_ + "/.kelm/config.json");
  EXPECT_EQ(requireWorkspaceID(root).error().Message(),
            "workspace_id is required: use --workspace-id flag, set KELM_WORKSPACE_ID env, or run "
            "'kelm config set workspace_id <id>'");
  (void)platform::SetEnv("KELM_TASK_ID", "t");
  EXPECT_EQ(requireWorkspaceID(root).error().Message(),
            "workspace_id is required: KELM_WORKSPACE_ID must be set by the daemon in agent execution context "
            "(no fallback to user config)");
}

}  // namespace
}  // namespace resolve_test
}  // namespace kelm::cli
