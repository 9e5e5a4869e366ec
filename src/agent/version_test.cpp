/*
 * Checks version parsing and the two version gates on plain strings, then runs the real probe
 * against a scripted fake agent. The probe tests cover the answer picked, the wording of errors,
 * and that ending a probe also ends the processes it started. For that the fake agent writes its
 * grandchildren's pids to a file in the test's directory, and the tests read the file both to know
 * when the tree is up and to see that it is gone. The last test covers the warning about launch
 * flags that are set twice.
 */
#include "agent/version.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/temp_dir.h"

namespace kelm::agent {
namespace version_test {
namespace {

namespace fs = std::filesystem;

TEST(VersionTest, ExtractVersionLine) {
  struct Case {
    std::string in, line;
    bool found;
  } cases[] = {
      {"Agent CLI\n  release 2.1.3 (build 77)  \nv9.9.9\n", "release 2.1.3 (build 77)", true},
      {"v1.0.0", "v1.0.0", true},
      {"\n\n 1.2 \n", "1.2", false},
      {"", "", false},
  };
  // In the first sample the opening line has no version, so the second is returned trimmed and
  // v9.9.9 is not reached. " 1.2 " lacks a third part, so the fallback returns the trimmed output
  // with false.
  for (const auto& c : cases) EXPECT_EQ(extractVersionLine(c.in), std::make_pair(c.line, c.found)) << c.in;
}

TEST(VersionTest, ParseSemver) {
  auto ok = parseSemver("agent 10.0.1-beta");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->major, 10);
  EXPECT_EQ(ok->minor, 0);
  EXPECT_EQ(ok->patch, 1);
  auto bad = parseSemver("1.2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cannot parse version \"1.2\"");
}

// An empty want stands for no error. "whatever" passes for kimi because a type without a minimum
// returns before its version is parsed, while "no version" for opencode fails in the parse and
// carries both messages, outer one first.
TEST(VersionTest, CheckMinVersion) {
  struct Case {
    std::string type, detected, want;
  } cases[] = {
      {"claude", "2.0.0", ""},
      {"claude", "1.99.99", "claude version 1.99.99 is below minimum required 2.0.0 — please upgrade"},
      {"codex", "0.99.1", "codex version 0.99.1 is below minimum required 0.100.0 — please upgrade"},
      {"codex", "codex-cli 0.100.0", ""},
      {"kimi", "whatever", ""},
      {"opencode", "no version", "cannot parse detected opencode version \"no version\": cannot parse version \"no version\""},
  };
  for (const auto& c : cases) {
    Error e = CheckMinVersion(c.type, c.detected);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.type << " " << c.detected;
  }
  Error below = CheckMinVersion("claude", "1.99.99");
  // The error must keep its type, not just its wording, so that a caller can read the minimum from
  // it.
  auto* typed = As<BelowMinimumError>(below);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Minimum, "2.0.0");
}

TEST(VersionTest, SupportsTaskSupplement) {
  struct Case {
    std::string type, version;
    bool want;
  } cases[] = {
      {"grok", "1.0.13", false}, {"grok", "1.0.14", true},   {"claude", "2.1.110", true},
      {"claude", "2.1.99", false}, {"codex", "0.100.0", true}, {"kimi", "99.0.0", false},
      {"grok", "garbage", false},
  };
  // 2.1.99 is refused against 2.1.110 because the patch numbers compare as 99 < 110, and kimi is
  // refused at 99.0.0 because it is not in the table.
  for (const auto& c : cases) EXPECT_EQ(SupportsTaskSupplement(c.type, c.version), c.want) << c.type << c.version;
}

// Each of the two conditions is broken in turn, and neither refusal may log anything. The accepted
// case wraps the wait-delay error first, which shows that it is looked for inside a wrapped error
// and not only at the top.
TEST(VersionTest, SalvageOnlyWaitDelayWithVersionLine) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  EXPECT_FALSE(salvageProbeAnswer("/x", {}, &logger, "--version", false, platform::ErrWaitDelay()));
  EXPECT_FALSE(salvageProbeAnswer("/x", {}, &logger, "--version", true, Error::New("exit status 1")));
  EXPECT_EQ(capture->Records().size(), 0u);
  EXPECT_TRUE(salvageProbeAnswer("/x", {"--a", "b"}, &logger, "--version", true, Wrap(platform::ErrWaitDelay(), "w")));
  auto rec = capture->Find("agent: CLI answered but left its output pipes open; using the answer and reaping the tree");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("command")->Text(), "/x --a b");
  EXPECT_EQ(rec->Find("probe")->Text(), "--version");
}

// The probed program is the fake stream agent installed under a name; its
// scenario says what it prints for the arguments it gets.
class DetectVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kelm::test::MakeTempDir("kelm-version-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The scenario travels in an environment variable that the started program reads, so install has
  // to come before the probe. If installing fails, the expectation records it and an empty path is
  // returned.
  std::string install(const std::string& name, const nlohmann::json& scenario) {
    auto p = test::InstallFakeAgent(dir_.string(), name, "stream");
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    env_.Set(std::string(test::kFakeAgentScenarioVar), scenario.dump());
    env_.Set(std::string(test::kFakeAgentRecordDirVar), dir_.string());
    return p.value_or("");
  }
  fs::path dir_;
  test::ScopedEnv env_{};
};

// How a killed child's end reads: Windows has no signals, and a process
// ended through its job reports exit status 1.
#ifdef _WIN32
constexpr const char* kKilledStatus = "exit status 1";
#else
constexpr const char* kKilledStatus = "signal: killed";
#endif

// The scenario exits with 9 unless the arguments are exactly the prefix and then --version, so a
// lost or reordered prefix fails the probe. The first line printed has no version number and must
// be passed over.
TEST_F(DetectVersionTest, ProbesWithPrefixAndPicksVersionLine) {
  // Only the prefix followed by --version gets the answer.
  std::string path = install("agent", {{"when",
                                        {{{"args", {"--profile", "x", "--version"}},
                                          {"steps", {{{"stdout_raw", "args: --profile x --version"}},
                                                     {{"stdout_raw", "release 2.1.3 (build 77)"}}}}}}},
                                       {"steps", {{{"exit", 9}}}}});
  auto v = detectCLIVersion(Background(), NewCommand(path, {"--profile", "x"}));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "release 2.1.3 (build 77)");
}

// A missing version is not an error at this stage, as long as the program itself ends well.
TEST_F(DetectVersionTest, NoVersionLineReturnsTrimmedOutput) {
  std::string path = install("agent", nlohmann::json::array({{{"stdout_raw", "  dev build  "}}}));
  auto v = detectCLIVersion(Background(), NewCommand(path, {}));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "dev build");
}

TEST_F(DetectVersionTest, FailuresNameTheCommand) {
  std::string failing = install("failing", nlohmann::json::array({{{"stderr", "bad flag"}}, {{"exit", 2}}}));
  auto v = detectCLIVersion(Background(), NewCommand(failing, {"--p"}));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "detect version for " + failing + " --p: exit status 2");
  // The wrapping adds the command to the message but must leave the exit error within reach,
  // together with what the program wrote to stderr.
  auto* exit_err = As<platform::ExitError>(v.error());
  ASSERT_NE(exit_err, nullptr);
  EXPECT_EQ(exit_err->Stderr, "bad flag\n");

#ifndef _WIN32  // the placeholder is started as a program file: POSIX only (see ExecFormatTest)
  std::string shim = std::string(KELM_FIXTURES_DIR) + "/npm_shim/node_modules/agentx/bin/agentx";
  auto s = detectCLIVersion(Background(), NewCommand(shim, {}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("is the bin entry of npm package agentx"), std::string::npos)
      << s.error().Message();
  // rfind with position 0 can match only at the start, so this is a prefix test; the explanation
  // checked above may follow it.
  EXPECT_EQ(s.error().Message().rfind("detect version for " + shim + ": fork/exec " + shim, 0), 0u);
#endif
}

// Two ways of being cancelled are covered. A context that is already cancelled must surface as the
// cancel error, while one cancelled during the run reports how the killed program ended.
TEST_F(DetectVersionTest, ProbeEndedByContextTakesItsTreeAlong) {
  // Two grandchildren (their pids go to grandchildren.txt), then nothing.
  const nlohmann::json slowScenario = nlohmann::json::array(
      {{{"spawn", {{"sleep_ms", 30000}}}}, {{"spawn", {{"sleep_ms", 30000}}}}, {{"hang", true}}});
  std::string slow = install("slow", slowScenario);
  {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto v = detectCLIVersion(ctx, NewCommand(slow, {}));
    ASSERT_FALSE(v);
    EXPECT_TRUE(Is(v.error(), ErrCanceled())) << v.error().Message();
  }
  // The first probe may have left pids behind, and the count below must see only those of the
  // second run.
  fs::remove(dir_ / "grandchildren.txt");
  // Ended once both grandchildren are up (a fixed short deadline could end
  // the probe before a slow host, wine for one, has started the second);
  // the outer deadline only keeps a broken run from hanging.
  auto [outer, cancel_outer] = WithTimeout(Background(), std::chrono::seconds(20));
  auto [ctx, cancel] = WithCancel(outer);
  // The probe blocks the test's own thread, so the cancelling has to come from another one. It
  // polls every 5 ms until two pids can be read, or until it is told to stop.
  std::jthread ender([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::ifstream in(dir_ / "grandchildren.txt");
      int n = 0;
      for (pid_t pid = 0; in >> pid;) ++n;
      if (n >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto v = detectCLIVersion(ctx, NewCommand(slow, {}));
  // If the probe returned before both grandchildren were up, the thread would still be polling,
  // and without this request the join would not return.
  ender.request_stop();
  ender.join();
  cancel_outer();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "detect version for " + slow + ": " + kKilledStatus);
  std::vector<pid_t> grandchildren;
  std::ifstream in(dir_ / "grandchildren.txt");
  for (pid_t pid = 0; in >> pid;) grandchildren.push_back(pid);
  // Exactly two pids are required first, since the loop below would pass without checking anything
  // on an empty list.
  ASSERT_EQ(grandchildren.size(), 2u);
  for (pid_t pid : grandchildren) {
    bool alive = true;
    // A killed process may take a moment to disappear, so each one gets up to 300 checks 10 ms
    // apart, about 3 seconds.
    for (int i = 0; i < 300 && alive; ++i) {
      alive = test::ProcessAlive(pid);
      if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive) << pid;
  }
}

// The probe's own time limit, on a clock of the test's own: a program that
// never answers is ended, with what it started, once 10 s have passed on
// that clock, and not a moment before.
TEST_F(DetectVersionTest, AProgramThatNeverAnswersIsEndedAtTheLimit) {
  std::string slow =
      install("slow", nlohmann::json::array({{{"spawn", {{"sleep_ms", 30000}}}}, {{"hang", true}}}));
  FakeClock clock;
  // The probe runs on its own thread because this one has to move the clock while the probe waits.
  // Time on the fake clock passes only through Advance, so a slow host cannot use up the limit.
  auto probe = std::async(std::launch::async,
                          [&] { return detectCLIVersion(Background(), NewCommand(slow, {}), clock); });
  // Returns 0 while the file is missing or still empty, which lets the wait below call it
  // repeatedly.
  auto grandchild = [&] {
    std::ifstream in(dir_ / "grandchildren.txt");
    pid_t pid = 0;
    return in >> pid ? pid : pid_t(0);
  };
  // The limit is armed and the program is running (it has started its
  // grandchild), however long its start took.
  ASSERT_TRUE(clock.BlockUntil(1));
  ASSERT_TRUE(test::Eventually([&] { return grandchild() != 0; }));
  // This brings the clock to 9.999 s, where the timer must still be pending; the single
  // millisecond added afterwards reaches 10 s and must end the probe.
  clock.Advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u) << "the limit passed early";
  clock.Advance(std::chrono::milliseconds(1));
  // This wait is in real time and bounded, so a probe that ignores its limit fails here instead of
  // blocking in get().
  ASSERT_EQ(probe.wait_for(test::kHangGuard), std::future_status::ready);
  auto v = probe.get();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "detect version for " + slow + ": " + kKilledStatus);
  const pid_t pid = grandchild();
  EXPECT_TRUE(test::Eventually([&] { return !test::ProcessAlive(pid); })) << pid;
}

TEST(LaunchOverlapTest, WarnsOncePerPrefixFlagSetAgain) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger logger(capture);
  // Only --model is reported: it matches although one side writes it as "--model=x" and the other
  // as a separate word. --keep is set on one side only, and "word" is on both sides but is not a
  // flag.
  warnLaunchPrefixOverlap({"--model=x", "--keep", "word"}, {"--model", "y", "word"}, &logger);
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "custom runtime fixed_args set a flag the runtime also sets; the runtime's value wins");
  EXPECT_EQ(recs[0].Find("flag")->Text(), "--model");
  // Neither an empty prefix nor a null logger may add a record, so the count stays at 1; the
  // second call also shows that an overlap without a logger is tolerated.
  warnLaunchPrefixOverlap({}, {"--model"}, &logger);
  warnLaunchPrefixOverlap({"--model"}, {"--model"}, nullptr);
  EXPECT_EQ(capture->Records().size(), 1u);
}

}  // namespace
}  // namespace version_test
}  // namespace kelm::agent
