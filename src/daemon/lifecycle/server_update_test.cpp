#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "daemon/test_env.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace server_update_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeResponse;

const std::string kBusy =
    "runtime update deferred because agent work is starting or still active; retry when the machine is idle";
const std::string kOther = "another runtime update is already in progress on this machine";

// A daemon whose update operation and restart slots are scripted; the
// server answers every result post unless a test routes otherwise.
class ServerUpdateTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    saved = ops();
    exe = platform::JoinPath({Home(), "kelm"});
    std::ofstream(exe) << "binary";
    ops().selfExecutable = [this]() -> Result<std::string> { return exe; };
    ops().isBrewInstall = [] { return false; };
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    d = New(cfg, Logger(capture), fake);
    d->client->SetToken("t");
    d->cancelFunc = [this] { ++cancels; };
    d->runUpdateFn = [this](const Context&, const std::string& tag) -> updateRunResult {
      // What the server had been told when the update started.
      postedAtUpdate = Bodies("u1");
      updateCalls.push_back(tag);
      // A failed operation still has its say.
      if (updateError) return {.output = "fetched checksums.txt", .error = Error::New(*updateError)};
      return {.output = "Downloaded kelm.tar.gz and replaced " + exe, .error = {}};
    };
    server.RoutePrefix("POST", "/api/daemon/runtimes/",
                       [](const test::RecordedRequest&) { return FakeResponse{.status = 200, .body = "{}"}; });
  }
  void TearDown() override { ops() = saved; }

  static std::string ResultPath(const std::string& id) { return "/api/daemon/runtimes/rt-1/update/" + id + "/result"; }
  std::vector<json> Bodies(const std::string& id) {
    std::vector<json> out;
    for (const auto& r : server.RequestsTo(ResultPath(id))) out.push_back(json::parse(r.body));
    return out;
  }
  // Runs one request to its end on a thread of its own, moving the fake
  // clock to each timer it arms (delivery waits) once it waits.
  void Update(const std::string& id, const std::string& target, const Context& ctx = Background()) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      d->handleUpdate(ctx, "rt-1", PendingUpdate{id, target});
      done = true;
    });
    while (!done) {
      if (fake.PendingTimers() > 0) {
        fake.AdvanceToNext();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    t.join();
  }
  bool Paused() {
    std::lock_guard l(d->claimMu);
    return d->pauseClaims;
  }
  static json Failed(const std::string& text) { return json{{"status", "failed"}, {"error", text}}; }

  test::FakeServer server;
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  Operations saved;
  std::string exe;
  std::atomic<int> cancels{0};
  std::vector<std::string> updateCalls;
  std::vector<json> postedAtUpdate;
  std::optional<std::string> updateError;
};

TEST_F(ServerUpdateTest, ActiveTaskDefersAtOnce) {
  d->activeTasks = 1;
  d->handleUpdate(Background(), "rt-1", PendingUpdate{"u1", "v1.2.3"});
  EXPECT_EQ(Bodies("u1"), std::vector<json>{Failed(kBusy)});
  EXPECT_TRUE(updateCalls.empty());
  EXPECT_FALSE(d->updating.load());
  EXPECT_TRUE(d->tryEnterClaim());  // claiming was never paused
  EXPECT_EQ(fake.PendingTimers(), 0u);
  auto rec = capture->Find("update deferred: task or claim in progress");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("update_id")->Text(), "u1");
}

TEST_F(ServerUpdateTest, WaitsForTheClaimInFlight) {
  enum class End { taskProduced, noTask, cancelled };
  // noTask last: its update succeeds and leaves the daemon stopping.
  for (End end : {End::taskProduced, End::cancelled, End::noTask}) {
    SCOPED_TRACE(static_cast<int>(end));
    server.ClearRequests();
    updateCalls.clear();
    d->activeTasks = 0;
    ASSERT_TRUE(d->tryEnterClaim());
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> done{false};
    std::thread t([&, ctx = ctx] {
      d->handleUpdate(ctx, "rt-1", PendingUpdate{"u1", "v1.2.3"});
      done = true;
    });
    // Three 10 ms steps with the claim still in flight: nothing decided,
    // and no new claim may start.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fake.BlockUntil(1));
      fake.Advance(kServerUpdateClaimPoll);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);
    EXPECT_TRUE(Paused());
    EXPECT_TRUE(Bodies("u1").empty());
    {
      updateAttempt other(*d);
      EXPECT_FALSE(other.takeUpdating());  // the waiting update holds the flag
    }
    if (end == End::taskProduced) d->activeTasks = 1;
    if (end == End::cancelled) {
      cancel();
    } else {
      d->exitClaim();
      ASSERT_TRUE(fake.BlockUntil(1));
      fake.Advance(kServerUpdateClaimPoll);
    }
    while (!done) {
      if (fake.PendingTimers() > 0) fake.AdvanceToNext();
      std::this_thread::sleep_for(1ms);
    }
    t.join();
    if (end == End::cancelled) d->exitClaim();
    const bool ran = end == End::noTask;
    EXPECT_EQ(updateCalls.size(), ran ? 1u : 0u);
    if (end == End::taskProduced) {
      EXPECT_EQ(Bodies("u1"), std::vector<json>{Failed(kBusy)});
    }
    if (ran) {
      EXPECT_EQ(Bodies("u1").front(), (json{{"status", "running"}}));
    }
    if (!ran) {
      // Claiming resumes and the flag is free again.
      EXPECT_FALSE(d->updating.load());
      EXPECT_TRUE(d->tryEnterClaim());
      d->exitClaim();
    }
    EXPECT_EQ(fake.PendingTimers(), 0u);  // the 10 ms ticker was stopped
    cancel();
  }
}

TEST_F(ServerUpdateTest, SuccessReportsRunningFirstAndKeepsTheDaemonStopping) {
  // "running" needs two retries before it is taken.
  server.RouteSequence("POST", ResultPath("u1"),
                       {FakeResponse::Json(500, "{}"), FakeResponse::Json(502, "{}"), FakeResponse::Json(200, "{}")});
  Update("u1", "v1.2.3");
  EXPECT_EQ(updateCalls, std::vector<std::string>{"v1.2.3"});
  EXPECT_EQ(postedAtUpdate, std::vector<json>(3, json{{"status", "running"}}));
  auto bodies = Bodies("u1");
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies.back(), (json{{"status", "completed"}, {"output", "Updated to v1.2.3"}}));
  EXPECT_EQ(d->RestartBinary(), exe);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(capture->Count("CLI update report succeeded after retry"), 1u);

  // The daemon is stopping: no claim, no automatic update, and a second
  // request is told another update runs.
  EXPECT_TRUE(d->updating.load());
  EXPECT_FALSE(d->tryEnterClaim());
  {
    updateAttempt automatic(*d);
    EXPECT_FALSE(automatic.takeUpdating());
  }
  Update("u2", "v1.2.4");
  EXPECT_EQ(Bodies("u2"), std::vector<json>{Failed(kOther)});
  EXPECT_EQ(updateCalls.size(), 1u);
  EXPECT_TRUE(d->updating.load());
  EXPECT_TRUE(Paused());
}

TEST_F(ServerUpdateTest, FailuresGiveBothBack) {
  struct Case {
    std::string name;
    std::optional<std::string> updateError;
    bool restartResolvable;
    json last;
  };
  const std::vector<Case> cases = {
      {"update fails", "download update failed: checksum mismatch", true,
       Failed("download update failed: checksum mismatch")},
      {"restart cannot be scheduled", std::nullopt, false,
       json{{"status", "completed"}, {"output", "Updated to v2.0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    updateError = c.updateError;
    if (!c.restartResolvable) {
      ops().selfExecutable = []() -> Result<std::string> { return Fail(Error::New("no executable")); };
    }
    Update("u1", "v2.0.0");
    EXPECT_EQ(Bodies("u1"), (std::vector<json>{json{{"status", "running"}}, c.last}));
    EXPECT_FALSE(d->updating.load());
    EXPECT_FALSE(Paused());
    EXPECT_EQ(d->RestartBinary(), "");
    EXPECT_EQ(cancels, 0);
  }
  auto rec = capture->Find("CLI update failed");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kError);
  EXPECT_EQ(rec->Find("error")->Text(), "download update failed: checksum mismatch");
  EXPECT_EQ(rec->Find("output")->Text(), "fetched checksums.txt");
}

// A stop during the update: the server hears that it ended, on a report
// that outlives the stop but not the time the stop gives it.
TEST_F(ServerUpdateTest, StopDuringTheUpdateReportsItFailed) {
  const json stopped =
      Failed("update interrupted because the daemon is stopping: download update failed: context canceled");
  std::atomic<bool> started{false};
  d->runUpdateFn = [&](const Context& ctx, const std::string&) -> updateRunResult {
    started = true;
    ctx.Wait();  // the download runs until the stop ends it
    return {.output = "", .error = Wrap(Cause(ctx), "download update failed")};
  };
  struct Case {
    std::string name;
    int reportStatus;      // the answer to the failed report
    size_t reportAttempts;
    Duration waited;       // on the daemon's clock
  };
  const std::vector<Case> cases = {
      {"server takes the report", 200, 1, 0ms},
      {"server keeps failing", 503, 3, kStoppedUpdateReportLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    capture->Clear();
    started = false;
    server.RouteSequence("POST", ResultPath("u1"), {FakeResponse::Json(200, "{}"), FakeResponse::Json(c.reportStatus, "{}")});
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> done{false};
    std::thread t([&, ctx = ctx] {
      d->handleUpdate(ctx, "rt-1", PendingUpdate{"u1", "v3.0.0"});
      done = true;
    });
    ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
    const TimePoint start = fake.Now();
    cancel();
    // Each retry wait runs beside the report's own deadline.
    while (!done) {
      if (fake.BlockUntil(2, 50ms)) fake.AdvanceToNext();
    }
    t.join();
    auto bodies = Bodies("u1");
    ASSERT_EQ(bodies.size(), 1 + c.reportAttempts);
    EXPECT_EQ(bodies.front(), (json{{"status", "running"}}));
    for (size_t i = 1; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], stopped);
    EXPECT_EQ(fake.Now() - start, c.waited);
    EXPECT_EQ(capture->Count("CLI update report cancelled"), c.reportStatus == 200 ? 0u : 1u);
    EXPECT_FALSE(d->updating.load());
    EXPECT_FALSE(Paused());
    EXPECT_EQ(cancels, 0);
  }
}

// The final state of an update goes to the server's record; one that a stop
// keeps from the server is written down for the next start (the executable
// is already the new one), while a refused or, with the daemon running,
// given-up delivery is dropped as before.
TEST_F(ServerUpdateTest, AFinalStateThatAStopCutsShortIsKeptForTheNextStart) {
  d->updateReports = std::make_shared<support::updateReportStore>(Home(), "ns");
  const std::string dir = d->updateReports->dir();
  const json completed{{"status", "completed"}, {"output", "Updated to v1.2.3"}};
  struct Case {
    std::string name;
    int answer;  // to the final state's delivery, every attempt
    bool stop;   // the daemon stops during that delivery's retries
    bool kept;
  };
  const std::vector<Case> cases = {
      {"stop during the retries", 503, true, true},
      {"server refuses it", 422, false, false},
      {"server keeps failing, no stop", 503, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    capture->Clear();
    ASSERT_TRUE(platform::RemoveAll(dir).has_value());
    d->updating = false;
    d->releaseClaimBarrier();
    server.RouteSequence("POST", ResultPath("u1"), {FakeResponse::Json(200, "{}"), FakeResponse::Json(c.answer, "{}")});
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<bool> done{false};
    std::thread t([&, ctx = ctx] {
      d->handleUpdate(ctx, "rt-1", PendingUpdate{"u1", "v1.2.3"});
      done = true;
    });
    while (!done) {
      if (c.stop && capture->Count("CLI update report failed — will retry") > 0) {
        cancel();
      } else if (fake.PendingTimers() > 0) {
        fake.AdvanceToNext();
      }
      std::this_thread::sleep_for(1ms);
    }
    t.join();
    cancel();
    auto bodies = Bodies("u1");
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies.back(), completed);
    auto listed = d->updateReports->list();
    ASSERT_TRUE(listed.has_value());
    if (!c.kept) {
      EXPECT_TRUE(listed->entries.empty());
      continue;
    }
    ASSERT_EQ(listed->entries.size(), 1u);
    EXPECT_EQ(listed->entries[0].runtimeID, "rt-1");
    EXPECT_EQ(listed->entries[0].updateID, "u1");
    EXPECT_EQ(listed->entries[0].result, completed);
    EXPECT_EQ(capture->Count("CLI update report kept for the next start"), 1u);

    // The next start delivers it and forgets it once the server took it.
    server.ClearRequests();
    server.Route("POST", ResultPath("u1"), FakeResponse::Json(200, "{}"));
    d->replayKeptUpdateReports(Background(), listed->entries);
    EXPECT_EQ(Bodies("u1"), std::vector<json>{completed});
    auto after = d->updateReports->list();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->entries.empty());
  }
}

// A kept state that the server refuses at the next start is forgotten only
// when the refusal is about the state itself: the server's load and the
// daemon's or a proxy's credentials pass, so the state stays for the start
// after, as a terminal report stays queued.
TEST_F(ServerUpdateTest, AKeptStateRefusedForAPassingReasonStaysForTheNextStart) {
  d->updateReports = std::make_shared<support::updateReportStore>(Home(), "ns");
  const json completed{{"status", "completed"}, {"output", "Updated to v1.2.3"}};
  const struct {
    int answer;
    bool kept;
  } cases[] = {
      {401, true}, {407, true}, {408, true}, {429, true},
      {400, false}, {403, false}, {404, false}, {409, false}, {422, false}, {200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server.ClearRequests();
    ASSERT_TRUE(d->updateReports->keep("rt-1", "u1", completed));
    auto listed = d->updateReports->list();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->entries.size(), 1u);
    server.Route("POST", ResultPath("u1"), FakeResponse::Json(c.answer, "{}"));
    d->replayKeptUpdateReports(Background(), listed->entries);
    EXPECT_EQ(Bodies("u1"), std::vector<json>{completed});  // one attempt: a refusal is not retried at once
    auto after = d->updateReports->list();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->entries.size(), c.kept ? 1u : 0u);
    if (!after->entries.empty()) {
      EXPECT_EQ(after->entries[0].result, completed);
    }
    ASSERT_TRUE(d->updateReports->remove(listed->entries[0]));
  }
}

// Run's way out waits for an update that a stop cut short to report its
// end, as it waits for its workers.
TEST_F(ServerUpdateTest, StopWaitsForTheUpdateToReportItsEnd) {
  std::atomic<bool> started{false};
  d->runUpdateFn = [&](const Context& ctx, const std::string&) -> updateRunResult {
    started = true;
    ctx.Wait();
    return {.output = "", .error = Wrap(Cause(ctx), "download update failed")};
  };
  auto [ctx, cancel] = WithCancel(Background());
  DaemonHeartbeatAckPayload ack;
  ack.PendingUpdate_ = PendingUpdate{"u1", "v3.0.0"};
  d->handleHeartbeatActions(ctx, "rt-1", &ack);
  ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
  cancel();
  EXPECT_TRUE(d->waitForRunWork());
  auto bodies = Bodies("u1");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies.back()["status"], "failed");
  EXPECT_FALSE(d->updating.load());
}

TEST_F(ServerUpdateTest, OnlyExactlyDesktopRefuses) {
  updateError = "stop here";
  struct Case {
    std::string launchedBy;
    bool refused;
  };
  for (const Case& c : {Case{"desktop", true}, Case{"Desktop", false}, Case{"desktop ", false}}) {
    SCOPED_TRACE(c.launchedBy);
    server.ClearRequests();
    updateCalls.clear();
    d->cfg.LaunchedBy = c.launchedBy;
    Update("u1", "v1.0.0");
    if (c.refused) {
      EXPECT_EQ(Bodies("u1"),
                std::vector<json>{Failed("CLI is managed by Tevalon Desktop — update the Desktop app to upgrade the CLI")});
      EXPECT_TRUE(updateCalls.empty());
    } else {
      EXPECT_EQ(Bodies("u1"), (std::vector<json>{json{{"status", "running"}}, Failed("stop here")}));
    }
  }
  EXPECT_EQ(capture->Count("refusing CLI self-update: daemon is managed by Desktop"), 1u);
}

TEST_F(ServerUpdateTest, DefaultUpdateAgainstAMissingRelease) {
  test::FakeServer feed;  // every route answers 404
  SetEnv("KELM_RELEASE_API_BASE_URL", feed.URL());
  d->runUpdateFn = [this](const Context& ctx, const std::string& tag) { return d->runUpdate(ctx, tag); };
  // The server's text goes to the release feed as one path segment.
  const std::string target = "v1.2.3/../../x";
  Update("u1", target);
  auto bodies = Bodies("u1");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["status"], "failed");
  EXPECT_TRUE(bodies[1]["error"].get<std::string>().starts_with("download update failed: ")) << bodies[1];
  auto asked = feed.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].path.ends_with("/releases/tags/v1.2.3%2F..%2F..%2Fx")) << asked[0].path;
  auto rec = capture->Find("updating CLI via direct download...");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("target_version")->Text(), target);
  EXPECT_FALSE(d->updating.load());
}

TEST_F(ServerUpdateTest, ResultDeliveryRetries) {
  d->cfg.LaunchedBy = "desktop";  // each request makes exactly one delivery
  struct Case {
    std::string name;
    std::vector<int> statuses;
    size_t attempts;
    Duration waited;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"client error is final", {422, 200}, 1, 0ms, "CLI update report rejected — not retrying"},
      {"server errors four times", {500}, 4, 6500ms, "CLI update report exhausted retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    capture->Clear();
    std::vector<FakeResponse> answers;
    for (int s : c.statuses) answers.push_back(FakeResponse::Json(s, "{}"));
    server.RouteSequence("POST", ResultPath("u1"), answers);
    const TimePoint start = fake.Now();
    Update("u1", "v1.0.0");
    EXPECT_EQ(server.RequestsTo(ResultPath("u1")).size(), c.attempts);
    EXPECT_EQ(fake.Now() - start, c.waited);
    auto rec = capture->Find(c.record);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Find("update_id")->Text(), "u1");
    EXPECT_EQ(rec->Find("runtime_id")->Text(), "rt-1");
  }

  // Cancelled during the wait after two failed attempts.
  server.ClearRequests();
  capture->Clear();
  server.Route("POST", ResultPath("u1"), FakeResponse::Json(503, "{}"));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, ctx = ctx] {
    d->reportUpdateResultWithRetry(ctx, "rt-1", "u1", [&](const Context& c) {
      return d->client->ReportUpdateResult(c, "rt-1", "u1", json{{"status", "running"}});
    });
  });
  ASSERT_TRUE(test::Eventually([&] {
    return capture->Count("CLI update report failed — will retry") == 1 && fake.PendingTimers() == 1;
  }));
  fake.AdvanceToNext();
  ASSERT_TRUE(test::Eventually([&] {
    return capture->Count("CLI update report failed — will retry") == 2 && fake.PendingTimers() == 1;
  }));
  cancel();
  t.join();
  auto rec = capture->Find("CLI update report cancelled");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("attempt")->Text(), "2");
  EXPECT_EQ(server.RequestsTo(ResultPath("u1")).size(), 2u);
}

}  // namespace
}  // namespace server_update_test
}  // namespace kelm::daemon
