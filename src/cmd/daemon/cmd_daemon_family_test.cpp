// The `daemon` command family through the real program: its help and
// flags, `daemon logs` on real files (and following one), `daemon
// probe-runtimes` with fake agent programs on PATH, and a restart into the
// foreground.

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/control/daemon_status.h"
#include "platform/process.h"
#include "support/cli_harness.h"
#include "support/fake_agents.h"
#include "support/fake_server.h"
#include "support/held_processes.h"
#include "support/local_checks.h"
#include "support/profile_port.h"

namespace kelm::cmd {
namespace cmd_daemon_family_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DaemonFamilyTest, HelpListsSixVisibleSubcommands) {
  test::CliHarness h;
  auto res = h.Run({"daemon"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  const std::string out = res.out;
  EXPECT_NE(out.find("Control the local agent runtime daemon"), std::string::npos) << out;
  // Listed by name, as every help lists its commands.
  const char* rows[] = {"disk-usage:  Show daemon workspace disk usage by run or workspace",
                        "logs:        Show daemon logs",
                        "restart:     Restart the running daemon (stop + start)",
                        "start:       Start the local agent runtime daemon",
                        "status:      Show daemon status",
                        "stop:        Stop the running daemon"};
  // Comparing each hit with the previous one checks order as well as presence: a row found before
  // the one above it in this list fails.
  size_t at = 0;
  for (const char* row : rows) {
    size_t next = out.find(row);
    ASSERT_NE(next, std::string::npos) << row << "\n" << out;
    EXPECT_GT(next, at) << row;
    at = next;
  }
  // The command exists and runs, but it is left out of the family's help.
  EXPECT_EQ(out.find("probe-runtimes"), std::string::npos) << out;
  // The family sits in the root's runtime group.
  auto root = h.Run({"--help"});
  const auto group = root.out.find("RUNTIME COMMANDS");
  ASSERT_NE(group, std::string::npos) << root.out;
  EXPECT_GT(root.out.find("daemon:"), group);

  auto disk = h.Run({"daemon", "disk-usage", "--help"});
  EXPECT_EQ(disk.exit_code, 0);
  EXPECT_TRUE(disk.out.starts_with("Walk the daemon's workspaces root and report disk usage per run or per workspace."))
      << disk.out;
}

TEST(DaemonFamilyTest, StartAndRestartShareTheFifteenFlags) {
  test::CliHarness h;
  // The entries include the column padding, so a longer flag name that widens the column changes
  // these rows too. Each entry takes one row of the help, which the line count below relies on:
  // the heading, fifteen rows and the blank line before the next heading.
  const char* flags[] = {
      "--agent-timeout duration                       Absolute per-run wall-clock cap; 0 = no cap, rely on the "
      "watchdogs (env: KELM_AGENT_TIMEOUT)",
      "--auto-update-interval duration                How often to poll GitHub for a newer release (env: "
      "KELM_DAEMON_AUTO_UPDATE_INTERVAL)",
      "--codex-handshake-timeout duration             Codex app-server startup RPC timeout (env: "
      "KELM_CODEX_HANDSHAKE_TIMEOUT)",
      "--codex-semantic-inactivity-timeout duration   Codex semantic inactivity timeout (env: "
      "KELM_CODEX_SEMANTIC_INACTIVITY_TIMEOUT)",
      "--daemon-id string                             Unique daemon identifier (env: KELM_DAEMON_ID)",
      "--device-name string                           Human-readable device name (env: KELM_DAEMON_DEVICE_NAME)",
      "--foreground                                   Run in the foreground instead of background",
      "--heartbeat-interval duration                  Heartbeat interval (env: KELM_DAEMON_HEARTBEAT_INTERVAL)",
      "--max-concurrent-tasks int                     Maximum concurrent runs (env: KELM_DAEMON_MAX_CONCURRENT_TASKS)",
      "--no-auto-reload                               Disable restarting when the kelm binary on disk changes "
      "version (env: KELM_DAEMON_AUTO_RELOAD=false)",
      "--no-auto-update                               Disable periodic CLI self-update (env: "
      "KELM_DAEMON_AUTO_UPDATE=false)",
      "--poll-interval duration                       Run poll interval (env: KELM_DAEMON_POLL_INTERVAL)",
      "--runtime-name string                          Runtime display name (env: KELM_AGENT_RUNTIME_NAME)",
      "--workspaces-root string                       Base directory for run workspaces (env: KELM_WORKSPACES_ROOT)",
      "--ws-claim-poll-interval duration              Healthy WebSocket claim safety-poll upper bound (env: "
      "KELM_DAEMON_WS_CLAIM_POLL_INTERVAL)",
  };
  for (const char* sub : {"start", "restart"}) {
    auto res = h.Run({"daemon", sub, "--help"});
    EXPECT_EQ(res.exit_code, 0);
    const auto flagsAt = res.out.find("FLAGS\n");
    const auto inherited = res.out.find("INHERITED FLAGS");
    ASSERT_NE(flagsAt, std::string::npos) << res.out;
    // Cuts off the inherited flags, which would otherwise upset the line count. Were that heading
    // absent, inherited would be npos and the cut would run to the end of the help.
    const std::string own = res.out.substr(flagsAt, inherited - flagsAt);
    for (const char* f : flags) EXPECT_NE(own.find(f), std::string::npos) << sub << ": " << f << "\n" << own;
    // Exactly these fifteen, none with a short form.
    EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 15 + 2) << own;
    EXPECT_EQ(own.find(" -"), own.find(" --")) << own;
  }
  auto logs = h.Run({"daemon", "logs", "--help"});
  EXPECT_NE(logs.out.find("-f, --follow      Follow log output"), std::string::npos) << logs.out;
  EXPECT_NE(logs.out.find("-n, --lines int   Number of lines to show (default 50)"), std::string::npos) << logs.out;
  auto status = h.Run({"daemon", "status", "--help"});
  EXPECT_NE(status.out.find("--output string   Output format: table or json (default \"table\")"), std::string::npos)
      << status.out;
}

// A profile name that would leave the profiles folder ends every daemon
// command with the same message: a foreground start too, whose standard
// error is not yet its log, and disk-usage, which would otherwise scan
// HOME/x.
TEST(DaemonFamilyTest, EveryCommandRefusesAProfileNameOutsideTheProfilesFolder) {
  test::CliHarness h;
  h.SetEnv("KELM_SERVER_URL", "http://127.0.0.1:1");
  // Seen from .kelm/profiles, the name ../../x leads to HOME/x. The folder is made up front with a
  // workspace in it, so a disk-usage that let the name through would scan a real folder and fail
  // the empty-output check.
  fs::create_directories(h.Home() + "/x/ws-1");
  const std::vector<std::vector<std::string>> commands = {
      {"daemon", "start", "--foreground"}, {"daemon", "start"},  {"daemon", "stop"},
      {"daemon", "restart"},               {"daemon", "status"}, {"daemon", "status", "--output", "json"},
      {"daemon", "logs"},                  {"daemon", "disk-usage"},
  };
  for (const std::string name : {"../../x", "a/b", "line\nbreak"}) {
    // args is a copy, since --profile is appended to it and commands is used again for the next
    // name.
    for (auto args : commands) {
      SCOPED_TRACE(fmt::format("{} --profile {}", fmt::join(args, " "), name));
      args.insert(args.end(), {"--profile", name});
      auto r = h.Run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("invalid Tevalon profile name"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Checked after 24 refused runs (three names, eight commands): refusing a name must not leave a
  // profiles folder behind.
  EXPECT_FALSE(fs::exists(h.Home() + "/.kelm/profiles"));
}

// LogPath() goes through h_.ProfileDir(), while the tests write the log as .kelm/daemon.log in the
// home, so both must lead to the same file.
class DaemonLogsCliTest : public ::testing::Test {
 protected:
  std::string LogPath() const { return (fs::path(h_.ProfileDir()) / "daemon.log").string(); }
  test::CliHarness h_;
};

TEST_F(DaemonLogsCliTest, TailsRealFiles) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += fmt::format("line {}\n", i);
  // A last line without a line feed counts as a line. Without -n the default of 50 exceeds the ten
  // lines there are, so the whole file comes out. With 0 or -2 no complete line is printed, just
  // what follows the last line feed: nothing for ten, "partial" in the last case.
  struct Case {
    std::string text;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {ten, {"-n", "3"}, "line 8\nline 9\nline 10\n"},
      {ten, {}, ten},
      {"one line without a line feed", {"-n", "3"}, "one line without a line feed"},
      {ten, {"-n", "0"}, ""},
      {ten + "partial", {"--lines", "-2"}, "partial"},
  };
  for (const auto& c : cases) {
    h_.WriteHomeFile(".kelm/daemon.log", c.text);
    std::vector<std::string> args = {"daemon", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto res = h_.Run(args);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, c.want);
    // The path notice goes to standard error, so standard output carries log text alone and can be
    // compared byte for byte.
    EXPECT_EQ(res.err, "Reading " + LogPath() + " (profile: default)\n");
  }
  fs::remove(LogPath());
  auto missing = h_.Run({"daemon", "logs"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("no log file found at " + LogPath() +
                             "\nThe daemon may not have been started in background mode"),
            std::string::npos)
      << missing.err;
}

TEST_F(DaemonLogsCliTest, FollowsAppendsAndRotations) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += fmt::format("line {}\n", i);
  h_.WriteHomeFile(".kelm/daemon.log", ten);
  auto p = h_.Start({"daemon", "logs", "-f", "-n", "5"});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(test::Eventually([&] { return p->Out() == "line 6\nline 7\nline 8\nline 9\nline 10\n"; })) << p->Out();
  std::ofstream(LogPath(), std::ios::app | std::ios::binary) << "appended\n";
  EXPECT_TRUE(test::Eventually([&] { return p->Out().ends_with("line 10\nappended\n"); })) << p->Out();
  // Rotates the log by renaming the file and making a new one under the same path. A follower that
  // kept to its first handle would go on reading daemon.log.1 and miss "fresh". The long suffix
  // expected below also shows that the switch repeats none of the old text.
  fs::rename(LogPath(), LogPath() + ".1");
  std::ofstream(LogPath(), std::ios::binary) << "fresh\n";
  EXPECT_TRUE(test::Eventually([&] { return p->Out().ends_with("line 10\nappended\nfresh\n"); })) << p->Out();
  EXPECT_TRUE(p->Running());
#ifndef _WIN32
  // Under wine there is no real console to send Ctrl+C to: the harness
  // ends the process instead.
  ASSERT_TRUE(p->Signal(SIGINT));
  // What is checked is the end within ten seconds, not the exit code.
  auto res = p->Wait(10s);
  EXPECT_FALSE(res.timed_out);
#endif
}

TEST(DaemonProbeRuntimesTest, CountsTheAgentProgramsFound) {
  test::CliHarness h;
  // An empty folder stands where the fake programs' folder goes later, so the two probes differ
  // just in that one PATH entry.
  const std::string empty = h.Home() + "/emptybin";
  fs::create_directories(empty);
  // Only the system's own tools: no agent program at all.
#ifdef _WIN32
  const std::string system = "C:\\windows\\system32";
#else
  const std::string system = "/usr/bin:/bin";
#endif
  h.SetEnv("PATH", test::PathListWith(empty, system));
  auto none = h.Run({"daemon", "probe-runtimes"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "{\"probe_result\":\"success\",\"runtime_count\":0,\"provider_summary\":{}}\n");

  const std::string bin = h.Home() + "/fakebin";
  fs::create_directories(bin);
  for (const char* name : {"claude", "codex"}) ASSERT_TRUE(test::InstallVersionedTool(bin, name, "1.0.0"));
  h.SetEnv("PATH", test::PathListWith(bin, system));
  auto two = h.Run({"daemon", "probe-runtimes"});
  EXPECT_EQ(two.exit_code, 0) << two.err;
  EXPECT_EQ(two.out,
            "{\"probe_result\":\"success\",\"runtime_count\":2,\"provider_summary\":{\"claude\":1,\"codex\":1}}\n");

  // The harness PATH still lists both programs, so the refusal can be put down to KELM_TASK_ID,
  // which is set for this run alone.
  test::CliRunOptions inTask;
  inTask.env["KELM_TASK_ID"] = "task-1";
  auto refused = h.Run({"daemon", "probe-runtimes"}, inTask);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("daemon probe-runtimes is not available inside a daemon-managed task"),
            std::string::npos)
      << refused.err;
}

// Returns 0 when the health report has no numeric pid. That matches no started process, so a
// caller can keep polling until the expected number turns up.
int64_t healthPID(int port) {
  auto h = daemon::checkDaemonHealthOnPort(Background(), port);
  auto it = h.find("pid");
  return it != h.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// Starts a background daemon, runs restart --foreground over it, and follows three traces of the
// handover: the old process ends, the health port reports the new pid, and the pid file names it.
TEST(DaemonRestartForegroundTest, ReplacesTheBackgroundDaemonInThisProcess) {
  test::ProfilePort claim("r", test::LoopbackPortFree);
  ASSERT_FALSE(claim.profile().empty());
  const std::string profile = claim.profile();
  test::CliHarness h;
  test::FakeServer server;
  server.Route("GET", "/api/workspaces", test::FakeResponse::Json(200, "[]"));
  server.Route("GET", "/api/me", test::FakeResponse::Json(200, R"({"id":"u1"})"));
  const std::string bin = h.Home() + "/fakebin";
  ASSERT_TRUE(test::InstallVersionedTool(bin, "claude", "claude 9.9.9"));
  h.SetEnv("PATH", test::PathListWith(bin, h.Env().at("PATH")));
  h.SetEnv("KELM_SERVER_URL", server.URL());
  h.WriteHomeFile(".kelm/profiles/" + profile + "/config.json", R"({"token": "kelm_test_token"})");
  const std::string dir = h.ProfileDir(profile);

  test::CliRunOptions o;
  o.timeout = 60s;
  // Without --foreground this returns and leaves the daemon running on its own, so its number has
  // to be read from the pid file rather than from a harness process object.
  auto start = h.Run({"daemon", "start", "--profile", profile}, o);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  // atoi gives 0 for text that does not start with a number, so the assertion below stops the test
  // before 0 is treated as the daemon's process.
  const pid_t old = static_cast<pid_t>(std::atoi(test::ReadWholeFile(dir + "/daemon.pid").c_str()));
  ASSERT_GT(old, 0);
  // Ended at the end of the test if it still runs; once it has ended its
  // number may be another program's.
  test::HeldProcesses killOld;
  EXPECT_TRUE(killOld.Hold(old));

  // Start rather than Run, because in the foreground the command does not return until the daemon
  // is stopped, and the test has to look at it meanwhile.
  auto p = h.Start({"daemon", "restart", "--foreground", "--profile", profile});
  ASSERT_NE(p, nullptr);
  // The old daemon goes; this very process becomes the profile's daemon.
  EXPECT_TRUE(test::Eventually([&] { return !killOld.Running(old); }, 20s));
  // Comparing with p->pid() shows that the started process itself serves the port; a daemon put
  // into a child would report another number.
  EXPECT_TRUE(test::Eventually([&] { return healthPID(claim.port()) == p->pid(); }, 20s))
      << p->Err() << test::ReadWholeFile(dir + "/daemon.err.log");
  // The pid file named the old daemon after the first start and must now name this process.
  EXPECT_EQ(test::ReadWholeFile(dir + "/daemon.pid"), std::to_string(p->pid()));
  EXPECT_NE(p->Err().find(fmt::format("Stopping daemon (pid {})...\n", old)), std::string::npos) << p->Err();
  // The stop comes from a separate process, and the foreground daemon must answer it by ending
  // with exit code 0 within the wait below.
  auto stop = h.Run({"daemon", "stop", "--profile", profile});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  auto res = p->Wait(20s);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_code, 0) << test::ReadWholeFile(dir + "/daemon.err.log");
}

}  // namespace
}  // namespace cmd_daemon_family_test
}  // namespace kelm::cmd
