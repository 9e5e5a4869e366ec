#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "support/fake_agents.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace auto_update_test {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// A daemon on the fake clock whose release feed, update operation and
// restart slots are scripted. The own executable is the file-driven native
// stand-in (tests/fixtures/fake_cli) under HOME, which the real version
// probe runs unless a test puts a fake probe in.
class AutoUpdateTest : public testing::DaemonEnvTest {
 protected:
  // The operations table outlives a test, so it is copied before the first override and ahead of
  // the assertion that can end SetUp early. TearDown runs even then and needs the copy to put
  // back.
  void SetUp() override {
    saved = ops();
    auto installed = kelm::test::InstallVersionedTool(Home(), "kelm", "kelm 1.4.0");
    ASSERT_TRUE(installed) << installed.error().Message();
    exe = *installed;
    ops().selfExecutable = [this]() -> Result<std::string> { return exe; };
    ops().isBrewInstall = [] { return false; };
    // The call is recorded before it waits on holdFetch, so Fetches() already counts a check that
    // is still hanging in the feed. Release and error are read after the wait.
    ops().fetchLatestRelease = [this](const Context&) -> Result<cli::GitHubRelease> {
      std::unique_lock l(mu);
      fetchTimes.push_back(fake.Now());
      changed.notify_all();
      changed.wait(l, [&] { return !holdFetch; });
      if (fetchError) return Fail(Error::New(*fetchError));
      return cli::GitHubRelease{.TagName = latest};
    };
    // Records when the probe ran and which deadline it was given, then hands over to the real
    // probe. The lock ends before that call, because a hanging probe would otherwise block a test
    // that asks for Probes().
    ops().selfVersion = [this](const Context& ctx, const std::string& path) -> Result<std::string> {
      {
        std::lock_guard l(mu);
        probeTimes.push_back(fake.Now());
        probeDeadline = ctx.Deadline();
      }
      return probeSelfVersion(ctx, path);
    };
    cfg.CLIVersion = "1.4.0";
    cfg.AutoUpdateEnabled = true;
    cfg.AutoReloadEnabled = true;
  }
  // The worker calls through ops() and uses members of the fixture, so it is joined before the
  // table is restored and before the members are destroyed.
  void TearDown() override {
    StopLoop();
    ops() = saved;
  }

  // The executable on disk answers "--version" with text (nothing when
  // empty); "hang" makes it never answer.
  void Answer(const std::string& text) {
    // The hang marker of an earlier call is removed first, so the latest call alone decides the
    // behaviour. Both "" and "hang" leave an empty answer file; "hang" then adds its marker beside
    // it.
    const std::filesystem::path dir = std::filesystem::path(exe).parent_path();
    std::filesystem::remove(dir / "kelm_--version.hang");
    std::ofstream(dir / "kelm_--version.out", std::ios::binary | std::ios::trunc)
        << (text.empty() || text == "hang" ? "" : text + "\n");
    if (text == "hang") std::ofstream(dir / "kelm_--version.hang") << "";
  }

  // Makes a fresh daemon, with no restart recorded and no claim held from an earlier table row.
  // Tests settle cfg before they call it.
  void Build() {
    d = New(cfg, Logger(capture), fake);
    // Counts instead of cancelling, so a test that calls a check directly can see that a restart
    // asked the daemon to stop. A test in which the restart has to end the worker replaces this
    // function.
    d->cancelFunc = [this] { ++cancels; };
    d->runUpdateFn = [this](const Context&, const std::string& tag) -> updateRunResult {
      updateCalls.push_back(tag);
      // A failed operation still has its say.
      if (updateError) return {.output = "fetched checksums.txt", .error = Error::New(*updateError)};
      return {.output = "Downloaded kelm.tar.gz and replaced " + exe, .error = {}};
    };
  }

  // loopCtx and loopCancel have to be set before this call, since the new thread reads loopCtx at
  // once. loopDone turns true only after the loop has returned, which tells a worker that ended by
  // itself from one that is waiting.
  void StartLoop() {
    Build();
    loop = std::thread([this] {
      d->autoUpdateLoop(loopCtx);
      loopDone = true;
    });
  }
  // The fake feed waits on holdFetch and does not watch the context, so the hold is lifted before
  // the join; cancelling alone would leave a held worker stuck. Calling it again is harmless, as
  // happens when TearDown follows a test that stopped the loop itself.
  void StopLoop() {
    {
      std::lock_guard l(mu);
      holdFetch = false;
      changed.notify_all();
    }
    loopCancel();
    if (loop.joinable()) loop.join();
  }
  // Moves the fake clock past the first-check delay once the worker waits
  // for it, then waits until the worker's tickers are armed.
  void PastFirstDelay(size_t tickers) {
    // Advancing before the worker sleeps would move the time without ending its delay, because the
    // delay would then count from the later time.
    ASSERT_TRUE(fake.BlockUntil(1));
    fake.Advance(kAutoUpdateFirstCheckDelay);
    // A ticker counts its period from the moment it is armed. Without this wait a following
    // Advance could come first and shift every later tick.
    ASSERT_TRUE(fake.BlockUntil(tickers));
  }
  size_t Fetches() {
    std::lock_guard l(mu);
    return fetchTimes.size();
  }
  size_t Probes() {
    std::lock_guard l(mu);
    return probeTimes.size();
  }
  // Reads the flag under the daemon's own claim mutex, not under the fixture's mu.
  bool Paused() {
    std::lock_guard l(d->claimMu);
    return d->pauseClaims;
  }
  // Restart targets and logged paths are expected with symbolic links resolved; comparing them
  // with exe itself would fail where HOME lies below a link.
  std::string Canonical() { return std::filesystem::canonical(exe).string(); }

  // Declared ahead of start, which is initialised from it, and ahead of d, so the daemon that was
  // given this clock is destroyed before the clock is.
  FakeClock fake;
  const TimePoint start = fake.Now();
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  Config cfg;
  std::shared_ptr<Daemon> d;
  Operations saved;
  std::string exe;
  std::atomic<int> cancels{0};

  // Guards what the worker writes from inside the fake feed and probe while the test thread looks
  // on.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<TimePoint> fetchTimes, probeTimes;  // under mu
  std::optional<TimePoint> probeDeadline;         // under mu
  bool holdFetch = false;                         // under mu
  // These settings and the list of update calls are not shared while a worker runs: tests set them
  // before starting it, and read updateCalls after the join or after a direct call.
  std::string latest = "v1.5.0";
  std::optional<std::string> fetchError;
  std::vector<std::string> updateCalls;
  std::optional<std::string> updateError;

  Context loopCtx;
  // Does nothing by default, so StopLoop works in tests that never start a worker.
  CancelFunc loopCancel = [] {};
  std::thread loop;
  std::atomic<bool> loopDone{false};
};

// Each row is one whole life of the worker, from the settings to its exit. The row launched by
// "Desktop" still gets its update check, because the match with "desktop" is case sensitive; the
// development build loses the update check but keeps the reload check.
TEST_F(AutoUpdateTest, SettingsChooseTheChecks) {
  struct Case {
    const char* name;
    const char* launchedBy;
    const char* version;
    bool update, reload;
    std::vector<std::string> lines;  // every record up to the first wait
    bool returns;                    // the worker ends by itself
    size_t fetches, probes;          // checks made at the first tick
  } cases[] = {
      {"desktop", "desktop", "1.4.0", true, true, {"auto-update: skipped (managed by Desktop)"}, true, 0, 0},
      {"desktop, all off", "desktop", "dev", false, false, {"auto-update: skipped (managed by Desktop)"}, true, 0, 0},
      {"both off", "", "1.4.0", false, false, {"auto-update: disabled", "auto-reload: disabled"}, true, 0, 0},
      {"development build",
       "",
       "1.4.0-dev",
       true,
       true,
       {"auto-update: skipped (not a release build)", "auto-reload: watching the kelm binary on disk"},
       false,
       0,
       1},
      {"release, reload off",
       "Desktop",
       "v1.4.0",
       true,
       false,
       {"auto-reload: disabled", "auto-update: started"},
       false,
       1,
       0},
      {"both on",
       "",
       "1.4.0",
       true,
       true,
       {"auto-update: started", "auto-reload: watching the kelm binary on disk"},
       false,
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.LaunchedBy = c.launchedBy;
    cfg.CLIVersion = c.version;
    cfg.AutoUpdateEnabled = c.update;
    cfg.AutoReloadEnabled = c.reload;
    latest = c.version;  // nothing newer: no update follows
    capture->Clear();
    // Cleared without the lock, as the previous row's worker has been joined and the next one is
    // not started yet.
    fetchTimes.clear();
    probeTimes.clear();
    loopDone = false;
    // StopLoop cancelled the previous row's context, so each worker needs a new one.
    auto [ctx, cancel] = WithCancel(Background());
    loopCtx = ctx;
    loopCancel = cancel;
    StartLoop();
    if (c.returns) {
      EXPECT_TRUE(Eventually([&] { return loopDone.load(); }));
      // The early exits come before the first sleep, so such a worker leaves no timer behind.
      EXPECT_EQ(fake.PendingTimers(), 0u);
    } else {
      // The first timer is the first-check delay, which follows the startup records. Once the
      // worker waits on it the list of messages is complete and can be compared exactly.
      ASSERT_TRUE(fake.BlockUntil(1));
    }
    EXPECT_EQ(capture->Messages(), c.lines);
    if (auto r = capture->Find("auto-update: skipped (not a release build)")) {
      EXPECT_EQ(r->Find("version")->Text(), c.version);
    }
    if (auto r = capture->Find("auto-update: started")) {
      EXPECT_EQ(r->Find("interval")->Text(), "6h0m0s");
      EXPECT_EQ(r->Find("current")->Text(), c.version);
    }
    if (auto r = capture->Find("auto-reload: watching the kelm binary on disk")) {
      EXPECT_EQ(r->Find("interval")->Text(), "10m0s");
    }
    if (!c.returns) {
      // One ticker is armed for each enabled check: two in the "both on" row (1 + 1), one for the
      // development build (0 + 1).
      PastFirstDelay((c.fetches > 0 ? 1 : 0) + (c.probes > 0 ? 1 : 0));
      EXPECT_TRUE(Eventually([&] { return Fetches() == c.fetches && Probes() == c.probes; }));
    }
    StopLoop();
    // Counted again after the join, which also catches a surplus check that was begun after the
    // expected numbers had been reached.
    EXPECT_EQ(Fetches(), c.fetches);
    EXPECT_EQ(Probes(), c.probes);
    EXPECT_EQ(fake.PendingTimers(), 0u);  // tickers stopped on the way out
  }
}

// A check skipped for a running task is not made up for when the task ends. The expected times
// therefore begin one full interval after the first check, not at the moment the task count drops
// to zero.
TEST_F(AutoUpdateTest, UpdateChecksFollowTheirTickerNotTheTasks) {
  cfg.AutoUpdateCheckInterval = Duration(0);  // every 6 h
  cfg.AutoReloadEnabled = false;
  latest = "1.4.0";
  auto [ctx, cancel] = WithCancel(Background());
  loopCtx = ctx;
  loopCancel = cancel;
  StartLoop();
  // Set while the worker is still held in its first delay, which ends only when the test advances
  // the clock, so the first check is sure to see the task.
  d->activeTasks = 1;
  PastFirstDelay(1);
  ASSERT_TRUE(Eventually([&] { return capture->Count("auto-update: skip — tasks running") == 1; }));
  auto skip = capture->Find("auto-update: skip — tasks running");
  EXPECT_EQ(skip->level, LogLevel::kDebug);
  EXPECT_EQ(skip->Find("active")->Text(), "1");
  // The task count is tested before the feed is asked, so a busy machine causes no request.
  EXPECT_EQ(Fetches(), 0u);

  // The task ends; the next check still waits for the ticker.
  d->activeTasks = 0;
  // Split in two so that a check starting before the full interval could be stamped one
  // millisecond early and fail the comparison of times below.
  fake.Advance(kAutoUpdateDefaultInterval - 1ms);
  fake.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Fetches() == 1; }));
  fake.Advance(kAutoUpdateDefaultInterval);
  ASSERT_TRUE(Eventually([&] { return Fetches() == 2; }));
  // Stopped before the lock is taken: StopLoop locks mu itself, and a std::mutex must not be
  // locked twice by one thread. The join also makes updateCalls readable here.
  StopLoop();
  std::lock_guard l(mu);
  EXPECT_EQ(fetchTimes, (std::vector<TimePoint>{start + kAutoUpdateFirstCheckDelay + kAutoUpdateDefaultInterval,
                                                 start + kAutoUpdateFirstCheckDelay + 2 * kAutoUpdateDefaultInterval}));
  // Same version on the feed: no update and not a word about it.
  EXPECT_TRUE(updateCalls.empty());
  EXPECT_EQ(capture->Count("auto-update: newer release available, upgrading"), 0u);
}

// With the first check at time F and a period of 1 h, the second starts at F+1h and hangs. The
// ticks at F+2h, F+3h and F+4h come meanwhile; one is kept and two are dropped. The catch-up check
// is stamped F+4h, the time of the release, and the next regular one F+5h.
TEST_F(AutoUpdateTest, TicksDuringALongCheckCollapseIntoOne) {
  cfg.AutoUpdateCheckInterval = 1h;
  cfg.AutoReloadEnabled = false;
  latest = "1.4.0";
  auto [ctx, cancel] = WithCancel(Background());
  loopCtx = ctx;
  loopCancel = cancel;
  StartLoop();
  PastFirstDelay(1);
  ASSERT_TRUE(Eventually([&] { return Fetches() == 1; }));
  {
    std::lock_guard l(mu);
    // The first check is over by now, since the ticker is armed after it, so the hold can catch
    // only the second.
    holdFetch = true;
  }
  fake.Advance(1h);  // the second check starts and hangs in the feed
  ASSERT_TRUE(Eventually([&] { return Fetches() == 2; }));
  fake.Advance(3h);  // three ticks while it runs
  {
    std::lock_guard l(mu);
    holdFetch = false;
    changed.notify_all();
  }
  // The catch-up check must be counted before the clock moves on, or its time could read F+5h and
  // the kept tick could merge with the next one.
  ASSERT_TRUE(Eventually([&] { return Fetches() == 3; }));  // the one kept tick
  fake.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return Fetches() == 4; }));
  StopLoop();
  const TimePoint first = start + kAutoUpdateFirstCheckDelay;
  std::lock_guard l(mu);
  EXPECT_EQ(fetchTimes, (std::vector<TimePoint>{first, first + 1h, first + 4h, first + 5h}));
}

// Calls the check directly, without the loop, once for each way out of it. Every row compares the
// complete list of log messages, so an extra record fails as much as a missing one. An attempt has
// to give back both the flag and the barrier unless a restart was recorded.
TEST_F(AutoUpdateTest, UpdateCheckOutcomes) {
  struct Case {
    const char* name;
    std::string latest;
    std::optional<std::string> fetchError;
    std::optional<std::string> updateError;
    bool updatingHeld;     // a server-requested update holds `updating`
    bool claimInFlight;    // the barrier is refused
    bool noOwnExecutable;  // the restart cannot be scheduled
    std::vector<std::string> lines;
    bool updates;    // runUpdateFn ran
    bool restarted;  // restart recorded; `updating` and barrier stay held
  } cases[] = {
      {"same version", "1.4.0", {}, {}, false, false, false, {}, false, false},
      {"older version", "v1.3.9", {}, {}, false, false, false, {}, false, false},
      {"no release", "", {}, {}, false, false, false, {}, false, false},
      {"feed fails", "", "feed down", {}, false, false, false,
       {"auto-update: fetch latest release failed — will retry"}, false, false},
      {"server update running", "v1.5.0", {}, {}, true, false, false,
       {"auto-update: skip — update already in progress"}, false, false},
      {"claim in flight", "v1.5.0", {}, {}, false, true, false,
       {"auto-update: deferring — task or claim in flight at barrier check"}, false, false},
      {"download fails", "v1.5.0", {}, "download update failed: 404", false, false, false,
       {"auto-update: newer release available, upgrading", "auto-update: upgrade failed — will retry"}, true, false},
      {"restart cannot be scheduled", "v1.5.0", {}, {}, false, false, true,
       {"auto-update: newer release available, upgrading", "auto-update: upgrade completed, restarting",
        "could not resolve executable path for restart",
        "auto-update: upgrade completed but restart could not be scheduled — resuming claims"},
       true, false},
      {"upgraded", "v1.5.0", {}, {}, false, false, false,
       {"auto-update: newer release available, upgrading", "auto-update: upgrade completed, restarting",
        "scheduling daemon restart"},
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    latest = c.latest;
    fetchError = c.fetchError;
    updateError = c.updateError;
    updateCalls.clear();
    cancels = 0;
    capture->Clear();
    // The update itself does not need the path of the running executable, so in this row the
    // upgrade still completes and the failure shows up only when the restart is scheduled.
    if (c.noOwnExecutable) {
      ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no /proc/self/exe")); };
    } else {
      ops().selfExecutable = [this]() -> Result<std::string> { return exe; };
    }
    Build();
    d->updating = c.updatingHeld;
    if (c.claimInFlight) {
      // An entered claim that has not exited makes the barrier refuse. The feed is asked before
      // that, so the newer release is already known when the check defers.
      ASSERT_TRUE(d->tryEnterClaim());
    }

    d->tryAutoUpdate(Background());

    EXPECT_EQ(capture->Messages(), c.lines);
    EXPECT_EQ(updateCalls, c.updates ? std::vector<std::string>{"v1.5.0"} : std::vector<std::string>{});
    // A flag that was held before the call must survive it, because the check may clear only what
    // it took itself. One it did take stays set only after a scheduled restart.
    EXPECT_EQ(d->updating.load(), c.restarted || c.updatingHeld);
    EXPECT_EQ(d->RestartBinary(), c.restarted ? Canonical() : "");
    EXPECT_EQ(cancels, c.restarted ? 1 : 0);
    // Once the claim is out, claims must not be paused: a refused barrier may leave nothing behind
    // that would stop later work.
    if (c.claimInFlight) {
      d->exitClaim();
      EXPECT_FALSE(Paused());
    } else {
      // Held after a restart; otherwise a claim may enter at once.
      EXPECT_EQ(d->tryEnterClaim(), !c.restarted);
    }
    if (auto r = capture->Find("auto-update: newer release available, upgrading")) {
      EXPECT_EQ(r->Find("current")->Text(), "1.4.0");
      EXPECT_EQ(r->Find("target")->Text(), "v1.5.0");
    }
    if (auto r = capture->Find("auto-update: upgrade failed — will retry")) {
      EXPECT_EQ(r->level, LogLevel::kWarn);
      EXPECT_EQ(r->Find("error")->Text(), *c.updateError);
      EXPECT_EQ(r->Find("output")->Text(), "fetched checksums.txt");
    }
    if (auto r = capture->Find("auto-update: upgrade completed, restarting")) {
      EXPECT_EQ(r->Find("output")->Text(), "Downloaded kelm.tar.gz and replaced " + exe);
    }
    if (auto r = capture->Find("auto-update: upgrade completed but restart could not be scheduled — resuming claims")) {
      EXPECT_EQ(r->level, LogLevel::kError);
    }
    if (auto r = capture->Find("auto-update: fetch latest release failed — will retry")) {
      EXPECT_EQ(r->level, LogLevel::kWarn);
      EXPECT_EQ(r->Find("error")->Text(), "feed down");
    }
  }
  // A stopping daemon does not even ask the feed.
  Build();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The rows above filled the list, so it is emptied before counting what the cancelled context
  // lets through.
  fetchTimes.clear();
  d->tryAutoUpdate(ctx);
  EXPECT_EQ(Fetches(), 0u);
}

// Follows one pending reload through three checks: deferred by a claim, carried out, and then
// ignored because the restart is already recorded.
TEST_F(AutoUpdateTest, SelfReloadRestartsIntoAnotherVersionOnDisk) {
  Answer("kelm 1.3.9");  // older than the running one: still a change
  Build();
  const std::string reason = "kelm binary on disk reports 1.3.9, running 1.4.0";

  // A claim in flight defers the restart; the reason stays for /health.
  ASSERT_TRUE(d->tryEnterClaim());
  d->trySelfReload(Background());
  EXPECT_EQ(d->reloadPending(), reason);
  EXPECT_EQ(d->RestartBinary(), "");
  // The deferred check gave the flag back; had it kept it, the next check would stop at "update
  // already in progress" and never restart.
  EXPECT_FALSE(d->updating.load());
  auto deferred = capture->Find("auto-reload: deferring — task or claim in flight at barrier check");
  ASSERT_TRUE(deferred.has_value());
  EXPECT_EQ(deferred->Find("reason")->Text(), reason);
  d->exitClaim();
  EXPECT_FALSE(Paused());

  // The next check finds the barrier free.
  d->trySelfReload(Background());
  EXPECT_EQ(d->RestartBinary(), Canonical());
  EXPECT_EQ(cancels, 1);
  // After a scheduled restart the flag and the barrier stay held on purpose, so no claim and no
  // other update can begin while the daemon shuts down.
  EXPECT_TRUE(d->updating.load());
  EXPECT_TRUE(Paused());
  EXPECT_EQ(d->reloadPending(), reason);
  auto restarting = capture->Find("auto-reload: restarting into the binary on disk");
  ASSERT_TRUE(restarting.has_value());
  EXPECT_EQ(restarting->Find("reason")->Text(), reason);
  EXPECT_EQ(restarting->Find("binary")->Text(), Canonical());
  {
    // The clock has not moved in this test, so the deadline is counted from start itself.
    std::lock_guard l(mu);
    EXPECT_EQ(probeDeadline, start + kSelfVersionProbeTimeout);
  }

  // Recorded: later checks do nothing at all.
  capture->Clear();
  // Cleared by hand so that the recorded restart alone has to stop the third check. The probe
  // count staying at two, one for each earlier check, shows that it returned before probing.
  d->updating = false;
  d->trySelfReload(Background());
  EXPECT_EQ(Probes(), 2u);
  EXPECT_TRUE(capture->Messages().empty());
  EXPECT_FALSE(d->updating.load());
}

// Covers the checks that must not restart, whether the versions match, one of them is missing, or
// the check cannot get as far as the probe.
TEST_F(AutoUpdateTest, SelfReloadNeverRestartsWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string running;
    bool updatingHeld;
    bool noOwnExecutable;
    std::string line;  // empty: the check ends without a word
  } cases[] = {
      {"same version", "kelm 1.4.0", "1.4.0", false, false, ""},
      {"empty answer", "", "1.4.0", false, false,
       "auto-reload: version unavailable — will retry, not treating it as a change"},
      {"no running version", "kelm 1.4.0", "", false, false,
       "auto-reload: version unavailable — will retry, not treating it as a change"},
      {"server update running", "kelm 1.3.9", "1.4.0", true, false, "auto-reload: skip — update already in progress"},
      {"no own executable", "kelm 1.3.9", "1.4.0", false, true,
       "auto-reload: could not resolve own executable — will retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    cfg.CLIVersion = c.running;
    if (c.noOwnExecutable) {
      ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no /proc/self/exe")); };
    } else {
      ops().selfExecutable = [this]() -> Result<std::string> { return exe; };
    }
    capture->Clear();
    Build();
    // A reason left by an earlier check: only a matching answer clears it.
    d->reloadPendingReason.store(std::make_shared<const std::string>("earlier"));
    // In the row with a server update this stands for a flag owned by someone else, and it must
    // still be set after the check.
    d->updating = c.updatingHeld;
    d->trySelfReload(Background());
    EXPECT_EQ(capture->Messages(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    // The name is wrapped in std::string to compare the text; two const char pointers would
    // compare addresses.
    EXPECT_EQ(d->reloadPending(), c.name == std::string("same version") ? "" : "earlier");
    EXPECT_EQ(d->RestartBinary(), "");
    EXPECT_EQ(d->updating.load(), c.updatingHeld);
    EXPECT_FALSE(Paused());
    if (auto r = capture->Find("auto-reload: version unavailable — will retry, not treating it as a change")) {
      EXPECT_EQ(r->level, LogLevel::kWarn);
      // This warning comes from two rows. With an empty answer on_disk is empty and running is
      // 1.4.0; with no running version it is the other way round, and the probe has already cut
      // "kelm 1.4.0" down to 1.4.0.
      EXPECT_EQ(r->Find("on_disk")->Text(), c.answer.empty() ? "" : "1.4.0");
      EXPECT_EQ(r->Find("running")->Text(), c.running);
      EXPECT_EQ(r->Find("binary")->Text(), Canonical());
    }
  }
}

// The check runs on a second thread, because it blocks until the test moves the clock to the
// probe's deadline.
TEST_F(AutoUpdateTest, AProbeThatHangsEndsAtItsLimitWithoutARestart) {
  Answer("hang");
  Build();
  std::atomic<bool> done{false};
  // Joined on every way out of the test, a failed assertion included.
  std::jthread check([&] {
    d->trySelfReload(Background());
    done = true;
  });
  // Waits until the deadline is armed; advancing earlier would only push the deadline further out
  // and the probe would go on hanging.
  ASSERT_TRUE(fake.BlockUntil(1));  // the probe's deadline
  fake.Advance(kSelfVersionProbeTimeout);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  check.join();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(probeDeadline, start + kSelfVersionProbeTimeout);
  }
  auto failed = capture->Find("auto-reload: version probe failed — will retry, not treating it as a change");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, LogLevel::kWarn);
  EXPECT_EQ(failed->Find("binary")->Text(), Canonical());
  EXPECT_EQ(d->RestartBinary(), "");
  EXPECT_FALSE(d->updating.load());
  EXPECT_FALSE(Paused());
  // A failed probe is no evidence of a different version, so no reason is left pending.
  EXPECT_EQ(d->reloadPending(), "");
}

// The update check runs first and returns without taking the flag, as nothing is newer, so the
// reload in the same round can take it and restart.
TEST_F(AutoUpdateTest, WorkerEndsInTheRestartItSchedules) {
  // Both checks on a release build; the feed has nothing newer, the disk
  // has: the reload restarts, which ends the run context and the worker.
  Answer("kelm 1.4.1");
  latest = "1.4.0";
  auto [ctx, cancel] = WithCancel(Background());
  loopCtx = ctx;
  loopCancel = cancel;
  // Built by hand instead of through StartLoop, because cancelFunc has to be the real cancel
  // before the worker starts.
  Build();
  d->cancelFunc = cancel;
  loop = std::thread([this] {
    d->autoUpdateLoop(loopCtx);
    loopDone = true;
  });
  // PastFirstDelay does not fit here: the restart cancels the context during the first checks, so
  // the tickers are stopped as soon as they are armed and a wait for them could miss them.
  ASSERT_TRUE(fake.BlockUntil(1));
  fake.Advance(kAutoUpdateFirstCheckDelay);
  EXPECT_TRUE(Eventually([&] { return loopDone.load(); }));
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(d->RestartBinary(), Canonical());
  EXPECT_EQ(d->reloadPending(), "kelm binary on disk reports 1.4.1, running 1.4.0");
  StopLoop();
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

// Zero and negative settings both fall back to the default, so -5s gives 6 h, while any positive
// value such as 90s is taken as it is, with no lower bound.
TEST(AutoUpdateInterval, NotPositiveMeansSixHours) {
  FakeClock fake;
  for (auto [given, want] : std::vector<std::pair<Duration, Duration>>{
           {Duration(0), 6h}, {-5s, 6h}, {1h, 1h}, {90s, 90s}}) {
    Config cfg;
    cfg.AutoUpdateCheckInterval = given;
    EXPECT_EQ(New(cfg, Logger(), fake)->autoUpdateInterval(), want);
  }
}

}  // namespace
}  // namespace auto_update_test
}  // namespace kelm::daemon
