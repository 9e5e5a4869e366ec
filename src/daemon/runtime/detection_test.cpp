/*
 * Checks agent program detection from single probes up to whole passes, plus the frame parser and
 * the JSON form of offline reasons. Both fixtures overwrite slots of the shared operations table
 * in SetUp and put the saved copy back in TearDown. In the scripted fixture a test queues steps
 * under a program's path; the version slot takes one per call and moves the fake clock by its
 * duration. Driven runs the code under test on a second thread and steps that clock over the retry
 * waits. The daz profile test and the last pass test start real child processes.
 */
#include "daemon/runtime/detection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/process/exec_format.h"
#include "agent/version.h"
#include "base/clock.h"
#include "daemon/api/api_records.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/display_names.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "daemon/api/wire_codec.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace kelm::daemon {
namespace detection_test {
namespace {

namespace fs = std::filesystem;

// A program's file name: on Windows the extension makes a file one.
std::string exeName(const std::string& name) {
#ifdef _WIN32
  return name + ".exe";
#else
  return name;
#endif
}
using namespace std::chrono_literals;

// A fixture file that exists on disk, because the repair command is worked out from the package
// folder around it. Its version probe is scripted, so the file itself is not run.
const std::string kShim = std::string(KELM_FIXTURES_DIR) + "/npm_shim/node_modules/agentx/bin/agentx";

// One answer of the scripted version probe: how long it takes on the fake
// clock, and what it returns.
struct probeStep {
  // Added to the fake clock before the result is returned, so the probe sees it as the duration of
  // the attempt.
  Duration took{0};
  Result<std::string> result;
};

Result<std::string> fails(const std::string& text) { return Fail(Error::New(text)); }
// Wraps ENOEXEC the way a failed process start reports it, which is what lets the probe tell a
// wrong executable format from other failures.
Result<std::string> execFormat() { return Fail(platform::MakePathError("fork/exec", kShim, ENOEXEC)); }

// Probes through scripted slots on a fake clock. Every program is pinned to
// its own path, so the launch-path healing needs no version probe and every
// call of the version slot is the probe's own.
class DetectionTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    // ops() is shared by the whole process, so the full table is copied before any slot is
    // replaced. Without the restore in TearDown these lambdas, which hold this fixture's pointer,
    // would outlive it.
    saved = ops();
    SetEnv("SHELL", "");
    ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
    // Returns an existing path unchanged, so the path the probe runs is the same string that keys
    // steps and calls.
    ops().launchPath = [](const std::string& path) -> Result<std::string> {
      if (fs::exists(path)) return path;
      return Fail(Errorf("lstat {}: no such file or directory", path));
    };
    ops().detectVersion = [this](const Context&, const agent::Command& cmd) -> Result<std::string> {
      probeStep step;
      {
        std::lock_guard l(mu);
        // Counted before the step is chosen, so failing answers count as calls too.
        ++calls[cmd.Path];
        auto& queue = steps[cmd.Path];
        // A path with no steps left falls back to the test's own function or to a good 2.0.0, so
        // tests script the programs that misbehave and leave the others out.
        if (queue.empty()) {
          step = {0ms, fallback ? fallback() : Result<std::string>("2.0.0")};
        } else {
          step = queue.front();
          queue.pop_front();
        }
      }
      // The lock is released by now, so other probes of a pass can take their steps while the
      // clock moves.
      if (step.took > 0ms) fake.Advance(step.took);
      return step.result;
    };
    // Two version strings steer the outcome: "0.1.0" gives the typed error that is final,
    // "garbage" an untyped one that is retried. Everything else, the empty version included,
    // passes.
    ops().checkMinVersion = [](std::string_view type, const std::string& v) -> Error {
      if (v == "0.1.0") return Error::Make<agent::BelowMinimumError>(std::string(type), v, "1.0.0");
      if (v == "garbage") return Errorf("cannot parse detected {} version {}", type, v);
      return Error();
    };
    Config cfg;
    cfg.ServerBaseURL = "https://api.example.test/";
    cfg.DeviceName = deviceName;
    // The daemon gets the fake clock, so both the fast-fail window and the retry delay are
    // measured on time the test controls.
    d = New(cfg, Logger(capture), fake);
  }
  void TearDown() override { ops() = saved; }

  // An executable file in the temporary bin folder, pinned for provider.
  AgentEntry Program(const std::string& provider) {
    fs::path p = bin.path() / exeName(provider);
    // The script is not run, since the version slot is scripted, but the file must exist for the
    // launchPath slot to accept it.
    std::ofstream(p) << "#!/bin/sh\necho 2.0.0\n";
    ::chmod(p.string().c_str(), 0755);
    // The pin starts with an empty version, which lets a test see the detected one being written
    // into it.
    d->resolvedPaths[provider] = {p.string(), ""};
    return AgentEntry{p.string(), provider, ""};
  }

  // Runs fn on its own thread and, while it runs, moves the fake clock over
  // every retry wait it arms.
  template <class F>
  auto Driven(F fn) {
    // The probe blocks in its retry wait until somebody moves the fake clock, so it needs a thread
    // of its own; calling it directly would hang on the first retry.
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(1ms) != std::future_status::ready) {
      // Moves by exactly one retry delay and only while a timer is armed, so the total stays
      // predictable: a 200 ms failure and one wait add up to 700 ms.
      if (fake.PendingTimers() > 0) fake.Advance(probeRetryDelay);
    }
    return fut.get();
  }

  std::vector<LogRecord> AtLevel(LogLevel level) {
    std::vector<LogRecord> out;
    for (auto& r : capture->Records()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }

  std::string deviceName;
  Operations saved;
  kelm::test::TempDir bin{"kelm-detect-bin-"};
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  // Guards steps and calls, because a pass runs the version slot on several threads. Tests read
  // both without it once the pass has returned.
  std::mutex mu;
  // Keyed by program path and consumed from the front, one step per version call.
  std::map<std::string, std::deque<probeStep>> steps;
  std::map<std::string, int> calls;
  // Stays in force for any number of calls, unlike a queued step; it is run with mu held, so it
  // must not take that lock again.
  std::function<Result<std::string>()> fallback;
};

// Walks the retry rules through a table of answers. A case passes when the outcome, the number of
// version calls and the logged records agree, so an extra or a missing attempt shows even if the
// final result is right.
TEST_F(DetectionTest, ProbeAttempts) {
  struct tcase {
    const char* name;
    std::vector<probeStep> steps;
    probeOutcome kind;
    std::string version;
    std::string reason;  // exact, or a prefix when it ends in "*"
    int calls;
    const char* warning;  // the one warning, or nullptr for none
    int attempts;         // the warning's attempts field; 0: it has none
    const char* debug;    // a debug record that must be there, or nullptr
    // A version put on record before the probe, for the case in which the program prints none.
    std::string known = "";
    // The context is cancelled before the probe starts. The scripted version slot ignores it, so
    // the first answer still arrives and it is the retry wait that ends early.
    bool cancelled = false;
  };
  // The window is 1000 ms and the comparison is strict: 200 ms earns a second attempt, exactly 1 s
  // does not. Where a second step is listed but one call is expected, the unused good answer would
  // turn the result usable if the probe wrongly tried again.
  const tcase cases[] = {
      {"a failure after 3 s is not retried", {{3s, fails("timed out")}}, probeOutcome::detectionFailed, "",
       "version detection failed: timed out", 1, "skip registering runtime", 1, nullptr},
      {"a 0.2 s failure is retried after the delay", {{200ms, fails("busy")}, {0ms, "2.1.0"}}, probeOutcome::usable,
       "2.1.0", "", 2, nullptr, 0, "agent version probe failed; retrying"},
      {"two fast failures give up with the last error", {{100ms, fails("one")}, {100ms, fails("two")}},
       probeOutcome::detectionFailed, "", "version detection failed: two", 2, "skip registering runtime", 2,
       "agent version probe failed; retrying"},
      {"a failure taking exactly the window is slow", {{1s, fails("slow")}, {0ms, "2.0.0"}},
       probeOutcome::detectionFailed, "", "version detection failed: slow", 1, "skip registering runtime", 1,
       nullptr},
      {"below the minimum is final", {{0ms, "0.1.0"}, {0ms, "2.0.0"}}, probeOutcome::belowMinimum, "0.1.0",
       "claude version 0.1.0 is below minimum required 1.0.0 — please upgrade", 1,
       "skip registering runtime: version too old", 0, nullptr},
      {"an unparseable version is retried", {{0ms, "garbage"}, {0ms, "2.0.0"}}, probeOutcome::usable, "2.0.0", "", 2,
       nullptr, 0, "agent version unparseable; retrying"},
      {"a program that cannot run here", {{0ms, execFormat()}, {0ms, execFormat()}}, probeOutcome::notExecutable, "",
       "agent CLI is not executable: *", 2, "skip registering runtime: agent CLI is not executable on this machine", 2,
       nullptr},
      {"an empty version reads as the last known one", {{0ms, ""}}, probeOutcome::usable, "1.9.0", "", 1,
       "agent CLI reported no version; keeping the previous one", 0, "agent version detected", "1.9.0"},
      {"cancellation ends the retry wait with the first error", {{0ms, fails("busy")}, {0ms, "2.0.0"}},
       probeOutcome::detectionFailed, "", "version detection failed: busy", 1, "skip registering runtime", 1,
       nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    // The cases share one daemon, so a version left by the case before could otherwise pass for
    // the one expected here.
    d->agentVersions.clear();
    if (!c.known.empty()) d->setAgentVersion("claude", c.known);
    AgentEntry entry = Program("claude");
    steps[entry.Path] = {c.steps.begin(), c.steps.end()};
    calls.clear();
    auto [ctx, cancel] = WithCancel(Background());
    if (c.cancelled) cancel();

    probeResult r = Driven([&] { return d->probeBuiltinRuntime(ctx, "claude", entry); });

    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.version, c.version);
    // Only the start is compared, because the rest of an exec format message comes from the
    // platform's own error text.
    if (c.reason.ends_with("*")) {
      EXPECT_TRUE(r.reason.starts_with(c.reason.substr(0, c.reason.size() - 1))) << r.reason;
    } else {
      EXPECT_EQ(r.reason, c.reason);
    }
    // Catches a retry that happened, or was left out, without changing the answer.
    EXPECT_EQ(calls[entry.Path], c.calls);
    auto warnings = AtLevel(LogLevel::kWarn);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      // Zero marks the warnings that carry no attempts field, such as the one for a version below
      // the minimum.
      if (c.attempts > 0) {
        ASSERT_NE(warnings[0].Find("attempts"), nullptr);
        EXPECT_EQ(warnings[0].Find("attempts")->Text(), std::to_string(c.attempts));
      }
    }
    if (c.debug) {
      EXPECT_EQ(capture->Count(c.debug), 1u);
    }
    // The case with a known version is left out: the probe hands the raw empty answer to the pin,
    // so the pin need not show the 1.9.0 that is reported.
    if (c.kind == probeOutcome::usable && c.known.empty()) {
      EXPECT_EQ(d->agentVersion("claude"), c.version);
      EXPECT_EQ(d->resolvedPaths["claude"].version, c.version) << "the pin follows the detected version";
    }
  }
}

// Adds up the time spent: 200 ms for the failed attempt, 500 ms for the delay and nothing for the
// second attempt. A probe that skipped the delay or waited twice would miss the 700 ms.
TEST_F(DetectionTest, RetryWaitsHalfASecondOnTheClock) {
  AgentEntry entry = Program("claude");
  steps[entry.Path] = {{200ms, fails("busy")}, {0ms, "2.0.0"}};
  const TimePoint start = fake.Now();
  probeResult r = Driven([&] { return d->probeBuiltinRuntime(Background(), "claude", entry); });
  EXPECT_EQ(r.kind, probeOutcome::usable);
  EXPECT_EQ(fake.Now() - start, 700ms);
}

TEST_F(DetectionTest, ReResolvedProgramTooOldIsRetriedOnceThenFinal) {
  // The entry point now leads to a new program whose version is too old:
  // the heal refuses it, and so does the probe, after one fast retry.
  AgentEntry entry = Program("claude");
  // Without a pin the probe has to resolve the entry point again, which is the route that can
  // reject a program.
  d->resolvedPaths.clear();
  fs::path newer = bin.path() / exeName("claude-2");
  std::ofstream(newer) << "#!/bin/sh\n";
  ::chmod(newer.string().c_str(), 0755);
  // Each lookup leads to the newer file, so the old path can be probed only if the code falls back
  // to it by mistake.
  ops().launchPath = [&](const std::string&) -> Result<std::string> { return newer.string(); };
  // Both attempts find 0.1.0. The first takes no time and so earns the retry; the second has no
  // attempt left and returns belowMinimum.
  steps[newer.string()] = {{0ms, "0.1.0"}, {0ms, "0.1.0"}};

  probeResult r = Driven([&] { return d->probeBuiltinRuntime(Background(), "claude", entry); });

  EXPECT_EQ(r.kind, probeOutcome::belowMinimum);
  EXPECT_EQ(r.version, "0.1.0");
  EXPECT_EQ(r.reason, "claude version 0.1.0 is below minimum required 1.0.0 — please upgrade");
  EXPECT_EQ(calls[newer.string()], 2);
  EXPECT_EQ(calls[entry.Path], 0) << "the refused program decides; the old file is not probed";
  EXPECT_EQ(capture->Count("re-resolved agent version too old; retrying probe"), 1u);
  EXPECT_EQ(capture->Count("skip registering runtime: re-resolved version too old"), 1u);
}

TEST_F(DetectionTest, FirstProbeOfAnUnpinnedProgramRunsItOnce) {
  // The launch-path healing probes a program it pins; that answer serves the
  // pass. Once pinned, each pass probes it again (upgrades in place).
  AgentEntry entry = Program("claude");
  d->resolvedPaths.clear();
  // Two different answers show how often the program ran: a first pass that probed again after the
  // pin would use up both and report 2.2.0 instead of 2.1.0.
  steps[entry.Path] = {{0ms, "2.1.0"}, {0ms, "2.2.0"}};

  probeResult first = Driven([&] { return d->probeBuiltinRuntime(Background(), "claude", entry); });
  EXPECT_EQ(first.kind, probeOutcome::usable);
  EXPECT_EQ(first.version, "2.1.0");
  EXPECT_EQ(calls[entry.Path], 1);
  EXPECT_EQ(d->resolvedPaths["claude"].path, entry.Path);

  probeResult second = Driven([&] { return d->probeBuiltinRuntime(Background(), "claude", entry); });
  EXPECT_EQ(second.version, "2.2.0");
  EXPECT_EQ(calls[entry.Path], 2);
  EXPECT_EQ(d->agentVersion("claude"), "2.2.0");
}

// One pass with all three kinds of result at once: three usable programs, one verdict and one
// plain failure. It also checks what the pass leaves behind in the daemon, namely the skipped
// programs and the demotions.
TEST_F(DetectionTest, PassFilesRecordsVerdictsAndFailures) {
  d->cfg.DeviceName = "box";
  AgentTable table;
  // The names are not in alphabetical order here, while the records are expected sorted by
  // provider.
  for (const char* p : {"omp", "codex", "claude", "kimi", "grok"}) table[p] = Program(p);
  steps[table["kimi"].Path] = {{0ms, "0.1.0"}};
  // 3 s is beyond the fast-fail window, so grok fails after one call. The clock is shared by the
  // whole pass, but the other programs do not retry, so the jump does not affect them.
  steps[table["grok"].Path] = {{3s, fails("hung")}};
  d->publishAgents(table);
  // Must be gone afterwards, which shows that a pass replaces the skipped programs and does not
  // add to them.
  d->setSkippedAgents({{"stale", "from an earlier pass"}});
  // codex was demoted before this round started: usable again, the hold is
  // lifted; a demotion newer than the round stays.
  d->demotedProviders["codex"] = demotionRecord{"old verdict", std::nullopt, 0};
  // The last field is the demotion's sequence number. 5 lies above the number this pass takes at
  // its start, so omp stays demoted although its probe succeeds; codex with 0 is released.
  d->demotedProviders["omp"] = demotionRecord{"new verdict", std::nullopt, 5};

  detectionResult r = Driven([&] { return d->detectBuiltinRuntimes(Background()); });

  std::vector<runtimeRecord> want = {
      {{"name", "Claude (box)"}, {"status", "online"}, {"type", "claude"}, {"version", "2.0.0"}},
      {{"name", "Codex (box)"}, {"status", "online"}, {"type", "codex"}, {"version", "2.0.0"}},
      {{"name", "Oh-My-Pi (box)"}, {"status", "online"}, {"type", "omp"}, {"version", "2.0.0"}},
  };
  EXPECT_EQ(r.records, want);
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts["kimi"],
            (runtimeVerdict{"kimi version 0.1.0 is below minimum required 1.0.0 — please upgrade", std::nullopt}));
  EXPECT_EQ(r.failures, (std::map<std::string, std::string>{{"grok", "version detection failed: hung"}}));
  // kimi stands here although it is a verdict and not a failure: the skipped map takes every
  // program that did not come out usable.
  EXPECT_EQ(d->skippedAgents, (std::map<std::string, std::string>{
                                  {"grok", "version detection failed: hung"},
                                  {"kimi", "kimi version 0.1.0 is below minimum required 1.0.0 — please upgrade"}}));
  EXPECT_FALSE(d->demotedProviders.contains("codex"));
  EXPECT_TRUE(d->demotedProviders.contains("omp"));
}

TEST_F(DetectionTest, BareDisplayNameWithoutDeviceName) {
  d->publishAgents({{"qwen", Program("qwen")}});
  // Called without Driven, because the good default answer arms no retry wait.
  detectionResult r = d->detectBuiltinRuntimes(Background());
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].at("name"), "Qwen Code");
}

// Follows one broken program over several passes to find the moment a repeated failure becomes a
// verdict, and shows that one good probe in between starts the count again.
TEST_F(DetectionTest, NotExecutableBecomesAVerdictAfterSixtySecondsOfFailing) {
  AgentEntry shim{kShim, "agentx", ""};
  d->resolvedPaths["claude"] = {kShim, ""};
  d->publishAgents({{"claude", shim}});
  // Read by the fallback through a reference. It is changed between passes alone, when no probe is
  // running.
  bool broken = true;
  fallback = [&]() -> Result<std::string> { return broken ? execFormat() : Result<std::string>("2.0.0"); };
  auto pass = [&] { return Driven([&] { return d->detectBuiltinRuntimes(Background()); }); };

  const std::string reason = "agent CLI is not executable: " + execFormat().error().Message();
  auto repair = agent::execFormatRepairForShell(kShim, agent::hostExecHost().shell);
  ASSERT_TRUE(repair.has_value()) << "the fixture is an npm placeholder with a postinstall step";

  // First sighting, then 59 s of failing: failures only.
  detectionResult r = pass();
  EXPECT_TRUE(r.verdicts.empty());
  EXPECT_EQ(r.failures["claude"], reason);
  // Taken after the pass because the failure is filed at the end of the probe, when its one retry
  // delay has already gone by.
  const TimePoint first = fake.Now();
  // The pass itself uses one more delay, so it is started that much early: 58.5 s plus 0.5 s files
  // the failure at exactly 59 s.
  fake.AdvanceTo(first + 59s - probeRetryDelay);
  r = pass();
  EXPECT_TRUE(r.verdicts.empty()) << "only " << (fake.Now() - first).count() << "ns of failing";
  EXPECT_EQ(d->skippedAgents["claude"], reason);

  // Started at 59.5 s and filed at 60 s, so the end of the window already counts as confirmed.
  fake.AdvanceTo(first + 60s - probeRetryDelay);
  r = pass();
  ASSERT_TRUE(r.verdicts.contains("claude"));
  EXPECT_TRUE(r.failures.empty());
  // The last field is false because installing is not passed on for a program of the wrong format.
  RuntimeOfflineReason off{"not_executable", reason, repair, false};
  EXPECT_EQ(r.verdicts["claude"], (runtimeVerdict{reason, off}));

  // One usable probe starts the window again.
  broken = false;
  r = pass();
  EXPECT_EQ(r.records.size(), 1u);
  broken = true;
  // A new first sighting. Had the good pass not cleared the old one, more than 60 s would have
  // gone by and this would be a verdict at once.
  r = pass();
  EXPECT_TRUE(r.verdicts.empty());
  fake.Advance(30s);
  r = pass();
  EXPECT_TRUE(r.verdicts.empty());
  // The pass before filed its failure at 30.5 s after the new first sighting; with another 30 s
  // and its own delay this one files at 61 s and is confirmed.
  fake.Advance(30s);
  r = pass();
  EXPECT_TRUE(r.verdicts.contains("claude"));
}

// A path as it stands inside a JSON string: Windows' backslashes doubled.
std::string jsonEscapedBackslashes(const std::string& path) {
  std::string out;
  for (char c : path) {
    // One backslash goes in front of the original one, so a single backslash comes out as two.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Compares the exact JSON text, so a renamed key, a changed order or an empty member that is no
// longer left out fails the test.
TEST(RuntimeVerdictTest, OfflineReasonsOnTheWire) {
  const std::string shell = agent::hostExecHost().shell;
  // The repair command in the host's shell: PowerShell on Windows.
#ifdef _WIN32
  const std::string enter = "Set-Location '", then = "'\\nnode install.js";
#else
  const std::string enter = "cd '", then = "' \\u0026\\u0026 node install.js";
#endif
  struct tcase {
    probeOutcome kind;
    std::string path;
    bool installing;
    std::string wire;  // the offline reason as sent; "" for none
  };
  // The path outside any package gives no repair member. installing is true for the shim yet does
  // not appear, because it belongs to profileMissing; there, false is left out of the text too.
  // The last three kinds carry a reason and no offline record, even with a path that could be
  // repaired.
  const tcase cases[] = {
      {probeOutcome::notExecutable, "/nowhere/agent", false, R"({"code":"not_executable","detail":"why"})"},
      {probeOutcome::notExecutable, kShim, true,
       R"({"code":"not_executable","detail":"why","repair":{"package":"agentx","command":")" + enter +
           jsonEscapedBackslashes(platform::CleanPath(std::string(KELM_FIXTURES_DIR) + "/npm_shim/node_modules/agentx")) +
           then + R"(","shell":")" + shell +
           R"("}})"},
      {probeOutcome::profileMissing, "/x/daz", true,
       R"({"code":"daz_profile","detail":"why","repair":{"package":"DeepSeek Harness runtime profile"},"installing":true})"},
      {probeOutcome::profileMissing, "/x/daz", false,
       R"({"code":"daz_profile","detail":"why","repair":{"package":"DeepSeek Harness runtime profile"}})"},
      {probeOutcome::belowMinimum, kShim, true, ""},
      {probeOutcome::detectionFailed, kShim, true, ""},
      {probeOutcome::profileProtocol, "/x/daz", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    runtimeVerdict v = newRuntimeVerdict(c.kind, "why", c.path, c.installing);
    EXPECT_EQ(v.reason, "why");
    if (c.wire.empty()) {
      EXPECT_FALSE(v.offline.has_value());
    } else {
      ASSERT_TRUE(v.offline.has_value());
      EXPECT_EQ(wire::Marshal(*v.offline), c.wire);
    }
  }
}

}  // namespace
}  // namespace detection_test
}  // namespace kelm::daemon

namespace kelm::daemon {
namespace detection_test {
namespace {

// Feeds whole outputs to the parser and identifies the frame it picked by its protocol number.
TEST(DazProbeFrameTest, FirstProbeFrameCounts) {
  struct tcase {
    std::string output;
    std::optional<int64_t> protocol;  // of the frame found; nullopt: none
  };
  // In the long case the lines before number 7 are each unusable for a different reason, and a
  // good frame with number 1 follows: getting 7 shows that the first usable frame wins. The last
  // case lacks its closing brace and so is no JSON.
  const tcase cases[] = {
      {"", std::nullopt},
      {"starting\n{\"v\":1,\"type\":\"probe\",\"runtime\":\"daz\",\"protocol_version\":1}\n", 1},
      {R"({"v":1,"type":"probe","runtime":"daz","protocol_version":2})", 2},
      // not a probe, no runtime, a mistyped member: skipped; the next frame counts
      {R"({"v":1,"type":"hello","runtime":"daz","protocol_version":1})"
       "\n"
       R"({"v":1,"type":"probe","runtime":"","protocol_version":1})"
       "\n"
       R"({"v":"1","type":"probe","runtime":"daz","protocol_version":1})"
       "\n[1,2]\n"
       R"({"v":1,"type":"probe","runtime":"daz","protocol_version":7})"
       "\n"
       R"({"v":1,"type":"probe","runtime":"daz","protocol_version":1})",
       7},
      {R"({"v":1,"type":"probe","runtime":"daz","protocol_version":1)", std::nullopt},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto f = parseDazProbeFrame(c.output);
    // Fatal on a mismatch, so the expected number is read below only when both sides have one.
    ASSERT_EQ(f.has_value(), c.protocol.has_value());
    if (f) {
      EXPECT_EQ(f->protocolVersion, *c.protocol);
    }
  }
}

// The daz program answers the profile probe as DAZ_FAKE_FRAME says; the DAZ
// home is a temporary folder in which the test may install the profile.
TEST_F(DetectionTest, DazProfileOutcomes) {
  kelm::test::TempDir dazHome("kelm-daz-home-");
  // Points the check for an installed profile at the temporary folder, so a profile on the
  // developer's machine cannot change the outcome.
  SetEnv("DAZ_HOME", dazHome.str());
  // The native stand-in (tests/fixtures/fake_cli) answers every call.
  auto installed = kelm::test::InstallFakeAgent(bin.str(), "daz", "cli");
  ASSERT_TRUE(installed) << installed.error().Message();
  const std::string daz = *installed;
  AgentEntry entry{daz, "daz", ""};
  // The version call stays scripted and answers 2.0.0 by default; the installed program is started
  // for the profile probe alone.
  d->resolvedPaths["daz"] = {daz, ""};
  // The line ahead of the frame makes the good case depend on the parser skipping other output.
  const std::string v1 = "starting\n{\"v\":1,\"type\":\"probe\",\"runtime\":\"daz\",\"protocol_version\":1}\n";
  const std::string v2 = "{\"v\":1,\"type\":\"probe\",\"runtime\":\"daz\",\"protocol_version\":2}\n";
  const auto answer = [&](const std::string& name, const std::string& text) {
    // Truncates, so a shorter or empty answer leaves nothing of the case before.
    std::ofstream(bin.path() / name, std::ios::binary | std::ios::trunc) << text;
  };

  struct tcase {
    const char* frame;
    bool installed;
    probeOutcome kind;
    std::string reason;
  };
  // v1 is usable without an installed profile because a good frame decides before the disk is
  // looked at. With no frame the disk makes the difference: absent means profileMissing, present
  // means detectionFailed. silent-once needs the profile on disk, or its first silence would be
  // taken for a missing profile, which is not retried.
  const tcase cases[] = {
      {"v1", false, probeOutcome::usable, ""},
      {"v2", true, probeOutcome::profileProtocol,
       "the Tevalon runtime profile answers with a protocol version this daemon does not drive; update the profile "
       "bundle or the daemon"},
      {"none", false, probeOutcome::profileMissing,
       "the Tevalon runtime profile is not installed; add the Tevalon DAZ runtime bundle to the `kelm` profile with "
       "`daz plugin`, or set KELM_DAZ_PROFILE_BUNDLE so the daemon installs it"},
      {"none", true, probeOutcome::detectionFailed, "the DAZ runtime profile probe returned no usable answer"},
      // no answer at first, the frame on the retry
      {"silent-once", true, probeOutcome::usable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frame) + (c.installed ? " installed" : ""));
    const std::string frame = c.frame;
    // Lets every case start at the first run again, which is the one that daz_ANY.1.out answers.
    fs::remove(bin.path() / "runs");
    // silent-once: nothing on the first run, the v1 frame after.
    answer("daz_ANY.out", frame == "v1" || frame == "silent-once" ? v1 : frame == "v2" ? v2 : "");
    answer("daz_ANY.1.out", frame == "silent-once" ? "" : frame == "v1" ? v1 : frame == "v2" ? v2 : "");
    // Takes away the profile of the case before, so the disk matches c.installed whatever the
    // order of the cases.
    fs::remove_all(dazHome.path() / "profiles");
    if (c.installed) {
      fs::create_directories(dazHome.path() / "profiles" / "kelm");
      std::ofstream(dazHome.path() / "profiles" / "kelm" / "package.json") << "{}";
    }
    EXPECT_EQ(dazKelmProfilePresent(), c.installed);
    // The time the real process takes does not move the fake clock, so a silent probe counts as a
    // fast failure and is retried even on a slow machine.
    probeResult r = Driven([&] { return d->probeBuiltinRuntime(Background(), "daz", entry); });
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.reason, c.reason);
    // The program did report 2.0.0, but a result refused for its profile carries no version.
    EXPECT_EQ(r.version, c.kind == probeOutcome::usable ? "2.0.0" : "");
  }
}

// Passes over all the agent table's programs.
class DetectionPassTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    saved = ops();
    SetEnv("SHELL", "");
    // An empty answer keeps the programs of the machine's login shell out of the passes.
    ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
  }
  void TearDown() override { ops() = saved; }

  std::shared_ptr<Daemon> NewDaemon() {
    Config cfg;
    cfg.ServerBaseURL = "https://api.example.test/";
    cfg.DeviceName = "lab";
    // No fake clock is passed here, so a retry in these passes waits by itself and needs no
    // Driven.
    return New(cfg, Logger(capture));
  }

  Operations saved;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
};

// The bound on probes at once, on stand-in probes that hold their slot
// until the test lets them go, in the order they came in; each is let go
// only once every slot the bound allows is taken, so the pass runs eight
// at once however slow the machine, and never more. No program runs, so
// nothing here meets the version probe's own time limit.
TEST_F(DetectionPassTest, AtMostEightProbesRunAtOnce) {
  kelm::test::TempDir bin("kelm-pass-bin-");
  // Twelve programs against eight slots leave four waiting at first, so a missing bound would show
  // as a peak above eight.
  const std::vector<std::string> providers = {"claude", "codex", "opencode", "codearts", "deveco", "openclaw",
                                              "hermes", "pi",    "omp",      "cursor",   "copilot", "kimi"};
  const int total = static_cast<int>(providers.size());
  const int bound = static_cast<int>(kMaxParallelProbes);
  ASSERT_EQ(bound, 8);
  AgentTable table;
  for (const auto& name : providers) {
    const fs::path p = bin.path() / exeName(name);
    // The file is not started, as the version slot is replaced below, but the launch path lookup
    // is the real one here and needs something to find.
    std::ofstream(p) << "stands in for a program\n";
    ::chmod(p.string().c_str(), 0755);
    table[name] = AgentEntry{p.string(), name, ""};
  }

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // in counts the probes now inside the slot, entered hands out tickets from 0, released is the
    // number of tickets allowed to leave and peak is the highest value of in.
    int in = 0, entered = 0, released = 0, peak = 0;
    std::map<std::string, int> calls;
  } g;
  ops().detectVersion = [&g](const Context&, const agent::Command& cmd) -> Result<std::string> {
    std::unique_lock l(g.mu);
    ++g.calls[cmd.Path];
    const int ticket = g.entered++;
    g.peak = std::max(g.peak, ++g.in);
    g.cv.notify_all();
    // Tickets leave in order: ticket 0 goes once released is 1, ticket 1 once it is 2. The wait
    // gives up the mutex, so other probes can enter meanwhile.
    g.cv.wait(l, [&] { return g.released > ticket; });
    --g.in;
    g.cv.notify_all();
    return std::string("9.9.9");
  };
  auto d = NewDaemon();
  d->publishAgents(table);
  // Runs on its own thread because the probes block until this one releases them.
  auto pass = std::async(std::launch::async, [&] { return d->detectBuiltinRuntimes(Background()); });
  auto releaseAll = [&] {
    std::lock_guard l(g.mu);
    // Far above any ticket, so every probe leaves at once, including those that have yet to enter.
    g.released = 1 << 20;
    g.cv.notify_all();
  };

  for (int i = 0; i < total; ++i) {
    std::unique_lock l(g.mu);
    // Every slot is taken: as many probes in as the bound allows, or as
    // are left.
    const int full = std::min(bound, total - i);
    // The expected number stays at 8 while i goes from 0 to 4 and then falls by one each time,
    // down to 1 for the last probe.
    if (!g.cv.wait_for(l, kelm::test::kHangGuard, [&] { return g.in >= full; })) {
      const int in = g.in;
      // releaseAll takes the same mutex, which cannot be locked twice by one thread. The pass is
      // then waited for before the test ends, because its probes still use g.
      l.unlock();
      releaseAll();
      (void)pass.get();
      FAIL() << "after " << i << " probes ended, " << in << " ran at once, want " << full;
    }
    ++g.released;
    g.cv.notify_all();
  }
  ASSERT_EQ(pass.wait_for(kelm::test::kHangGuard), std::future_status::ready);
  detectionResult r = pass.get();

  // The loop shows that eight are reached; this shows that they were not exceeded at any moment of
  // the pass.
  EXPECT_EQ(g.peak, bound);
  EXPECT_EQ(g.entered, total);
  // The programs are not pinned, so this also shows that a version found while adopting a path is
  // not asked for again.
  for (const auto& name : providers) EXPECT_EQ(g.calls[table[name].Path], 1) << name;
  std::vector<std::string> types;
  for (const auto& rec : r.records) {
    types.push_back(rec.at("type"));
    EXPECT_EQ(rec.at("version"), "9.9.9");
  }
  // The provider list above is unsorted, so equality shows that the records are ordered by name
  // and not by arrival.
  std::vector<std::string> sorted = providers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(types, sorted);
  EXPECT_TRUE(r.failures.empty());
}

// A pass over real programs: version printers (the native stream-family
// fake agent), a fast failure and a file that is no program.
TEST_F(DetectionPassTest, RealProgramsGiveRecordsAndFailures) {
  kelm::test::TempDir bin("kelm-pass-bin-");
  const std::vector<std::string> printers = {"claude", "codex"};
  AgentTable table;
  // Makes the version printers write 9.9.9 as it stands; the value is checked again in the
  // records.
  SetEnv(std::string(kelm::test::kFakeAgentScenarioVar), R"([{"stdout_raw": "9.9.9"}])");
  SetEnv(std::string(kelm::test::kFakeAgentRecordDirVar), "");
  for (const auto& name : printers) {
    auto installed = kelm::test::InstallFakeAgent(bin.str(), name, "stream");
    ASSERT_TRUE(installed) << installed.error().Message();
    table[name] = AgentEntry{*installed, name, ""};
  }
  // A fast failure: the native fake_cli stand-in, exiting with 3.
  auto grok = kelm::test::InstallFakeAgent(bin.str(), "grok", "cli");
  ASSERT_TRUE(grok) << grok.error().Message();
  // The fixture reads its exit status from this file, so grok starts properly and then fails,
  // which has to end as a failed detection and not as a format error.
  std::ofstream(bin.path() / "grok_ANY.exit") << 3;
  table["grok"] = AgentEntry{*grok, "grok", ""};
  // A file named as a program that is none.
  const fs::path qwen = bin.path() / exeName("qwen");
  // Plain text without an interpreter line: the file may be executed by its mode, but the system
  // cannot run its content.
  std::ofstream(qwen) << "this is not a program\n";
  ::chmod(qwen.string().c_str(), 0755);
  table["qwen"] = AgentEntry{qwen.string(), "qwen", ""};

  auto d = NewDaemon();
  d->publishAgents(table);
  detectionResult r = d->detectBuiltinRuntimes(Background());

  std::vector<std::string> types;
  for (const auto& rec : r.records) {
    types.push_back(rec.at("type"));
    EXPECT_EQ(rec.at("version"), "9.9.9");
    EXPECT_EQ(rec.at("name"), providerDisplayName(rec.at("type")) + " (lab)");
  }
  EXPECT_EQ(types, printers);
  // qwen is of a kind that can become a verdict, but one pass is just its first sighting, so it is
  // still filed under failures.
  EXPECT_TRUE(r.verdicts.empty()) << "first sightings are not verdicts yet";
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_TRUE(r.failures["grok"].starts_with("version detection failed: ")) << r.failures["grok"];
  EXPECT_TRUE(r.failures["qwen"].starts_with("agent CLI is not executable: ")) << r.failures["qwen"];
  // With no verdicts in this pass the skipped programs and the failures must be the same map,
  // reasons included.
  EXPECT_EQ(d->skippedAgents, r.failures);
}

}  // namespace
}  // namespace detection_test
}  // namespace kelm::daemon
