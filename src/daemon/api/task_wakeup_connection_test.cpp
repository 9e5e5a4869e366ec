#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/thread_start.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "support/counting_starter.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace task_wakeup_connection_test {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

using test::Eventually;

class TaskWakeupConnectionTest : public testing::DaemonEnvTest {
 protected:
  void SetUp() override {
    server.WebSocketRoute("/api/daemon/ws");
    Config cfg;
    cfg.ServerBaseURL = server.URL();
    cfg.HeartbeatInterval = 20s;
    d = New(cfg, Logger(capture), fake);
    d->client->SetToken("tok");
    std::lock_guard l(d->mu);
    for (const std::string id : {"rt-b", "rt-a"}) d->runtimeIndex[id] = Runtime{id, "n", "claude", "online", ""};
  }
  void TearDown() override {
    if (stop) stop();
    if (conn.joinable()) conn.join();
  }
  // Runs one connection on its own thread.
  void Connect(std::vector<std::string> ids) {
    auto [ctx, cancel] = WithCancel(Background());
    stop = cancel;
    conn = std::thread([this, ctx = ctx, ids] {
      auto r = d->runTaskWakeupConnection(ctx, ids, wakeups, *changes);
      std::lock_guard l(resultMu);
      result = r;
    });
  }
  std::optional<std::pair<Duration, Error>> Result() {
    std::lock_guard l(resultMu);
    return result;
  }

  test::FakeServer server;
  FakeClock fake;
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d;
  std::shared_ptr<Chan<taskWakeup>> wakeups = std::make_shared<Chan<taskWakeup>>(kWakeupQueueCapacity);
  std::shared_ptr<wakeupQueue> changes = std::make_shared<wakeupQueue>(1);
  CancelFunc stop;
  std::thread conn;
  std::mutex resultMu;
  std::optional<std::pair<Duration, Error>> result;
};

TEST_F(TaskWakeupConnectionTest, OpensWithIdentityWakesAndSendsHeartbeats) {
  Connect({"rt-b", "rt-a"});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  const auto& up = ws->UpgradeRequest();
  EXPECT_EQ(up.raw_query, "runtime_ids=rt-a%2Crt-b");
  EXPECT_EQ(up.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(up.Header("X-Client-Capabilities"),
            "skill-bundles-v1,coalesced-comments-v1,execution-manifest-v1,agent-skill-v1,remote-mcp-v1,"
            "local-worktree-v1,source_context_quick_create_v1,rpc-v1,platform-skill-v1,checkout-keeps-work-v1,"
            "joined-wakeups-v1,claim-poll-hints-v1");
  EXPECT_FALSE(up.Header("X-Client-OS").empty());

  // A heartbeat per id at once, in the connection's order.
  ASSERT_TRUE(ws->WaitReceived(2));
  EXPECT_EQ(ws->Received(),
            (std::vector<std::string>{
                R"({"type":"daemon:heartbeat","payload":{"runtime_id":"rt-b","supports_batch_import":true}})",
                R"({"type":"daemon:heartbeat","payload":{"runtime_id":"rt-a","supports_batch_import":true}})"}));
  // On open: an empty wakeup for the claim loop and a reconcile broadcast.
  auto first = wakeups->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->runtimeID, "");
  EXPECT_TRUE(d->reconcile->notify()->closed());

  // Every interval another batch.
  ASSERT_TRUE(fake.BlockUntil(1));
  fake.Advance(20s);
  ASSERT_TRUE(ws->WaitReceived(4));

  // A wakeup without payload, one with, a frame that is not JSON (skipped),
  // a ping (answered with its data).
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_available"})"));
  ASSERT_TRUE(ws->SendText("not json"));
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_available","payload":{"runtime_id":"rt-a","task_id":"t1"}})"));
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:something_else","payload":{}})"));
  ASSERT_TRUE(ws->Ping("hello"));
  ASSERT_TRUE(ws->WaitPongs(1));
  EXPECT_EQ(ws->Pongs(), std::vector<std::string>{"hello"});
  auto w1 = wakeups->recv(Background());
  auto w2 = wakeups->recv(Background());
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(w1->runtimeID, "");
  EXPECT_EQ(w2->runtimeID, "rt-a");
  EXPECT_EQ(capture->Count("task wakeup websocket invalid message"), 1u);

  // Acknowledgements: runtime_gone is not recorded; a plain one is.
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"rt-b","runtime_gone":true}})"));
  EXPECT_FALSE(d->wsRPC->supportsRPCV1());
  ASSERT_TRUE(ws->SendText(
      R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"rt-a","server_capabilities":["rpc-v1"]}})"));
  ASSERT_TRUE(Eventually([&] { return d->wsHeartbeatRecentlyAcked("rt-a"); }));
  EXPECT_TRUE(d->wsRPC->supportsRPCV1());

  // A call goes out as a frame and its answer comes back through the reader.
  auto call = std::async(std::launch::async, [&] { return d->wsRPC->call(Background(), "tasks.claim", 5s, "{}", true); });
  ASSERT_TRUE(ws->WaitReceived(5));
  auto request = nlohmann::json::parse(ws->Received()[4]);
  ASSERT_EQ(request["type"], "daemon:rpc_request");
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:rpc_response","payload":{"request_id":")" +
                           request["payload"]["request_id"].get<std::string>() +
                           R"(","status":409,"error":"conflict"}})"));
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "conflict");
  EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-b"));
  ASSERT_TRUE(Eventually([&] { return !d->findRuntime("rt-b"); }));  // runtime-gone handling ran

  // A workspace change becomes the sync's signal.
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:workspaces_changed"})"));
  ASSERT_TRUE(Eventually([&] { return d->workspaceChanges->ch->size() == 1; }));

  // A guidance notice reaches the task's subscription; one without a task
  // id only is logged.
  auto guidance = d->taskSupplementSignals.subscribe("t1");
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_supplement_available","payload":{"runtime_id":"rt-a"}})"));
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_supplement_available","payload":{"task_id":"t1"}})"));
  ASSERT_TRUE(Eventually([&] { return guidance.signal->size() == 1; }));
  EXPECT_EQ(capture->Count("task supplement websocket missing task_id"), 1u);
  guidance.unsubscribe();

  // The server goes away: the connection ends, acknowledgements are
  // forgotten and the claim loop is woken again.
  ws->Drop();
  ASSERT_TRUE(Eventually([&] { return Result().has_value(); }));
  EXPECT_TRUE(Result()->second);
  EXPECT_FALSE(d->wsHeartbeatRecentlyAcked("rt-a"));
  EXPECT_FALSE(d->wsRPC->supportsRPCV1());
  auto last = wakeups->try_recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->runtimeID, "");
}

TEST_F(TaskWakeupConnectionTest, NoRuntimesNoParameterNoHeartbeats) {
  Connect({});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->UpgradeRequest().raw_query, "");
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_available"})"));
  ASSERT_TRUE(Eventually([&] { return wakeups->size() == 2; }));  // the open's and this one
  EXPECT_TRUE(ws->Received().empty());
}

TEST_F(TaskWakeupConnectionTest, EndsOnSilenceAndOnRuntimeSetChange) {
  d->wsReadDeadline = 300ms;
  Connect({"rt-a"});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(Eventually([&] { return Result().has_value(); }));
  EXPECT_TRUE(Result()->second);
  EXPECT_FALSE(Is(Result()->second, errRuntimeSetChanged()));
  conn.join();

  d->wsReadDeadline = 60s;
  result.reset();
  Connect({"rt-a"});
  ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  changes->try_send(std::monostate{});
  ASSERT_TRUE(Eventually([&] { return Result().has_value(); }));
  EXPECT_TRUE(Is(Result()->second, errRuntimeSetChanged()));
  EXPECT_TRUE(ws->WaitClosed());
}

TEST_F(TaskWakeupConnectionTest, LoopBacksOffAndARuntimeChangeCutsTheWait) {
  test::FakeServer refusing;
  test::WebSocketRouteOptions opts;
  opts.reject_status = 503;
  refusing.WebSocketRoute("/api/daemon/ws", opts);
  d->cfg.ServerBaseURL = refusing.URL();
  auto [ctx, cancel] = WithCancel(Background());
  stop = cancel;
  conn = std::thread([this, ctx = ctx] { d->taskWakeupLoop(ctx, wakeups); });
  const std::vector<std::pair<Duration, Duration>> want = {
      {800ms, 1200ms}, {1600ms, 2400ms}, {3200ms, 4800ms}, {6400ms, 9600ms}, {12800ms, 19200ms}, {24s, 36s}, {24s, 36s}};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(fake.BlockUntil(1));
    Duration waited = fake.AdvanceToNext();
    EXPECT_GE(waited, want[i].first) << i;
    EXPECT_LE(waited, want[i].second) << i;
  }
  // A runtime-set change ends the wait at once: the next attempt comes
  // without the clock moving.
  ASSERT_TRUE(fake.BlockUntil(1));
  const size_t before = refusing.RequestCount();
  d->runtimeSet->notify();
  ASSERT_TRUE(Eventually([&] { return refusing.RequestCount() > before; }));
}

TEST_F(TaskWakeupConnectionTest, AConnectionThatLastedResetsTheBackoff) {
  // No workspaces, so no runtimes: no heartbeat ticker shares the clock
  // with the loop's wait.
  auto [ctx, cancel] = WithCancel(Background());
  stop = cancel;
  conn = std::thread([this, ctx = ctx] { d->taskWakeupLoop(ctx, wakeups); });
  // Opens one connection, waits until the daemon counts it as open (its
  // open wakeup), keeps it up for `lived` on the clock, then drops it and
  // returns the wait before the next attempt.
  auto cycle = [&](Duration lived) -> Duration {
    auto ws = server.NextWebSocket();
    if (!ws) return Duration(-1);
    if (!wakeups->recv(Background())) return Duration(-1);
    fake.Advance(lived);
    ws->Drop();
    if (!wakeups->recv(Background())) return Duration(-1);  // the close's, so the next cycle starts empty
    if (!fake.BlockUntil(1)) return Duration(-1);
    return fake.AdvanceToNext();
  };
  // Short-lived connections double the wait: about 1 s, 2 s, 4 s.
  for (Duration base : {Duration(1s), Duration(2s), Duration(4s)}) {
    Duration waited = cycle(0ms);
    EXPECT_GE(waited, base * 8 / 10) << base.count();
    EXPECT_LE(waited, base * 12 / 10) << base.count();
  }
  // One that stayed up 10 s brings the wait back to about 1 s, not 8 s.
  Duration waited = cycle(10s);
  EXPECT_GE(waited, 800ms);
  EXPECT_LE(waited, 1200ms);
  // And the doubling starts again from there.
  waited = cycle(9s);
  EXPECT_GE(waited, 1600ms);
  EXPECT_LE(waited, 2400ms);
}

TEST_F(TaskWakeupConnectionTest, AMessageOverSixtyFourMiBEndsTheConnection) {
  // Reading, checking and parsing 64 MiB takes well over a minute under a
  // sanitizer on a loaded machine: the waits get a guard sized for that,
  // and the read deadline (renewed per message, not what is tested here)
  // must not end the connection while the large message is still arriving.
  constexpr auto kLargeMessageGuard = std::chrono::minutes(3);
  d->wsReadDeadline = kLargeMessageGuard;
  Connect({});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(wakeups->recv(Background()));  // the open's
  // A message of exactly 64 MiB is still read and acted on.
  const std::string head = R"({"type":"daemon:task_available","pad":")";
  const size_t limit = size_t(64) << 20;
  std::string atLimit = head + std::string(limit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), limit);
  ASSERT_TRUE(ws->SendText(atLimit));
  ASSERT_TRUE(Eventually([&] { return wakeups->size() == 1; }, kLargeMessageGuard));
  EXPECT_FALSE(Result().has_value());
  // One byte more ends the connection with an error.
  atLimit.insert(head.size(), "x");
  ASSERT_TRUE(ws->SendText(atLimit));
  ASSERT_TRUE(Eventually([&] { return Result().has_value(); }, kLargeMessageGuard));
  EXPECT_TRUE(Result()->second);
  EXPECT_TRUE(ws->WaitClosed(kLargeMessageGuard));
  EXPECT_EQ(wakeups->size(), 2u);  // the earlier one and the close's, none for the large message
}

TEST_F(TaskWakeupConnectionTest, AnAttemptWhoseThreadsCannotStartEndsAndTheNextOneServes) {
  // The writer, the heartbeat sender and the reader start in this order;
  // each refusal ends the attempt with the threads before it joined.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "start task wakeup writer"}, {2, "start task wakeup heartbeats"}, {3, "start task wakeup reader"}};
  for (const auto& [refused, context] : cases) {
    SCOPED_TRACE(context);
    auto starts = std::make_shared<test::CountingStarter>();
    starts->refuse = refused;
    d->threadStarter = starts->Starter();
    result.reset();
    Connect({"rt-a"});
    auto ws = server.NextWebSocket();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(Eventually([&] { return Result().has_value(); }));
    conn.join();
    EXPECT_EQ(Result()->second.Message(), context + ": start thread: Resource temporarily unavailable");
    EXPECT_EQ(starts->calls.load(), refused);  // nothing more was started after the refusal
    EXPECT_EQ(starts->live.load(), 0);         // and what was started has ended
    EXPECT_TRUE(ws->WaitClosed());
    EXPECT_FALSE(d->wsRPC->supportsRPCV1());
  }
  EXPECT_EQ(capture->Count("task wakeup websocket closed: its threads could not start; retrying later"), 3u);

  // With threads to be had again the next attempt serves as ever.
  d->threadStarter = StartThread;
  result.reset();
  Connect({"rt-a"});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WaitReceived(1));  // the heartbeat
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_available","payload":{"runtime_id":"rt-a"}})"));
  ASSERT_TRUE(Eventually([&] {
    while (auto w = wakeups->try_recv()) {
      if (w->runtimeID == "rt-a") return true;
    }
    return false;
  }));
  EXPECT_FALSE(Result().has_value());
}

TEST_F(TaskWakeupConnectionTest, MessagesWhoseWorkGetsNoThreadAreLeftAndTheConnectionServesOn) {
  Connect({"rt-a"});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WaitReceived(1));
  ASSERT_TRUE(wakeups->recv(Background()));  // the open's
  {
    ScopedThreadLimit limit(0);
    ASSERT_TRUE(ws->SendText(R"({"type":"daemon:pending_work","payload":{"runtime_id":"rt-a","kind":"model_list"}})"));
    ASSERT_TRUE(ws->SendText(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"rt-b","runtime_gone":true}})"));
    ASSERT_TRUE(ws->SendText(R"({"type":"daemon:runtime_profiles_changed","payload":{"workspace_id":"ws-1"}})"));
    ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_available","payload":{"runtime_id":"rt-a"}})"));
    // The reader got through all of them and still serves.
    auto w = wakeups->recv(Background());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->runtimeID, "rt-a");
    EXPECT_EQ(capture->Count("pending work hint dropped: no thread; the next heartbeat brings the work"), 1u);
    EXPECT_EQ(capture->Count("runtime gone handling not started; left for the next notice"), 1u);
    EXPECT_EQ(capture->Count("runtime profile refresh not started: no thread; left for the next change or sync"), 1u);
    EXPECT_EQ(limit.Refused(), 3);
    EXPECT_TRUE(d->findRuntime("rt-b"));
    EXPECT_EQ(server.RequestCount(), 1u);  // the upgrade only
  }
  EXPECT_FALSE(Result().has_value());

  // Nothing was left marked: the next notice of each kind is handled.
  server.RoutePrefix("GET", "/api/daemon/workspaces/", [](const test::RecordedRequest&) {
    return FakeResponse::Json(200, R"({"runtime_profiles":[]})");
  });
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:heartbeat_ack","payload":{"runtime_id":"rt-b","runtime_gone":true}})"));
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:runtime_profiles_changed","payload":{"workspace_id":"ws-1"}})"));
  ASSERT_TRUE(Eventually([&] { return !d->findRuntime("rt-b"); }));
  ASSERT_TRUE(
      Eventually([&] { return server.RequestsTo("/api/daemon/workspaces/ws-1/runtime-profiles").size() == 1; }));
}

TEST_F(TaskWakeupConnectionTest, ABurstOfProfileChangesCostsOneRefreshRunningAndOneDue) {
  // Every profile fetch waits until the test lets them all go.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> inFlight{0};
  std::atomic<int> peak{0};
  server.RoutePrefix("GET", "/api/daemon/workspaces/", [&, released](const test::RecordedRequest&) {
    const int now = ++inFlight;
    int seen = peak.load();
    while (seen < now && !peak.compare_exchange_weak(seen, now)) {
    }
    released.wait();
    --inFlight;
    return FakeResponse::Json(200, R"({"runtime_profiles":[]})");
  });
  auto frame = [](const std::string& ws) {
    return R"({"type":"daemon:runtime_profiles_changed","payload":{"workspace_id":")" + ws +
           R"(","runtime_profile_id":"p"}})";
  };
  auto fetches = [&](const std::string& ws) {
    return server.RequestsTo("/api/daemon/workspaces/" + ws + "/runtime-profiles").size();
  };
  Connect({});
  auto ws = server.NextWebSocket();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(wakeups->recv(Background()));  // the open's

  ASSERT_TRUE(ws->SendText(frame("ws-0")));
  ASSERT_TRUE(Eventually([&] { return inFlight.load() == 1; }));
  // While ws-0's refresh runs: a burst for it, and one change for each of
  // nine more workspaces.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws->SendText(frame("ws-0")));
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(ws->SendText(frame("ws-" + std::to_string(i))));
  ASSERT_TRUE(ws->SendText(R"({"type":"daemon:task_available","payload":{"runtime_id":"mark"}})"));
  auto mark = wakeups->recv(Background());
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->runtimeID, "mark");  // every frame before it was dispatched

  // A few refreshes at once; the others wait in the queue, not on threads.
  ASSERT_TRUE(Eventually([&] { return inFlight.load() == int(Daemon::kServerWorkThreads); }));
  EXPECT_EQ(d->wakeupWork.Running(), Daemon::kServerWorkThreads);
  EXPECT_EQ(d->wakeupWork.Pending(), 10 - Daemon::kServerWorkThreads);

  release.set_value();
  auto [idleCtx, cancelIdle] = WithTimeout(Background(), test::kHangGuard);
  ASSERT_TRUE(d->wakeupWork.WaitIdle(idleCtx));
  cancelIdle();
  EXPECT_EQ(fetches("ws-0"), 2u);  // the running one and one after it for the whole burst
  for (int i = 1; i < 10; ++i) EXPECT_EQ(fetches("ws-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(peak.load(), int(Daemon::kServerWorkThreads));
  std::lock_guard l(d->serverWorkMu);
  EXPECT_TRUE(d->profileRefreshes.empty());
}

}  // namespace
}  // namespace task_wakeup_connection_test
}  // namespace kelm::daemon
