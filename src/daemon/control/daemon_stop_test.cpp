// A graceful stop of the real program (`kelm daemon start --foreground`
// against FakeServer) ends what the daemon started: a workspace's mirror
// sync stuck on a repository server that never answers must not leave its
// git commands running, nor their owned-tree records on disk.

#ifndef _WIN32
#include <signal.h>
#endif

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/daemon_rig.h"
#include "support/local_checks.h"
#include "support/profile_port.h"

namespace kelm::daemon {
namespace daemon_stop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Generous: each step takes well under a second; a failing check must fail,
// never hang.
constexpr auto kStepLimit = 30s;

#ifndef _WIN32
// The live processes of the rig other than the daemon whose command line
// holds needle.
std::vector<pid_t> processesRunning(const test::DaemonRig& rig, pid_t daemon, const std::string& needle) {
  std::vector<pid_t> found;
  for (pid_t pid : rig.LiveProcesses()) {
    if (pid == daemon) continue;
    std::string cmdline = test::ReadWholeFile(fmt::format("/proc/{}/cmdline", pid));
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The records of owned trees in the folder (the folder's lock file is not
// one).
std::vector<std::string> treeRecords(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != ".lock") names.push_back(name);
  }
  return names;
}
#endif

TEST(DaemonStopTest, SigintEndsTheGitCommandsOfAMirrorSyncAndClearsTheirTreeRecords) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals and a /proc scan for the git processes left behind";
#else
  if (const std::string why = test::NoGitReason(); !why.empty()) GTEST_SKIP() << why;
  test::ProfilePort claim("stop", test::LoopbackPortFree);
  test::DaemonRig rig(claim.profile());
  auto installed = rig.InstallAgent("hermes", "acp");
  ASSERT_TRUE(installed) << installed.error().Message();
  rig.ServeWorkspace(
      "ws-1", json::array({{{"id", "rt-hermes"}, {"name", "Hermes"}, {"provider", "hermes"}, {"status", "online"}}}));
  // The workspace's repository lives on a server that takes the connection
  // and never answers.
  test::SilentLoopbackListener silent;
  const std::string url = fmt::format("http://127.0.0.1:{}/stuck.git", silent.port());
  rig.Server().Route(
      "POST", "/api/daemon/register",
      test::FakeResponse::Json(
          200, json{{"runtimes", json::array({{{"id", "rt-hermes"}, {"name", "Hermes"}, {"provider", "hermes"},
                                                {"status", "online"}}})},
                    {"repos", json::array({{{"url", url}}})},
                    {"repos_version", "v1"}}
                   .dump()));

  // No proxy may answer for the silent server.
  auto daemon = rig.StartDaemon({{"KELM_DAEMON_HEARTBEAT_INTERVAL", "1h"},
                                 {"NO_PROXY", "*"},
                                 {"no_proxy", "*"},
                                 {"HTTP_PROXY", ""},
                                 {"http_proxy", ""}});
  ASSERT_NE(daemon, nullptr);
  const pid_t daemonPID = daemon->pid();
  std::vector<pid_t> git;
  ASSERT_TRUE(test::Eventually([&] { return !(git = processesRunning(rig, daemonPID, url)).empty(); }, kStepLimit))
      << rig.Diagnostics();
  const std::string treeDir = rig.ProfileDir() + "/owned-trees";
  EXPECT_FALSE(treeRecords(treeDir).empty()) << "the git command's tree was not recorded";

  test::CliResult stopped = test::DaemonRig::StopDaemon(*daemon, SIGINT, kStepLimit);
  ASSERT_FALSE(stopped.timed_out) << rig.Diagnostics();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err << rig.Diagnostics();

  // Once the daemon has returned, nothing it started runs on: no git command
  // (nor its remote helper) of the stuck sync, and no tree record is left
  // for the next daemon of the profile to reap.
  std::vector<pid_t> left;
  EXPECT_TRUE(test::Eventually([&] { return (left = rig.LiveProcesses()).empty(); }))
      << "still running: " << ::testing::PrintToString(left) << " (git was " << ::testing::PrintToString(git)
      << ")";
  EXPECT_EQ(treeRecords(treeDir), std::vector<std::string>{});
  EXPECT_NE(rig.Diagnostics().find("repo cache: cloning"), std::string::npos) << rig.Diagnostics();
#endif
}

}  // namespace
}  // namespace daemon_stop_test
}  // namespace kelm::daemon
