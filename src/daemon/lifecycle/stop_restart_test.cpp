#include "daemon/lifecycle/stop_restart.h"

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "daemon/control/command_test_support.h"
#include "daemon/control/daemon_home.h"
#include "daemon/control/daemon_instance_lock.h"
#include "daemon/lifecycle/background_start.h"
#include "daemon/control/profile_checks.h"
#include "net/http_server.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/fake_server.h"

namespace kelm::daemon {
namespace stop_restart_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DaemonCommandTest;
using testing::FakeControlServer;
using kelm::test::ReadWholeFile;

TEST(HealthPIDTest, OnlyWholeNumbersInTheProcessIDRange) {
  struct Case {
    const char* health;
    std::optional<pid_t> want;
  } cases[] = {
      {R"({"pid":4242})", 4242},
      {R"({"pid":1234567.0})", 1234567},
      {R"({"pid":2147483647})", 2147483647},
      {R"({})", std::nullopt},
      {R"({"pid":0})", std::nullopt},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":-4242})", std::nullopt},
      {R"({"pid":12.5})", std::nullopt},
      {R"({"pid":2147483648})", std::nullopt},
      {R"({"pid":1e300})", std::nullopt},
      {R"({"pid":18446744073709551615})", std::nullopt},
      {R"({"pid":"4242"})", std::nullopt},
      {R"({"pid":null})", std::nullopt},
      {R"({"pid":true})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(healthPID(json::parse(c.health)), c.want) << c.health;
}

class StopTest : public DaemonCommandTest {
 protected:
  // The profile exists (its directory does), as after a login.
  StopTest() { std::filesystem::create_directories(Dir()); }
  std::future<Error> Stop() {
    return Start("stop", {}, [](cli::Command& cmd, Clock& clock) { return runDaemonStop(cmd, clock); });
  }
  std::future<Error> Restart(std::vector<std::string> args = {}) {
    return Start("restart", std::move(args),
                 [](cli::Command& cmd, Clock& clock) { return runDaemonRestart(cmd, clock); });
  }
  std::string PidPath() const { return daemonPIDPathForProfile(Profile()); }
  void WritePid(const std::string& text) {
    std::filesystem::create_directories(Dir());
    std::ofstream(PidPath()) << text;
  }
  // A process standing in for the daemon; killed at the end of the test.
  std::unique_ptr<platform::Cmd> Sleeper() {
    auto c = platform::Cmd::Command(Native(R"([{"hang": true}])"));
    EXPECT_TRUE(c->Start());
    KillAtEnd(c->Pid());
    return c;
  }
  // The pid of a process that has ended.
  pid_t DeadPid() {
    auto c = platform::Cmd::Command(Native(R"([{"exit": 0}])"));
    EXPECT_TRUE(c->Start());
    const pid_t pid = c->Pid();
    (void)c->Wait();
    return pid;
  }
  std::future<Error> StartCmd() {
    return Start("start", {}, [](cli::Command& cmd, Clock& clock) { return runDaemonStart(cmd, clock); });
  }
  std::string Health(pid_t pid) const {
    return fmt::format(R"({{"status":"running","pid":{},"profile":"{}"}})", pid, Profile());
  }
  std::string LockPath() const { return daemonLockPathForProfile(Profile()); }
  // Holds the profile's daemon lock as a daemon does, recording pid in it
  // (nothing for nullopt, as a daemon of an earlier version). This process
  // stands in for the holder: a second handle's lock conflicts with it as
  // another process's would. The lock ends with the returned file. The
  // file is made afresh, without an earlier holder's record.
  platform::LockFile HoldLock(std::optional<pid_t> pid) {
    std::filesystem::create_directories(Dir());
    std::filesystem::remove(LockPath());
    auto file = platform::OpenLockFile(LockPath());
    EXPECT_TRUE(file) << file.error().Message();
    if (!file) return {};
    EXPECT_EQ(platform::LockFileExclusiveNonBlocking(*file), Result<bool>(true));
    if (pid) {
      EXPECT_TRUE(platform::WriteLockFileRecord(*file, std::to_string(*pid)));
    }
    return std::move(*file);
  }
};

TEST_F(StopTest, NothingRunning) {
  std::filesystem::create_directories(Dir());
  const std::string dead = std::to_string(DeadPid());
  WritePid(dead);
  auto f = Stop();
  EXPECT_FALSE(Finish(f));
  EXPECT_EQ(Err(), "Daemon [" + Profile() + "] is not running.\n");
  EXPECT_EQ(ReadWholeFile(PidPath()), dead);
}

// A daemon this home recorded that does not answer its port (flooded or
// hung) is not a stopped one: stop, restart and start each say so and leave
// it and its record alone.
TEST_F(StopTest, ARecordedDaemonThatDoesNotAnswerIsLeftAlone) {
  SaveToken();
  const std::string launched = Home() + "/launched";
  UseSelfExecutable(Script("fake-kelm", "touch '" + launched + "'\n"));
  auto sleeper = Sleeper();
  const pid_t pid = sleeper->Pid();
  WritePid(std::to_string(pid));
  const std::string want = fmt::format(
      "daemon [{}] (pid {}, recorded in {}) is running but gives no answer on port {}: it may be busy or hung. "
      "Nothing was changed; if it stays so, end process {} and try again",
      Profile(), pid, PidPath(), Port(), pid);
  struct Case {
    const char* name;
    std::function<std::future<Error>()> run;
  } cases[] = {
      {"stop", [&] { return Stop(); }},
      {"restart", [&] { return Restart(); }},
      {"start", [&] { return StartCmd(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    auto f = c.run();
    Error err = Finish(f);
    ASSERT_NE(As<daemonNotAnsweringError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(Err(), "");
    EXPECT_EQ(ReadWholeFile(PidPath()), std::to_string(pid));
    EXPECT_TRUE(kelm::test::ProcessAlive(pid));
  }
  EXPECT_FALSE(std::filesystem::exists(launched));
}

// With daemon.pid gone, a process that holds the profile's daemon lock is
// this home's daemon, whether its port is frozen (bound, never answering)
// or closed (on its way out): stop and restart say it runs and gives no
// answer, and leave it and the profile alone.
TEST_F(StopTest, ADaemonKnownByItsLockThatDoesNotAnswerIsLeftAlone) {
  SaveToken();
  const std::string launched = Home() + "/launched";
  UseSelfExecutable(Script("fake-kelm", "touch '" + launched + "'\n"));
  auto sleeper = Sleeper();
  const pid_t pid = sleeper->Pid();
  struct Case {
    const char* name;
    std::optional<pid_t> recorded;  // in the lock
    bool frozen;                    // the port taken, never answered; else closed
    std::string who, end;
  } cases[] = {
      {"frozen, its pid in the lock", pid, true, fmt::format("pid {}", pid), fmt::format("process {}", pid)},
      {"port closed, no pid in the lock", std::nullopt, false, "a daemon process of this profile", "that process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(PidPath());
    platform::LockFile lock = HoldLock(c.recorded);
    std::optional<net::HttpServer> frozen;
    if (c.frozen) {
      net::HttpServerOptions o;
      o.port = Port();
      frozen.emplace(o);
      ASSERT_TRUE(frozen->Listen());
    }
    const std::string want = fmt::format(
        "daemon [{}] ({}, holding {}) is running but gives no answer on port {}: it may be busy, hung or finishing "
        "an in-progress run. Nothing was changed; if it stays so, end {} and try again",
        Profile(), c.who, LockPath(), Port(), c.end);
    for (bool restart : {false, true}) {
      SCOPED_TRACE(restart ? "restart" : "stop");
      err_.str("");
      auto f = restart ? Restart() : Stop();
      Error err = Finish(f);
      ASSERT_NE(As<daemonNotAnsweringError>(err), nullptr) << err.Message();
      EXPECT_EQ(err.Message(), want);
      EXPECT_EQ(Err(), "");
      EXPECT_FALSE(std::filesystem::exists(PidPath()));
    }
  }
  EXPECT_TRUE(kelm::test::ProcessAlive(pid));
  EXPECT_FALSE(std::filesystem::exists(launched));
}

// The forced kill's guard takes the pid daemon.pid records, or the one the
// holder of the daemon lock recorded (daemon.pid gone or out of date), and
// no other.
TEST_F(StopTest, TheKillTakesThePidOfThePidFileOrOfTheLockHolder) {
  const pid_t pid = 4242;
  const std::string other = std::to_string(pid + 1);
  struct Case {
    const char* pidFile;  // nullptr: none
    bool locked;
    std::optional<pid_t> lockRecord;
    bool allowed;
  } cases[] = {
      {"4242", false, std::nullopt, true},
      {" 4242\n", true, pid + 1, true},
      {nullptr, true, pid, true},
      {other.c_str(), true, pid, true},
      {nullptr, false, std::nullopt, false},
      {other.c_str(), false, std::nullopt, false},
      {nullptr, true, pid + 1, false},
      {nullptr, true, std::nullopt, false},
  };
  const std::string refusal =
      fmt::format("refusing to kill pid {}: it is neither the daemon recorded in {} nor the holder of {}", pid,
                  PidPath(), LockPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("daemon.pid {}, lock {}", c.pidFile ? Quote(c.pidFile) : "none",
                             !c.locked ? "free" : c.lockRecord ? std::to_string(*c.lockRecord) : "held, no pid"));
    std::filesystem::remove(PidPath());
    if (c.pidFile) WritePid(c.pidFile);
    platform::LockFile lock;
    if (c.locked) lock = HoldLock(c.lockRecord);
    auto st = requireRecordedDaemonPID(Profile(), pid);
    if (c.allowed) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), refusal);
    }
  }
}

// A daemon of this profile whose pid this home's pid file does not record
// is another home's (or user's) on the shared port: neither stopped, nor
// asked to shut down, nor restarted, nor killed.
TEST_F(StopTest, AnotherHomesDaemonIsLeftAlone) {
  auto sleeper = Sleeper();
  const pid_t pid = sleeper->Pid();
  FakeControlServer server(Port(), [&] { return Health(pid); }, 500);
  ASSERT_TRUE(server.Start());
  SaveToken();
  const std::vector<std::string> records = {std::to_string(pid + 1), "", std::to_string(pid) + "x", "none"};
  for (const std::string& recorded : records) {
    SCOPED_TRACE(recorded);
    if (recorded == "none") {
      std::filesystem::remove(PidPath());
    } else {
      WritePid(recorded);
    }
    for (bool restart : {false, true}) {
      err_.str("");
      auto f = restart ? Restart() : Stop();
      Error err = Finish(f);
      ASSERT_NE(As<foreignDaemonError>(err), nullptr) << err.Message();
      EXPECT_EQ(err.Message(), fmt::format("port {} is held by a daemon of another home or user (pid {}): it is not "
                                           "the daemon recorded in {}, so nothing was changed",
                                           Port(), pid, PidPath()));
      EXPECT_EQ(Err(), "");
    }
    // The kill's own guard says the same of such a pid.
    auto kill = requireRecordedDaemonPID(Profile(), pid);
    ASSERT_FALSE(kill);
    EXPECT_EQ(kill.error().Message(),
              fmt::format("refusing to kill pid {}: it is neither the daemon recorded in {} nor the holder of {}",
                          pid, PidPath(), LockPath()));
    EXPECT_TRUE(kelm::test::ProcessAlive(pid));
  }
  EXPECT_EQ(server.Shutdowns(), 0);
}

TEST_F(StopTest, UnusablePidSendsNoShutdown) {
  std::string body;
  FakeControlServer server(Port(), [&] { return body; });
  ASSERT_TRUE(server.Start());
  for (const char* pid : {"", R"(,"pid":-1)", R"(,"pid":0)", R"(,"pid":"123")", R"(,"pid":1.5)"}) {
    body = fmt::format(R"({{"status":"running","profile":"{}"{}}})", Profile(), pid);
    auto f = Stop();
    Error err = Finish(f);
    EXPECT_EQ(err.Message(), "could not determine daemon PID from health endpoint") << body;
  }
  EXPECT_EQ(server.Shutdowns(), 0);
}

TEST_F(StopTest, ForeignProfileOnThePortIsLeftAlone) {
  FakeControlServer server(Port(), [] { return std::string(R"({"status":"running","pid":4242,"profile":null})"); });
  ASSERT_TRUE(server.Start());
  auto f = Stop();
  Error err = Finish(f);
  ASSERT_NE(As<daemonProfileMismatchError>(err), nullptr) << err.Message();
  EXPECT_TRUE(As<daemonProfileMismatchError>(err)->Unreadable);
  EXPECT_EQ(server.Shutdowns(), 0);
}

TEST_F(StopTest, DaemonStillAnsweringAfterTheProbes) {
  auto sleeper = Sleeper();
  const pid_t pid = sleeper->Pid();
  WritePid(std::to_string(pid));
  FakeControlServer server(Port(), [&] { return Health(pid); });
  ASSERT_TRUE(server.Start());
  const TimePoint t0 = clock_.Now();
  auto f = Stop();
  EXPECT_FALSE(Drive(f));
  EXPECT_EQ(Err(), fmt::format("Stopping daemon (pid {})...\nDaemon is still stopping. It may be finishing an "
                               "in-progress run.\n",
                               pid));
  EXPECT_EQ(clock_.Now() - t0, kStopProbes * kStopPollInterval);
  EXPECT_EQ(ReadWholeFile(PidPath()), std::to_string(pid));
}

// A daemon's control port closes as its run ends, while its process goes
// on: the claim loop waits for its tasks, the runtimes are deregistered,
// failure reports go out. It is stopped only once its process has ended;
// until the end of the stop's wait it is still stopping, and keeps its pid
// file, which tells a start that it lives.
TEST_F(StopTest, StoppedOnlyOnceTheProcessHasEnded) {
  SaveToken();
  const std::string launched = Home() + "/launched";
  UseSelfExecutable(Script("fake-kelm", "touch '" + launched + "'\n"));
  for (bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "the process ends" : "the process lives on");
    err_.str("");
    auto sleeper = Sleeper();
    const pid_t pid = sleeper->Pid();
    WritePid(std::to_string(pid));
    FakeControlServer* control = nullptr;
    FakeControlServer server(Port(), [&] {
      return control->Shutdowns() > 0 ? std::string(R"({"status":"stopped"})") : Health(pid);
    });
    control = &server;
    ASSERT_TRUE(server.Start());

    auto f = Stop();
    ASSERT_TRUE(kelm::test::Eventually([&] { return server.Shutdowns() == 1; }));
    if (ends) {
      ASSERT_TRUE(platform::KillProcess(pid));
      (void)sleeper->Wait();
    }
    const TimePoint t0 = clock_.Now();
    Error err = Drive(f);
    EXPECT_FALSE(err) << err.Message();
    if (ends) {
      EXPECT_EQ(Err(), fmt::format("Stopping daemon (pid {})...\nDaemon stopped.\n", pid));
      EXPECT_FALSE(std::filesystem::exists(PidPath()));
      continue;
    }
    EXPECT_EQ(Err(), fmt::format("Stopping daemon (pid {})...\nDaemon is still stopping. It may be finishing an "
                                 "in-progress run.\n",
                                 pid));
    EXPECT_EQ(clock_.Now() - t0, kStopProbes * kStopPollInterval);
    EXPECT_EQ(ReadWholeFile(PidPath()), std::to_string(pid));
    EXPECT_TRUE(kelm::test::ProcessAlive(pid));
    // And a start, meanwhile, leaves it alone.
    auto start = StartCmd();
    Error refused = Finish(start);
    ASSERT_NE(As<daemonNotAnsweringError>(refused), nullptr) << refused.Message();
    EXPECT_FALSE(std::filesystem::exists(launched));
  }
}

// The process is opened by the answer's pid before anything is asked of
// it: a pid that names no process ends the stop, nothing sent.
TEST_F(StopTest, APidThatNamesNoProcessSendsNoShutdown) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps an ended process openable while any handle to it is open (under wine as well "
                  "after the test's own handle went), so no pid at hand reliably names no process";
#endif
  const pid_t dead = DeadPid();
  WritePid(std::to_string(dead));
  FakeControlServer server(Port(), [&] { return Health(dead); });
  ASSERT_TRUE(server.Start());
  auto f = Stop();
  Error err = Finish(f);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(fmt::format("find process {}: ", dead))) << err.Message();
  EXPECT_EQ(server.Shutdowns(), 0);
  EXPECT_EQ(ReadWholeFile(PidPath()), std::to_string(dead));
}

// ---- restart ----

class RestartTest : public StopTest {
 protected:
  void SetUp() override {
    SaveToken();
    SetEnv("KELM_SERVER_URL", api_.URL());
  }
  // Drives a restart whose start launches a stand-in that exits at once:
  // the fake clock moves through the stop's waits, and stands still from
  // the moment daemon.pid names a process other than old (the start writes
  // it before its first poll). The start then ends by the stand-in's exit,
  // which comes in real time; moving the clock on would let the 45 s
  // start-up bound run out first on a loaded machine.
  Error DriveUntilLaunched(std::future<Error>& f, pid_t old) {
    const Duration limit = std::chrono::seconds(120);
    Duration moved{0};
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Blocked on the clock, the run writes nothing: daemon.pid is whole.
      if (!clock_.BlockUntil(1, std::chrono::milliseconds(50))) continue;
      if (launched(old)) return Finish(f);
      if (moved > limit) {
        ADD_FAILURE() << "no start within " << FormatDuration(limit) << " of fake time";
        return Drive(f);
      }
      clock_.Advance(std::chrono::milliseconds(500));
      moved += std::chrono::milliseconds(500);
    }
    return f.get();
  }
  kelm::test::FakeServer api_;

 private:
  bool launched(pid_t old) const {
    std::ifstream in(PidPath());
    long long pid = 0;
    return (in >> pid) && pid != old;
  }
};

TEST_F(RestartTest, PreflightFailuresLeaveTheDaemonAlone) {
  WritePid("4242");
  FakeControlServer server(Port(), [&] { return Health(4242); });
  ASSERT_TRUE(server.Start());
  struct Case {
    int status;  // 0: the server is down
    std::string want;
    int exitCode;
  } cases[] = {
      {401, "refusing to restart: the server rejected your login token (it may have expired or been revoked); the "
            "running daemon was left untouched.\nRun 'kelm login --profile " +
                Profile() + "' to sign in again, then rerun 'kelm daemon restart'",
       3},
      {500, "refusing to restart: preflight check against " + api_.URL() + " failed (", 1},
      {0, "refusing to restart: cannot reach the Tevalon server at " + api_.URL() + " (", 2},
  };
  for (const auto& c : cases) {
    if (c.status) {
      api_.Route("GET", "/api/me", kelm::test::FakeResponse::Json(c.status, R"({"error":"no"})"));
    } else {
      api_.Stop();
    }
    auto f = Restart();
    Error err = Finish(f);
    ASSERT_TRUE(err) << c.status;
    const auto* refusal = As<cli::UserMessageError>(err);
    ASSERT_NE(refusal, nullptr) << err.Message();
    EXPECT_TRUE(refusal->Msg.starts_with(c.want)) << refusal->Msg;
    EXPECT_EQ(cli::ExitCodeFor(err), c.exitCode);
    if (c.status) {
      EXPECT_EQ(api_.RequestsTo("/api/me").back().Header("Authorization"), "Bearer kelm_test_token");
    }
  }
  EXPECT_EQ(server.Shutdowns(), 0);
  EXPECT_EQ(Err(), "");
}

TEST_F(RestartTest, StopsThenStartsWithTheSameFlags) {
  api_.Route("GET", "/api/me", kelm::test::FakeResponse::Json(200, R"({"id":"u1"})"));
  // The daemon stood in for has ended by the time its port stops answering.
  const pid_t old = DeadPid();
  WritePid(std::to_string(old));
  std::atomic<bool> stopped{false};
  FakeControlServer server(Port(),
                           [&] { return stopped ? std::string(R"({"status":"stopped"})") : Health(old); });
  ASSERT_TRUE(server.Start());
  UseSelfExecutable(Native(R"([{"exit": 1}])"));
  auto f = Restart({"--poll-interval", "90s"});
  ASSERT_TRUE(kelm::test::Eventually([&] { return server.Shutdowns() == 1; }));
  stopped = true;
  Error err = DriveUntilLaunched(f, old);
  // The start that follows is the background one: the script's exit is its
  // failure.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("daemon exited during startup (exit status 1).")) << err.Message();
  EXPECT_EQ(RecordedArgs(), "daemon start --foreground --poll-interval 1m30s --profile " + Profile());
  EXPECT_TRUE(Err().starts_with(fmt::format("Stopping daemon (pid {})...\n", old))) << Err();
}

// A daemon of this home that refuses to shut down is killed, by stop and
// by restart alike, whether daemon.pid records it or, with daemon.pid gone,
// it holds the daemon lock with its pid recorded there.
TEST_F(RestartTest, RefusedShutdownFallsBackToKillingThisHomesDaemon) {
  api_.Route("GET", "/api/me", kelm::test::FakeResponse::Json(200, R"({"id":"u1"})"));
  for (bool restart : {false, true}) {
    for (bool byLock : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, known by {}", restart ? "restart" : "stop", byLock ? "its lock" : "daemon.pid"));
      err_.str("");
      auto sleeper = Sleeper();
      const pid_t pid = sleeper->Pid();
      // After the stand-in: the scenario is the environment's, which the
      // stand-in set to its own.
      UseSelfExecutable(Native(R"([{"exit": 1}])"));
      std::filesystem::remove(PidPath());
      platform::LockFile lock;
      if (byLock) {
        lock = HoldLock(pid);
      } else {
        WritePid(std::to_string(pid));
      }
      std::atomic<bool> dead{false};
      FakeControlServer server(Port(), [&] { return dead ? std::string(R"({"status":"stopped"})") : Health(pid); },
                               404);
      ASSERT_TRUE(server.Start());

      auto f = restart ? Restart() : Stop();
      // The stand-in dies of the kill; only then does its health say so.
      ASSERT_TRUE(kelm::test::Eventually([&] { return !kelm::test::ProcessAlive(pid); }))
          << "not killed: " << Err();
      auto waited = sleeper->Wait();
      ASSERT_FALSE(waited);
      const auto* exit = As<platform::ExitError>(waited.error());
      ASSERT_NE(exit, nullptr) << waited.error().Message();
#ifdef _WIN32
      // No signals there: a killed process ends with the status its killer
      // gives (1), which the stand-in, waiting to be killed, never exits
      // with.
      EXPECT_EQ(exit->ExitCode(), 1);
#else
      EXPECT_EQ(exit->Signal(), SIGKILL);
#endif
      lock.Close();  // the system ends a dead daemon's lock
      std::filesystem::remove(RecordDir() + "/argv.json");  // the stand-in's own
      dead = true;
      Error err = restart ? DriveUntilLaunched(f, pid) : Drive(f);
      EXPECT_EQ(server.Shutdowns(), 1);
      if (!restart) {
        EXPECT_FALSE(err) << err.Message();
        EXPECT_FALSE(std::filesystem::exists(PidPath()));
        EXPECT_EQ(Err(), fmt::format("Graceful shutdown request failed: unexpected status 404 — falling back to "
                                     "forced kill.\nStopping daemon (pid {})...\nDaemon stopped.\n",
                                     pid));
        continue;
      }
      // The start that follows is the background one: the script's exit is
      // its failure.
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("daemon exited during startup (exit status 1).")) << err.Message();
      EXPECT_EQ(RecordedArgs(), "daemon start --foreground --profile " + Profile());
      EXPECT_TRUE(Err().starts_with(fmt::format("Stopping daemon (pid {})...\n", pid))) << Err();
    }
  }
}

}  // namespace
}  // namespace stop_restart_test
}  // namespace kelm::daemon
