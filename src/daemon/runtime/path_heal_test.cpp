/*
 * Checks which program and version the daemon settles on when an agent's path moves, vanishes or
 * turns out too old. The fixture swaps scripted functions into the operations table and builds a
 * Daemon; the tests then pin paths directly, call the resolving methods, and read back the entry,
 * the outcome, the pins and the captured log. The probe slot and the tests share a mutex, a
 * counter and a hold flag. The concurrency tests use these to park the first probe, wait for a
 * second caller to join its flight, and only then let it finish.
 */
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/version.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/temp_dir.h"

namespace kelm::daemon {
namespace path_heal_test {
namespace {

namespace fs = std::filesystem;

// Healing against fake agent programs (executable files in a temporary
// directory on PATH) and scripted slots: the launch path, the version probe
// (counted) and the minimum check ("0.1.0" is too old).
class PathHealTest : public testing::DaemonEnvTest {
 protected:
  // The table is saved before any slot is replaced, since TearDown puts that copy back. PATH holds
  // only the temporary directory and the login shell answers nothing, which keeps these lookups
  // off agents installed on the host.
  void SetUp() override {
    saved = ops();
    SetEnv("PATH", bin.str());
    ops().loginShellResolve = [](const std::vector<std::string>&) { return std::map<std::string, std::string>{}; };
    // Reads the launch member at call time, so a test can script it after SetUp. Without a script
    // an existing path leads to itself and a missing one fails.
    ops().launchPath = [this](const std::string& path) -> Result<std::string> {
      if (launch) return launch(path);
      if (!path.empty() && fs::exists(path)) return path;
      return Fail(Errorf("lstat {}: no such file or directory", path));
    };
    // Counts the probe before waiting, so a test can see that it has started while it is still
    // held. The wait releases mu, so a second probe could enter and be counted too; that is how a
    // missing single flight would show.
    ops().detectVersion = [this](const Context&, const agent::Command& cmd) -> Result<std::string> {
      std::unique_lock l(mu);
      ++detects;
      cv.notify_all();
      cv.wait(l, [&] { return !holdDetection; });
      auto it = versions.find(cmd.Path);
      return it == versions.end() ? std::string("2.0.0") : it->second;
    };
    // Only the exact text "0.1.0" is refused; other versions pass, the empty one included.
    ops().checkMinVersion = [](std::string_view type, const std::string& v) -> Error {
      if (v == "0.1.0") return Error::Make<agent::BelowMinimumError>(std::string(type), v, "1.0.0");
      return Error();
    };
    Config cfg;
    cfg.ServerBaseURL = "https://api.example.test/";
    d = New(cfg, Logger(capture), fake);
  }
  // The slots capture this fixture, so they must not outlive it in the shared table.
  void TearDown() override { ops() = saved; }

  // The version probe is scripted: the file only has to be a program by
  // the host's rules (execute bits, or an extension of PATHEXT).
  std::string Program(const std::string& name) {
    fs::path p = bin.path() / (name + kExe);
    std::ofstream(p) << "#!/bin/sh\necho 2.0.0\n";
    ::chmod(p.string().c_str(), 0755);
    return p.string();
  }
  // Builds the path a program of that name would have, without creating the file.
  std::string Missing(const std::string& name) { return (bin.path() / (name + kExe)).string(); }
#ifdef _WIN32
  static constexpr const char* kExe = ".exe";
#else
  static constexpr const char* kExe = "";
#endif
  // Writes the pin without taking resolvedPathsMu, so it belongs before a test starts its threads.
  void Pin(const std::string& path, const std::string& version) { d->resolvedPaths["claude"] = {path, version}; }
  int Detects() {
    std::lock_guard l(mu);
    return detects;
  }

  Operations saved;
  kelm::test::TempDir bin{"kelm-heal-bin-"};
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  // Empty by default, which selects the plain existence check in the launchPath slot.
  std::function<Result<std::string>(const std::string&)> launch;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu together with holdDetection, because probes run on the tests' threads.
  int detects = 0;
  bool holdDetection = false;
  // Maps a program's path to the version its probe reports; a path not listed reports "2.0.0".
  std::map<std::string, std::string> versions;
};

// Entry, launch path and pin all name the same present file, so the first check in
// resolveAgentLaunchTarget answers and the probe count stays 0.
TEST_F(PathHealTest, PresentPinEqualToLaunchPathNeedsNoDetection) {
  const std::string path = Program("claude");
  Pin(path, "1.5.0");
  auto r = d->resolveAgentEntryWithHeal(Background(), "claude", AgentEntry{path, "claude", "opus"});
  EXPECT_EQ(r.entry, (AgentEntry{path, "claude", "opus"}));
  EXPECT_EQ(r.version, "1.5.0");
  EXPECT_EQ(r.outcome.adopted.path, path);
  EXPECT_EQ(Detects(), 0);
}

// With no pin to reuse, claude-2 is probed as 2.0.0 and passes. The second lookup still gives
// claude-2, so the first round adopts it and records both the pin and the version.
TEST_F(PathHealTest, StableEntryPointLeadingToANewProgramIsAdoptedAfterItsVersionCheck) {
  const std::string stable = Program("claude");
  const std::string v2 = Program("claude-2");
  launch = [&](const std::string&) -> Result<std::string> { return v2; };
  auto r = d->resolveAgentEntryWithHeal(Background(), "claude", AgentEntry{stable, "claude", ""});
  EXPECT_EQ(r.entry.Path, v2);
  EXPECT_EQ(r.version, "2.0.0");
  EXPECT_EQ(d->resolvedPaths["claude"].path, v2);
  EXPECT_EQ(d->agentVersion("claude"), "2.0.0");
  auto rec = capture->Find("adopted resolved agent executable");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("reason")->Text(), "resolved stable entry point for launch");
}

// claude-2 reports 0.1.0 and is rejected, and the entry point still leads to it. The present pin
// claude-1 then supplies path and version 1.5.0, while the rejection stays in the outcome.
TEST_F(PathHealTest, NewPathBelowMinimumIsNotAdoptedAndRefusesTheLaunch) {
  const std::string stable = Program("claude");
  const std::string old = Program("claude-1");
  const std::string tooOld = Program("claude-2");
  versions[tooOld] = "0.1.0";
  Pin(old, "1.5.0");
  launch = [&](const std::string&) -> Result<std::string> { return tooOld; };
  const AgentEntry entry{stable, "claude", ""};

  auto r = d->resolveAgentEntryWithHeal(Background(), "claude", entry);
  EXPECT_EQ(r.entry.Path, old);
  EXPECT_EQ(r.version, "1.5.0");
  ASSERT_TRUE(r.outcome.rejected);
  EXPECT_EQ(d->resolvedPaths["claude"].path, old);
  EXPECT_TRUE(capture->Find("re-resolved agent executable is below the minimum supported version; not adopting it"));

  // The same resolution refuses a launch, although the old pin could run.
  auto launched = d->resolveAgentEntryForLaunch(Background(), "claude", entry);
  ASSERT_FALSE(launched);
  const auto* below = As<agent::BelowMinimumError>(launched.error());
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(launched.error().node(), below);  // the error itself, not wrapped
  EXPECT_EQ(below->Detected, "0.1.0");
}

// Each lookup names a new path. Targets 0 to 3 are probed and adopted in turn, and the lookups
// after them give 1 to 4, so the rounds end with four calls and claude-3 pinned. The files need
// not exist, because presence is checked only when a pin is reused.
TEST_F(PathHealTest, EntryPointThatKeepsMovingFailsAfterFourAttempts) {
  const std::string stable = Program("claude");
  int calls = 0;
  launch = [&](const std::string&) -> Result<std::string> { return "/nonexistent/claude-" + std::to_string(++calls); };
  const AgentEntry entry{stable, "claude", ""};

  auto target = d->resolveAgentLaunchTarget(Background(), "claude", "/nonexistent/claude-0", entry);
  EXPECT_FALSE(target.adopted);
  EXPECT_EQ(target.outcome.failure.Message(), "installer entry point changed repeatedly while resolving it");
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(d->resolvedPaths["claude"].path, "/nonexistent/claude-3");  // the last adoption stays pinned

  // The initial lookup gives claude-5 and the four rounds end at claude-9. The last pin, claude-8,
  // is not a present file, so the existing stable path is kept, but the failure travels with it
  // and refuses the launch.
  auto launched = d->resolveAgentEntryForLaunch(Background(), "claude", entry);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Message(), "resolve agent executable " + Quote(stable) +
                                            " for launch: installer entry point changed repeatedly while "
                                            "resolving it");
}

// The launch path cannot be resolved, but the pin is present. Its use clears the lookup failure,
// so the launch goes through without a probe.
TEST_F(PathHealTest, VanishedPathWithPresentPinUsesThePin) {
  const std::string pinned = Program("claude-1");
  Pin(pinned, "1.5.0");
  const AgentEntry entry{Missing("claude"), "claude", ""};
  auto r = d->resolveAgentEntryWithHeal(Background(), "claude", entry);
  EXPECT_EQ(r.entry.Path, pinned);
  EXPECT_EQ(r.version, "1.5.0");
  EXPECT_TRUE(capture->Find("resolve agent executable for launch failed; keeping discovered path"));
  auto launched = d->resolveAgentEntryForLaunch(Background(), "claude", entry);
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(launched->entry.Path, pinned);
  EXPECT_EQ(Detects(), 0);
}

// Neither the entry's file nor the pinned one exists, so the search by command name is the only
// way left. It finds the new program on PATH, and the entry's third field, "sonnet", must survive
// the change of path.
TEST_F(PathHealTest, BothVanishedAdoptsTheCommandFoundAgain) {
  Pin(Missing("claude-1"), "1.5.0");
  const AgentEntry entry{Missing("claude-2"), "claude", "sonnet"};
  const std::string found = Program("claude");
  versions[found] = "2.3.0";
  auto launched = d->resolveAgentEntryForLaunch(Background(), "claude", entry);
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(launched->entry, (AgentEntry{found, "claude", "sonnet"}));
  EXPECT_EQ(launched->version, "2.3.0");
  EXPECT_EQ(d->resolvedPaths["claude"].path, found);
  auto rec = capture->Find("adopted resolved agent executable");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("reason")->Text(), "re-resolved after pinned path vanished");

  // Nothing to find: nothing adopted, the entry's own path is kept.
  fs::remove(found);
  // Drops the pin made by the adoption above, so the second half starts with neither a file nor a
  // pin.
  d->resolvedPaths.clear();
  auto r = d->resolveAgentEntryWithHeal(Background(), "claude", entry);
  EXPECT_EQ(r.entry, entry);
  EXPECT_TRUE(r.outcome.adopted.path.empty());
}

// Both callers have a vanished path and no pin, so both reach the search that is keyed by
// provider.
TEST_F(PathHealTest, ConcurrentHealsOfOneProviderDetectOnce) {
  const std::string found = Program("claude");
  const AgentEntry entry{Missing("claude-gone"), "claude", ""};
  {
    std::lock_guard l(mu);
    // Set before the first thread starts, or its probe could finish before the second caller
    // arrives.
    holdDetection = true;
  }
  resolvedAgentEntry a, b;
  std::thread first([&] { a = d->resolveAgentEntryWithHeal(Background(), "claude", entry); });
  {
    std::unique_lock l(mu);
    // Once the count is 1 the first caller is inside the probe, so its flight stays open for the
    // second to join.
    cv.wait(l, [&] { return detects == 1; });
  }
  std::thread second([&] { b = d->resolveAgentEntryWithHeal(Background(), "claude", entry); });
  // Bounded, so a missing single flight fails the test instead of hanging it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool joined = false;
  // The assignment takes the result of the comparison, so joined becomes true once two callers
  // share the flight. On a timeout it stays false, the probe is still released below, and the
  // expectation after the joins fails.
  while (!(joined = d->healGroup.Callers("claude") >= 2) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  {
    std::lock_guard l(mu);
    holdDetection = false;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(joined);
  EXPECT_EQ(Detects(), 1);
  EXPECT_EQ(a.entry.Path, found);
  EXPECT_EQ(b.entry.Path, found);
}

// The same hold and release as for heals, but through the flights keyed by provider and target.
// The path exists and is not pinned, so neither caller can take the shortcut past the probe.
TEST_F(PathHealTest, ConcurrentLaunchTargetsOfOnePathAdoptOnce) {
  const std::string path = Program("claude");
  const AgentEntry entry{path, "claude", ""};
  // Differs from the default 2.0.0, so the results below show that the scripted answer reached
  // both callers.
  versions[path] = "2.4.0";
  {
    std::lock_guard l(mu);
    holdDetection = true;
  }
  launchTargetResult a, b;
  std::thread first([&] { a = d->resolveAgentLaunchTarget(Background(), "claude", path, entry); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return detects == 1; });
  }
  std::thread second([&] { b = d->resolveAgentLaunchTarget(Background(), "claude", path, entry); });
  // Must be built exactly as in resolveAgentLaunchTarget, NUL included, or Callers would look at a
  // different flight.
  std::string key = "claude";
  key.push_back('\0');
  key += path;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool joined = false;
  while (!(joined = d->healGroup.Callers(key) >= 2) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  {
    std::lock_guard l(mu);
    holdDetection = false;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(joined);
  EXPECT_EQ(Detects(), 1);
  // The caller that merely joined gets the full adoption too, not an empty outcome.
  for (const auto* r : {&a, &b}) {
    EXPECT_TRUE(r->adopted);
    EXPECT_EQ(r->outcome.adopted.path, path);
    EXPECT_EQ(r->outcome.adopted.version, "2.4.0");
  }
  // One log record shows that the adoption itself ran once, not just the probe.
  EXPECT_EQ(capture->Count("adopted resolved agent executable"), 1u);
}

// Follows the two version stores apart: agentVersions, which keeps a known version over an empty
// one, and the pin, which takes what the probe said.
TEST_F(PathHealTest, VersionRecords) {
  EXPECT_FALSE(d->hasDetectedAgentVersions());
  d->setAgentVersion("codex", "");
  EXPECT_TRUE(d->hasDetectedAgentVersions());
  EXPECT_EQ(d->agentVersion("codex"), "");

  d->setAgentVersion("claude", "2.0.0");
  d->setAgentVersion("claude", "");
  EXPECT_EQ(d->agentVersion("claude"), "2.0.0");
  auto rec = capture->Find("agent CLI reported no version; keeping the previous one");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("previous")->Text(), "2.0.0");

  // An adoption whose probe printed nothing keeps the known version too.
  const std::string quiet = Program("claude-quiet");
  versions[quiet] = "";
  ops().checkMinVersion = [](std::string_view, const std::string&) { return Error(); };
  // Called directly, without a flight. The pin now holds an empty version while the provider's
  // record stays at 2.0.0.
  auto adopted = d->adoptAgentPath(Background(), "claude", "claude", quiet, "resolved stable entry point for launch");
  EXPECT_EQ(adopted.adopted.path, quiet);
  EXPECT_EQ(d->agentVersion("claude"), "2.0.0");

  // The pin's version stays empty for a different path and for an empty version; only the matching
  // path with 2.1.0 changes it.
  d->refreshHealedVersion("claude", "/elsewhere/claude", "9.9.9");
  EXPECT_EQ(d->resolvedPaths["claude"].version, "");
  d->refreshHealedVersion("claude", quiet, "");
  EXPECT_EQ(d->resolvedPaths["claude"].version, "");
  d->refreshHealedVersion("claude", quiet, "2.1.0");
  EXPECT_EQ(d->resolvedPaths["claude"].version, "2.1.0");
  d->refreshHealedVersion("gemini", quiet, "1.0.0");
  EXPECT_FALSE(d->resolvedPaths.contains("gemini"));  // never pins
}

}  // namespace
}  // namespace path_heal_test
}  // namespace kelm::daemon
