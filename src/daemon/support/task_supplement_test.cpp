/*
 * Checks the signal queues, the wait, the instruction text and the failure reasons directly, then
 * drives the loop against a local HTTP server and a session whose answers the tests script. Time
 * comes from a fake clock that moves when a test advances it. A test therefore waits until the
 * loop has armed a timer of a known length before it advances, or the timer would start after the
 * jump and not fire. Results are read from the server's request log, the texts the session
 * received and the captured log records.
 */
#include "daemon/support/task_supplement.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/test_env.h"
#include "support/fake_server.h"
#include "support/local_checks.h"

namespace kelm::daemon {
namespace task_supplement_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeResponse;
using kelm::test::FakeServer;
using support::formatTaskSupplementInstruction;
using support::taskSupplementFailureReason;
using support::taskSupplementSignals;
using support::waitTaskSupplement;

// ---- signals and the loop's steps ----

TEST(TaskSupplementSignals, SubscribersShareOneQueueAndNoticesCollapse) {
  taskSupplementSignals s;
  s.notify("t1");  // nobody listens: nothing is made
  EXPECT_TRUE(s.byTask.empty());

  auto a = s.subscribe("t1");
  auto b = s.subscribe("t1");
  EXPECT_EQ(a.signal, b.signal);
  EXPECT_EQ(a.signal->capacity(), 1u);
  // The first notice fills the queue and the next two are dropped, so one receive succeeds and the
  // second finds nothing. The notice for "t2" has no queue to go to and must not show up here.
  for (int i = 0; i < 3; ++i) s.notify("t1");
  s.notify("t2");
  EXPECT_TRUE(a.signal->try_recv().has_value());
  EXPECT_FALSE(a.signal->try_recv().has_value());

  // An unsubscribe that finds a newer queue leaves it alone.
  a.unsubscribe();
  // The first of two subscribers to leave removes the shared entry. b still holds the queue, but
  // notify no longer reaches it.
  EXPECT_TRUE(s.byTask.empty());
  auto c = s.subscribe("t1");
  // a still owns the old queue, so the new one cannot get the same address and the comparison of
  // pointers is meaningful.
  EXPECT_NE(c.signal, a.signal);
  // Both calls find c's queue under "t1": b's first call and a's second one must each leave it
  // registered.
  b.unsubscribe();
  a.unsubscribe();
  ASSERT_EQ(s.byTask.count("t1"), 1u);
  EXPECT_EQ(s.byTask["t1"], c.signal);
  s.notify("t1");
  EXPECT_EQ(c.signal->size(), 1u);
  c.unsubscribe();
  EXPECT_TRUE(s.byTask.empty());
}

TEST(TaskSupplementSignals, WaitEndsOnTimerSignalOrContext) {
  FakeClock clock;
  wakeupQueue q(1);
  // A signal already waiting answers at once, without any time passing.
  q.try_send({});
  EXPECT_TRUE(waitTaskSupplement(Background(), &q, 5s, clock));
  // The wait that a signal won must not leave its timer behind on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto timed = std::async(std::launch::async, [&] { return waitTaskSupplement(Background(), &q, 5s, clock); });
  // Without this the clock could advance before the other thread arms its timer, and the wait
  // would then never end.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(4999ms);
  // At 4999 ms the wait is one millisecond short. The 20 ms of real time give a wrong early return
  // a chance to show.
  EXPECT_EQ(timed.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_TRUE(timed.get());

  auto [ctx, cancel] = WithCancel(Background());
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return waitTaskSupplement(c, &q, 5s, clock); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // The context has already ended. This call runs on the test's own thread and nobody advances the
  // clock, so it has to return without waiting.
  EXPECT_FALSE(waitTaskSupplement(ctx, &q, 5s, clock));
}

// Pins the whole text character by character, including the missing final line feed, so a change
// of wording in the formatter must be made here too.
TEST(TaskSupplementInstruction, Golden) {
  EXPECT_EQ(formatTaskSupplementInstruction("  Ada \n Lovelace ", "Use the v2 API.\nKeep the old tests."),
            "[ADDITIONAL GUIDANCE] Human \"Ada Lovelace\" added guidance while you were working.\n"
            "\n"
            "Treat this as additional guidance for the same active task, not as a replacement:\n"
            "- Preserve and complete the original objective.\n"
            "- Incorporate this guidance into the work and the turn's single final response.\n"
            "- Do not send a separate acknowledgement.\n"
            "- Replace or cancel the original objective only if the human explicitly asks for replacement or "
            "cancellation.\n"
            "\n"
            "Human message:\n"
            "Use the v2 API.\nKeep the old tests.");

  // Just the first line is compared, because the author's name affects nothing after it.
  struct Case {
    std::string author;
    std::string firstLine;
  };
  // The no-break space in the fourth row counts as white space and becomes a plain blank, while
  // the accented and Chinese letters stay as they are. In the last row the bell and escape
  // characters come out as the visible text \a and \x1b, which is why that expectation is a raw
  // string.
  const Case cases[] = {
      {" \t\n", "[ADDITIONAL GUIDANCE] Human \"a user\" added guidance while you were working."},
      {"", "[ADDITIONAL GUIDANCE] Human \"a user\" added guidance while you were working."},
      {"Bob \"the\" \\ Builder", R"([ADDITIONAL GUIDANCE] Human "Bob \"the\" \\ Builder" added guidance while you were working.)"},
      {"Zoë\u00a0Åström 李", "[ADDITIONAL GUIDANCE] Human \"Zoë Åström 李\" added guidance while you were working."},
      {"bell\x07 esc\x1b[31m", R"([ADDITIONAL GUIDANCE] Human "bell\a esc\x1b[31m" added guidance while you were working.)"},
  };
  for (const auto& c : cases) {
    std::string got = formatTaskSupplementInstruction(c.author, "x");
    EXPECT_EQ(got.substr(0, got.find('\n')), c.firstLine) << c.author;
  }
}

TEST(TaskSupplementFailureReason, InItsOrder) {
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    Context ctx;
    Error err;
    std::string_view want;
  };
  // Several rows match two rules at once and so fix their order: an ended context with a deadline
  // error is "timeout", an ended context with "not started" in the text is "turn_ended", and an
  // ended context without an error still gives "".
  const Case cases[] = {
      {Background(), Error(), ""},
      {ended, Error(), ""},
      {Background(), Wrap(ErrDeadlineExceeded(), "inject"), "timeout"},
      {ended, ErrDeadlineExceeded(), "timeout"},
      {Background(), Wrap(ErrCanceled(), "inject"), "turn_ended"},
      {ended, Errorf("claude turn has not started"), "turn_ended"},
      {Background(), Errorf("Claude Turn Has NOT STARTED yet"), "turn_not_started"},
      {Background(), Errorf("stdin closed"), "provider_rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(taskSupplementFailureReason(c.ctx, c.err), c.want) << c.err.Message();
}

// ---- the loop, against a fake server and a scripted session ----

// A fake clock that also counts the wait timers armed per duration, so a
// test can wait until the loop sits in a particular wait. Context deadlines
// (the claim's and the acknowledgement's limits) are not counted.
class CountingClock : public FakeClock {
 public:
  std::shared_ptr<Timer> NewTimer(Duration d) override {
    // The timer exists before it is counted, so a test that WaitArmed has let through can advance
    // the clock and be sure to reach it.
    auto t = FakeClock::NewTimer(d);
    {
      std::lock_guard lock(mu_);
      ++armed_[d];
    }
    cv_.notify_all();
    return t;
  }
  // Waits (real time, bounded) until at least n wait timers of duration d
  // were armed in all.
  bool WaitArmed(Duration d, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kelm::test::kHangGuard, [&] { return armed_[d] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Totals since the clock was made, not timers now pending: a test that has seen one 5 s wait
  // asks for 2 to catch the next.
  std::map<Duration, std::size_t> armed_;
};

// What the scripted agent session saw.
struct SessionScript {
  // Guards delivered and readyCalls, which the loop's thread changes. onDeliver is read without
  // it, so a test sets it before Start.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> delivered;  // instruction texts, in order
  int readyCalls = 0;
  int notReadyFirst = 0;  // the first n readiness checks answer false
  // Decides each delivery; none: delivered.
  std::function<Error(const Context&, const std::string&)> onDeliver;

  // Both functions capture this, so the script must outlive every session made from it, and all
  // those sessions share its counters.
  agent::Session Session() {
    agent::Session s;
    s.SupplementReady = [this] {
      std::lock_guard lock(mu);
      // With notReadyFirst at 2, calls 1 and 2 answer false and call 3 answers true.
      return ++readyCalls > notReadyFirst;
    };
    s.Supplement = [this](const Context& ctx, const std::string& text) {
      {
        std::lock_guard lock(mu);
        // Recorded before onDeliver runs, and the lock is released first. WaitDelivered can thus
        // return while a delivery is still blocked, which the cancellation test depends on.
        delivered.push_back(text);
      }
      cv.notify_all();
      return onDeliver ? onDeliver(ctx, text) : Error();
    };
    return s;
  }
  bool WaitDelivered(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kelm::test::kHangGuard, [&] { return delivered.size() >= n; });
  }
};

// This path also falls under the prefix the fixture routes for acknowledgements, so tests that let
// the loop claim give it a route of its own.
constexpr std::string_view kClaimPath = "/api/daemon/tasks/t1/supplements/claim";

std::string Guidance(std::string_view id, std::string_view author, std::string_view content) {
  return nlohmann::json{{"comment_id", id}, {"author_name", author}, {"content", content}}.dump();
}

// Runs one loop at a time for task "t1" on a second thread. A test sets its routes and script
// first, then calls Start; the destructor stops whatever still runs.
class TaskSupplementLoopTest : public testing::DaemonEnvTest {
 protected:
  TaskSupplementLoopTest() {
    Config cfg;
    cfg.ServerBaseURL = server_.URL();
    cfg.DaemonID = "daemon-1";
    d_ = New(cfg, Logger(capture_), clock_);
    // Subscribed before any loop starts. sub_ owns the queue, while the loop gets a bare pointer
    // to it.
    sub_ = d_->taskSupplementSignals.subscribe("t1");
    server_.RoutePrefix("POST", "/api/daemon/tasks/t1/supplements/", [](const kelm::test::RecordedRequest&) {
      return FakeResponse::Json(200, "{}");  // acknowledgements
    });
  }
  // The loop must end before the members it uses are destroyed. Without the cancel, destroying
  // loop_ would block, since a future from std::async waits for its thread.
  ~TaskSupplementLoopTest() override { Stop(); }

  void Start(agent::Session session) {
    // Kept as a member because the loop holds a pointer to it. A second Start in one test is
    // therefore allowed only after the earlier loop has returned.
    session_ = std::move(session);
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    loop_ = std::async(std::launch::async, [this, c = ctx] {
      d_->runTaskSupplementLoop(c, &session_, "t1", sub_.signal.get(), d_->logger);
    });
  }
  void Stop() {
    // Empty when the test never called Start or has cleared it after the loop returned by itself.
    if (cancel_) cancel_();
    if (loop_.valid()) loop_.wait();
  }
  // The loop returned by itself within a bounded real time.
  bool Returned() { return loop_.wait_for(5s) == std::future_status::ready; }

  std::size_t Claims() const { return server_.RequestsTo(kClaimPath).size(); }
  // Polls in real time for at most 5 s, so a loop that never claims fails the test instead of
  // hanging it.
  bool WaitClaims(std::size_t n) const {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (Claims() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Every acknowledgement as (comment id, delivered, reason), in order.
  std::vector<std::tuple<std::string, bool, std::string>> Acks() const {
    std::vector<std::tuple<std::string, bool, std::string>> out;
    for (const auto& r : server_.Requests()) {
      if (!r.path.ends_with("/ack")) continue;
      auto j = nlohmann::json::parse(r.body);
      // Cuts the four characters of "/ack" and keeps what follows the last slash:
      // ".../supplements/c1/ack" gives "c1".
      std::string id = r.path.substr(0, r.path.size() - 4);
      id = id.substr(id.rfind('/') + 1);
      out.emplace_back(id, j.at("delivered").get<bool>(), j.at("error").get<std::string>());
    }
    return out;
  }
  bool WaitAcks(std::size_t n) const {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (Acks().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  FakeServer server_;
  // Members are destroyed in reverse order, so the clock and the log handler, declared before d_,
  // outlast this reference to the daemon that was given them.
  CountingClock clock_;
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Daemon> d_;
  support::taskSupplementSubscription sub_;
  SessionScript script_;
  agent::Session session_;
  CancelFunc cancel_;
  std::future<void> loop_;
};

TEST_F(TaskSupplementLoopTest, WaitsForReadinessThenPollsAndANoticeCutsThePollShort) {
  // An empty comment_id is the server's answer for nothing waiting.
  server_.Route("POST", std::string(kClaimPath), FakeResponse::Json(200, R"({"comment_id":""})"));
  script_.notReadyFirst = 2;
  // Unset intervals mean the defaults, 50 ms and 5 s.
  d_->taskSupplementReadyInterval = Duration::zero();
  // One interval is zero and the other negative, so both forms of an unset value are covered.
  d_->taskSupplementPollInterval = -1s;
  Start(script_.Session());

  // Not ready: 50 ms readiness waits, no claim yet.
  ASSERT_TRUE(clock_.WaitArmed(50ms, 1));
  EXPECT_EQ(Claims(), 0u);
  clock_.Advance(50ms);
  // The second readiness check has also failed by now. The third one, after the next 50 ms,
  // succeeds and leads to the first claim.
  ASSERT_TRUE(clock_.WaitArmed(50ms, 2));
  EXPECT_EQ(Claims(), 0u);
  clock_.Advance(50ms);

  // Ready: one claim, nothing waiting, then a 5 s poll wait.
  ASSERT_TRUE(clock_.WaitArmed(5s, 1));
  EXPECT_EQ(Claims(), 1u);
  clock_.Advance(4999ms);
  EXPECT_EQ(Claims(), 1u);
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitClaims(2));

  // A notice ends the next poll wait without time passing.
  ASSERT_TRUE(clock_.WaitArmed(5s, 2));
  // The second 5 s wait is known to be armed, so the notice cuts a wait in progress and is not
  // merely found at its start.
  d_->taskSupplementSignals.notify("t1");
  ASSERT_TRUE(WaitClaims(3));
  // Empty claims must cause neither a delivery nor an acknowledgement.
  EXPECT_TRUE(script_.delivered.empty());
  EXPECT_TRUE(Acks().empty());
}

TEST_F(TaskSupplementLoopTest, ClaimRefusalsEndTheLoopOtherFailuresAreRetried) {
  for (int status : {404, 412}) {
    SCOPED_TRACE(status);
    server_.Route("POST", std::string(kClaimPath), FakeResponse::Text(status, "task gone"));
    // Makes the count below cover this status alone, not the claims of the round before.
    server_.ClearRequests();
    Start(script_.Session());
    ASSERT_TRUE(Returned());
    EXPECT_EQ(Claims(), 1u);
    cancel_ = nullptr;
  }

  // A 500 is not a refusal: the loop logs it at debug level, waits one poll interval and claims
  // again.
  server_.RouteSequence("POST", std::string(kClaimPath),
                        {FakeResponse::Text(500, "boom"), FakeResponse::Json(200, R"({"comment_id":""})")});
  server_.ClearRequests();
  Start(script_.Session());
  ASSERT_TRUE(clock_.WaitArmed(5s, 1));
  auto rec = capture_->Find("additional message claim failed");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, LogLevel::kDebug);
  EXPECT_NE(rec->Find("error")->Text().find("returned 500: boom"), std::string::npos);
  clock_.Advance(5s);
  ASSERT_TRUE(WaitClaims(2));
  // Still running after the second claim, so neither the failure nor the empty answer ended the
  // loop.
  EXPECT_EQ(loop_.wait_for(0ms), std::future_status::timeout);
}

TEST_F(TaskSupplementLoopTest, DrainsGuidanceAndAcknowledgesEachWithItsReason) {
  server_.RouteSequence("POST", std::string(kClaimPath),
                        {FakeResponse::Json(200, Guidance("c1", "Ada", "first")),
                         FakeResponse::Json(200, Guidance("c2", "", "second")),
                         FakeResponse::Json(200, Guidance("c3", "Bo", "third")),
                         FakeResponse::Json(200, Guidance("c4", "Cy", "fourth")),
                         FakeResponse::Json(200, R"({"comment_id":""})")});
  // The content is the last part of the instruction, so its ending tells which piece is being
  // delivered. "first" matches no branch and succeeds.
  script_.onDeliver = [](const Context&, const std::string& text) -> Error {
    if (text.ends_with("second")) return Errorf("claude turn has not started");
    if (text.ends_with("third")) return Wrap(ErrDeadlineExceeded(), "write to agent");
    if (text.ends_with("fourth")) return Errorf("agent refused input");
    return Error();
  };
  Start(script_.Session());

  // All four back to back, with no time passing.
  ASSERT_TRUE(WaitAcks(4));
  // This wait follows the fifth, empty claim. The loop is idle from here on, so the delivered
  // texts can be read below without the script's lock.
  ASSERT_TRUE(clock_.WaitArmed(5s, 1));
  using Ack = std::tuple<std::string, bool, std::string>;
  EXPECT_EQ(Acks(), (std::vector<Ack>{{"c1", true, ""},
                                      {"c2", false, "turn_not_started"},
                                      {"c3", false, "timeout"},
                                      {"c4", false, "provider_rejected"}}));
  ASSERT_EQ(script_.delivered.size(), 4u);
  EXPECT_EQ(script_.delivered[0], formatTaskSupplementInstruction("Ada", "first"));
  // The empty author of c2 gives the same text as the literal name "a user".
  EXPECT_EQ(script_.delivered[1], formatTaskSupplementInstruction("a user", "second"));

  // Three of the four deliveries fail. The record examined next is the first of them, c2.
  EXPECT_EQ(capture_->Count("additional message injection failed"), 3u);
  auto warn = capture_->Find("additional message injection failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, LogLevel::kWarn);
  EXPECT_EQ(warn->Find("comment_id")->Text(), "c2");
  EXPECT_EQ(warn->Find("reason")->Text(), "turn_not_started");
  EXPECT_EQ(warn->Find("error")->Text(), "claude turn has not started");
}

TEST_F(TaskSupplementLoopTest, CancelDuringDeliveryStillAcknowledges) {
  server_.RouteSequence("POST", std::string(kClaimPath),
                        {FakeResponse::Json(200, Guidance("c9", "Ada", "late")),
                         FakeResponse::Json(200, R"({"comment_id":""})")});
  script_.onDeliver = [](const Context& ctx, const std::string&) -> Error {
    ctx.Wait();  // the turn ends while the text is being written
    // The error is the context's cancellation, which becomes "turn_ended".
    return ctx.Err();
  };
  Start(script_.Session());
  // Cancelling before the delivery has begun could end the loop before it claimed anything, and
  // there would be no acknowledgement to check.
  ASSERT_TRUE(script_.WaitDelivered(1));
  cancel_();
  ASSERT_TRUE(Returned());
  using Ack = std::tuple<std::string, bool, std::string>;
  // The acknowledgement arrives although the run's context has ended, because it is sent under a
  // context detached from that cancellation.
  EXPECT_EQ(Acks(), (std::vector<Ack>{{"c9", false, "turn_ended"}}));
  // After acknowledging, the loop sees the ended context and stops, so the second scripted answer
  // is never asked for.
  EXPECT_EQ(Claims(), 1u);
}

TEST_F(TaskSupplementLoopTest, AFailedAcknowledgementIsLoggedAndTheLoopGoesOn) {
  server_.RouteSequence("POST", std::string(kClaimPath),
                        {FakeResponse::Json(200, Guidance("c5", "Ada", "x")),
                         FakeResponse::Json(200, R"({"comment_id":""})")});
  // This exact path answers 400 in place of the fixture's general 200 for acknowledgements.
  server_.Route("POST", "/api/daemon/tasks/t1/supplements/c5/ack", FakeResponse::Text(400, "bad ack"));
  Start(script_.Session());
  ASSERT_TRUE(clock_.WaitArmed(5s, 1));
  // The second claim came before the first 5 s wait, so a failed acknowledgement neither ends the
  // loop nor delays it.
  EXPECT_EQ(Claims(), 2u);
  auto warn = capture_->Find("additional message acknowledgement failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("comment_id")->Text(), "c5");
}

TEST_F(TaskSupplementLoopTest, SessionWithoutBothOperationsReturnsAtOnce) {
  agent::Session noReady = script_.Session();
  noReady.SupplementReady = nullptr;
  agent::Session noDelivery = script_.Session();
  noDelivery.Supplement = nullptr;
  for (const agent::Session* s : std::initializer_list<const agent::Session*>{&noReady, &noDelivery, nullptr}) {
    // Called on the test's own thread with a context that never ends, so the test gets past this
    // line only if the loop returns by itself.
    d_->runTaskSupplementLoop(Background(), s, "t1", sub_.signal.get(), d_->logger);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  // noDelivery does have a working readiness check, so a count of 0 shows that the loop gave up
  // before asking it.
  EXPECT_EQ(script_.readyCalls, 0);
}

}  // namespace
}  // namespace task_supplement_test
}  // namespace kelm::daemon
