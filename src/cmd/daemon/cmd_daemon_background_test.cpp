// The daemon started in the background, stopped and restarted by real kelm
// processes under the CLI harness, against a fake server with an empty
// workspace list and one fake agent program on PATH. Every daemon a test
// starts is killed when the test ends, whatever happened, unless it ended
// first.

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
#include "support/held_processes.h"
#include "support/local_checks.h"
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
    // this profile are killed, each through the handle taken when the test
    // learned its pid (an ended one's number may be another program's by
    // now).
    std::set<pid_t> left;
    for (pid_t pid : started_.EndAll()) left.insert(pid);
#ifndef _WIN32
    // One the test never learned of, recorded for the profile: ours when
    // its command line names the profile, read while it is held.
    if (auto text = test::ReadWholeFile(dir_ + "/daemon.pid"); !text.empty()) {
      const pid_t pid = std::atoi(text.c_str());
      auto recorded = pid > 0 && !left.contains(pid) ? platform::OpenedProcess::Open(pid)
                                                     : Fail(platform::ErrnoErr(ESRCH));
      const auto ours = [&] {
        return test::ReadWholeFile(fmt::format("/proc/{}/cmdline", pid)).find(profile_) != std::string::npos;
      };
      // Still the held process after its command line was read.
      if (recorded && ours() && !recorded->Ended()) {
        (void)recorded->Kill();
        left.insert(pid);
      }
    }
#endif
    for (pid_t pid : left) ADD_FAILURE() << "daemon pid " << pid << " was still running at the end of the test";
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
  // Starts the daemon and returns its pid (0 on failure), held from then
  // on (RecordedDaemon).
  pid_t StartDaemon() {
    auto res = Daemon("start");
    EXPECT_EQ(res.exit_code, 0) << res.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
    const pid_t pid = RecordedDaemon();
    if (pid > 0) ExpectRunning(pid);
    return pid;
  }
  // The pid in the profile's daemon.pid (0 when none), held from now on as
  // a daemon this test started.
  pid_t RecordedDaemon() {
    const pid_t pid = static_cast<pid_t>(std::atoi(test::ReadWholeFile(dir_ + "/daemon.pid").c_str()));
    if (pid > 0) (void)started_.Hold(pid);
    return pid;
  }
  // Whether a daemon this test started still runs (false once it ended,
  // whatever process has its number now).
  bool Running(pid_t pid) const { return started_.Running(pid); }
  // The daemon this test started runs and answers as running. When it has
  // ended unasked, the end of its logs says why: they go with the home.
  void ExpectRunning(pid_t pid) {
    const bool running = Running(pid);
    const std::string health = healthStatus(port_);
    if (running && health == "running") return;
    ADD_FAILURE() << "daemon pid " << pid << (running ? " runs" : " has ended") << ", its health status is \""
                  << health << "\"\n"
                  << test::DaemonLogTails(h_.Home());
  }

  test::ProfilePort claim_{"b", test::LoopbackPortFree};
  test::CliHarness h_;
  test::FakeServer server_;
  std::string profile_;
  int port_ = 0;
  std::string dir_;
  test::HeldProcesses started_;
};

TEST_F(DaemonBackgroundTest, StartRefuseStop) {
  SaveToken();
  auto start = Daemon("start");
  ASSERT_EQ(start.exit_code, 0) << start.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
  const pid_t pid = RecordedDaemon();
  ASSERT_GT(pid, 0);
  const auto version = h_.Run({"--version"}).out;
  EXPECT_EQ(start.err, fmt::format("Daemon [{}] started (pid {}, version {})\nLogs: {}\n", profile_, pid,
                                   version.substr(5, version.find(" (") - 5),
                                   (fs::path(dir_) / "daemon.log").string()));
  ExpectRunning(pid);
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
  ExpectRunning(pid);

  auto stop = Daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.err, fmt::format("Stopping daemon (pid {})...\nDaemon stopped.\n", pid));
  EXPECT_TRUE(test::Eventually([&] { return !Running(pid); }));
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
  ExpectRunning(pid);
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.pid"), std::to_string(pid));

  server_.Route("GET", "/api/me", test::FakeResponse::Json(200, R"({"id":"u1"})"));
  auto ok = Daemon("restart");
  EXPECT_EQ(ok.exit_code, 0) << ok.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
  const pid_t next = RecordedDaemon();
  EXPECT_NE(next, pid);
  EXPECT_TRUE(ok.err.starts_with(fmt::format("Stopping daemon (pid {})...\nDaemon [{}] started (pid {}, ", pid,
                                             profile_, next)))
      << ok.err;
  EXPECT_TRUE(test::Eventually([&] { return !Running(pid); }));
  ExpectRunning(next);

  auto stop = Daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(test::Eventually([&] { return !Running(next); }));
}

// The same profile in a second home folder (another user on the machine,
// a second copy of the profile) shares the first home's control port. Its
// commands must leave the first home's daemon alone and say whose it is.
TEST_F(DaemonBackgroundTest, AnotherHomesDaemonIsLeftAlone) {
  SaveToken();
  const pid_t pid = StartDaemon();
  ASSERT_GT(pid, 0);
  test::CliHarness other;
  other.SetEnv("PATH", h_.Env().at("PATH"));
  other.SetEnv("KELM_SERVER_URL", server_.URL());
  other.WriteHomeFile(".kelm/profiles/" + profile_ + "/config.json", R"({"token": "kelm_test_token"})");
  const std::string otherDir = other.ProfileDir(profile_);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "daemon");
    args.push_back("--profile");
    args.push_back(profile_);
    test::CliRunOptions o;
    o.timeout = 60s;
    return other.Run(args, o);
  };
  const std::string held = fmt::format("port {} is held by a daemon of another home or user (pid {})", port_, pid);
  for (const char* sub : {"stop", "restart", "start"}) {
    SCOPED_TRACE(sub);
    auto res = run({sub});
    EXPECT_EQ(res.exit_code, 1) << res.err;
    EXPECT_NE(res.err.find(held + ": it is not the daemon recorded in " + (fs::path(otherDir) / "daemon.pid").string() +
                           ", so nothing was changed"),
              std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find("Stopping daemon"), std::string::npos) << res.err;
  }
  auto status = run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, fmt::format("Daemon [{}]: stopped\nNote: {}.\n", profile_, held));
  auto json = run({"status", "--output", "json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"other_home\": true"), std::string::npos) << json.out;

  // The first home's daemon runs on, its record untouched; the second home
  // got none.
  ExpectRunning(pid);
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.pid"), std::to_string(pid));
  EXPECT_FALSE(fs::exists(otherDir + "/daemon.pid"));

  auto stop = Daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.err, fmt::format("Stopping daemon (pid {})...\nDaemon stopped.\n", pid));
  EXPECT_TRUE(test::Eventually([&] { return !Running(pid); }));
}

// A daemon whose control port takes connections but never answers (flooded
// or hung), recorded alive in daemon.pid: no command takes it for a stopped
// one, and none writes over or removes its record or its logs.
TEST_F(DaemonBackgroundTest, ADaemonThatDoesNotAnswerKeepsItsRecordAndItsFiles) {
  SaveToken();
  net::HttpServerOptions o;
  o.port = port_;
  net::HttpServer hung(o);  // bound, never accepting
  ASSERT_TRUE(hung.Listen());
  // This test process is the live daemon the record names.
  const std::string recorded = std::to_string(platform::CurrentProcessID());
  h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/daemon.pid", recorded);
  const std::string silent =
      fmt::format("daemon [{}] (pid {}, recorded in {}) is running but gives no answer on port {}", profile_, recorded,
                  (fs::path(dir_) / "daemon.pid").string(), port_);

  auto status = Daemon("status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, fmt::format("Daemon [{}]: not answering (pid {} is running, port {} gives no answer)\n",
                                    profile_, recorded, port_));
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--foreground"}}) {
    for (const char* sub : {"stop", "start", "restart"}) {
      if (!extra.empty() && std::string_view(sub) == "stop") continue;
      SCOPED_TRACE(std::string(sub) + (extra.empty() ? "" : " --foreground"));
      auto res = Daemon(sub, extra);
      EXPECT_EQ(res.exit_code, 1) << res.err;
      EXPECT_NE(res.err.find(silent), std::string::npos) << res.err;
      EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.pid"), recorded);
    }
  }
  // Nothing was started and nothing logged.
  EXPECT_FALSE(fs::exists(dir_ + "/daemon.log"));
  EXPECT_FALSE(fs::exists(dir_ + "/daemon.err.log"));
  fs::remove(dir_ + "/daemon.pid");
}

// `daemon start --foreground` while the profile's daemon runs: the refusal
// is said on the command's own standard error, and the running daemon's log
// files and pid file get nothing from the refused instance.
TEST_F(DaemonBackgroundTest, ForegroundStartWhileTheDaemonRunsTouchesNothing) {
  SaveToken();
  const pid_t pid = StartDaemon();
  ASSERT_GT(pid, 0);
  auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Every daemon logs its start-up choices once.
  const std::string marker = "agent process trees";
  const size_t before = count(test::ReadWholeFile(dir_ + "/daemon.log"), marker);
  const std::string errLogBefore = test::ReadWholeFile(dir_ + "/daemon.err.log");

  auto fg = Daemon("start", {"--foreground"});
  EXPECT_EQ(fg.exit_code, 1);
  EXPECT_NE(fg.err.find(fmt::format("daemon [{}] is already running (pid {}). Use 'daemon restart' to restart it",
                                    profile_, pid)),
            std::string::npos)
      << fg.err;
  EXPECT_EQ(count(test::ReadWholeFile(dir_ + "/daemon.log"), marker), before);
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.err.log"), errLogBefore);
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.pid"), std::to_string(pid));
  ExpectRunning(pid);

  auto stop = Daemon("stop");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(test::Eventually([&] { return !Running(pid); }));
}

}  // namespace
}  // namespace cmd_daemon_background_test
}  // namespace kelm::cmd
