/*
 * Checks the background daemon start from its parts up to whole launches. The early tests write
 * log files and pass them to the tail reader, the noise filter and the failure text. The fixture
 * tests run the start concurrently with a scripted executable, then compare the returned error,
 * the printed text, the pid file and the arguments the script recorded. These files outlive a
 * single start, so order matters: the token is saved and the script chosen before a start, and
 * leftovers are removed between cases. The last tests take the daemon lock themselves to play a
 * competing process.
 */
#include "daemon/lifecycle/background_start.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/update/version.h"
#include "daemon/control/daemon_home.h"
#include "daemon/control/daemon_instance_lock.h"
#include "daemon/control/profile_checks.h"
#include "daemon/control/command_test_support.h"
#include "daemon/files.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace background_start_test {
namespace {

using namespace std::chrono_literals;
using testing::DaemonCommandTest;
using kelm::test::ReadWholeFile;

// Replaces the whole file. Binary mode keeps "\n" as one byte on every platform, so a string's
// size() can serve as a file offset. The temporary stream closes at the end of the statement, so
// the text is on disk before the next read.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(LogTailTest, LinesSinceTheOffset) {
  kelm::test::TempDir dir;
  const std::string path = dir / "daemon.log";
  const std::string before = "old line one\nold line two\n";
  // The offset is 26, two old lines of 13 bytes each. Empty lines and the one holding only spaces
  // are dropped, while the indented line keeps its tab, trailing blank and carriage return.
  writeFile(path, before + "new one\n\n   \n\t indented kept \r\nnew three\n\n\n");
  EXPECT_EQ(readLogTailSince(path, static_cast<int64_t>(before.size()), 40),
            (std::vector<std::string>{"new one", "\t indented kept \r", "new three"}));
  // Only the last lines are kept.
  EXPECT_EQ(readLogTailSince(path, static_cast<int64_t>(before.size()), 2),
            (std::vector<std::string>{"\t indented kept \r", "new three"}));
  // Nothing new, a missing file.
  EXPECT_TRUE(readLogTailSince(path, static_cast<int64_t>(ReadWholeFile(path).size()), 40).empty());
  EXPECT_TRUE(readLogTailSince(dir / "missing.log", 0, 40).empty());
  // A file replaced by a shorter one during the start is new throughout.
  writeFile(path, "after rotation\n");
  // The file is now 15 bytes long, so offset 5000 lies past its end. Seeking there would yield
  // nothing and hide the cause of the failure, hence the read from the start.
  EXPECT_EQ(readLogTailSince(path, 5000, 40), (std::vector<std::string>{"after rotation"}));
}

TEST(LogTailTest, ReadsOnlyTheLast64KiB) {
  kelm::test::TempDir dir;
  const std::string path = dir / "daemon.log";
  std::string text = "first line far back\n";
  while (text.size() < 200000) text += "filler filler filler filler filler filler\n";
  // No newline follows, as when a process dies in the middle of a write; the unfinished last line
  // must still be returned.
  text += "the end";
  writeFile(path, text);
  // The line limit is far above what 64 KiB can hold (about 1560 lines of 42 bytes), so only the
  // byte limit can cut the result.
  auto lines = readLogTailSince(path, 0, 100000);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "the end");
  size_t bytes = 0;
  // Adds one byte per line for its newline. The last line has none, so the sum can be one too
  // high, which the + 1 in the limit below allows for.
  for (const auto& l : lines) bytes += l.size() + 1;
  EXPECT_LE(bytes, static_cast<size_t>(kStartupLogTailBytes) + 1);
  EXPECT_NE(lines.front(), "first line far back");
}

// The filter runs before the count. With a count of 2, cutting first would leave "t INF f" and "t
// ERR g", and only one line would survive; filtering first gives "plain e" and "t ERR g".
TEST(LogNoiseTest, DropsDebugAndInfoKeepsTheLastOthers) {
  std::vector<std::string> lines = {"t DBG a", "t INF b", "t WRN c", "t ERR d", "plain e", "t INF f", "t ERR g"};
  EXPECT_EQ(filterDaemonLogNoise(lines, 5), (std::vector<std::string>{"t WRN c", "t ERR d", "plain e", "t ERR g"}));
  EXPECT_EQ(filterDaemonLogNoise(lines, 2), (std::vector<std::string>{"plain e", "t ERR g"}));
  // The markers are whole words between blanks, not any occurrence.
  EXPECT_EQ(filterDaemonLogNoise({"INFO without blanks", "xINF y"}, 5),
            (std::vector<std::string>{"INFO without blanks", "xINF y"}));
}

// Builds both log files with older content in front and asks for the failure text from the offsets
// where the new content begins.
class StartupFailureTest : public ::testing::Test {
 protected:
  Error Explain(const std::string& log, const std::string& capture, const Error& exit, const std::string& profile,
                const std::string& server = "") {
    // The old log text carries both a login marker and a network marker. If the offset were
    // ignored, each case would be explained by a rejected login, whatever the new lines say.
    const std::string logBefore = "earlier auth token rejected connection refused\n", capBefore = "earlier crash\n";
    writeFile(logPath_, logBefore + log);
    writeFile(capPath_, capBefore + capture);
    return daemonStartupFailureError(logPath_, static_cast<int64_t>(logBefore.size()), capPath_,
                                     static_cast<int64_t>(capBefore.size()), exit, profile, server);
  }
  // Members are initialised in declaration order, so the directory has to stand before the two
  // paths built from it.
  kelm::test::TempDir dir_;
  const std::string logPath_ = dir_ / "daemon.log";
  const std::string capPath_ = dir_ / "daemon.err.log";
};

TEST_F(StartupFailureTest, FirstMatchingRuleWins) {
  // The first argument is the exit status and the second the signal, 0 for none. The status
  // appears only in the last case's text, because a matching login or network rule replaces it.
  const Error exit1 = Error::Make<platform::ExitError>(1, 0);
  struct Case {
    std::string log, capture, profile, server;
    std::string want;
  } cases[] = {
      {"t ERR auth token rejected\n", "", "work", "",
       "daemon failed to start: the server rejected your login token (it may have expired or been revoked).\n"
       "Run 'kelm login --profile work' to sign in again, then rerun 'kelm daemon start'.\nFull log: " +
           logPath_},
      // The login marker wins over the network one, and the capture counts.
      {"dial tcp: connection refused\n", "server returned 401\n", "", "",
       "daemon failed to start: the server rejected your login token (it may have expired or been revoked).\n"
       "Run 'kelm login' to sign in again, then rerun 'kelm daemon start'.\nFull log: " + logPath_},
      {"lookup api: no such host\n", "", "", "https://api.example",
       "daemon failed to start: cannot reach the Tevalon server at https://api.example.\n"
       "Make sure the server is running and reachable, then rerun 'kelm daemon start'.\nFull log: " + logPath_},
      {"", "read: i/o timeout\n", "", "",
       "daemon failed to start: cannot reach the Tevalon server.\n"
       "Make sure the server is running and reachable, then rerun 'kelm daemon start'.\nFull log: " + logPath_},
      // Only info lines: no log output, and no crash-output line for an
      // empty capture.
      {"t INF starting daemon\nt INF loading config\n", "", "", "",
       "daemon exited during startup (exit status 1).\nFull log: " + logPath_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Explain(c.log, c.capture, exit1, c.profile, c.server).Message(), c.want) << c.log << c.capture;
  }
}

TEST_F(StartupFailureTest, ExitTextShowsTheLastMeaningfulLines) {
  std::string log;
  // Every problem is followed by a noise line. The last five raw lines would hold only problems 6
  // and 7, so seeing problems 3 to 7 shows that noise does not use up the limit.
  for (int i = 1; i <= 7; ++i) log += fmt::format("t ERR problem {}\nt INF noise {}\n", i, i);
  std::string capture;
  for (int i = 1; i <= 6; ++i) capture += fmt::format("panic line {}\n", i);
#ifdef _WIN32  // no signals there: the exit status is shown
  const Error end = Error::Make<platform::ExitError>(3, 0);
  const std::string how = "exit status 3";
#else
  // With a signal set, the text names the signal instead of an exit status.
  const Error end = Error::Make<platform::ExitError>(0, SIGKILL);
  const std::string how = "signal: killed";
#endif
  EXPECT_EQ(Explain(log, capture, end, "").Message(),
            "daemon exited during startup (" + how + ").\nLog output:"
            "\n  t ERR problem 3\n  t ERR problem 4\n  t ERR problem 5\n  t ERR problem 6\n  t ERR problem 7"
            "\n  panic line 2\n  panic line 3\n  panic line 4\n  panic line 5\n  panic line 6"
            "\nFull log: " + logPath_ + "\nCrash output: " + capPath_);
  // A clean exit (no exit error) names no status.
  EXPECT_EQ(Explain("", "", Error(), "").Message(), "daemon exited during startup.\nFull log: " + logPath_);
}

TEST(DaemonAuthTest, TokenRequiredWithTheProfilesLoginCommand) {
  kelm::test::TempDir home;
  // HOME points at an empty directory and KELM_TOKEN has no value, so the outcome depends on the
  // files written below and not on the account running the test.
  kelm::test::ScopedEnv env({{kelm::test::kHomeVar, home.str()}, {"KELM_TOKEN", std::nullopt}});
  // No configuration file exists yet. That counts as not being logged in, not as a load error, so
  // the user is told which command to run.
  auto st = requireDaemonAuth("work");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "you are not logged in. Run 'kelm login --profile work' first, then start the daemon");
  EXPECT_EQ(requireDaemonAuth("").error().Message(),
            "you are not logged in. Run 'kelm login' first, then start the daemon");
  std::filesystem::create_directories(home / ".kelm/profiles/work");
  writeFile(home / ".kelm/profiles/work/config.json", R"({"token": "kelm_x"})");
  EXPECT_TRUE(requireDaemonAuth("work"));
  // A file that exists but cannot be parsed is reported as a load error; calling it a missing
  // login would hide the damaged configuration.
  writeFile(home / ".kelm/profiles/work/config.json", "{not json");
  auto bad = requireDaemonAuth("work");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("load CLI config: ")) << bad.error().Message();
}

// ---- the whole background start, with scripts in place of the program ----

class BackgroundStartTest : public DaemonCommandTest {
 protected:
  // Uses the default launcher, so a real child process is started. The start runs while the test
  // goes on, which lets a test react to the pid file before collecting the result from the future.
  std::future<Error> StartBackground() {
    return Start("start", {}, [](cli::Command& cmd, Clock& clock) { return runDaemonBackground(cmd, clock); });
  }
  std::string LogPath() const { return daemonLogPathForProfile(Profile()); }
  std::string PidPath() const { return daemonPIDPathForProfile(Profile()); }
};

TEST_F(BackgroundStartTest, ChildExitingAfterInfoLinesOnly) {
  SaveToken();
  // The log already holds an old failure; only what this attempt adds counts.
  std::filesystem::create_directories(Dir());
  writeFile(LogPath(), "t ERR auth token rejected\n");
  // The script appends, so the old rejection stays in front of the offset taken at launch.
  // Replacing the file would make it shorter than that offset and have it read from its start.
  UseSelfExecutable(Native(nlohmann::json::array({{{"write_file", LogPath()}, {"text", "t INF starting daemon\n"},
                                                    {"append", true}},
                                                   {{"exit", 1}}})
                               .dump()));
  auto f = StartBackground();
  Error err = Finish(f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "daemon exited during startup (exit status 1).\nFull log: " + LogPath());
  // The child is the foreground start of the same profile.
  EXPECT_EQ(RecordedArgs(), "daemon start --foreground --profile " + Profile());
  // Its pid was recorded (it names a dead process now).
  EXPECT_FALSE(ReadWholeFile(PidPath()).empty());
}

TEST_F(BackgroundStartTest, RejectedTokenNamesTheProfilesLogin) {
  SaveToken();
  // The marker is written only to stderr and never to daemon.log, so the login advice can appear
  // only if the child's stderr is captured and searched too.
  UseSelfExecutable(Native(R"([{"stderr": "daemon: auth token rejected by server"}, {"exit": 3}])"));
  auto f = StartBackground();
  Error err = Finish(f);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Run 'kelm login --profile " + Profile() + "' to sign in again"), std::string::npos)
      << err.Message();
}

TEST_F(BackgroundStartTest, OnlyTheLogsLast64KiBAreSearched) {
  SaveToken();
  // The marker is written first, then pushed out of the searched window.
  const nlohmann::json pad = {{"write_file", LogPath()},
                              {"text", "t WRN padding padding padding padding padding padding pad\n"},
                              {"append", true}};
  // Each padding line is 58 bytes, so 1200 of them make 69600 bytes, more than the 65536 searched.
  // The marker in front is out of reach although this very attempt wrote it.
  UseSelfExecutable(Native(
      nlohmann::json::array({{{"write_file", LogPath()}, {"text", "t ERR auth token rejected\n"}, {"append", true}},
                             {{"repeat", 1200}, {"step", pad}},
                             {{"exit", 2}}})
          .dump()));
  auto f = StartBackground();
  Error err = Finish(f);
  ASSERT_TRUE(err);
  // The padding lines are warnings, which the noise filter keeps, so they are shown as log output
  // and the exit status is named instead of a login problem.
  EXPECT_TRUE(err.Message().starts_with("daemon exited during startup (exit status 2).\nLog output:"))
      << err.Message().substr(0, 300);
  EXPECT_EQ(err.Message().find("auth token rejected"), std::string::npos);
}

// A child that keeps running: what its control server answers decides the
// outcome; the command never kills it.
TEST_F(BackgroundStartTest, OutcomeFollowsTheLastHealthAnswer) {
  struct Case {
    const char* status;  // nullptr: nothing answers
    std::string want;
  } cases[] = {
      {"running", ""},
      {"starting", "Daemon is still starting after 45s (agent detection / workspace sync is taking longer than "
                   "expected). Check logs:\n  "},
      {nullptr, "Daemon may not have started successfully. Check logs:\n  "},
  };
  SaveToken();
  // The child does not exit by itself, so its end cannot decide the outcome; only the health
  // answers differ between the cases.
  UseSelfExecutable(Native(R"([{"hang": true}])"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? c.status : "nothing");
    err_.str("");
    // Without this the wait below would end at once on the previous case's pid, and the health
    // answer would name a process that has already been killed.
    std::filesystem::remove(PidPath());
    auto f = StartBackground();
    // The health server comes up once the child is recorded, so the first
    // probe (before the launch) finds nothing.
    ASSERT_TRUE(kelm::test::Eventually([&] { return !ReadWholeFile(PidPath()).empty(); }));
    const pid_t pid = std::stoi(ReadWholeFile(PidPath()));
    // Done before the next assertion can leave the test, since the hanging child would otherwise
    // outlive it.
    KillAtEnd(pid);
    std::unique_ptr<testing::FakeControlServer> server;
    if (c.status) {
      // The answer names the child's own pid, as a daemon launched by this start would.
      std::string body = fmt::format(R"({{"status":"{}","pid":{}}})", c.status, pid);
      server = std::make_unique<testing::FakeControlServer>(Port(), [body] { return body; });
      ASSERT_TRUE(server->Start());
    }
    const TimePoint t0 = clock_.Now();
    Error err = Drive(f);
    EXPECT_FALSE(err) << err.Message();
    if (std::string(c.status ? c.status : "") == "running") {
      EXPECT_EQ(Err(), fmt::format("Daemon [{}] started (pid {}, version {})\nLogs: {}\n", Profile(), pid,
                                   cli::BuildVersion(), LogPath()));
      // Two seconds of the injected clock are four poll intervals: a running answer ends the wait
      // early instead of using up the limit.
      EXPECT_LT(clock_.Now() - t0, 2s);
    } else if (c.status) {
      EXPECT_EQ(Err(), c.want + LogPath() + "\n");
      // "starting" is not a final answer, so polling goes on for the full 45 s, 90 intervals of
      // 500 ms.
      EXPECT_GE(clock_.Now() - t0, kStartupTimeout);
    } else {
      // With no answer at all the child may have crashed without logging, so the message points to
      // the captured stderr as well.
      EXPECT_EQ(Err(), c.want + LogPath() + "\n  " + daemonStderrLogPathForProfile(Profile()) + " (crash output)\n");
    }
    EXPECT_TRUE(HeldRunning(pid));
    // The file holds just the digits, without a newline. It stays in place even when the outcome
    // is doubtful, because the child is still alive.
    EXPECT_EQ(ReadWholeFile(PidPath()), std::to_string(pid));
    KillHeld(pid);
  }
}

// The launch that failed decides the text: the first one (with breakaway),
// or the second one inside the job when breakaway was refused. Either way
// no pid file is left.
TEST_F(BackgroundStartTest, LaunchFailureNamesTheLaunchThatFailed) {
  SaveToken();
  UseSelfExecutable(Home() + "/kelm-never-started");
  struct Case {
    Error launchErr;
    std::string want;
  };
  const Case cases[] = {
      {Error::New("boom"), "start daemon: boom"},
      {Error::Make<platform::NoBreakawayLaunchError>(Error::New("boom")), "start daemon (no breakaway): boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int launches = 0;
    auto f = Start("start", {}, [&](cli::Command& cmd, Clock& clock) {
      // Stands in for the platform launcher and fails with the case's error. It captures locals by
      // reference, which holds because Finish collects the result before they go out of scope.
      return runDaemonBackground(cmd, clock, [&](const platform::DetachedSpec&) -> Result<pid_t> {
        ++launches;
        return Fail(c.launchErr);
      });
    });
    Error err = Finish(f);
    EXPECT_EQ(err.Message(), c.want);
    // One call even for the breakaway error: that type already reports a failed second launch, so
    // runDaemonBackground only picks the wording and does not launch again.
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(std::filesystem::exists(PidPath()));
  }
}

TEST_F(BackgroundStartTest, RefusalsLaunchNothing) {
  // The fake program creates this file when run, so its absence at the end proves that none of the
  // refusals launched anything.
  const std::string launched = Home() + "/launched";
  UseSelfExecutable(Script("fake-kelm", "touch '" + launched + "'\n"));
  {
    // No token.
    auto f = StartBackground();
    // Has to come before SaveToken, and before the control server is up, so that the missing token
    // is the only reason to refuse.
    Error err = Finish(f);
    EXPECT_EQ(err.Message(), "you are not logged in. Run 'kelm login --profile " + Profile() +
                                 "' first, then start the daemon");
  }
  SaveToken();
  // The server reads this string by reference for each answer, so one server covers all cases. It
  // is set before a start and left alone until that start has finished.
  std::string body;
  testing::FakeControlServer server(Port(), [&] { return body; });
  ASSERT_TRUE(server.Start());
  const std::string foreign =
      fmt::format("port {} is held by a daemon of another home or user (pid 4242): it is not the daemon recorded in {}, "
                  "so nothing was changed",
                  Port(), PidPath());
  // The recorded pid decides between the first four cases: 4242 answering and 4242 recorded is
  // this daemon, while no record or 4243 makes it a foreign one. An answer without a profile field
  // is not treated as a mismatch.
  struct Case {
    std::string health;
    const char* recorded;  // daemon.pid; nullptr: none
    std::string want;
  } cases[] = {
      {R"({"status":"running","pid":4242,"profile":")" + Profile() + "\"}", "4242",
       "daemon [" + Profile() + "] is already running (pid 4242). Use 'daemon restart' to restart it"},
      {R"({"status":"starting","pid":4242})", "4242",
       "daemon [" + Profile() + "] is already running (pid 4242). Use 'daemon restart' to restart it"},
      // The same profile of another home on the shared port.
      {R"({"status":"running","pid":4242,"profile":")" + Profile() + "\"}", nullptr, foreign},
      {R"({"status":"running","pid":4242,"profile":")" + Profile() + "\"}", "4243", foreign},
      {R"({"status":"running","pid":7,"profile":"qa"})", nullptr,
       fmt::format("port {} is serving profile \"qa\", not \"{}\"", Port(), Profile())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health + " recorded " + (c.recorded ? c.recorded : "none"));
    body = c.health;
    std::filesystem::remove(PidPath());
    if (c.recorded) writeFile(PidPath(), c.recorded);
    auto f = StartBackground();
    Error err = Finish(f);
    ASSERT_TRUE(err) << c.health;
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    // Callers can tell the refusals apart by type and not only by text: just the "qa" answer gives
    // a profile mismatch, and just the two foreign cases give a foreignDaemonError.
    EXPECT_EQ(As<daemonProfileMismatchError>(err) != nullptr, c.health.find("qa") != std::string::npos);
    EXPECT_EQ(As<foreignDaemonError>(err) != nullptr, c.want == foreign);
    // The record is left as it was.
    EXPECT_EQ(std::filesystem::exists(PidPath()), c.recorded != nullptr);
    if (c.recorded) {
      EXPECT_EQ(ReadWholeFile(PidPath()), c.recorded);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(launched));
}

// An earlier daemon process of this home and profile on its way out (its
// port closed, daemon.pid gone or naming a process that has ended) still
// holds daemon.lock: neither a background start nor a foreground one takes
// its place until it ends.
TEST_F(BackgroundStartTest, AnEarlierDaemonProcessHoldingTheLockIsNotReplaced) {
  SaveToken();
  UseSelfExecutable(Native(R"([{"exit": 0}])"));
  const std::string label = "daemon [" + Profile() + "]";
  // This process stands in for the earlier daemon: a second handle's lock
  // conflicts with it as another process's would.
  auto earlier = lockDaemonInstance(Profile(), Port(), label);
  ASSERT_TRUE(earlier) << earlier.error().Message();
  ASSERT_TRUE(earlier->IsOpen());
  const std::string want = fmt::format(
      "{} cannot start: an earlier daemon process of this profile is still running (it holds {}); it may be "
      "finishing an in-progress run. Nothing was changed; try again once it has ended",
      label, daemonLockPathForProfile(Profile()));
  for (bool recordedDead : {false, true}) {
    SCOPED_TRACE(recordedDead ? "daemon.pid names an ended process" : "no daemon.pid");
    std::filesystem::remove(PidPath());
    if (recordedDead) {
      // Gets the pid of a process that has really ended: the script exits at once, its pid is
      // written down, and Wait collects it before the start looks at the record.
      auto c = platform::Cmd::Command(Native(R"([{"exit": 0}])"));
      ASSERT_TRUE(c->Start());
      writeFile(PidPath(), std::to_string(c->Pid()));
      (void)c->Wait();
      // The helper process ran the same recording script. Its record has to go, or the check for
      // launched daemons below would find it.
      std::filesystem::remove(RecordDir() + "/argv.json");
    }
    auto f = StartBackground();
    Error err = Finish(f);
    EXPECT_EQ(err.Message(), want);
    // A foreground start takes the lock through this call, so it must be refused with the same
    // text as the background start.
    auto second = lockDaemonInstance(Profile(), Port(), label);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), want);
    EXPECT_EQ(RecordedArgs(), "") << "a daemon was launched";
  }

  // Once it has ended, the start goes ahead.
  earlier->Close();
  auto f = StartBackground();
  Error err = Finish(f);
  ASSERT_TRUE(err);
  // The script exits with 0, so the text has no status in brackets. Reaching this message shows
  // that the start got past the lock check and launched the child.
  EXPECT_TRUE(err.Message().starts_with("daemon exited during startup.")) << err.Message();
  EXPECT_EQ(RecordedArgs(), "daemon start --foreground --profile " + Profile());
  // The lock can be taken again, so the finished start did not keep it for itself.
  auto again = lockDaemonInstance(Profile(), Port(), label);
  EXPECT_TRUE(again) << again.error().Message();
}

// A status or a start's check takes the lock for a moment when it finds it
// free: a daemon that starts just then tries again and runs.
TEST_F(BackgroundStartTest, AProbeHoldingTheLockForAMomentDoesNotStopADaemonStarting) {
  const std::string label = "daemon [" + Profile() + "]";
  // The lock file lives in the profile's directory, which has to exist before the file can be
  // opened.
  ASSERT_TRUE(platform::MkdirAll(daemonDirForProfile(Profile()), 0755));
  auto probe = platform::OpenLockFile(daemonLockPathForProfile(Profile()));
  ASSERT_TRUE(probe);
  ASSERT_EQ(platform::LockFileExclusiveNonBlocking(*probe), Result<bool>(true));

  FakeClock clock;
  std::optional<Result<platform::LockFile>> got;
  std::thread starting([&] { got.emplace(lockDaemonInstance(Profile(), Port(), label, clock)); });
  // Its first attempt found the lock held; the probe lets go.
  const bool paused = clock.BlockUntil(1, 10s);
  // Released before the clock moves, so the second attempt finds the lock free. Advancing first
  // could let the retry run into the probe again.
  platform::ReleaseLockFile(*probe);
  clock.Advance(kLockRetryPause);
  starting.join();
  ASSERT_TRUE(paused) << "the start did not wait to try again";
  // Two layers are checked: the optional is filled once the thread has run, and the Result inside
  // it tells whether the lock was taken. The join above makes reading it from this thread safe.
  ASSERT_TRUE(got && *got) << (got ? got->error().Message() : "");
  EXPECT_TRUE((*got)->IsOpen());
}

}  // namespace
}  // namespace background_start_test
}  // namespace kelm::daemon
