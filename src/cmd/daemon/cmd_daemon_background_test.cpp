// The daemon started in the background, stopped and restarted by real kelm
// processes under the CLI harness, against a fake server with an empty
// workspace list and one fake agent program on PATH. Every daemon a test
// starts is killed when the test ends, whatever happened.

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/control/daemon_status.h"
#include "daemon/settings.h"
#include "net/http_server.h"
#include "platform/process.h"
#include "support/cli_harness.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/profile_port.h"

namespace kelm::cmd {
namespace cmd_daemon_background_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string healthStatus(int port) {
  auto h = daemon::checkDaemonHealthOnPort(Background(), port);
  return h.value("status", "");
}

class DaemonBackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(claim_.profile().empty());
    profile_ = claim_.profile();
    port_ = claim_.port();
    dir_ = h_.ProfileDir(profile_);
    const std::string bin = h_.Home() + "/fakebin";
    ASSERT_TRUE(test::InstallVersionedTool(bin, "claude", "claude 9.9.9"));
    h_.SetEnv("PATH", test::PathListWith(bin, h_.Env().at("PATH")));
    h_.SetEnv("KELM_SERVER_URL", server_.URL());
    server_.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, "[]"));
    server_.Route("GET", "/api/me", test::FakeResponse::Json(200, R"({"id":"u1"})"));
  }
  void TearDown() override {
    // A daemon the test left running: only our own foreground children of
    // this profile are killed.
    std::set<pid_t> pids = started_;
    if (auto text = test::ReadWholeFile(dir_ + "/daemon.pid"); !text.empty()) pids.insert(std::atoi(text.c_str()));
    for (pid_t pid : pids) {
      if (pid <= 0 || !test::ProcessAlive(pid)) continue;
#ifdef _WIN32
      // No /proc to read its command line from: only a process this test
      // started is known to be ours.
      if (!started_.contains(pid)) continue;
#else
      std::string cmdline = test::ReadWholeFile(fmt::format("/proc/{}/cmdline", pid));
      if (cmdline.find(profile_) == std::string::npos) continue;
#endif
      (void)platform::KillProcess(pid);
      ADD_FAILURE() << "daemon pid " << pid << " was still running at the end of the test";
    }
  }
  void SaveToken() {
    h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/config.json", R"({"token": "kelm_test_token"})");
  }
  test::CliResult Daemon(const std::string& sub, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"daemon", sub, "--profile", profile_};
    args.insert(args.end(), extra.begin(), extra.end());
    test::CliRunOptions o;
    o.timeout = 60s;
    return h_.Run(args, o);
  }
  // Starts the daemon and returns its pid (0 on failure).
  pid_t StartDaemon() {
    auto res = Daemon("start");
    EXPECT_EQ(res.exit_code, 0) << res.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
    pid_t pid = static_cast<pid_t>(std::atoi(test::ReadWholeFile(dir_ + "/daemon.pid").c_str()));
    if (pid > 0) started_.insert(pid);
    return pid;
  }

  test::ProfilePort claim_{"b", test::LoopbackPortFree};
  test::CliHarness h_;
  test::FakeServer server_;
  std::string profile_;
  int port_ = 0;
  std::string dir_;
  std::set<pid_t> started_;
};

TEST_F(DaemonBackgroundTest, StartRefuseStop) {
  SaveToken();
  auto start = Daemon("start");
  ASSERT_EQ(start.exit_code, 0) << start.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
  const pid_t pid = static_cast<pid_t>(std::atoi(test::ReadWholeFile(dir_ + "/daemon.pid").c_str()));
  ASSERT_GT(pid, 0);
  started_.insert(pid);
  const auto version = h_.Run({"--version"}).out;
  EXPECT_EQ(start.err, fmt::format("Daemon [{}] started (pid {}, version {})\nLogs: {}\n", profile_, pid,
                                   version.substr(5, version.find(" (") - 5),
                                   (fs::path(dir_) / "daemon.log").string()));
  EXPECT_EQ(healthStatus(port_), "running");
  EXPECT_TRUE(test::ProcessAlive(pid));
#ifndef _WIN32
  // The daemon outlived the command that started it, detached from it.
  EXPECT_NE(test::ReadWholeFile(fmt::format("/proc/{}/cmdline", pid)).find(std::string("daemon\0start\0--foreground", 26)),
            std::string::npos);
#endif

  auto again = Daemon("start");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find(fmt::format(
                "daemon [{}] is already running (pid {}). Use 'daemon restart' to restart it", profile_, pid)),
            std::string::npos)
      << again.err;
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.pid"), std::to_string(pid));

  auto stop = Daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.err, fmt::format("Stopping daemon (pid {})...\nDaemon stopped.\n", pid));
  EXPECT_TRUE(test::Eventually([&] { return !test::ProcessAlive(pid); }));
  EXPECT_FALSE(fs::exists(dir_ + "/daemon.pid"));
  EXPECT_NE(healthStatus(port_), "running");

  auto none = Daemon("stop");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.err, "Daemon [" + profile_ + "] is not running.\n");
}

TEST_F(DaemonBackgroundTest, RefusalsStartNothing) {
  // No token for the profile.
  h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/config.json", "{}");
  auto res = Daemon("start");
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_NE(res.err.find("you are not logged in. Run 'kelm login --profile " + profile_ +
                         "' first, then start the daemon"),
            std::string::npos)
      << res.err;
  // Restart with nothing running is a plain start, refused the same way.
  auto restart = Daemon("restart");
  EXPECT_EQ(restart.exit_code, 1);
  EXPECT_NE(restart.err.find("you are not logged in. Run 'kelm login --profile " + profile_), std::string::npos)
      << restart.err;
  EXPECT_FALSE(fs::exists(dir_ + "/daemon.pid"));
  EXPECT_TRUE(test::LoopbackPortFree(port_));

  // The port answered by another profile's daemon.
  SaveToken();
  net::HttpServerOptions o;
  o.port = port_;
  net::HttpServer other(o);
  other.Handle("GET", "/health", [](net::ResponseWriter& w, const net::ServerRequest&) {
    (void)w.Write(R"({"status":"running","pid":4242,"profile":"someone-else"})");
  });
  ASSERT_TRUE(other.Start());
  auto mismatch = Daemon("start");
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_NE(mismatch.err.find(fmt::format("port {} is serving profile \"someone-else\", not \"{}\"", port_, profile_)),
            std::string::npos)
      << mismatch.err;
  EXPECT_FALSE(fs::exists(dir_ + "/daemon.pid"));
}

// A restart whose preflight fails leaves the running daemon alone; one that
// passes replaces it.
TEST_F(DaemonBackgroundTest, RestartChecksTheLoginFirst) {
  SaveToken();
  const pid_t pid = StartDaemon();
  ASSERT_GT(pid, 0);

  server_.Route("GET", "/api/me", test::FakeResponse::Json(401, R"({"error":"token expired"})"));
  auto rejected = Daemon("restart");
  EXPECT_EQ(rejected.exit_code, 3) << rejected.err;
  EXPECT_NE(rejected.err.find("refusing to restart: the server rejected your login token"), std::string::npos)
      << rejected.err;
  EXPECT_NE(rejected.err.find("Run 'kelm login --profile " + profile_ + "' to sign in again"), std::string::npos);

  // The server down: a closed port named for this command only.
  int closed = 0;
  {
    test::FakeServer gone;
    closed = gone.Port();
  }
  auto unreachable = Daemon("restart", {"--server-url", fmt::format("http://127.0.0.1:{}", closed)});
  EXPECT_EQ(unreachable.exit_code, 2) << unreachable.err;
  EXPECT_NE(unreachable.err.find(fmt::format("refusing to restart: cannot reach the Tevalon server at "
                                             "http://127.0.0.1:{} (",
                                             closed)),
            std::string::npos)
      << unreachable.err;
  EXPECT_EQ(healthStatus(port_), "running");
  EXPECT_TRUE(test::ProcessAlive(pid));
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.pid"), std::to_string(pid));

  server_.Route("GET", "/api/me", test::FakeResponse::Json(200, R"({"id":"u1"})"));
  auto ok = Daemon("restart");
  EXPECT_EQ(ok.exit_code, 0) << ok.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
  const pid_t next = static_cast<pid_t>(std::atoi(test::ReadWholeFile(dir_ + "/daemon.pid").c_str()));
  if (next > 0) started_.insert(next);
  EXPECT_NE(next, pid);
  EXPECT_TRUE(ok.err.starts_with(fmt::format("Stopping daemon (pid {})...\nDaemon [{}] started (pid {}, ", pid,
                                             profile_, next)))
      << ok.err;
  EXPECT_TRUE(test::Eventually([&] { return !test::ProcessAlive(pid); }));
  EXPECT_EQ(healthStatus(port_), "running");

  auto stop = Daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(test::Eventually([&] { return !test::ProcessAlive(next); }));
}

}  // namespace
}  // namespace cmd_daemon_background_test
}  // namespace kelm::cmd
