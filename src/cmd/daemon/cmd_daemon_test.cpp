// The daemon as a real process: started in the foreground under the CLI
// harness, with a named profile of a random name (never the default port),
// a saved token, the server variable pointing at a fake server and a fake
// agent program on PATH.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/settings.h"
#include "support/cli_harness.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/profile_port.h"
#include "support/raw_http.h"

namespace kelm::cmd {
namespace cmd_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a daemon on its way out: paused as its deregistration arrives,
// before the answer goes out, so it stays there (its control port closed,
// the call unanswered) until LetRun or the hold's end. Its own 5 s limit on
// that call cannot run out meanwhile, however slow the test's commands are.
class WayOutHold {
 public:
  enum State { kNotYet, kPaused, kRefused };

  // port: the daemon's control port. The daemon closes it as its run ends,
  // on another thread than the one that deregisters; at load the
  // deregistration may come first, and a paused daemon would keep the port
  // listening. The pause waits for the close (bounded).
  WayOutHold(test::FakeServer& server, pid_t daemon, int port) : shared_(std::make_shared<Shared>()) {
    shared_->pid = daemon;
    server.RouteFunc("POST", "/api/daemon/deregister", [shared = shared_, port](const test::RecordedRequest&) {
      (void)test::Eventually([&] { return !test::LoopbackPortAccepts(port); });
      shared->state = test::PauseProcess(shared->pid) ? kPaused : kRefused;
      return test::FakeResponse::Json(200, "{}");
    });
  }
  ~WayOutHold() { LetRun(); }
  WayOutHold(const WayOutHold&) = delete;
  WayOutHold& operator=(const WayOutHold&) = delete;

  State state() const { return shared_->state.load(); }
  // Lets the daemon run on; it then finishes its way out by itself.
  void LetRun() {
    if (!released_ && state() == kPaused) {
      EXPECT_TRUE(test::ContinueProcess(shared_->pid));
    }
    released_ = true;
  }

 private:
  // Shared with the server's route, which may outlive the hold.
  struct Shared {
    pid_t pid = 0;
    std::atomic<State> state{kNotYet};
  };
  std::shared_ptr<Shared> shared_;
  bool released_ = false;
};

class DaemonProcessTest : public ::testing::Test {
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
    // The first workspace sync finds no workspace, which lets the run go on.
    server_.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, "[]"));
  }
  void SaveToken() {
    h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/config.json", R"({"token": "kelm_test_token"})");
  }
  std::vector<std::string> StartArgs() const { return {"daemon", "start", "--foreground", "--profile", profile_}; }
  // One workspace without runtime profiles; the registration brings the
  // claude runtime online.
  void RouteOneWorkspace() {
    server_.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, R"([{"id":"ws-1","name":"W"}])"));
    server_.Route("GET", "/api/daemon/workspaces/ws-1/runtime-profiles",
                  test::FakeResponse::Json(200, R"({"workspace_id":"ws-1","runtime_profiles":[]})"));
    server_.Route("POST", "/api/daemon/register",
                  test::FakeResponse::Json(200, R"({"runtimes":[{"id":"rt-1","name":"n","provider":"claude",)"
                                                R"("status":"online"}],"repos":[],"repos_version":"v1"})"));
  }

  test::ProfilePort claim_{"t", test::LoopbackPortFree};
  test::CliHarness h_;
  test::FakeServer server_;
  std::string profile_;
  int port_ = 0;
  std::string dir_;
};

class DaemonSignalTest : public DaemonProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonSignalTest, RunsUntilSignalledThenCleansUp) {
#ifdef _WIN32
  GTEST_SKIP() << "the harness gives the daemon pipes, no console to type Ctrl+C at (console_daemon_pty types it at "
                  "a console under wine)";
#endif
  SaveToken();
  auto p = h_.Start(StartArgs());
  ASSERT_NE(p, nullptr);
  const std::string log = dir_ + "/daemon.log", errLog = dir_ + "/daemon.err.log", pidFile = dir_ + "/daemon.pid";
  ASSERT_TRUE(test::Eventually([&] { return test::ReadWholeFile(log).find("starting daemon") != std::string::npos; }))
      << test::ReadWholeFile(errLog) << p->Err();
  EXPECT_EQ(test::ReadWholeFile(pidFile), std::to_string(p->pid()));
  EXPECT_TRUE(test::LoopbackPortAccepts(port_));
  EXPECT_NE(test::ReadWholeFile(log).find("component=daemon"), std::string::npos);
  EXPECT_NE(test::ReadWholeFile(log).find("profile=" + profile_), std::string::npos);
  // Its standard streams are the capture file, not the pipes it was given.
  for (int fd : {1, 2}) {
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", p->pid(), fd)), fs::path(errLog)) << fd;
  }

  // A second daemon of the profile is refused on its own standard error and
  // leaves the first one's logs and pid file alone.
  const std::string errLogBefore = test::ReadWholeFile(errLog);
  auto second = h_.Run(StartArgs());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find(fmt::format("is already running (pid {})", p->pid())), std::string::npos) << second.err;
  EXPECT_EQ(test::ReadWholeFile(errLog), errLogBefore);
  std::string text = test::ReadWholeFile(log);
  EXPECT_EQ(text.find("starting daemon"), text.rfind("starting daemon")) << text;
  EXPECT_EQ(test::ReadWholeFile(pidFile), std::to_string(p->pid()));
  ASSERT_TRUE(p->Running());

  // Signalled in its main loop: a signal during start-up ends the start
  // before that loop, which then logs nothing of its return.
  ASSERT_TRUE(test::Eventually(
      [&] { return test::ReadWholeFile(log).find("health now reporting ready") != std::string::npos; }))
      << test::ReadWholeFile(log);
  ASSERT_TRUE(p->Signal(GetParam()));
  auto res = p->Wait(10s);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << test::ReadWholeFile(errLog);
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_TRUE(test::LoopbackPortFree(port_));
  EXPECT_NE(test::ReadWholeFile(log).find("daemon main loop returning"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// The control server of a real foreground daemon: `daemon status` reads it,
// a cross-origin POST cannot stop it, a local POST to /shutdown does.
TEST_F(DaemonProcessTest, StatusThenShutdownThroughTheControlServer) {
  SaveToken();
  auto p = h_.Start(StartArgs());
  ASSERT_NE(p, nullptr);
  test::CliResult st;
  ASSERT_TRUE(test::Eventually([&] {
    st = h_.Run({"daemon", "status", "--profile", profile_});
    return st.out.find("running (pid ") != std::string::npos;
  })) << st.out << st.err << test::ReadWholeFile(dir_ + "/daemon.err.log");
  EXPECT_NE(st.out.find(fmt::format("Daemon [{}]:  running (pid {}, uptime ", profile_, p->pid())), std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("Agents:"), std::string::npos) << st.out;

  auto post = [&](const std::string& extra) {
    test::RawConn c;
    EXPECT_TRUE(c.Connect(port_));
    c.Send("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Content-Length: 0\r\n\r\n");
    return c.ReadResponse().value_or(test::RawResponse{});
  };
  auto refused = post("Origin: https://evil.example\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden origin\n");
  EXPECT_TRUE(p->Running());

  auto ok = post("");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"shutting down\"}\n");
  auto res = p->Wait(10s);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << test::ReadWholeFile(dir_ + "/daemon.err.log");
  // Not test::LoopbackPortFree: the connections the server closed sit in TIME_WAIT, which
  // only a bind without SO_REUSEADDR trips over.
  EXPECT_FALSE(test::LoopbackPortAccepts(port_));
  EXPECT_EQ(h_.Run({"daemon", "status", "--profile", profile_}).out, "Daemon [" + profile_ + "]: stopped\n");
}

// A daemon on its way out, its control port closed while its
// deregistration is still unanswered, is still running: no start of its
// profile, foreground or background, takes its place until its process has
// ended, whether daemon.pid still names it or not. The daemon is held there
// by the test, paused as its deregistration arrives: its own 5 s limit on
// that call cannot run out while the starts run, however slow they are.
TEST_F(DaemonProcessTest, NoSecondDaemonWhileTheFirstIsOnItsWayOut) {
  SaveToken();
  RouteOneWorkspace();
  auto p = h_.Start(StartArgs());
  ASSERT_NE(p, nullptr);
  WayOutHold hold(server_, p->pid(), port_);

  const std::string log = dir_ + "/daemon.log", pidFile = dir_ + "/daemon.pid";
  ASSERT_TRUE(test::Eventually([&] { return !server_.RequestsTo("/api/daemon/register").empty(); }))
      << test::ReadWholeFile(log) << test::ReadWholeFile(dir_ + "/daemon.err.log");
  ASSERT_TRUE(test::Eventually([&] {
    return h_.Run({"daemon", "status", "--profile", profile_}).out.find("running (pid ") != std::string::npos;
  }));
  test::RawConn c;
  ASSERT_TRUE(c.Connect(port_));
  c.Send("POST /shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(test::Eventually([&] { return hold.state() != WayOutHold::kNotYet; })) << test::ReadWholeFile(log);
  ASSERT_EQ(hold.state(), WayOutHold::kPaused) << "the daemon could not be paused";
  ASSERT_TRUE(test::Eventually([&] { return !test::LoopbackPortAccepts(port_); }));
  ASSERT_TRUE(p->Running());

  test::CliRunOptions bounded;
  bounded.timeout = 20s;  // a guard only: a refusal comes at once
  const std::string notAnswering = fmt::format("daemon [{}] (pid {}, recorded in ", profile_, p->pid());
  const std::string stillRunning = fmt::format(
      "daemon [{}] cannot start: an earlier daemon process of this profile is still running (it holds ", profile_);
  struct Case {
    bool pidFileKept;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {true, StartArgs(), notAnswering},
      {true, {"daemon", "start", "--profile", profile_}, notAnswering},
      // As a stop that took the closed port for a stopped daemon left it.
      {false, StartArgs(), stillRunning},
      {false, {"daemon", "start", "--profile", profile_}, stillRunning},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(fmt::format("{} {}", cs.args.size() == StartArgs().size() ? "foreground" : "background",
                             cs.pidFileKept ? "with daemon.pid" : "without daemon.pid"));
    if (!cs.pidFileKept) fs::remove(pidFile);
    auto res = h_.Run(cs.args, bounded);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_NE(res.err.find(cs.want), std::string::npos) << res.err;
    if (cs.pidFileKept) {
      EXPECT_NE(res.err.find(fmt::format("is running but gives no answer on port {}", port_)), std::string::npos)
          << res.err;
    }
  }
  ASSERT_TRUE(p->Running());

  // Let go, the daemon finishes its way out (its deregistration answered or
  // given up by then) and ends by itself.
  hold.LetRun();
  auto res = p->Wait(20s);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << test::ReadWholeFile(dir_ + "/daemon.err.log");
  const std::string text = test::ReadWholeFile(log);
  EXPECT_EQ(text.find("starting daemon"), text.rfind("starting daemon")) << text;
  EXPECT_EQ(server_.RequestsTo("/api/daemon/register").size(), 1u);
}

TEST_F(DaemonProcessTest, NoTokenNamesTheProfileLogin) {
  auto res = h_.Run(StartArgs());
  EXPECT_EQ(res.exit_code, 1);
  const std::string want = "not authenticated: run 'kelm login --profile " + profile_ + "' first";
  EXPECT_NE(test::ReadWholeFile(dir_ + "/daemon.err.log").find(want), std::string::npos) << test::ReadWholeFile(dir_ + "/daemon.err.log");
  EXPECT_NE(test::ReadWholeFile(dir_ + "/daemon.log").find("not authenticated — run 'kelm login --profile " + profile_ + "'"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/daemon.pid"));
}

TEST_F(DaemonProcessTest, BadProfileSettingEndsTheStartBeforeAnythingRuns) {
  h_.WriteHomeFile(".kelm/profiles/" + profile_ + "/config.json", R"({"token": "t", "poll_interval": "0s"})");
  auto res = h_.Run(StartArgs());
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_NE(test::ReadWholeFile(dir_ + "/daemon.err.log")
                .find("config value \"0s\" for KELM_DAEMON_POLL_INTERVAL must be positive"),
            std::string::npos);
  EXPECT_EQ(test::ReadWholeFile(dir_ + "/daemon.log").find("starting daemon"), std::string::npos);
}

// A runtime profile pinned on this machine with `runtime profile set-path`
// is launched from the pinned program, not from the program of the same
// name on PATH: the started daemon probes and registers the pinned one.
TEST_F(DaemonProcessTest, PinnedProfilePathIsTheOneTheDaemonRegisters) {
  SaveToken();
  // Same command name as the PATH program, told apart by its version line.
  auto installed = test::InstallVersionedTool((fs::path(h_.Home()) / "pinned").string(), "claude", "claude 7.7.7 (pinned)");
  ASSERT_TRUE(installed) << installed.error().Message();
  const std::string pinned = *installed;

  auto pin = h_.Run({"runtime", "profile", "set-path", "p-pin", "--path", pinned, "--profile", profile_});
  ASSERT_EQ(pin.exit_code, 0) << pin.err;
  // The pin joins the saved token rather than replacing it.
  const auto saved = nlohmann::json::parse(test::ReadWholeFile(dir_ + "/config.json"));
  EXPECT_EQ(saved.value("token", ""), "kelm_test_token");

  server_.Route("GET", "/api/daemon/workspaces", test::FakeResponse::Json(200, R"([{"id":"ws-1","name":"W"}])"));
  server_.Route("GET", "/api/daemon/workspaces/ws-1/runtime-profiles",
                test::FakeResponse::Json(200, R"({"workspace_id":"ws-1","runtime_profiles":[)"
                                              R"({"id":"p-pin","display_name":"Pinned","protocol_family":"claude",)"
                                              R"("command_name":"claude","visibility":"workspace","enabled":true}]})"));
  server_.Route("POST", "/api/daemon/register",
                test::FakeResponse::Json(200, R"({"runtimes":[{"id":"rt-1","name":"n","provider":"claude",)"
                                              R"("status":"online"},{"id":"rt-2","name":"Pinned","provider":"claude",)"
                                              R"("status":"online","profile_id":"p-pin"}],"repos":[],"repos_version":"v1"})"));

  auto p = h_.Start(StartArgs());
  ASSERT_NE(p, nullptr);
  const std::string log = dir_ + "/daemon.log";
  ASSERT_TRUE(test::Eventually([&] { return !server_.RequestsTo("/api/daemon/register").empty(); }))
      << test::ReadWholeFile(log) << test::ReadWholeFile(dir_ + "/daemon.err.log");

  const auto body = nlohmann::json::parse(server_.RequestsTo("/api/daemon/register").at(0).body);
  EXPECT_EQ(body.value("workspace_id", ""), "ws-1");
  EXPECT_TRUE(body.value("failed_profiles", nlohmann::json()).is_null()) << body.dump();
  std::vector<nlohmann::json> profileRows, builtinRows;
  for (const auto& rt : body.at("runtimes")) (rt.contains("profile_id") ? profileRows : builtinRows).push_back(rt);
  ASSERT_EQ(profileRows.size(), 1u) << body.dump();
  EXPECT_EQ(profileRows[0].value("profile_id", ""), "p-pin");
  EXPECT_EQ(profileRows[0].value("type", ""), "claude");
  // The version comes from probing the pinned program; the built-in row
  // still comes from the PATH program, so both were really run.
  EXPECT_EQ(profileRows[0].value("version", ""), "claude 7.7.7 (pinned)");
  ASSERT_EQ(builtinRows.size(), 1u) << body.dump();
  EXPECT_EQ(builtinRows[0].value("version", ""), "claude 9.9.9");

  // The register record carries no path; the daemon's log names the one it
  // will launch for the profile.
  ASSERT_TRUE(test::Eventually(
      [&] { return test::ReadWholeFile(log).find("registering custom runtime profile") != std::string::npos; }));
  const std::string text = test::ReadWholeFile(log);
  const auto line = text.find("registering custom runtime profile");
  const std::string registered = text.substr(line, text.find('\n', line) - line);
  EXPECT_NE(registered.find("command_path=" + pinned), std::string::npos) << registered;
  EXPECT_NE(text.find("using per-machine command path override"), std::string::npos) << text;

  auto stop = h_.Run({"daemon", "stop", "--profile", profile_});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  auto res = p->Wait(10s);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << test::ReadWholeFile(dir_ + "/daemon.err.log");
}

// With daemon.pid gone (removed by hand, or by a stop that took the closed
// port for a stopped daemon) the profile's daemon is still this home's own:
// the holder of the profile's daemon lock. Status reports it running, a
// start refuses it as the running daemon, a stop reaches it; and while that
// stop is under way (the port closed, the deregistration unanswered) status
// and start agree that it still runs.
TEST_F(DaemonProcessTest, WithoutItsPidFileTheDaemonIsKnownByItsLock) {
  SaveToken();
  RouteOneWorkspace();
  auto p = h_.Start(StartArgs());
  ASSERT_NE(p, nullptr);
  WayOutHold hold(server_, p->pid(), port_);
  const std::string log = dir_ + "/daemon.log", pidFile = dir_ + "/daemon.pid";
  ASSERT_TRUE(test::Eventually([&] { return !server_.RequestsTo("/api/daemon/register").empty(); }))
      << test::ReadWholeFile(log) << test::ReadWholeFile(dir_ + "/daemon.err.log");
  ASSERT_TRUE(test::Eventually([&] {
    return h_.Run({"daemon", "status", "--profile", profile_}).out.find("running (pid ") != std::string::npos;
  }));
  ASSERT_TRUE(fs::remove(pidFile));

  const std::string label = fmt::format("Daemon [{}]", profile_);
  auto jsonStatus = [&] {
    auto res = h_.Run({"daemon", "status", "--profile", profile_, "--output", "json"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    auto doc = nlohmann::json::parse(res.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << res.out;
    return doc.is_object() ? doc : nlohmann::json::object();
  };
  auto st = h_.Run({"daemon", "status", "--profile", profile_});
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_NE(st.out.find(fmt::format("{}:  running (pid {}, uptime ", label, p->pid())), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("daemon.pid is missing; it holds this profile's lock "), std::string::npos) << st.out;
  auto doc = jsonStatus();
  EXPECT_EQ(doc.value("status", ""), "running") << doc.dump();
  EXPECT_EQ(doc.value("pid", 0), p->pid()) << doc.dump();

  test::CliRunOptions bounded;
  bounded.timeout = 20s;  // a guard only: a refusal comes at once
  for (const auto& args : {StartArgs(), std::vector<std::string>{"daemon", "start", "--profile", profile_}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto res = h_.Run(args, bounded);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_NE(res.err.find(fmt::format("daemon [{}] is already running (pid {})", profile_, p->pid())),
              std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find("another home"), std::string::npos) << res.err;
  }
  ASSERT_TRUE(p->Running());

  auto stop = h_.Start({"daemon", "stop", "--profile", profile_});
  ASSERT_NE(stop, nullptr);
  ASSERT_TRUE(test::Eventually([&] { return hold.state() != WayOutHold::kNotYet; }))
      << stop->Err() << test::ReadWholeFile(log);
  ASSERT_EQ(hold.state(), WayOutHold::kPaused) << "the daemon could not be paused";
  ASSERT_TRUE(test::Eventually([&] { return !test::LoopbackPortAccepts(port_); }));
  ASSERT_TRUE(p->Running());
  st = h_.Run({"daemon", "status", "--profile", profile_});
  EXPECT_EQ(st.exit_code, 0) << st.err;
  EXPECT_NE(st.out.find(fmt::format("{}: not answering (pid {} holds ", label, p->pid())), std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find(fmt::format("daemon.lock, port {} gives no answer", port_)), std::string::npos) << st.out;
  doc = jsonStatus();
  EXPECT_EQ(doc.value("status", ""), "not_answering") << doc.dump();
  EXPECT_EQ(doc.value("pid", 0), p->pid()) << doc.dump();
  auto start = h_.Run({"daemon", "start", "--profile", profile_}, bounded);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_NE(start.err.find("an earlier daemon process of this profile is still running"), std::string::npos)
      << start.err;
  // Nor do a second stop and a restart take it for a stopped daemon: both
  // refuse, and the restart starts nothing.
  for (const char* sub : {"stop", "restart"}) {
    SCOPED_TRACE(sub);
    auto res = h_.Run({"daemon", sub, "--profile", profile_}, bounded);
    EXPECT_EQ(res.exit_code, 1) << res.err;
    EXPECT_NE(res.err.find(fmt::format("daemon [{}] (pid {}, holding {}) is running but gives no answer on port {}: ",
                                       profile_, p->pid(), (fs::path(dir_) / "daemon.lock").string(), port_)),
              std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find("is not running"), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find("Stopping daemon"), std::string::npos) << res.err;
    EXPECT_FALSE(fs::exists(pidFile));
  }

  hold.LetRun();
  auto stopped = stop->Wait(20s);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find(fmt::format("Stopping daemon (pid {})...", p->pid())), std::string::npos) << stopped.err;
  auto res = p->Wait(20s);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << test::ReadWholeFile(dir_ + "/daemon.err.log");
  EXPECT_EQ(h_.Run({"daemon", "status", "--profile", profile_}).out, label + ": stopped\n");
}

}  // namespace
}  // namespace cmd_daemon_test
}  // namespace kelm::cmd
