#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/thread_start.h"
#include "base/json_reader.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "support/counting_starter.h"
#include "support/fake_server.h"
#include "support/watched_clock.h"

namespace kelm::daemon {
namespace heartbeat_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// Waits (in real time, bounded) for something another thread does; the
// timing under test runs on the fake clock.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class HeartbeatTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override { Make(0s); }
  void Make(Duration interval) {
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.HeartbeatInterval = interval;
    d = New(cfg, Logger(capture), fake);
    d->client->SetToken("t");
    d->heartbeatFirstDelay = [](Duration) { return Duration(0); };
    Index("rt-1");
  }
  void TearDown() override {
    if (stop) stop();
    for (auto& t : threads) t.join();
    // The action handlers run on threads of their own that hold the daemon;
    // they use the fake clock and the server, which end with this fixture.
    EXPECT_TRUE(Eventually([&] { return d.use_count() == 1; })) << "an action handler outlived the test";
  }
  void Index(const std::string& id, const std::string& ws = "ws-1") {
    std::lock_guard l(d->mu);
    d->runtimeIndex[id] = Runtime{id, "n", "claude", "online", ""};
    auto& state = d->workspaces[ws];
    if (!state) {
      state = std::make_shared<workspaceState>();
      state->workspaceID = ws;
    }
    state->runtimeIDs.push_back(id);
  }
  void Unindex(const std::string& id) {
    std::lock_guard l(d->mu);
    d->runtimeIndex.erase(id);
    for (auto& [ws, state] : d->workspaces) std::erase(state->runtimeIDs, id);
  }
  Context Start(std::function<void(const Context&)> fn) {
    auto [ctx, cancel] = WithCancel(Background());
    stop = cancel;
    threads.emplace_back([fn, ctx = ctx] { fn(ctx); });
    return ctx;
  }
  std::vector<std::string> HeartbeatIDs() {
    std::vector<std::string> out;
    for (const auto& r : server.RequestsTo("/api/daemon/heartbeat")) {
      out.push_back(nlohmann::json::parse(r.body)["runtime_id"]);
    }
    return out;
  }
  // The dispatched actions end at once and run no agent program: no
  // program is configured (the model list fails) and the results are
  // taken.
  void AnswerActionResults() {
    d->publishAgents({});
    server.RoutePrefix("POST", "/api/daemon/runtimes/",
                       [](const test::RecordedRequest&) { return FakeResponse{.status = 200, .body = "{}"}; });
  }
  size_t Beats() { return server.RequestsTo("/api/daemon/heartbeat").size(); }
  // Before an advance: the duty loop waits for the time `in` from now and
  // nothing else moves (its worker reads the time before it arms its wait;
  // an advance in between would move the due time out of its reach). Each
  // worker of the loop holds it.
  ::testing::AssertionResult LoopWaitsFor(Duration in) {
    return fake.WaitsOnlyFor(fake.Now() + in, [this] { return d->duties.use_count() - 1; });
  }
  bool WaitLog(const std::string& message, size_t n = 1) {
    return Eventually([&] { return capture->Count(message) >= n; });
  }

  test::FakeServer server;
  test::WatchedClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  CancelFunc stop;
  std::vector<std::thread> threads;
};

TEST_F(HeartbeatTest, TickOutcomes) {
  struct Case {
    FakeResponse answer;
    bool transient;
    bool warned;
  };
  const std::vector<Case> cases = {
      {FakeResponse::Text(500, "boom"), true, true},
      {FakeResponse::Text(503, "busy"), true, true},
      {FakeResponse::Text(408, "slow"), true, true},
      {FakeResponse::Text(429, "later"), true, true},
      {FakeResponse::Text(400, "bad"), false, true},
      {FakeResponse::Text(404, "no such route"), false, true},
      {FakeResponse::Json(200, "not json"), true, true},
      {FakeResponse::Json(200, R"({"runtime_id":"rt-1","status":"online"})"), false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    capture->Clear();
    server.Route("POST", "/api/daemon/heartbeat", cases[i].answer);
    EXPECT_EQ(d->runHeartbeatTick(Background(), "rt-1"), cases[i].transient);
    EXPECT_EQ(capture->Count("heartbeat failed"), cases[i].warned ? 1u : 0u);
  }
  EXPECT_EQ(server.RequestsTo("/api/daemon/heartbeat").back().body,
            R"({"runtime_id":"rt-1","supports_batch_import":true})");

  // A recent websocket acknowledgement skips the request.
  d->recordWSHeartbeatAck("rt-1");
  const size_t before = Beats();
  EXPECT_FALSE(d->runHeartbeatTick(Background(), "rt-1"));
  EXPECT_EQ(Beats(), before);
  EXPECT_EQ(capture->Count("heartbeat: skipping HTTP tick, WS recently acked"), 1u);
}

TEST_F(HeartbeatTest, RuntimeGoneAnswersStartTheRuntimeGoneHandling) {
  for (const auto& answer : {FakeResponse::Text(404, R"({"error":"Runtime not found"})"),
                             FakeResponse::Json(200, R"({"runtime_id":"rt-1","runtime_gone":true,)"
                                                     R"("pending_update":{"id":"u","target_version":"9"}})")}) {
    capture->Clear();
    Index("rt-1");
    server.Route("POST", "/api/daemon/heartbeat", answer);
    EXPECT_FALSE(d->runHeartbeatTick(Background(), "rt-1"));
    // The handling prunes the runtime and gives up re-registering (nothing
    // to register here, or a recent attempt); wait for it to end.
    ASSERT_TRUE(Eventually([&] {
      return capture->Count("re-register after runtime gone failed") +
                 capture->Count("skip re-register: coalescing with recent attempt") >
             0;
    }));
    EXPECT_FALSE(d->findRuntime("rt-1"));
    EXPECT_EQ(capture->Count("heartbeat failed"), 0u);
    EXPECT_EQ(capture->Count("heartbeat: pending actions"), 0u);
  }
}

TEST_F(HeartbeatTest, CancelledRequestWritesNothing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server.RouteFunc("POST", "/api/daemon/heartbeat", [released](const test::RecordedRequest&) {
    released.wait();
    return FakeResponse::Text(500, "late");
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&] {
    server.WaitForRequests(1);
    cancel();
  });
  EXPECT_FALSE(d->runHeartbeatTick(ctx, "rt-1"));
  canceller.join();
  release.set_value();
  EXPECT_EQ(capture->Count("heartbeat failed"), 0u);
}

TEST_F(HeartbeatTest, WorkerTicksEveryFifteenSecondsWithAThirtySecondSkipWindow) {
  for (Duration interval : {Duration(0), Duration(-5s)}) {
    SCOPED_TRACE(interval.count());
    TearDown();
    threads.clear();
    server.ClearRequests();
    Make(interval);
    server.Route("POST", "/api/daemon/heartbeat", FakeResponse::Json(200, R"({"runtime_id":"rt-1"})"));
    Start([this](const Context& c) { d->heartbeatLoop(c); });  // rt-1 alone
    ASSERT_TRUE(server.WaitForRequests(1));  // a first delay of 0: at once
    ASSERT_TRUE(LoopWaitsFor(15s));
    fake.Advance(15s);
    ASSERT_TRUE(Eventually([&] { return Beats() == 2; }));

    d->recordWSHeartbeatAck("rt-1");
    capture->Clear();
    ASSERT_TRUE(LoopWaitsFor(15s));
    fake.Advance(15s);  // acknowledged 15 s ago: skipped
    ASSERT_TRUE(WaitLog("heartbeat: skipping HTTP tick, WS recently acked"));
    ASSERT_TRUE(LoopWaitsFor(15s));
    fake.Advance(15s);  // 30 s ago: no longer recent
    ASSERT_TRUE(Eventually([&] { return Beats() == 3; }));
  }
}

TEST_F(HeartbeatTest, SecondTransientFailureOfAStreakOpensANewConnection) {
  Make(10s);
  // 500 500 | 500 (no new close) 200 | 500 400 | 500 500 | next
  server.RouteSequence("POST", "/api/daemon/heartbeat",
                       {FakeResponse::Text(500, "a"), FakeResponse::Text(500, "b"), FakeResponse::Text(500, "c"),
                        FakeResponse::Json(200, "{}"), FakeResponse::Text(500, "d"), FakeResponse::Text(400, "e"),
                        FakeResponse::Text(500, "f"), FakeResponse::Text(500, "g"), FakeResponse::Json(200, "{}")});
  Start([this](const Context& c) { d->heartbeatLoop(c); });  // rt-1 alone
  for (size_t n = 1; n < 9; ++n) {
    ASSERT_TRUE(server.WaitForRequests(n)) << n;
    ASSERT_TRUE(LoopWaitsFor(10s));
    fake.Advance(10s);
  }
  ASSERT_TRUE(server.WaitForRequests(9));
  auto reqs = server.RequestsTo("/api/daemon/heartbeat");
  std::vector<bool> fresh;  // whether request i came on another connection than i-1
  for (size_t i = 1; i < reqs.size(); ++i) fresh.push_back(reqs[i].remote_addr != reqs[i - 1].remote_addr);
  EXPECT_EQ(fresh, (std::vector<bool>{false, true, false, false, false, false, false, true}));
}

TEST_F(HeartbeatTest, SupervisorFollowsTheRuntimeSet) {
  server.Route("POST", "/api/daemon/heartbeat", FakeResponse::Json(200, "{}"));
  Start([this](const Context& c) { d->heartbeatLoop(c); });
  ASSERT_TRUE(server.WaitForRequests(1));
  Index("rt-2");
  d->runtimeSet->notify();
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(HeartbeatIDs(), (std::vector<std::string>{"rt-1", "rt-2"}));

  ASSERT_TRUE(LoopWaitsFor(15s));  // both due again one period on
  Unindex("rt-1");
  d->runtimeSet->notify();
  ASSERT_TRUE(Eventually([&] { return d->duties->size() == 1; }));  // rt-1's duty is gone
  fake.Advance(15s);
  ASSERT_TRUE(server.WaitForRequests(3));
  // A returning runtime gets a fresh worker with a fresh first delay.
  Index("rt-1");
  d->runtimeSet->notify();
  ASSERT_TRUE(server.WaitForRequests(4));
  EXPECT_EQ(HeartbeatIDs(), (std::vector<std::string>{"rt-1", "rt-2", "rt-2", "rt-1"}));
  stop();
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(fake.PendingTimers(), 0u);  // no wait or timer left behind
  EXPECT_EQ(d->runtimeSet->subscriberCount(), 0u);
}

TEST_F(HeartbeatTest, ActionDispatch) {
  // A desktop-managed daemon refuses every update at once and holds no
  // state, so each dispatch leaves the same record.
  d->cfg.LaunchedBy = "desktop";
  const std::string update = "refusing CLI self-update: daemon is managed by Desktop";
  const std::string models = "model list requested";
  const std::string skills = "runtime local skills requested";
  const std::string import = "runtime local skill import requested";
  AnswerActionResults();
  auto ack = [](const std::string& json) {
    DaemonHeartbeatAckPayload out;
    JSONReader r(json);
    EXPECT_TRUE(ReadJSON(r, out).has_value());
    return out;
  };

  auto all = ack(R"({"pending_update":{"id":"u1","target_version":"2.0.0"},"pending_model_list":{"id":"m1"},)"
                 R"("pending_local_skills":{"id":"s1"},"pending_local_skill_import":{"id":"single","skill_key":"k0"},)"
                 R"("pending_local_skill_imports":[{"id":"i1","skill_key":"k1"},{"id":"i2","skill_key":"k2"}],)"
                 R"("something_new":{"id":"x"}})");
  d->handleHeartbeatActions(Background(), "rt-1", &all);
  ASSERT_TRUE(WaitLog(import, 2));
  ASSERT_TRUE(WaitLog(update) && WaitLog(models) && WaitLog(skills));
  std::set<std::string> imported;
  for (const auto& r : capture->Records()) {
    if (r.message == import) imported.insert(r.Find("request_id")->Text() + "=" + r.Find("skill_key")->Text());
  }
  EXPECT_EQ(imported, (std::set<std::string>{"i1=k1", "i2=k2"}));  // the list wins over the single one
  auto rec = capture->Find("heartbeat: pending actions");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Find("local_skill_import")->Text(), "true");

  // A runtime the index lacks still gets its update, nothing else.
  capture->Clear();
  Unindex("rt-1");
  d->handleHeartbeatActions(Background(), "rt-1", &all);
  ASSERT_TRUE(WaitLog(update));
  ASSERT_TRUE(WaitLog("heartbeat: pending actions"));
  EXPECT_EQ(capture->Count(models) + capture->Count(skills) + capture->Count(import), 0u);

  // An empty imports list alone is nothing at all; a null ack neither.
  capture->Clear();
  Index("rt-1");
  auto empty = ack(R"({"pending_local_skill_imports":[]})");
  d->handleHeartbeatActions(Background(), "rt-1", &empty);
  d->handleHeartbeatActions(Background(), "rt-1", nullptr);
  EXPECT_TRUE(capture->Records().empty());
  // Every action thread holds the daemon until it has delivered its result;
  // none may outlive the server and the clock it uses.
  EXPECT_TRUE(Eventually([&] { return d.use_count() == 1; }));
  EXPECT_EQ(server.RequestsTo("/api/daemon/runtimes/rt-1/update/u1/result").size(), 2u);
}

TEST_F(HeartbeatTest, PendingWorkHints) {
  server.Route("POST", "/api/daemon/heartbeat",
               FakeResponse::Json(200, R"({"runtime_id":"rt-1","pending_model_list":{"id":"m1"}})"));
  d->recordWSHeartbeatAck("rt-1");  // the hint heartbeat ignores the acknowledgement window
  AnswerActionResults();

  d->handlePendingWorkHint("rt-1", "model_list");
  EXPECT_EQ(Beats(), 1u);
  EXPECT_EQ(capture->Count("pending work hint served"), 1u);
  ASSERT_TRUE(WaitLog("model list requested"));

  fake.Advance(500ms);  // finished, yet within the throttle
  d->handlePendingWorkHint("rt-1", "model_list");
  EXPECT_EQ(Beats(), 1u);
  EXPECT_EQ(capture->Count("pending work hint throttled"), 1u);

  fake.Advance(500ms);
  d->handlePendingWorkHint("rt-1", "model_list");
  EXPECT_EQ(Beats(), 2u);

  // Unknown runtimes are ignored without a record.
  d->handlePendingWorkHint("rt-unknown", "x");
  d->handlePendingWorkHint("", "x");
  EXPECT_EQ(Beats(), 2u);

  // A hint while one is in flight is dropped silently, before the throttle.
  std::promise<void> release;
  auto released = release.get_future().share();
  server.RouteFunc("POST", "/api/daemon/heartbeat", [released](const test::RecordedRequest&) {
    released.wait();
    return FakeResponse::Json(200, "{}");
  });
  fake.Advance(2s);
  std::thread first([&] { d->handlePendingWorkHint("rt-1", "slow"); });
  ASSERT_TRUE(Eventually([&] { return Beats() == 3; }));  // result posts count among the requests
  fake.Advance(500ms);  // within the throttle, yet no record: the in-flight test comes first
  const size_t throttled = capture->Count("pending work hint throttled");
  d->handlePendingWorkHint("rt-1", "second");
  EXPECT_EQ(capture->Count("pending work hint throttled"), throttled);
  release.set_value();
  first.join();
  EXPECT_EQ(Beats(), 3u);

  // After the root context ended nothing is sent, yet the hint counts.
  auto [root, cancelRoot] = WithCancel(Background());
  cancelRoot();
  d->rootCtx = root;
  fake.Advance(2s);
  d->handlePendingWorkHint("rt-1", "late");
  EXPECT_EQ(Beats(), 3u);
  d->handlePendingWorkHint("rt-1", "later");
  EXPECT_EQ(capture->Count("pending work hint throttled"), throttled + 1);
}

TEST_F(HeartbeatTest, PendingWorkHintForADeletedRuntime) {
  server.Route("POST", "/api/daemon/heartbeat", FakeResponse::Text(404, "runtime not found"));
  d->handlePendingWorkHint("rt-1", "model_list");
  ASSERT_TRUE(WaitLog("re-register after runtime gone failed"));
  EXPECT_FALSE(d->findRuntime("rt-1"));
  EXPECT_EQ(capture->Count("pending work hint heartbeat failed"), 0u);
}

TEST_F(HeartbeatTest, TwoThousandImportsRunOnAFewThreadsEachQueuedOnce) {
  auto starts = std::make_shared<test::CountingStarter>();
  d->threadStarter = starts->Starter();
  d->publishAgents({});
  // Every result post waits until the test lets them all go.
  std::promise<void> release;
  auto released = release.get_future().share();
  server.RoutePrefix("POST", "/api/daemon/runtimes/", [released](const test::RecordedRequest&) {
    released.wait();
    return FakeResponse{.status = 200, .body = "{}"};
  });
  constexpr int kImports = 2000;
  std::string json = R"({"pending_local_skill_imports":[)";
  for (int i = 0; i < kImports; ++i) {
    json += fmt::format(R"({}{{"id":"imp-{}","skill_key":"k{}"}})", i ? "," : "", i, i);
  }
  json += "]}";
  DaemonHeartbeatAckPayload ack;
  JSONReader r(json);
  ASSERT_TRUE(ReadJSON(r, ack).has_value());

  d->handleHeartbeatActions(Background(), "rt-1", &ack);
  ASSERT_TRUE(Eventually([&] { return server.RequestCount() == Daemon::kServerWorkThreads; }));
  EXPECT_EQ(d->runtimeActionWork.Running(), Daemon::kServerWorkThreads);
  EXPECT_EQ(d->runtimeActionWork.Pending(), kImports - Daemon::kServerWorkThreads);
  // The server lists the same requests again in its next answer: none is
  // queued a second time while it waits or runs.
  d->handleHeartbeatActions(Background(), "rt-1", &ack);
  EXPECT_EQ(d->runtimeActionWork.Pending(), kImports - Daemon::kServerWorkThreads);

  release.set_value();
  auto [idleCtx, cancelIdle] = WithTimeout(Background(), std::chrono::seconds(120));
  ASSERT_TRUE(d->runtimeActionWork.WaitIdle(idleCtx));
  cancelIdle();
  std::set<std::string> imported;
  for (const auto& rec : capture->Records()) {
    if (rec.message == "runtime local skill import requested") imported.insert(rec.Find("request_id")->Text());
  }
  EXPECT_EQ(imported.size(), size_t(kImports));
  EXPECT_EQ(capture->Count("runtime local skill import requested"), size_t(kImports));
  EXPECT_EQ(server.RequestCount(), size_t(kImports));  // one result each
  EXPECT_LE(starts->peak.load(), int(Daemon::kServerWorkThreads));
  {
    std::lock_guard l(d->serverWorkMu);
    EXPECT_TRUE(d->runtimeActionsQueued.empty());
  }

  // Once a request has run, a later answer that still lists it runs it again.
  DaemonHeartbeatAckPayload again;
  again.PendingLocalSkillImports = {ack.PendingLocalSkillImports.front()};
  d->handleHeartbeatActions(Background(), "rt-1", &again);
  ASSERT_TRUE(WaitLog("runtime local skill import requested", kImports + 1));
}

TEST_F(HeartbeatTest, ActionsThatGetNoThreadAreLeftForTheServersNextAnswer) {
  d->cfg.LaunchedBy = "desktop";  // the update is refused at once, a result to see
  AnswerActionResults();
  DaemonHeartbeatAckPayload ack;
  JSONReader r(R"({"pending_update":{"id":"u1","target_version":"2.0.0"},"pending_model_list":{"id":"m1"},)"
               R"("pending_local_skill_import":{"id":"i1","skill_key":"k1"}})");
  ASSERT_TRUE(ReadJSON(r, ack).has_value());
  {
    ScopedThreadLimit limit(0);
    d->handleHeartbeatActions(Background(), "rt-1", &ack);
    EXPECT_EQ(limit.Refused(), 3);
    EXPECT_EQ(capture->Count("heartbeat action not started; the server asks again"), 3u);
    EXPECT_EQ(d->serverUpdates.Count(), 0u);  // a stop waits for no update that never began
    std::lock_guard l(d->serverWorkMu);
    EXPECT_TRUE(d->runtimeActionsQueued.empty());
  }
  EXPECT_TRUE(server.Requests().empty());

  // The next answer lists them again, and with threads to be had they run.
  d->handleHeartbeatActions(Background(), "rt-1", &ack);
  ASSERT_TRUE(WaitLog("refusing CLI self-update: daemon is managed by Desktop"));
  ASSERT_TRUE(WaitLog("model list requested"));
  ASSERT_TRUE(WaitLog("runtime local skill import requested"));
  EXPECT_TRUE(Eventually([&] { return server.RequestCount() == 3; }));
}

TEST_F(HeartbeatTest, ARuntimeGoneThatGetsNoThreadIsHandledAtTheNextTick) {
  server.Route("POST", "/api/daemon/heartbeat", FakeResponse::Text(404, "runtime not found"));
  {
    ScopedThreadLimit limit(0);
    EXPECT_FALSE(d->runHeartbeatTick(Background(), "rt-1"));
    EXPECT_EQ(capture->Count("runtime gone handling not started; left for the next notice"), 1u);
    EXPECT_TRUE(d->findRuntime("rt-1"));
  }
  EXPECT_FALSE(d->runHeartbeatTick(Background(), "rt-1"));
  ASSERT_TRUE(WaitLog("re-register after runtime gone failed"));
  EXPECT_FALSE(d->findRuntime("rt-1"));
}

}  // namespace
}  // namespace heartbeat_test
}  // namespace kelm::daemon
