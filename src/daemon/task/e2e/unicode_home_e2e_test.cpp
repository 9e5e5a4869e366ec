// A person whose profile folder, and the workspaces root below it, are named
// outside ASCII (a Latin-accented and a Chinese account name): the daemon,
// started in the background by the real program, finds the saved token
// there, answers `daemon status`, shows its log through `daemon logs`, runs
// a task in a work directory under that root and stops by `daemon stop`.
// On Windows each of these paths must cross the system's edge as UTF-16; a
// narrow (ANSI code page) call on the way reads a folder that does not exist,
// makes a second one with replacement characters, or turns the name into
// question marks.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/task/e2e/e2e_scenarios.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/daemon_rig.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/profile_port.h"

namespace kelm::daemon {
namespace unicode_home_e2e_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 60s;
constexpr const char* kTaskID = "task-unicode-1";
constexpr const char* kFinalText = "Fertig, 完成.";
// The workspaces root's own folder, below the profile folder.
constexpr const char* kRootName = "J\u00fcrgen \u00dcnal";

json agentScenario() {
  return json::array({
      e2e::acpInitialize(),
      {{"expect", "session/new"}, {"result", {{"sessionId", "s-u"}}}},
      {{"expect", "session/prompt"}},
      e2e::acpTextChunk("s-u", kFinalText),
      {{"reply_to", "session/prompt"}, {"result", {{"stopReason", "end_turn"}}}},
      {{"await_eof", true}},
  });
}

struct HomeCase {
  const char* label;
  const char* folder;  // the profile folder's name (an account name)
};

class UnicodeHomeDaemonTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(UnicodeHomeDaemonTest, StartStatusLogsATaskAndStopWork) {
  test::ProfilePort port("u", test::LoopbackPortFree);
  ASSERT_FALSE(port.profile().empty());
  const std::string profile = port.profile();
  test::DaemonRig rig(profile);
  auto installed = rig.InstallAgent("hermes", "acp");
  ASSERT_TRUE(installed) << installed.error().Message();
  rig.SetAgentScenario(agentScenario());
  rig.ServeWorkspace(
      "ws-1", json::array({{{"id", "rt-hermes"}, {"name", "Hermes"}, {"provider", "hermes"}, {"status", "online"}}}));
  rig.QueueClaim(e2e::issueTask(kTaskID, "ACME-8", "kat_unicode_task_token"));

  // The profile folder and the workspaces root, with the saved token.
  const std::string home = platform::JoinPath({rig.Home(), GetParam().folder});
  const std::string profileDir = platform::JoinPath({home, ".kelm", "profiles", profile});
  const std::string rootParent = platform::JoinPath({home, "ws"});
  const std::string root = platform::JoinPath({rootParent, kRootName});
  ASSERT_TRUE(platform::MkdirAll(profileDir, 0700));
  ASSERT_TRUE(platform::WriteFile(platform::JoinPath({profileDir, "config.json"}), R"({"token": "kelm_rig_token"})",
                                  0600));
  rig.Cli().SetEnv("HOME", home);
  rig.Cli().SetEnv("USERPROFILE", home);
  std::map<std::string, std::string> env = rig.DaemonEnv();
  env["KELM_WORKSPACES_ROOT"] = root;
  auto daemon = [&](const std::string& sub, std::vector<std::string> more = {}) {
    test::CliRunOptions o;
    o.env = env;
    o.timeout = kRunLimit;
    std::vector<std::string> args{"daemon", sub, "--profile", profile};
    args.insert(args.end(), more.begin(), more.end());
    return rig.Cli().Run(args, o);
  };
  const std::string logPath = platform::JoinPath({profileDir, "daemon.log"});
  auto diagnostics = [&] {
    return "--- daemon.log\n" + test::ReadWholeFile(logPath) + "--- daemon.err.log\n" +
           test::ReadWholeFile(platform::JoinPath({profileDir, "daemon.err.log"}));
  };

  auto start = daemon("start");
  ASSERT_EQ(start.exit_code, 0) << start.err << diagnostics();
  EXPECT_NE(start.err.find("\nLogs: " + logPath + "\n"), std::string::npos) << start.err;

  auto status = daemon("status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Daemon [" + profile + "]:  running (pid ")) << status.out << status.err;

  // The task runs in a work directory under the root, and the root is the
  // one folder made there.
  auto complete = rig.WaitForRequest("POST", std::string("/api/daemon/tasks/") + kTaskID + "/complete", kRunLimit);
  ASSERT_TRUE(complete.has_value()) << diagnostics();
  const json report = json::parse(complete->body, nullptr, false);
  EXPECT_EQ(report.value("output", ""), kFinalText) << complete->body;
  const std::string workDir = report.value("work_dir", "");
  EXPECT_TRUE(workDir.starts_with(root + platform::kPathSeparator)) << workDir << " not under " << root;
  auto marker = platform::ReadFile(platform::JoinPath({workDir, ".kelm", "daemon_task_context.json"}));
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_NE(marker->find("issue-1"), std::string::npos) << *marker;
  auto made = platform::ReadDirNames(rootParent);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, std::vector<std::string>{kRootName});
  EXPECT_TRUE(rig.Server().RequestsTo(std::string("/api/daemon/tasks/") + kTaskID + "/fail").empty());

  // The whole log: on a loaded machine the daemon's retries push its first
  // line out of the last fifty.
  auto logs = daemon("logs", {"--lines", "100000"});
  EXPECT_EQ(logs.exit_code, 0) << logs.err;
  EXPECT_EQ(logs.err, "Reading " + logPath + " (profile: " + profile + ")\n");
  EXPECT_NE(logs.out.find("starting daemon"), std::string::npos) << logs.out;

  auto stop = daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(stop.err.ends_with("Daemon stopped.\n")) << stop.err;
  EXPECT_TRUE(test::Eventually([&] { return rig.LiveProcesses().empty(); }))
      << ::testing::PrintToString(rig.LiveProcesses());
  EXPECT_TRUE(rig.WaitForRequest("POST", "/api/daemon/deregister", 0ms).has_value());
}

INSTANTIATE_TEST_SUITE_P(AccountNames, UnicodeHomeDaemonTest,
                         ::testing::Values(HomeCase{"LatinAccents", "J\u00fcrgen \u00dcnal"},
                                           HomeCase{"Chinese", "\u5f20\u4f1f"}),
                         [](const ::testing::TestParamInfo<HomeCase>& info) { return info.param.label; });

}  // namespace
}  // namespace unicode_home_e2e_test
}  // namespace kelm::daemon
