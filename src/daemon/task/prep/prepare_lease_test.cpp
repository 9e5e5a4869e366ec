#include "daemon/task/prep/prepare_lease.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread_start.h"

#include "daemon/task/run/task_worker_test_support.h"

namespace kelm::daemon {
namespace prepare_lease_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeResponse;
using testing::MakeTask;

constexpr const char* kLeasePath = "/api/daemon/runtimes/rt-1/tasks/t1/prepare-lease";

class PrepareLeaseTest : public testing::TaskDaemonTest {
 protected:
  void SetUp() override {
    Build();
    start = clock.Now();
  }
  // Answers every renewal with answer, recording its fake time.
  void Answer(std::function<FakeResponse()> answer) {
    server.RouteFunc("POST", kLeasePath, [this, answer](const kelm::test::RecordedRequest&) {
      {
        std::lock_guard l(mu);
        at.push_back(clock.Now() - start);
      }
      return answer();
    });
  }
  std::vector<Duration> RenewedAt() {
    std::lock_guard l(mu);
    return at;
  }
  // Waits until the worker sits in its tick wait again: only its ticker is
  // armed (the last renewal's limit and the client's own timers are gone).
  bool Idle() {
    return Eventually([&] { return clock.PendingTimers() == 1; });
  }
  size_t Warnings() { return capture->Count("extend task prepare lease failed"); }

  TimePoint start;
  std::mutex mu;
  std::vector<Duration> at;
};

TEST_F(PrepareLeaseTest, RenewsEveryPeriodFromOnePeriodAfterTheStart) {
  Answer([] { return FakeResponse::Json(200, "{}"); });
  Task t = MakeTask("t1");
  auto started = d->startTaskPrepareLeaseExtender(Background(), Logger(capture), t);
  ASSERT_TRUE(started) << started.error().Message();
  auto stop = *started;
  t.ID = "changed";  // the worker has its own copy
  // A renewal sent at the start would need a moment of real time to reach
  // the server; give it that before the clock moves.
  std::this_thread::sleep_for(50ms);
  clock.Advance(14999ms);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(RenewedAt().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return RenewedAt().size() == 1; }));
  ASSERT_TRUE(Idle());
  clock.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return RenewedAt().size() == 2; }));
  ASSERT_TRUE(Idle());
  clock.Advance(10s);  // 40 s of preparation in all
  stop();
  EXPECT_EQ(RenewedAt(), (std::vector<Duration>{15s, 30s}));
  auto sent = server.RequestsTo(kLeasePath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(Warnings(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the ticker outlived the stop";
}

TEST_F(PrepareLeaseTest, StopBeforeTheFirstPeriodSendsNothing) {
  Answer([] { return FakeResponse::Json(200, "{}"); });
  auto started = d->startTaskPrepareLeaseExtender(Background(), Logger(capture), MakeTask("t1"));
  ASSERT_TRUE(started) << started.error().Message();
  auto stop = *started;
  clock.Advance(14999ms);
  stop();
  clock.Advance(1min);
  EXPECT_TRUE(server.RequestsTo(kLeasePath).empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(PrepareLeaseTest, FailedRenewalsWarnAndTheTickingGoesOn) {
  Answer([] { return FakeResponse::Text(500, "boom"); });
  d->prepareLeaseRefresh = 0s;  // not positive: the default period
  auto started = d->startTaskPrepareLeaseExtender(Background(), Logger(capture), MakeTask("t1"));
  ASSERT_TRUE(started) << started.error().Message();
  auto stop = *started;
  for (size_t i = 1; i <= 2; ++i) {
    clock.Advance(15s);
    ASSERT_TRUE(Eventually([&] { return Warnings() == i; }));
    ASSERT_TRUE(Idle());
  }
  stop();
  EXPECT_EQ(RenewedAt(), (std::vector<Duration>{15s, 30s}));
  auto warning = capture->Find("extend task prepare lease failed");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, LogLevel::kWarn);
  ASSERT_NE(warning->Find("error"), nullptr);
  EXPECT_NE(warning->Find("error")->Text().find("500"), std::string::npos) << warning->Find("error")->Text();
}

TEST_F(PrepareLeaseTest, AHangingRenewalIsCutAtTenSecondsAndTheNextTickStaysOnTime) {
  // Lets the hanging answer go on every way out, so the server can stop.
  struct unblockOnExit {
    std::promise<void> p;
    ~unblockOnExit() { p.set_value(); }
  } unblock;
  std::shared_future<void> released = unblock.p.get_future().share();
  std::atomic<int> calls{0};
  Answer([&, released] {
    if (calls.fetch_add(1) == 0) released.wait();
    return FakeResponse::Json(200, "{}");
  });
  auto started = d->startTaskPrepareLeaseExtender(Background(), Logger(capture), MakeTask("t1"));
  ASSERT_TRUE(started) << started.error().Message();
  auto stop = *started;
  clock.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return RenewedAt().size() == 1; }));
  ASSERT_TRUE(clock.WaitArmed(task::kPrepareLeaseRequestLimit, 1));
  clock.Advance(9999ms);
  EXPECT_EQ(Warnings(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Warnings() == 1; })) << "the hanging request was not cut";
  ASSERT_TRUE(Idle());
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return RenewedAt().size() == 2; }));
  ASSERT_TRUE(Idle());
  stop();
  EXPECT_EQ(RenewedAt(), (std::vector<Duration>{15s, 30s}));
  EXPECT_EQ(Warnings(), 1u);
}

TEST_F(PrepareLeaseTest, StopReturnsAtOnceWhenRepeatedOrAfterTheCallersContextEnded) {
  Answer([] { return FakeResponse::Json(200, "{}"); });
  auto [ctx, cancel] = WithCancel(Background());
  auto started = d->startTaskPrepareLeaseExtender(ctx, Logger(capture), MakeTask("t1"));
  ASSERT_TRUE(started) << started.error().Message();
  auto stop = *started;
  cancel();
  // The worker ends on its own once the caller's context ended.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  clock.Advance(1min);
  auto stops = std::async(std::launch::async, [stop] {
    stop();
    stop();
  });
  std::thread other(stop);  // and from another thread at the same time
  ASSERT_EQ(stops.wait_for(5s), std::future_status::ready);
  other.join();
  EXPECT_TRUE(server.RequestsTo(kLeasePath).empty());
}

TEST_F(PrepareLeaseTest, NoThreadForTheWorkerFailsTheStartAndLeavesNothingArmed) {
  Answer([] { return FakeResponse::Json(200, "{}"); });
  {
    ScopedThreadLimit none(0);
    auto started = d->startTaskPrepareLeaseExtender(Background(), Logger(capture), MakeTask("t1"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(),
              "keep the task's claim leased: start thread: Resource temporarily unavailable");
    EXPECT_EQ(none.Refused(), 1);
  }
  // The ticker armed for the worker went with it: no renewal ever comes.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1min);
  EXPECT_TRUE(server.RequestsTo(kLeasePath).empty());
}

}  // namespace
}  // namespace prepare_lease_test
}  // namespace kelm::daemon
