#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "platform/path.h"
#include "platform/test_util.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/watched_clock.h"

namespace kelm::daemon {
namespace claim_barrier_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// A daemon whose restart slots are scripted: the own executable is a real
// file under HOME, no Homebrew install, and cancelFunc counts its calls.
class ClaimBarrierTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    saved = ops();
    exe = platform::JoinPath({Home(), "kelm"});
    std::ofstream(exe) << "binary";
    ops().selfExecutable = [this]() -> Result<std::string> { return exe; };
    ops().isBrewInstall = [] { return false; };
    d = Fresh();
  }
  void TearDown() override { ops() = saved; }

  std::shared_ptr<Daemon> Fresh() {
    auto made = New(Config{}, Logger(capture), fake);
    made->cancelFunc = [this] { ++cancels; };
    return made;
  }
  bool Paused() {
    std::lock_guard l(d->claimMu);
    return d->pauseClaims;
  }

  test::WatchedClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  Operations saved;
  std::string exe;
  std::atomic<int> cancels{0};
};

TEST_F(ClaimBarrierTest, BarrierOnlyWhenNothingIsInFlight) {
  // One active task: refused, claims go on.
  d->activeTasks = 1;
  EXPECT_FALSE(d->trySetClaimBarrier());
  EXPECT_TRUE(d->tryEnterClaim());
  d->activeTasks = 0;
  // One claim in flight: refused.
  EXPECT_FALSE(d->trySetClaimBarrier());
  d->exitClaim();

  ASSERT_TRUE(d->trySetClaimBarrier());
  EXPECT_FALSE(d->trySetClaimBarrier());  // set already: no second holder
  EXPECT_FALSE(d->tryEnterClaim());
  EXPECT_FALSE(d->tryEnterClaim());
  d->releaseClaimBarrier();
  EXPECT_TRUE(d->tryEnterClaim());
  d->exitClaim();
  std::lock_guard l(d->claimMu);
  EXPECT_EQ(d->claimsInFlight, 0);
}

TEST_F(ClaimBarrierTest, BarrierNeverSetWhileAClaimIsInFlight) {
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0}, claims{0}, barriers{0};
  std::vector<std::thread> claimers;
  for (int i = 0; i < 4; ++i) {
    claimers.emplace_back([&] {
      while (!stop) {
        if (d->tryEnterClaim()) {
          ++claims;
          {
            std::lock_guard l(d->claimMu);
            if (d->pauseClaims) ++violations;
          }
          d->exitClaim();
        }
        // Let the other side in: four claimers that never pause can keep a
        // claim in flight for as long as a loaded machine lets them.
        std::this_thread::yield();
      }
    });
  }
  std::thread holder([&] {
    // Until both sides have had many turns (the hang guard bounds it).
    const auto end = std::chrono::steady_clock::now() + test::kHangGuard;
    while ((barriers < 2000 || claims < 2000) && std::chrono::steady_clock::now() < end) {
      if (!d->trySetClaimBarrier()) {
        std::this_thread::yield();
        continue;
      }
      ++barriers;
      for (int k = 0; k < 3; ++k) {
        std::lock_guard l(d->claimMu);
        if (d->claimsInFlight != 0) ++violations;
      }
      d->releaseClaimBarrier();
      std::this_thread::yield();
    }
  });
  holder.join();
  stop = true;
  for (auto& t : claimers) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_GT(barriers, 0);
  EXPECT_GT(claims, 0);
}

TEST_F(ClaimBarrierTest, OneRestartPerProcess) {
  EXPECT_TRUE(d->triggerRestart());
  EXPECT_TRUE(d->triggerRestart());
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(d->RestartBinary(), exe);
  auto first = capture->Find("scheduling daemon restart");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->level, LogLevel::kInfo);
  EXPECT_EQ(first->Find("new_binary")->Text(), exe);
  EXPECT_EQ(capture->Count("scheduling daemon restart"), 1u);
  auto again = capture->Find("daemon restart already scheduled");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->level, LogLevel::kDebug);

  // Without an own executable nothing is scheduled.
  auto other = Fresh();
  ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no /proc/self/exe")); };
  capture->Clear();
  EXPECT_FALSE(other->triggerRestart());
  EXPECT_EQ(other->RestartBinary(), "");
  EXPECT_EQ(cancels, 1);
  auto failed = capture->Find("could not resolve executable path for restart");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, LogLevel::kError);
  EXPECT_EQ(failed->Find("error")->Text(), "no /proc/self/exe");
}

// Once the run has ended for another reason (a stop), an update that
// finishes late must not turn the stop into a restart; a restart scheduled
// before the stop stays scheduled.
TEST_F(ClaimBarrierTest, NoRestartIsScheduledOnceTheRunHasEnded) {
  auto [ended, endRun] = WithCancel(Background());
  endRun();
  d->rootCtx = ended;
  EXPECT_FALSE(d->triggerRestart());
  EXPECT_EQ(d->RestartBinary(), "");
  EXPECT_EQ(cancels, 0);
  auto refused = capture->Find("daemon is stopping; restart not scheduled");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->level, LogLevel::kInfo);

  // An update attempt that completes then gives the flag and the barrier
  // back: claims would resume if the daemon ran on.
  {
    updateAttempt attempt(*d);
    ASSERT_TRUE(attempt.takeUpdating());
    ASSERT_TRUE(attempt.takeBarrier());
    EXPECT_FALSE(attempt.restart());
  }
  EXPECT_FALSE(d->updating.load());
  EXPECT_FALSE(Paused());

  auto running = Fresh();
  auto [live, stop] = WithCancel(Background());
  running->rootCtx = live;
  EXPECT_TRUE(running->triggerRestart());
  stop();
  EXPECT_TRUE(running->triggerRestart());
  EXPECT_EQ(running->RestartBinary(), exe);
}

// A stop always wins over a restart, also one that lands while the restart
// is being scheduled (the target lookup is the hook) or after it was
// recorded: a stop signal ends the context given to Run, /shutdown calls
// requestStop.
TEST_F(ClaimBarrierTest, AStopAtTheRestartPointWins) {
  enum class When { kNone, kDuringLookup, kAfterRecording };
  struct Case {
    const char* name;
    bool signal;  // else /shutdown
    When when;
  } cases[] = {
      {"no stop", false, When::kNone},
      {"signal during the lookup", true, When::kDuringLookup},
      {"/shutdown during the lookup", false, When::kDuringLookup},
      {"signal after the recording", true, When::kAfterRecording},
      {"/shutdown after the recording", false, When::kAfterRecording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = Fresh();
    auto [signals, signal] = WithCancel(Background());
    fresh->stopCtx = signals;
    std::thread shutdown;
    auto stop = [&, fresh] {
      if (c.signal) {
        signal();
      } else {
        // The control server's request thread: it waits for the restart
        // lock that the lookup holds.
        shutdown = std::thread([fresh] { (void)fresh->requestStop(); });
      }
    };
    ops().selfExecutable = [&]() -> Result<std::string> {
      if (c.when == When::kDuringLookup) stop();
      return exe;
    };
    const bool scheduled = fresh->triggerRestart();
    if (c.when == When::kAfterRecording) stop();
    if (shutdown.joinable()) shutdown.join();
    if (c.when == When::kNone) {
      EXPECT_TRUE(scheduled);
      EXPECT_EQ(fresh->RestartBinaryUnlessStopped(), exe);
      continue;
    }
    EXPECT_EQ(fresh->RestartBinaryUnlessStopped(), "");
    if (c.when == When::kDuringLookup && c.signal) {
      EXPECT_FALSE(scheduled);
      EXPECT_EQ(fresh->RestartBinary(), "");
    }
    // Once stopped, no later request schedules one either.
    EXPECT_EQ(fresh->triggerRestart(), !fresh->RestartBinary().empty());
    EXPECT_EQ(fresh->RestartBinaryUnlessStopped(), "");
  }
}

TEST_F(ClaimBarrierTest, RestartTargetIsTheRealPathOfTheExecutable) {
  std::filesystem::create_directories(Home() + "/bin");
  if (!platform::testing::MakeLink(exe, Home() + "/bin/kelm")) GTEST_SKIP() << platform::testing::kNoLinksReason;
  ops().selfExecutable = [this]() -> Result<std::string> { return Home() + "/bin/kelm"; };
  auto got = d->restartTargetBinary();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::filesystem::canonical(exe).string());

  // A path that cannot be resolved is used as given.
  ops().selfExecutable = [this]() -> Result<std::string> { return Home() + "/gone/kelm"; };
  got = d->restartTargetBinary();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Home() + "/gone/kelm");
}

TEST_F(ClaimBarrierTest, HomebrewRestartTargets) {
#ifdef _WIN32
  GTEST_SKIP() << "no Homebrew on Windows: its restart targets are POSIX paths";
#endif
  struct Case {
    std::string name;
    std::string prefix;  // what "brew --prefix" answers
    std::string known;   // what the known-prefix match answers
    std::string want;    // "" : the executable path with the warn record
  };
  const std::string cellar = "/opt/homebrew/Cellar/kelm/1.0.0/bin/kelm";
  const std::vector<Case> cases = {
      {"prefix found", "/opt/homebrew", "/usr/local", "/opt/homebrew/bin/kelm"},
      {"only the known prefix", "", "/opt/homebrew", "/opt/homebrew/bin/kelm"},
      {"neither", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    int prefixCalls = 0;
    std::string matchedPath;
    ops().selfExecutable = [&]() -> Result<std::string> { return cellar; };
    ops().isBrewInstall = [] { return true; };
    ops().brewPrefix = [&] {
      ++prefixCalls;
      return c.prefix;
    };
    ops().matchKnownBrewPrefix = [&](std::string_view p) {
      matchedPath = std::string(p);
      return c.known;
    };
    auto daemon = Fresh();
    for (int i = 0; i < 2; ++i) {
      auto got = daemon->restartTargetBinary();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want.empty() ? cellar : c.want);
    }
    EXPECT_EQ(prefixCalls, 1);  // once per process, not per restart
    if (c.prefix.empty()) {
      EXPECT_EQ(matchedPath, cellar);
    }
    auto warn = capture->Find("brew install detected but prefix could not be resolved; restart may fail");
    EXPECT_EQ(warn.has_value(), c.want.empty());
    if (warn) {
      EXPECT_EQ(warn->Find("executable")->Text(), cellar);
    }
  }
}

TEST_F(ClaimBarrierTest, UpdateAttemptGivesBackUnlessARestartWasScheduled) {
  // A demotion holds the barrier: the attempt skips and leaves it set.
  ASSERT_TRUE(d->trySetClaimBarrier());
  {
    updateAttempt a(*d);
    ASSERT_TRUE(a.takeUpdating());
    EXPECT_FALSE(a.takeBarrier());
  }
  EXPECT_FALSE(d->updating.load());
  EXPECT_TRUE(Paused());
  d->releaseClaimBarrier();

  // The restart cannot be scheduled: both given back.
  ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no executable")); };
  {
    updateAttempt a(*d);
    ASSERT_TRUE(a.takeUpdating());
    ASSERT_TRUE(a.takeBarrier());
    EXPECT_FALSE(a.restart());
  }
  EXPECT_FALSE(d->updating.load());
  EXPECT_FALSE(Paused());

  // Scheduled: both stay held for good; a later attempt is refused and
  // leaves them as they are.
  ops().selfExecutable = [this]() -> Result<std::string> { return exe; };
  {
    updateAttempt a(*d);
    ASSERT_TRUE(a.takeUpdating());
    ASSERT_TRUE(a.takeBarrier());
    EXPECT_TRUE(a.restart());
  }
  EXPECT_TRUE(d->updating.load());
  EXPECT_FALSE(d->tryEnterClaim());
  {
    updateAttempt later(*d);
    EXPECT_FALSE(later.takeUpdating());
  }
  EXPECT_TRUE(d->updating.load());
  EXPECT_TRUE(Paused());
  EXPECT_EQ(cancels, 1);
}

// ---- token renewal ----

class TokenRenewalTest : public ClaimBarrierTest {
 protected:
  static constexpr const char* kPath = "/api/tokens/current/renew";
  static constexpr const char* kToken = "kelm_secret_token_value";

  void SetUp() override {
    ClaimBarrierTest::SetUp();
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.Profile = "work";
    d = New(cfg, Logger(capture), fake);
    d->client->SetToken(kToken);
  }
  void TearDown() override {
    Stop();
    ClaimBarrierTest::TearDown();
  }
  void Start() {
    auto [c, cancel] = WithCancel(Background());
    stop = cancel;
    d->scheduleTokenRenewal(c);
    // No runtimes: the duty loop serves the renewal alone.
    loop = std::thread([this, c = c] { d->heartbeatLoop(c); });
    nextTick = fake.Now() + kTokenRenewalInterval;
    ASSERT_TRUE(LoopWaitsFor(nextTick));
  }
  // Before an advance: the duty loop waits for at and nothing else moves
  // (its worker reads the time before it arms its wait; an advance in
  // between would move the tick out of its reach). Each worker of the loop
  // holds it.
  ::testing::AssertionResult LoopWaitsFor(TimePoint at) {
    return fake.WaitsOnlyFor(at, [this] { return d->duties.use_count() - 1; });
  }
  void Stop() {
    if (stop) stop();
    if (loop.joinable()) loop.join();
  }
  // Moves to the next tick and waits for the renewal to end (message
  // logged).
  void Tick(const std::string& message) {
    const size_t before = capture->Count(message);
    ASSERT_TRUE(LoopWaitsFor(nextTick));
    fake.AdvanceTo(nextTick);
    nextTick += kTokenRenewalInterval;
    ASSERT_TRUE(test::Eventually([&] { return capture->Count(message) > before; })) << message;
  }

  test::FakeServer server;
  TimePoint nextTick;
  std::thread loop;
  CancelFunc stop;
};

TEST_F(TokenRenewalTest, EveryOutcomeIsLoggedAtItsLevel) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string message;
    LogLevel level;
    std::string field;  // expected text of expires_at, or a part of error
  };
  const std::vector<Case> cases = {
      {"renewed", FakeResponse::Json(200, R"({"renewed":true,"expires_at":"2027-03-01T00:00:00Z"})"),
       "auth token renewed", LogLevel::kInfo, "2027-03-01T00:00:00Z"},
      {"not yet due", FakeResponse::Json(200, R"({"renewed":false,"expires_at":"2027-02-01T00:00:00Z"})"),
       "auth token not yet eligible for renewal", LogLevel::kDebug, "2027-02-01T00:00:00Z"},
      {"rejected", FakeResponse::Json(401, R"({"error":"token revoked"})"),
       "auth token rejected by server — run 'kelm login --profile work' to re-authenticate, then restart the daemon",
       LogLevel::kWarn, "401"},
      {"server error", FakeResponse::Json(500, R"({"error":"down"})"), "token renewal failed; will retry on next cycle",
       LogLevel::kDebug, "500"},
      {"answer that does not decode", FakeResponse::Json(200, "renewed"),
       "token renewal failed; will retry on next cycle", LogLevel::kDebug, "invalid"},
  };
  Start();
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    server.Route("POST", kPath, c.answer);
    Tick(c.message);
    EXPECT_EQ(server.RequestsTo(kPath).size(), ++calls);
    auto rec = capture->Find(c.message);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->level, c.level);
    const LogValue* v = rec->Find(c.level == LogLevel::kInfo || c.name == "not yet due" ? "expires_at" : "error");
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v->Text().find(c.field), std::string::npos) << v->Text();
    // One record per outcome and nothing above debug besides it.
    for (const auto& r : capture->Records()) {
      if (r.message != c.message) {
        EXPECT_EQ(r.level, LogLevel::kDebug) << r.message;
      }
    }
  }
  auto sent = server.RequestsTo(kPath).back();
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.Header("Authorization"), std::string("Bearer ") + kToken);
  for (const auto& r : capture->Records()) {
    for (const auto& f : r.fields) EXPECT_EQ(f.value.Text().find(kToken), std::string::npos) << r.message;
  }
}

TEST_F(TokenRenewalTest, SchedulePerTickAndNoRetryBetweenTicks) {
  // The default profile's hint.
  d->cfg.Profile = "";
  server.Route("POST", kPath, FakeResponse::Json(401, "{}"));
  Start();
  fake.Advance(kTokenRenewalInterval - 1ms);
  EXPECT_EQ(server.RequestCount(), 0u);  // nothing before 72 h
  const std::string rejected =
      "auth token rejected by server — run 'kelm login' to re-authenticate, then restart the daemon";
  fake.Advance(1ms);
  ASSERT_TRUE(test::Eventually([&] { return capture->Count(rejected) == 1; }));
  nextTick += kTokenRenewalInterval;

  // A server that does not answer: the attempt ends at its 15 s limit.
  server.Route("POST", kPath,
               FakeResponse{.status = 200, .body = R"({"renewed":true})", .delay = 2 * test::kHangGuard});
  ASSERT_TRUE(LoopWaitsFor(nextTick));
  fake.Advance(kTokenRenewalInterval);
  nextTick += kTokenRenewalInterval;
  ASSERT_TRUE(fake.BlockUntil(1));   // the attempt's deadline (the loop's wait ended at the tick)
  ASSERT_TRUE(server.WaitForRequests(2));  // the server holds the request
  const auto started = std::chrono::steady_clock::now();
  fake.Advance(kTokenRenewalTimeout);
  const std::string failed = "token renewal failed; will retry on next cycle";
  ASSERT_TRUE(test::Eventually([&] { return capture->Count(failed) == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::kHangGuard);  // did not wait for the answer
  EXPECT_EQ(capture->Count("auth token renewed"), 0u);
  EXPECT_NE(capture->Find(failed)->Find("error")->Text().find("deadline exceeded"), std::string::npos);

  // No retry before the next tick: the loop waits for that tick alone.
  // Cancellation ends the loop without one.
  ASSERT_TRUE(LoopWaitsFor(nextTick));
  fake.Advance(kTokenRenewalInterval - kTokenRenewalTimeout - 1ms);
  EXPECT_EQ(server.RequestsTo(kPath).size(), 2u);
  Stop();
  fake.Advance(kTokenRenewalInterval);
  EXPECT_EQ(server.RequestsTo(kPath).size(), 2u);
  EXPECT_EQ(fake.PendingTimers(), 0u);  // the loop's wait ended with it
}

}  // namespace
}  // namespace claim_barrier_test
}  // namespace kelm::daemon
