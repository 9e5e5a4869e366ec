/*
 * Runs the directory lock through whole task handling against a fake server, a fake clock and a
 * gated runner. The fixture parks a started task in the runner, so one task can hold the directory
 * while a second queues behind it. The tests then end that wait by releasing the holder, by a
 * cancelled status or by ending the waiter's context, and check the posts, the wait counter and
 * the lock's holder. The last test calls the lock function directly with a table of assignments.
 * Fake time moves only through clock.Advance, so a test first waits until the timer it needs is
 * armed.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "daemon/support/local_directory.h"
#include "daemon/task/run/task_worker_test_support.h"

namespace kelm::daemon {
namespace local_directory_lock_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeResponse;
using testing::MakeTask;

nlohmann::json BodyOf(const kelm::test::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

// The reference is stored as JSON text, which the daemon has to parse itself. An empty mode leaves
// execution_mode out altogether, and the tests rely on that meaning in place. The label comes back
// as the display name in the wait notice.
ProjectResourceData LocalDirectory(const std::string& path, const std::string& daemonID = "daemon-1",
                                   const std::string& mode = "") {
  nlohmann::json ref{{"local_path", path}, {"daemon_id", daemonID}, {"label", "My Repo"}};
  if (!mode.empty()) ref["execution_mode"] = mode;
  ProjectResourceData r;
  r.ID = "res-" + daemonID;
  r.ResourceType = "local_directory";
  r.ResourceRef = RawJSON{ref.dump()};
  return r;
}

class LocalDirectoryLockTest : public testing::TaskDaemonTest {
 protected:
  void SetUp() override {
    Build();
    HostRuntime("rt-1");
    // The waiter's lease renewals are posted under this prefix, so they succeed.
    server.RoutePrefix("POST", "/api/daemon/runtimes/", [](const kelm::test::RecordedRequest&) {
      return FakeResponse::Json(200, "{}");
    });
    // Every task is blocked in the runner until the test opens its gate.
    SetRunner([this](const Context& ctx, const Task& t, const std::string&, int slot, const Logger&) {
      // Entered comes before Wait, so WaitEntered(n) tells a test that tasks have passed the lock
      // and reached the runner, not that they have finished.
      gate.Entered(t.ID, slot);
      gate.Wait(t.ID, &ctx);
      task::taskRunOutcome out;
      out.result.Status = "completed";
      out.result.Comment = "done";
      return out;
    });
  }
  Task InPlace(const std::string& id) {
    Task t = MakeTask(id);
    t.ProjectResources = {LocalDirectory(dir.str())};
    return t;
  }
  // Goes through handleTask on a thread of its own, from the lock to the final report. The task
  // and the context are copied because the caller's may be gone before the thread reads them. A
  // future from std::async blocks in its destructor until the thread ends, so a gate left closed
  // would hang the test.
  std::future<void> Start(const Task& t, Context ctx = Background()) {
    return std::async(std::launch::async, [this, t, ctx] { d->handleTask(ctx, 0, t); });
  }
  // The five seconds are real time, independent of the fake clock; a stuck task yields false
  // instead of blocking here.
  static bool Ends(std::future<void>& f) { return f.wait_for(5s) == std::future_status::ready; }
  // Starts a holder of the directory and, behind it, a second task that
  // waits; returns once the second told the server it waits.
  void HoldAndWait(const std::string& waiterID, Context waiterCtx = Background()) {
    // The holder must be in the runner, and so own the lock, before the waiter starts; otherwise
    // either of them could get the directory first.
    holder = Start(InPlace(kHolderID));
    ASSERT_TRUE(gate.WaitEntered(1));
    waiter = Start(InPlace(waiterID), waiterCtx);
    ASSERT_TRUE(Eventually([&] { return !Sent("POST", "/api/daemon/tasks/" + waiterID + "/wait-local-directory").empty(); }));
    // The holder got the lock without waiting, so 1 is the waiter alone. The lease and the
    // cancellation watch are set up after the notice is posted and may not be armed yet when this
    // returns.
    ASSERT_TRUE(Eventually([&] { return d->resourceWaitTasks.load() == 1; }));
  }
  void TearDown() override {
    // The gates open first, because a task blocked in the runner could not end and one queued
    // behind it could not get the directory. The base teardown comes last, since the tasks still
    // use the daemon and the server until they end.
    gate.OpenAll();
    if (holder.valid()) {
      EXPECT_TRUE(Ends(holder));
    }
    if (waiter.valid()) {
      EXPECT_TRUE(Ends(waiter));
    }
    TaskDaemonTest::TearDown();
  }

  // Longer than eight characters, so the notice shows it cut to 1234abcd while the log record
  // keeps it whole.
  static constexpr const char* kHolderID = "1234abcd-5678-4000-8000-000000000001";
  kelm::test::TempDir dir{"kelm-local-dir-"};
  testing::RunnerGate gate;
  std::future<void> holder, waiter;
};

TEST_F(LocalDirectoryLockTest, SecondInPlaceTaskWaitsKeepsItsLeaseAndStartsWhenTheFirstEnds) {
  HoldAndWait("t2");
  auto notice = Sent("POST", "/api/daemon/tasks/t2/wait-local-directory");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(BodyOf(notice[0]), (nlohmann::json{{"reason", "My Repo (held by task 1234abcd)"}}));
  auto waitLog = capture->Find("local_directory: waiting on path mutex");
  ASSERT_TRUE(waitLog);
  EXPECT_EQ(waitLog->Find("holder")->Text(), kHolderID);
  EXPECT_EQ(waitLog->Find("local_directory")->Text(), dir.str());

  // The claim is renewed while it waits.
  ASSERT_TRUE(clock.WaitArmed(15s, 1));
  // The wait for the armed ticker has to come first: time advanced before the ticker exists would
  // not count towards its period, and no renewal would follow.
  clock.Advance(15s);
  const std::string lease = "/api/daemon/runtimes/rt-1/tasks/t2/prepare-lease";
  ASSERT_TRUE(Eventually([&] { return Sent("POST", lease).size() == 1; }));
  EXPECT_EQ(gate.EnteredSlots().count("t2"), 0u);

  // The first worker's end lets the second in, without any clock moving.
  gate.Open(kHolderID);
  ASSERT_TRUE(Ends(holder));
  ASSERT_TRUE(gate.WaitEntered(2));
  EXPECT_EQ(d->resourceWaitTasks.load(), 0);
  // The lock is keyed by the real path, so the lookup resolves the directory the same way; under a
  // symlinked temporary root the plain path would be a different key.
  EXPECT_EQ(d->localPathLocks->HolderOf(support::resolveRealPath(dir.str())), "t2");
  // One record is the holder's and one the waiter's.
  EXPECT_EQ(capture->Count("local_directory: lock acquired"), 2u);
  gate.Open("t2");
  ASSERT_TRUE(Ends(waiter));
  EXPECT_EQ(d->localPathLocks->HolderOf(support::resolveRealPath(dir.str())), "");
  EXPECT_EQ(Sent("POST", lease).size(), 1u) << "the lease outlived the wait";
  // The renewal was posted under the runtimes path and is not part of this list.
  EXPECT_EQ(PostPathsOf("t2"), (std::vector<std::string>{"wait-local-directory", "progress", "complete"}));
}

TEST_F(LocalDirectoryLockTest, ServerSideCancelEndsTheWaitWithinOnePollAndReportsNothing) {
  // Only t2 is reported as cancelled, so the holder keeps the directory and the wait cannot end by
  // the lock coming free.
  server.Route("GET", "/api/daemon/tasks/t2/status", FakeResponse::Json(200, R"({"status":"cancelled"})"));
  // Taken before the tasks start, so that 5 s timers armed earlier are not mistaken for the two
  // watches awaited below.
  const size_t polls = clock.Armed(5s);
  HoldAndWait("t2");
  // The holder's run watch and the waiter's watch.
  ASSERT_TRUE(clock.WaitArmed(5s, polls + 2));
  clock.Advance(4999ms);
  // The 30 ms of real time give a poll that came too early a chance to show. The next advance
  // brings 4999 ms to exactly 5 s.
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout) << "ended before the first poll";
  clock.Advance(1ms);
  ASSERT_TRUE(Ends(waiter));
  // The poll fires the watch, the forwarder cancels the wait, and the task counts as handled
  // without a fail report because the server has already ended it.
  EXPECT_EQ(PostPathsOf("t2"), std::vector<std::string>{"wait-local-directory"});
  EXPECT_EQ(d->resourceWaitTasks.load(), 0);
  EXPECT_EQ(capture->Count("local_directory: wait aborted by server-side terminal state"), 1u);
  EXPECT_TRUE(gate.EnteredSlots().count("t2") == 0);
}

TEST_F(LocalDirectoryLockTest, DaemonShutdownDuringTheWaitFailsTheTaskAsCancelled) {
  // The wait is over before the report goes out: it no longer counts.
  std::atomic<int64_t> waitingAtReport{-1};
  server.RouteFunc("POST", "/api/daemon/tasks/t2/fail", [&](const kelm::test::RecordedRequest&) {
    waitingAtReport = d->resourceWaitTasks.load();
    return FakeResponse::Json(200, "{}");
  });
  auto [ctx, shutdown] = WithCancel(Background());
  HoldAndWait("t2", ctx);
  // This ends the parent of the wait's context with no status poll made, so the watch has not
  // fired and the code goes on to the fail report.
  shutdown();
  ASSERT_TRUE(Ends(waiter));
  auto fails = Sent("POST", "/api/daemon/tasks/t2/fail");
  ASSERT_EQ(fails.size(), 1u);
  auto body = BodyOf(fails[0]);
  EXPECT_EQ(body["error"], "local_directory wait cancelled: " + ErrCanceled().Message());
  EXPECT_EQ(body["failure_reason"], "cancelled");
  // The variable starts at -1, so 0 shows both that the handler ran and that the counter was
  // lowered before the report went out.
  EXPECT_EQ(waitingAtReport.load(), 0);
  EXPECT_EQ(d->resourceWaitTasks.load(), 0);
  EXPECT_TRUE(gate.EnteredSlots().count("t2") == 0);
}

// Both tasks are started by hand because HoldAndWait fixes the long holder id. Two characters are
// below the cut at eight.
TEST_F(LocalDirectoryLockTest, ShortHolderIdIsQuotedWhole) {
  holder = Start(InPlace("t1"));
  ASSERT_TRUE(gate.WaitEntered(1));
  waiter = Start(InPlace("t2"));
  ASSERT_TRUE(Eventually([&] { return !Sent("POST", "/api/daemon/tasks/t2/wait-local-directory").empty(); }));
  EXPECT_EQ(BodyOf(Sent("POST", "/api/daemon/tasks/t2/wait-local-directory")[0])["reason"],
            "My Repo (held by task t1)");
}

TEST_F(LocalDirectoryLockTest, AssignmentDecidesWhetherToLockSkipOrFail) {
  // Never created, so path validation fails on it wherever a row gets that far.
  const std::string missing = dir / "gone";
  struct Case {
    const char* name;
    std::vector<ProjectResourceData> resources;
    bool leader = false;
    std::string chat;
    std::string taskID = "t1";
    // Outcome.
    bool handled = false;
    bool locked = false;
    std::string failText;  // the fail report's error, by prefix; empty: no report
    std::string failReason;
    std::string log;  // a record that must be there
  };
  // An array is valid JSON but not the object a resource_ref has to be, so the lookup fails while
  // parsing it.
  ProjectResourceData broken;
  broken.ResourceType = "local_directory";
  broken.ResourceRef = RawJSON{"[1,2]"};
  // Some rows combine faults to pin the order of the checks. The leader row has a missing path and
  // mode copy and still passes, because no assignment is looked up for a leader. The row with two
  // assignments also names the missing path, yet the error is about the number of resources, since
  // resolving comes before path validation.
  const Case cases[] = {
      {.name = "free in-place directory", .resources = {LocalDirectory(dir.str())}, .locked = true,
       .log = "local_directory: lock acquired"},
      {.name = "another daemon's directory", .resources = {LocalDirectory(dir.str(), "daemon-2")}},
      {.name = "squad leader: no checks", .resources = {LocalDirectory(missing, "daemon-1", "copy")},
       .leader = true},
      {.name = "chat task", .resources = {LocalDirectory(dir.str())}, .chat = "chat-1",
       .log = "local_directory: chat task, skipping path mutex"},
      {.name = "worktree mode, trimmed", .resources = {LocalDirectory(dir.str(), "daemon-1", " worktree ")},
       .log = "local_directory: worktree mode, skipping path mutex"},
      {.name = "mode copy", .resources = {LocalDirectory(dir.str(), "daemon-1", "copy")}, .handled = true,
       .failText = "local_directory: this daemon does not support execution_mode \"copy\"",
       .failReason = "local_directory_error", .log = "local_directory: unsupported execution mode"},
      {.name = "missing path", .resources = {LocalDirectory(missing)}, .handled = true,
       .failText = "local_directory: path does not exist: " + Quote(missing),
       .failReason = "local_directory_error", .log = "local_directory: path validation failed"},
      {.name = "two assignments", .resources = {LocalDirectory(dir.str()), LocalDirectory(missing)},
       .handled = true, .failText = "local_directory: project has multiple local_directory resources",
       .failReason = "local_directory_error", .log = "local_directory: resolve resource failed"},
      {.name = "unreadable resource_ref", .resources = {broken}, .handled = true,
       .failText = "local_directory: parse resource_ref: ", .failReason = "local_directory_error",
       .log = "local_directory: resolve resource failed"},
      // The locker refuses a task without an id; not a cancellation. The
      // report itself is refused for the blank id, which is logged.
      {.name = "lock refused", .resources = {LocalDirectory(dir.str())}, .taskID = "", .handled = true,
       .log = "fail task after local_directory lock cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per row, so requests and records of earlier rows have to go.
    server.ClearRequests();
    capture->Clear();
    Task t = MakeTask(c.taskID);
    t.ProjectResources = c.resources;
    t.IsLeaderTask = c.leader;
    t.ChatSessionID = c.chat;
    auto got = d->acquireLocalDirectoryLockIfNeeded(Background(), Logger(capture), t);
    EXPECT_EQ(got.handled, c.handled);
    EXPECT_EQ(static_cast<bool>(got.release), c.locked);
    const std::string real = support::resolveRealPath(dir.str());
    EXPECT_EQ(d->localPathLocks->HolderOf(real), c.locked ? c.taskID : "");
    // Besides checking the release, this frees the directory for the next row, which uses the same
    // daemon.
    if (got.release) {
      got.release();
      got.release();  // a second release changes nothing
      EXPECT_EQ(d->localPathLocks->HolderOf(real), "");
    }
    // The path is fixed to t1, so the row with the blank id expects no report here and no request
    // at all below.
    auto fails = Sent("POST", "/api/daemon/tasks/t1/fail");
    ASSERT_EQ(fails.size(), c.failText.empty() ? 0u : 1u);
    if (!fails.empty()) {
      auto body = BodyOf(fails[0]);
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.failText)) << body["error"];
      EXPECT_EQ(body["failure_reason"], c.failReason);
      EXPECT_EQ(body.size(), 2u) << "only the error and the reason: " << body;
    }
    EXPECT_EQ(server.Requests().size(), fails.size()) << "nothing but the fail report";
    if (!c.log.empty()) {
      EXPECT_EQ(capture->Count(c.log), 1u) << c.log;
    }
    EXPECT_EQ(d->resourceWaitTasks.load(), 0);
  }
  // The capture is cleared at the start of each row, so it now holds the last row's records only.
  // The row with the refused lock must therefore stay last in the table.
  if (auto lockFail = capture->Find("local_directory: lock acquire failed")) {
    EXPECT_NE(lockFail->Find("error")->Text().find("taskID required for lock"), std::string::npos);
  } else {
    ADD_FAILURE() << "the refused lock was not logged";
  }
}

}  // namespace
}  // namespace local_directory_lock_test
}  // namespace kelm::daemon
