/*
 * Checks how the daemon carries one claimed task from handover to its last post to the server. Two
 * table tests call single decisions directly: whether a status read ends the agent, and what GC
 * record a task gets. The others run handleTask with a scripted runner in place of the agent, then
 * check which posts the fake server received. Where a test must act in mid-run, handleTask goes to
 * a second thread and the test waits for the runner's signal before it moves the fake clock or
 * cancels.
 */
#include "daemon/task/run/task_worker.h"

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/thread_start.h"
#include "daemon/execenv/records/root_identity.h"
#include "daemon/execenv/records/root_records.h"
#include "daemon/task/run/task_worker_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kelm::daemon {
namespace task_worker_test {
namespace {

using namespace std::chrono_literals;
using kelm::test::FakeResponse;
using testing::MakeTask;
using testing::TaskDaemonTest;

// parse throws on a body that is not JSON, so a malformed request fails the running test instead
// of yielding empty fields.
nlohmann::json BodyOf(const kelm::test::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

// A read error outranks the status beside it: "cancelled" together with a 404 for something else
// gives false. Among the errors only a 404 that speaks of the task counts, whatever its letter
// case, so the same text under a 500 gives false.
TEST(ShouldInterruptAgent, StatusesAndErrors) {
  const Error notFound = newRequestError("GET", "/api/daemon/tasks/t/status", 404, R"({"error":"Task Not Found"})");
  const Error otherMissing = newRequestError("GET", "/x", 404, "runtime not found");
  const Error serverDown = newRequestError("GET", "/x", 500, "task not found");
  struct Case {
    std::string_view status;
    Error err;
    bool want;
  };
  // Statuses match exactly, so "Cancelled" with a capital does not interrupt, and neither does an
  // empty status without an error.
  const Case cases[] = {
      {"cancelled", Error(), true},  {"completed", Error(), true},    {"failed", Error(), true},
      {"running", Error(), false},   {"", Error(), false},            {"Cancelled", Error(), false},
      {"", notFound, true},          {"cancelled", otherMissing, false}, {"", serverDown, false},
      {"", Errorf("connection refused"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task::shouldInterruptAgent(c.status, c.err), c.want) << c.status << " / " << c.err.Message();
  }
}

// The kind follows a fixed precedence: chat, autopilot run, issue, quick create. The first row
// sets all four and must come out as "chat"; the last sets none and must give no record at all.
TEST(GCMetaForTask, KindFromTheFirstIdentifierAndTheInPlaceFlag) {
  auto local = [](std::string_view mode) {
    ProjectResourceData r;
    r.ResourceType = "local_directory";
    // An absolute path by the host's rules.
#ifdef _WIN32
    const char* path = "C:\\Users\\u\\proj";
#else
    const char* path = "/home/u/proj";
#endif
    // daemon_id equals the "daemon-1" passed to gcMetaForTask below, so the resource belongs to
    // the daemon that is asking and the rows differ only in the execution mode.
    r.ResourceRef = RawJSON{nlohmann::json{{"local_path", path}, {"daemon_id", "daemon-1"},
                                           {"execution_mode", mode}}
                                .dump()};
    return r;
  };
  struct Case {
    std::string chat, autopilot, issue, quick;
    std::vector<ProjectResourceData> resources;
    bool leader;
    std::optional<std::string> kind;
    bool localDir;
  };
  const Case cases[] = {
      {"c1", "a1", "i1", "q", {}, false, "chat", false},
      {"", "a1", "i1", "q", {}, false, "autopilot_run", false},
      {"", "", "i1", "q", {local("in_place")}, false, "issue", true},
      {"", "", "i1", "", {local("worktree")}, false, "issue", false},
      {"", "", "i1", "", {local("")}, true, "issue", false},  // a squad leader has no assignment
      {"", "", "", "make a ticket", {}, false, "quick_create", false},
      {"", "", "", "", {}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Task t = MakeTask("t1");
    t.ChatSessionID = c.chat;
    t.AutopilotRunID = c.autopilot;
    // MakeTask fills in "issue-t1", so the field is overwritten even when the row's value is
    // empty; otherwise the quick-create and no-kind rows would come out as issues.
    t.IssueID = c.issue;
    t.QuickCreatePrompt = c.quick;
    t.ProjectResources = c.resources;
    t.IsLeaderTask = c.leader;
    auto m = task::gcMetaForTask(t, "daemon-1");
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.issue << c.quick;
    // The ASSERT above ties the two optionals together, so past this point c.kind holds a value
    // and may be dereferenced.
    if (!m) continue;
    EXPECT_EQ(m->Kind, *c.kind);
    EXPECT_EQ(m->TaskID, "t1");
    EXPECT_EQ(m->WorkspaceID, "ws-1");
    EXPECT_EQ(m->LocalDirectory, c.localDir) << *c.kind;
    // Only the identifier that decided the kind is recorded. In the first row the task also
    // carries "a1" and "i1", yet both of those fields must stay empty.
    EXPECT_EQ(m->ChatSessionID, *c.kind == "chat" ? "c1" : "");
    EXPECT_EQ(m->AutopilotRunID, *c.kind == "autopilot_run" ? "a1" : "");
    EXPECT_EQ(m->IssueID, *c.kind == "issue" ? "i1" : "");
  }
}

class HandleTaskTest : public TaskDaemonTest {
 protected:
  // Build creates d, which HostRuntime locks and fills, so the order matters. "rt-1" is the
  // runtime MakeTask names by default.
  void SetUp() override {
    Build();
    HostRuntime("rt-1");
  }
  // Runs handleTask on its own thread, with the task and context copied into the lambda. The
  // future comes from std::async, so its destructor waits for that thread even when a failed
  // ASSERT leaves the test early.
  std::future<void> Start(const Task& t, Context ctx = Background()) {
    return std::async(std::launch::async, [this, t, ctx] { d->handleTask(ctx, 0, t); });
  }
  // The 5 s here are real time; advancing the fake clock does not shorten them.
  static bool Ends(std::future<void>& f) { return f.wait_for(5s) == std::future_status::ready; }
  // A runner that waits until its context ends and then returns outcome.
  void RunUntilCancelled(task::taskRunOutcome outcome) {
    // The lambda keeps its own copy of outcome, so the caller's variable may go out of scope. It
    // signals running before it blocks, which tells the test that the run is in progress.
    SetRunner([this, outcome](const Context& ctx, const Task&, const std::string&, int, const Logger&) {
      running.set_value();
      ctx.Wait();
      return outcome;
    });
  }
  // A promise can be set only once, so a test that starts several runs must assign a fresh one
  // before each.
  std::promise<void> running;
};

// Covers an id that is not hosted and an empty id. The exact post list {"fail"} also rules out
// progress and usage posts, and the runner must not be entered.
TEST_F(HandleTaskTest, UnhostedRuntimeIsFailedBackOnceWithoutARun) {
  for (std::string runtimeID : {"rt-gone", ""}) {
    SCOPED_TRACE(runtimeID);
    server.ClearRequests();
    capture->Clear();
    bool ran = false;
    SetRunner([&](const Context&, const Task&, const std::string&, int, const Logger&) {
      ran = true;
      return task::taskRunOutcome{};
    });
    d->handleTask(Background(), 0, MakeTask("t1", runtimeID));
    EXPECT_FALSE(ran);
    EXPECT_EQ(PostPathsOf("t1"), std::vector<std::string>{"fail"});
    auto fails = Sent("POST", "/api/daemon/tasks/t1/fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(BodyOf(fails[0])["error"], "runtime went offline before the run started");
    EXPECT_EQ(BodyOf(fails[0])["failure_reason"], "runtime_offline");
    EXPECT_EQ(capture->Count("claimed task targets a runtime this daemon no longer hosts; failing it back for retry"),
              1u);
    EXPECT_EQ(capture->Count("task phase recorded"), 0u);
  }
}

// handleTask needs two threads before the run: a watcher and then a forwarder. Letting 0 through
// refuses the first, letting 1 through refuses the second, and either way the task is failed back
// without entering the runner.
TEST_F(HandleTaskTest, NoThreadToWatchTheTaskFailsItBeforeItRuns) {
  struct Case {
    const char* name;
    std::int64_t threads;  // let through before the refusal
    std::string error;
  } cases[] = {
      {"no watcher", 0, "watch task cancellation: start thread: Resource temporarily unavailable"},
      {"no forwarder", 1, "forward task cancellation: start thread: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    bool ran = false;
    SetRunner([&](const Context&, const Task&, const std::string&, int, const Logger&) {
      ran = true;
      return task::taskRunOutcome{};
    });
    {
      // The limit lives in its own block so that it covers the handleTask call and not the checks
      // after it.
      ScopedThreadLimit limit(c.threads);
      d->handleTask(Background(), 0, MakeTask("t1"));
      EXPECT_EQ(limit.Refused(), 1);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(PostPathsOf("t1"), std::vector<std::string>{"fail"});
    auto fails = Sent("POST", "/api/daemon/tasks/t1/fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(BodyOf(fails[0])["error"], c.error);
    // The watcher that did start was ended with the task.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

// When the server has already ended the task, the daemon posts usage and then cancel-ack, with
// neither "complete" nor "fail". An error from the cancelled run travels inside the
// acknowledgement.
TEST_F(HandleTaskTest, ServerSideEndStopsTheRunThenAcknowledgesAndPostsUsage) {
  const auto kept = Error::Make<task::worktreePreservedError>(Errorf("local_directory worktree: finalize: dirty"));
  struct Case {
    const char* name;
    FakeResponse status;
    bool byBroadcast;  // the reconcile broadcast instead of the 5 s poll
    Error runErr;
    std::string wantMessage, wantReason;
  };
  const Case cases[] = {
      {"cancelled", FakeResponse::Json(200, R"({"status":"cancelled"})"), false, Error(), "", ""},
      {"not found", FakeResponse::Text(404, "task not found"), false, Error(), "", ""},
      {"broadcast", FakeResponse::Json(200, R"({"status":"completed"})"), true, Error(), "", ""},
      {"kept worktree", FakeResponse::Json(200, R"({"status":"cancelled"})"), false, kept,
       "local_directory worktree: finalize: dirty", "local_directory_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    server.Route("GET", "/api/daemon/tasks/t1/status", c.status);
    // The previous case has used up the promise; setting it a second time would throw inside the
    // runner.
    running = {};
    task::taskRunOutcome outcome;
    outcome.result.BranchName = "agent/t1";
    outcome.result.DurableWorkDir = "/keep/t1";
    outcome.result.Usage = {TaskUsageEntry{"claude", "opus", 10, 20, 0, 0, 0}};
    outcome.err = c.runErr;
    RunUntilCancelled(outcome);
    // The clock's counts add up over all cases, so the number before the start is the baseline.
    // Waiting for one more than that proves that this run's own 5 s wait is armed before time
    // moves.
    const size_t ticks = clock.Armed(5s);
    auto done = Start(MakeTask("t1"));
    running.get_future().wait();
    ASSERT_TRUE(clock.WaitArmed(5s, ticks + 1));
    if (c.byBroadcast) {
      // Only 2 s pass here, short of the 5 s poll, so the stop must come from the broadcast.
      clock.Advance(2s);  // past the broadcaster's minimum interval
      d->reconcile->broadcast();
    } else {
      // 4999 ms plus 1 ms makes exactly the 5 s period. The 30 ms wait in between is real time and
      // gives an early stop a chance to show.
      clock.Advance(4999ms);
      EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout) << "stopped before the first poll";
      clock.Advance(1ms);
    }
    ASSERT_TRUE(Ends(done));
    EXPECT_EQ(PostPathsOf("t1"), (std::vector<std::string>{"usage", "cancel-ack"}));
    auto acks = Sent("POST", "/api/daemon/tasks/t1/cancel-ack");
    ASSERT_EQ(acks.size(), 1u);
    auto ack = BodyOf(acks[0]);
    EXPECT_EQ(ack["branch_name"], "agent/t1");
    EXPECT_EQ(ack["durable_work_dir"], "/keep/t1");
    // The default "" makes an absent field and an empty one equal, so the cases without a run
    // error accept either.
    EXPECT_EQ(ack.value("error_message", ""), c.wantMessage);
    EXPECT_EQ(ack.value("failure_reason", ""), c.wantReason);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "the watcher's ticker outlived the task";
  }
}

// A status read that fails says nothing about the task, so three dropped answers in a row must
// leave the run alone and the watcher polling.
TEST_F(HandleTaskTest, FailedStatusReadsKeepWatchingAndTheReportStillGoesOut) {
  server.Route("GET", "/api/daemon/tasks/t1/status", FakeResponse{.drop = true});
  testing::RunnerGate gate;
  SetRunner([&](const Context& ctx, const Task&, const std::string&, int, const Logger&) {
    running.set_value();
    // The context is passed so that a wrong interruption ends this wait too. The check below then
    // turns it into an error, and the task would report "fail" instead of "complete".
    gate.Wait("t1", &ctx);
    task::taskRunOutcome out;
    out.result.Status = "completed";
    out.result.Comment = "done";
    if (ctx.Done()) out.err = Errorf("run was cut short");
    return out;
  });
  auto done = Start(MakeTask("t1"));
  running.get_future().wait();
  for (size_t i = 1; i <= 3; ++i) {
    // Each round waits for the ticker to be armed again before advancing: i = 2 is reached only
    // after the first tick has re-armed it.
    ASSERT_TRUE(clock.WaitArmed(5s, i));
    clock.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return Sent("GET", "/api/daemon/tasks/t1/status").size() >= i; }));
  }
  gate.OpenAll();
  ASSERT_TRUE(Ends(done));
  EXPECT_EQ(PostPathsOf("t1"), (std::vector<std::string>{"progress", "complete"}));
  EXPECT_EQ(BodyOf(Sent("POST", "/api/daemon/tasks/t1/complete").at(0))["output"], "done");
}

// The outcome carries usage on purpose: even that must not be posted once the server has rejected
// the start claim. The rejection is wrapped, so it has to be recognised beneath the "start task"
// text.
TEST_F(HandleTaskTest, RejectedStartClaimSendsNothing) {
  SetRunner([](const Context&, const Task&, const std::string&, int, const Logger&) {
    task::taskRunOutcome out;
    out.result.Usage = {TaskUsageEntry{"claude", "opus", 1, 1, 0, 0, 0}};
    out.err = Wrap(errTaskStartClaimRejected(), "start task");
    return out;
  });
  d->handleTask(Background(), 0, MakeTask("t1"));
  EXPECT_TRUE(PostPathsOf("t1").empty());
  EXPECT_EQ(capture->Count("discarding rejected start claim"), 1u);
}

TEST_F(HandleTaskTest, GCRecordOnlyAfterACompletedRun) {
  struct Case {
    const char* name;
    bool fail;
    std::vector<std::string> wantPosts;
  };
  const Case cases[] = {{"completed", false, {"progress", "complete"}}, {"run error", true, {"fail"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    // A new directory for each case keeps the record written by the completed run out of the
    // failing case's check.
    kelm::test::TempDir envRoot{"kelm-env-root-"};
    SetRunner([&](const Context&, const Task&, const std::string&, int, const Logger&) {
      task::taskRunOutcome out;
      out.result.Status = "completed";
      out.result.EnvRoot = envRoot.str();
      out.result.WorkDir = envRoot.str() + "/workdir";
      // Status stays "completed" in the failing case as well, which shows that the error decides
      // the outcome and not the status.
      if (c.fail) out.err = Errorf("agent exited with code 1");
      return out;
    });
    Task t = MakeTask("t1");
    // MakeTask also sets an issue id; the chat session takes precedence over it, hence the kind
    // "chat" below.
    t.ChatSessionID = "chat-9";
    d->handleTask(Background(), 0, t);
    EXPECT_EQ(PostPathsOf("t1"), c.wantPosts);
    auto meta = execenv::ReadGCMeta(envRoot.str());
    if (c.fail) {
      EXPECT_FALSE(meta);
      auto fail = BodyOf(Sent("POST", "/api/daemon/tasks/t1/fail").at(0));
      EXPECT_EQ(fail["work_dir"], envRoot.str() + "/workdir");
      EXPECT_FALSE(fail.value("failure_reason", "").empty());
    } else {
      ASSERT_TRUE(meta) << meta.error().Message();
      EXPECT_EQ(meta->Kind, "chat");
      EXPECT_EQ(meta->ChatSessionID, "chat-9");
    }
  }
}

// While a task runs, its own root and the root of its prior work directory are marked as active.
// If both are the same directory the count must be 1 and not 2; a different prior root gets a mark
// of its own.
TEST_F(HandleTaskTest, PriorRootIsMarkedOnceWhenSharedAndBothWhenNot) {
  Task t = MakeTask("t1");
  auto stable = execenv::ResolveRootDir(root.str(), t.WorkspaceID, t.WorkspaceSlug, t.ID, t.IssueIdentifier);
  ASSERT_TRUE(stable) << stable.error().Message();
  ASSERT_FALSE(stable->empty());
  const std::string other = platform::JoinPath({root.str(), "ws-1", "older-root"});
  struct Case {
    std::string priorWorkDir;
    std::map<std::string, int64_t> want;
  };
  const Case cases[] = {
      {"", {{*stable, 1}}},
      {*stable + "/workdir", {{*stable, 1}}},
      {other + "/workdir", {{*stable, 1}, {other, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priorWorkDir);
    std::map<std::string, int64_t> during;
    SetRunner([&](const Context&, const Task&, const std::string&, int, const Logger&) {
      // The marks exist only while handleTask runs, so the runner copies them under their mutex
      // for comparison afterwards.
      std::lock_guard l(d->activeEnvRootsMu);
      during = d->activeEnvRoots;
      return task::taskRunOutcome{};
    });
    t.PriorWorkDir = c.priorWorkDir;
    d->handleTask(Background(), 0, t);
    EXPECT_EQ(during, c.want);
    EXPECT_TRUE(d->activeEnvRoots.empty()) << "every mark is undone on the way out";
  }
}

// Cancelling the caller's context stands for daemon shutdown. The server still answers "running",
// so this is reported as a failure, and both posts must get through although the context they
// started from has ended.
TEST_F(HandleTaskTest, ShutdownDuringTheRunStillPostsUsageAndReports) {
  task::taskRunOutcome outcome;
  outcome.result.Usage = {TaskUsageEntry{"claude", "opus", 7, 8, 0, 0, 0}};
  outcome.err = ErrCanceled();
  RunUntilCancelled(outcome);
  auto [runCtx, shutdown] = WithCancel(Background());
  auto done = Start(MakeTask("t1"), runCtx);
  running.get_future().wait();
  shutdown();
  ASSERT_TRUE(Ends(done));
  auto usage = Sent("POST", "/api/daemon/tasks/t1/usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(BodyOf(usage[0])["usage"][0]["input_tokens"], 7);
  EXPECT_EQ(Sent("POST", "/api/daemon/tasks/t1/fail").size(), 1u);
  // The phase record opens and closes.
  EXPECT_EQ(capture->Count("task phase recorded"), 2u);
}

}  // namespace
}  // namespace task_worker_test
}  // namespace kelm::daemon
