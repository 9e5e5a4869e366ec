// The answer of a websocket claim that came after the claim gave up. The
// server dispatched its tasks to this daemon when it answered, and no later
// claim hands them over again, so each either runs on a slot free at that
// moment or is failed back with the reason; none is left dispatched.
//
// The hold-off after the given-up claim (ws_claim.cpp) is kept: the claim
// loop may already have claimed other tasks over HTTP by the time the late
// answer comes, which is why a late task runs only when a slot is free.
//
// An answer can still come while the daemon stops, until its task wakeup
// connection is down: after the claim loop ended its tasks are failed back
// on threads that Run's way out waits for; after that wait began, when no
// report could be sure to go out before the process ends, each task is
// logged instead.

#include <string>
#include <utility>
#include <vector>

#include "base/thread_start.h"
#include "daemon/api/claim_answer.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

namespace {

// Reads a late answer; nothing when it claimed nothing or cannot be read
// (both logged).
std::optional<claimTasksResult> readLateClaimAnswer(const wsRPCResponse& resp, size_t limit, const Logger& logger) {
  if (resp.status < 200 || resp.status > 299) {
    logger.Info("ws claim answer arrived after the claim gave up; it claimed nothing",
                {{"status", resp.status}, {"error", resp.error}});
    return std::nullopt;
  }
  if (resp.body.empty()) return std::nullopt;
  auto claim = decodeClaimAnswer(resp.body, limit);
  if (!claim) {
    logger.Error("ws claim answer arrived after the claim gave up and could not be read; its tasks cannot be failed back",
                 {{"error", claim.error()}});
    return std::nullopt;
  }
  if (claim->Tasks.empty() && claim->Untaken.empty()) return std::nullopt;
  return std::move(*claim);
}

std::string joinTaskIDs(const claimTasksResult& claim) {
  std::string out;
  auto add = [&](const std::string& id) {
    if (id.empty()) return;
    if (!out.empty()) out += ",";
    out += id;
  };
  for (const auto& t : claim.Tasks) add(t.ID);
  for (const auto& u : claim.Untaken) add(u.ID);
  return out;
}

}  // namespace

void Daemon::acceptLateClaimAnswer(wsRPCResponse resp) {
  std::shared_ptr<wakeupQueue> pokes;
  std::shared_ptr<WaitGroup> reports;
  {
    std::lock_guard l(lateClaimMu);
    pokes = lateClaimPokes;
    if (pokes) {
      lateClaimAnswers.push_back(std::move(resp));
    } else if (!lateClaimReportsClosed) {
      // Counted before the thread starts, under the lock that closes the
      // count, so that Run's way out waits for every report it lets begin.
      reports = lateClaimReports;
      reports->Add();
    }
  }
  if (pokes) {
    pokes->try_send({});
    return;
  }
  if (!reports) {
    // The daemon is past the point where it waits for reports: whatever
    // began now could be cut off by the end of the process.
    auto claim = readLateClaimAnswer(resp, client->claimAnswerLimit, logger);
    if (!claim) return;
    auto left = [&](const std::string& id, const std::string& runtimeID) {
      if (id.empty()) return;
      logger.Warn("task of a late ws claim answer left dispatched: the daemon is exiting",
                  {{"task", id}, {"runtime_id", runtimeID}});
    };
    for (const auto& t : claim->Tasks) left(t.ID, t.RuntimeID);
    for (const auto& u : claim->Untaken) left(u.ID.empty() ? "(unreadable)" : u.ID, u.RuntimeID);
    return;
  }
  // No claim loop runs: nothing could start the tasks. The failing happens
  // on a thread of its own, so the caller (the connection's reader) goes on;
  // its reports are counted in the same group. Without that thread the
  // reader fails them itself (each report bounded, see failClaimedTask).
  auto settle = [self = shared_from_this(), resp, reports] {
    auto [stopped, cancel] = WithCancel(Background());
    cancel();
    self->settleLateClaimAnswer(resp, stopped, Background(), std::make_shared<Chan<int>>(0),
                                std::make_shared<wakeupQueue>(1), reports);
    reports->Done();
  };
  auto settler = StartThread(settle);
  if (settler) {
    settler->detach();
    return;
  }
  logger.Warn("no thread to fail back a late ws claim answer; failing it on the connection's thread",
              {{"error", settler.error()}});
  settle();
}

bool Daemon::waitForLateClaimReports() {
  {
    std::lock_guard l(lateClaimMu);
    lateClaimReportsClosed = true;
  }
  auto [bounded, cancel] = WithTimeout(Background(), kInFlightShutdownWait, *clock);
  const bool ended = lateClaimReports->Wait(bounded).has_value();
  cancel();
  if (!ended) {
    logger.Warn("timed out waiting for the fail reports of late ws claim answers",
                {{"reports", lateClaimReports->Count()}});
  }
  return ended;
}

void Daemon::takeLateClaimAnswers(const Context& claimCtx, const Context& taskCtx,
                                  const std::shared_ptr<Chan<int>>& slots, const std::shared_ptr<wakeupQueue>& pokes,
                                  const std::shared_ptr<WaitGroup>& workers) {
  std::vector<wsRPCResponse> answers;
  {
    std::lock_guard l(lateClaimMu);
    answers.swap(lateClaimAnswers);
  }
  for (const auto& resp : answers) settleLateClaimAnswer(resp, claimCtx, taskCtx, slots, pokes, workers);
}

void Daemon::settleLateClaimAnswer(const wsRPCResponse& resp, const Context& claimCtx, const Context& taskCtx,
                                   const std::shared_ptr<Chan<int>>& slots,
                                   const std::shared_ptr<wakeupQueue>& pokes,
                                   const std::shared_ptr<WaitGroup>& workers) {
  auto claim = readLateClaimAnswer(resp, client->claimAnswerLimit, logger);
  if (!claim) return;
  logger.Warn("ws claim answer arrived after the claim gave up; running its tasks on free slots, failing the rest",
              {{"tasks", joinTaskIDs(*claim)}});
  if (claim->answerCut) {
    logger.Warn("late ws claim answer broken; taking the tasks read whole", {{"error", claim->answerCut}});
  }
  // Inside the barrier, as any claimed task starts.
  const bool stopping = claimCtx.Done();
  const bool entered = !stopping && tryEnterClaim();
  const std::string_view whyNot = stopping   ? kDaemonStoppingReason
                                  : !entered ? "claiming is paused"
                                             : "no task slot was free";
  for (const auto& t : claim->Tasks) {
    // A null entry names no task: there is nothing to run or fail.
    if (t.ID.empty()) continue;
    std::optional<int> slot;
    if (entered) slot = slots->try_recv();
    if (slot) {
      auto st = startTaskWorker(taskCtx, *slot, t, slots, pokes, workers);
      if (st) continue;
      slots->try_send(*slot);
      failUnstartedClaimTask(taskCtx, t, "task of a late ws claim answer cannot run; failing it",
                             "claim answer arrived after the claim gave up", st.error().Message(), workers);
      continue;
    }
    failUnstartedClaimTask(taskCtx, t, "task of a late ws claim answer cannot run; failing it",
                           "claim answer arrived after the claim gave up", whyNot, workers);
  }
  for (const auto& u : claim->Untaken) failUntakenTask(taskCtx, u, workers);
  if (entered) exitClaim();
}

}  // namespace kelm::daemon
