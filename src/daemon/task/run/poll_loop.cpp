// The claim loop: numbered task slots, one claim worker that asks the
// server for as many tasks as it holds free slots (for every hosted runtime
// in one request), and one task worker per claimed task. See
// Daemon::pollLoop in daemon.h for the contract.
//
// A slot number is always in exactly one place: in the slot queue, held by
// the claim worker during one pass, or owned by one task worker for its
// whole life. Every wait of the claim worker ends early on a poke; pokes
// come from wakeups, runtime-set changes and ending task workers, and are
// put without waiting into a capacity-1 queue, so a burst collapses into
// one.

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/thread_start.h"
#include "daemon/lifecycle/daemon.h"
#include "platform/memory.h"
#include "daemon/task/run/task_worker.h"

namespace kelm::daemon {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultPollInterval = 30s;
constexpr Duration kDefaultWSClaimPollInterval = 180s;
// The longest wait before the next pass when no slot came free.
constexpr Duration kSlotRetryCap = 5s;
// How long a stop waits for the claim worker once its context has ended.
// Every wait of a pass ends with that context, but a claim request in
// flight ends only when the transport gives it back; one that does not is
// left behind, as task workers that outlive their wait are.
constexpr Duration kClaimWorkerStopWait = 5s;

// The one delivery attempt a fail report gets on the thread at hand when
// no thread of its own could be made. The claim worker is that thread as a
// rule, so the attempt is short; a report it does not get out stays queued
// for the replay worker.
constexpr Duration kFailBackHereLimit = 10s;

Duration positiveOr(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// A fail report delivered without a thread of its own: queued first, so
// that the replay worker has it whatever this attempt does, then sent once
// within kFailBackHereLimit and acknowledged when accepted.
void failBackOnThisThread(Daemon& d, const Context& ctx, const task::terminalTaskReport& report,
                          const Error& whyHere) {
  auto [release, marked] = d.beginTerminalReportDelivery(report.taskID);
  if (!marked) return;  // a delivery of it is under way already
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  bool stored = false;
  if (d.terminalReports) {
    if (auto st = d.terminalReports->enqueue(report); !st) {
      d.logger.Error("persist terminal task report; continuing with direct delivery",
                     {{"task", report.taskID}, {"kind", int(report.kind)}, {"error", st.error()}});
    } else {
      stored = true;
    }
  }
  d.logger.Warn("no thread for the fail report; sending it once on the thread at hand",
                {{"task", report.taskID}, {"error", whyHere}, {"queued", stored}});
  auto [attemptCtx, cancel] = WithTimeout(WithoutCancel(ctx), kFailBackHereLimit, *d.clock);
  const support::pendingTerminalTaskReport entry{support::terminalReportFileName(report.taskID), report};
  auto sent = d.sendTerminalTaskReport(attemptCtx, {}, report);
  if (!sent) {
    if (stored && !d.handleTerminalReportDeliveryError(attemptCtx, sent.error(), entry)) {
      d.signalTerminalReportReplay();
    }
    cancel();
    d.logger.Error("fail task callback failed", {{"task", report.taskID}, {"error", sent.error()}});
    return;
  }
  cancel();
  if (!stored) return;
  if (auto st = d.terminalReports->acknowledge(entry); !st) {
    d.signalTerminalReportReplay();
    d.logger.Error("fail task callback failed",
                   {{"task", report.taskID}, {"error", Wrap(st.error(), "acknowledge terminal task report")}});
  }
}

}  // namespace

Duration Daemon::taskClaimPollInterval(const claimTasksResult& claim) {
  if (claim.viaWebSocket && claim.ClaimPollHintSupported && wsRPC && wsRPC->supportsRPCV1()) {
    const Duration interval =
        task::downwardJitterDuration(positiveOr(cfg.WSClaimPollInterval, kDefaultWSClaimPollInterval));
    // The hint in milliseconds, compared without converting a value that
    // would overflow nanoseconds: such a hint is never the shorter one.
    const int64_t hintMs = claim.NextDeferredTaskAfterMs;
    constexpr int64_t kMaxHintMs = std::numeric_limits<int64_t>::max() / 1'000'000;
    if (hintMs > 0 && hintMs <= kMaxHintMs && std::chrono::milliseconds(hintMs) < interval) {
      return std::chrono::milliseconds(hintMs);
    }
    return interval;
  }
  return positiveOr(cfg.PollInterval, kDefaultPollInterval);
}

Status Daemon::startTaskWorker(const Context& taskCtx, int slot, const Task& t,
                               const std::shared_ptr<Chan<int>>& slots, const std::shared_ptr<wakeupQueue>& pokes,
                               const std::shared_ptr<WaitGroup>& workers) {
  std::string target = t.IssueID;
  if (target.empty() && !t.ChatSessionID.empty()) target = "chat:" + t.ChatSessionID;
  logger.Info("task received", {{"task", t.ID}, {"target", target}});
  workers->Add();
  activeTasks.fetch_add(1);
  if (repoCache) repoCache->CancelMaintenance();
  auto worker = StartThread([self = shared_from_this(), taskCtx, slot, task = t, slots, pokes, workers] {
    self->handleTask(taskCtx, slot, task);
    // The task's buffers were freed into this thread's arena, which
    // keeps them unless asked: without this the daemon grew by about a
    // megabyte a task.
    platform::ReleaseFreeMemory();
    // The slot goes back before the poke, so the poked claim worker
    // finds it.
    slots->try_send(slot);
    pokes->try_send({});
    self->activeTasks.fetch_sub(1);
    workers->Done();
  });
  if (!worker) {
    // Nothing ran: the counts go back, and the slot stays with the caller.
    activeTasks.fetch_sub(1);
    workers->Done();
    return Fail(worker.error());
  }
  worker->detach();
  return {};
}

void Daemon::failUntakenTask(const Context& taskCtx, const untakenTask& task,
                             const std::shared_ptr<WaitGroup>& workers) {
  if (task.ID.empty()) {
    logger.Error("claimed task could not be taken and has no readable id; it cannot be failed back",
                 {{"runtime_id", task.RuntimeID}, {"error", task.Reason}});
    return;
  }
  logger.Warn("claimed task could not be taken; failing it",
              {{"task", task.ID}, {"runtime_id", task.RuntimeID}, {"error", task.Reason}});
  failClaimedTask(taskCtx, task.ID, "claimed task could not be taken: " + task.Reason, kUntakenTaskFailureReason,
                  workers);
}

void Daemon::failClaimedTask(const Context& taskCtx, const std::string& taskID, std::string errorMessage,
                             const std::string& failureReason, const std::shared_ptr<WaitGroup>& workers) {
  task::terminalTaskReport report;
  report.kind = task::kTerminalReportFail;
  report.taskID = taskID;
  report.errorMessage = std::move(errorMessage);
  report.failureReason = failureReason;
  workers->Add();
  auto reporter = StartThread([self = shared_from_this(), taskCtx, report, workers] {
    if (auto st = self->reportTerminalTask(taskCtx, report); !st) {
      self->logger.Error("fail task callback failed", {{"task", report.taskID}, {"error", st.error()}});
    }
    workers->Done();
  });
  if (reporter) {
    reporter->detach();
    return;
  }
  failBackOnThisThread(*this, taskCtx, report, reporter.error());
  workers->Done();
}

void Daemon::failUnstartedClaimTask(const Context& taskCtx, const Task& task, std::string_view logMessage,
                                    std::string_view what, std::string_view whyNot,
                                    const std::shared_ptr<WaitGroup>& workers) {
  if (task.ID.empty()) return;
  logger.Warn(logMessage, {{"task", task.ID}, {"runtime_id", task.RuntimeID}, {"reason", whyNot}});
  failClaimedTask(taskCtx, task.ID, fmt::format("{}: {}", what, whyNot), kLateClaimFailureReason, workers);
}

void Daemon::failClaimAnswerWhileStopping(const Context& taskCtx, const claimTasksResult& claim,
                                          const std::shared_ptr<WaitGroup>& workers) {
  for (const auto& t : claim.Tasks) {
    failUnstartedClaimTask(taskCtx, t, "claimed task not started; failing it", "claimed task not started",
                           kDaemonStoppingReason, workers);
  }
  for (const auto& u : claim.Untaken) failUntakenTask(taskCtx, u, workers);
}

void Daemon::runBatchPoller(const Context& claimCtx, const Context& taskCtx,
                            const std::shared_ptr<Chan<int>>& slots, const std::shared_ptr<wakeupQueue>& pokes,
                            const std::shared_ptr<WaitGroup>& workers) {
  const int64_t n = std::max<int64_t>(cfg.MaxConcurrentTasks, 0);
  const Duration pollInterval = positiveOr(cfg.PollInterval, kDefaultPollInterval);
  const Duration slotWait = positiveOr(taskSlotWait, kTaskSlotWait);
  // Every sleep of a pass: the duration, or until a poke. False when the
  // claim context ended (the worker returns).
  auto sleep = [&](Duration d) { return sleepWithContextOrWakeup(claimCtx, d, pokes.get(), *clock).has_value(); };
  auto giveBack = [&](const std::vector<int>& held, size_t from) {
    for (size_t i = from; i < held.size(); ++i) slots->try_send(held[i]);
  };

  while (!claimCtx.Done()) {
    // A websocket claim answer that came after its claim gave up (its
    // arrival pokes this worker).
    takeLateClaimAnswers(claimCtx, taskCtx, slots, pokes, workers);

    // 1.
    std::vector<std::string> runtimeIDs = allRuntimeIDs();
    if (runtimeIDs.empty()) {
      if (!sleep(pollInterval)) return;
      continue;
    }

    // 2-3.
    task::taskSlotWait first = task::waitForTaskSlot(claimCtx, *slots, *pokes, slotWait, *clock);
    if (first.err) return;
    if (!first.taken) {
      if (first.poked) continue;
      if (!sleep(std::min(pollInterval, kSlotRetryCap))) return;
      continue;
    }

    // 4. Gather the other free slots without waiting.
    std::vector<int> held{first.slot};
    while (static_cast<int64_t>(held.size()) < n) {
      auto more = slots->try_recv();
      if (!more) break;
      held.push_back(*more);
    }

    // 5.
    if (!tryEnterClaim()) {
      giveBack(held, 0);
      if (!sleep(pollInterval)) return;
      continue;
    }

    // 6-7.
    auto claim = claimTasksWSFirst(claimCtx, cfg.DaemonID, runtimeIDs, static_cast<int64_t>(held.size()));
    if (!claim) {
      exitClaim();
      giveBack(held, 0);
      if (!claimCtx.Done()) logger.Warn("batch claim failed", {{"error", claim.error()}});
      if (!sleep(pollInterval)) return;
      continue;
    }

    // The daemon began to stop during the claim (a stop that cut the
    // answer short hands over what came whole, see claimTasksWithHints):
    // the server dispatched those tasks to this daemon, which will not run
    // them, so each is failed back rather than started on the ended run
    // context.
    if (claimCtx.Done()) {
      failClaimAnswerWhileStopping(taskCtx, *claim, workers);
      exitClaim();
      giveBack(held, 0);
      return;
    }

    // An answer cut short still hands over what came of it (see
    // claimTasksWithHints): those tasks run or are failed below.
    if (claim->answerCut) {
      logger.Warn("batch claim answer cut short; taking the tasks read before the cut",
                  {{"error", claim->answerCut}, {"tasks", claim->Tasks.size()}, {"untaken", claim->Untaken.size()}});
    }

    // 8. Start one task worker per task, on the held slots in order; a
    // worker is counted before it starts, inside the barrier. A task whose
    // worker cannot be made is failed back at once and its slot returned:
    // the server dispatched it here, and nothing else will run it.
    size_t started = 0;
    bool refused = false;
    while (started < claim->Tasks.size() && started < held.size()) {
      const Task& t = claim->Tasks[started];
      // An entry the server sent as null decodes as a task without id; it
      // ends the list like an absent entry.
      if (t.ID.empty()) break;
      if (auto st = startTaskWorker(taskCtx, held[started], t, slots, pokes, workers); !st) {
        refused = true;
        slots->try_send(held[started]);
        failUnstartedClaimTask(taskCtx, t, "claimed task worker could not start; failing it",
                               "claimed task not started", st.error().Message(), workers);
      }
      ++started;
    }

    // Tasks the answer held that could not be taken fail alone: each is
    // reported failed with its reason (on a worker of its own, counted like
    // a task worker so that a shutdown waits for it), never left dispatched.
    for (const auto& u : claim->Untaken) failUntakenTask(taskCtx, u, workers);

    // 9.
    exitClaim();
    giveBack(held, started);

    // 10. Untaken tasks count as taken here: the server gave as many as
    // were asked for, and their slots are free again for the next claim.
    // Not after a refused worker: claiming at once would fail the next
    // tasks the same way while no thread can be made.
    const size_t answered = started + claim->Untaken.size();
    if (!refused && answered > 0 && answered >= held.size()) continue;
    if (!sleep(taskClaimPollInterval(*claim))) return;
  }
}

Status Daemon::pollLoop(const Context& ctx, std::shared_ptr<Chan<taskWakeup>> wakeups) {
  // 1. A negative slot count is treated as none: nothing is ever claimed.
  const int64_t n = std::max<int64_t>(cfg.MaxConcurrentTasks, 0);
  auto slots = std::make_shared<Chan<int>>(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) slots->try_send(static_cast<int>(i));

  // 2.
  auto workers = std::make_shared<WaitGroup>();
  auto [changes, unsubscribe] = runtimeSet->Subscribe();
  auto pokes = std::make_shared<wakeupQueue>(1);
  {
    std::lock_guard l(lateClaimMu);
    lateClaimPokes = pokes;
  }
  auto claimPair = WithCancel(ctx);
  const Context claimCtx = claimPair.first;

  // Task workers that outlive the wait keep running on their own.
  auto waitForTaskWorkers = [&] {
    auto bounded = WithTimeout(Background(), kInFlightShutdownWait, *clock);
    if (!workers->Wait(bounded.first)) logger.Warn("timed out waiting for in-flight tasks");
    bounded.second();
  };

  // 3. The worker holds the daemon alive: a stop may leave it behind.
  auto claimEnded = std::make_shared<WaitGroup>();
  claimEnded->Add();
  auto started = StartThread([self = shared_from_this(), claimCtx, ctx, slots, pokes, workers, claimEnded] {
    self->runBatchPoller(claimCtx, ctx, slots, pokes, workers);
    claimEnded->Done();
  });
  if (!started) {
    // Without it nothing is ever claimed: the run cannot go on. Late claim
    // answers that came meanwhile are failed back as after a stop.
    logger.Error("claim worker could not start; no task can be claimed", {{"error", started.error()}});
    claimPair.second();
    {
      std::lock_guard l(lateClaimMu);
      lateClaimPokes = nullptr;
    }
    takeLateClaimAnswers(claimCtx, ctx, slots, pokes, workers);
    waitForTaskWorkers();
    unsubscribe();
    return Fail(Wrap(started.error(), "start claim worker"));
  }
  std::thread claimWorker = std::move(*started);

  // 4. A closed wakeup queue is dropped from the wait rather than read
  // again and again.
  Chan<taskWakeup>* wakeupsCh = wakeups.get();
  for (;;) {
    bool poke = false;
    auto picked = Select(ctx, {
                                  RecvCase(wakeupsCh,
                                           [&](std::optional<taskWakeup> w) {
                                             if (w) {
                                               poke = true;
                                             } else {
                                               wakeupsCh = nullptr;
                                             }
                                           }),
                                  RecvCase(*changes, [&] { poke = true; }),
                              });
    if (!picked) break;
    if (poke) pokes->try_send({});
  }

  // 5-6.
  logger.Info("poll loop stopping, waiting for in-flight tasks", {{"max_wait", kInFlightShutdownWait}});
  claimPair.second();
  {
    auto bounded = WithTimeout(Background(), kClaimWorkerStopWait, *clock);
    if (claimEnded->Wait(bounded.first)) {
      claimWorker.join();
    } else {
      logger.Warn("claim worker did not stop; not waiting for it", {{"waited", kClaimWorkerStopWait}});
      claimWorker.detach();
    }
    bounded.second();
  }
  // Late claim answers from here on find no claim loop and are failed as
  // they come; those already queued are failed now (the claim context has
  // ended, so none runs).
  {
    std::lock_guard l(lateClaimMu);
    lateClaimPokes = nullptr;
  }
  takeLateClaimAnswers(claimCtx, ctx, slots, pokes, workers);

  // 7.
  waitForTaskWorkers();

  // 8.
  unsubscribe();
  return Fail(ctx.Err());
}

}  // namespace kelm::daemon
