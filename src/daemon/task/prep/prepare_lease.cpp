// The preparation-lease worker and the Daemon's way of starting one for a
// task (see task/prepare_lease.h).

#include "daemon/task/prep/prepare_lease.h"

#include <memory>
#include <utility>

#include "base/sync.h"
#include "base/thread_start.h"
#include "daemon/lifecycle/daemon.h"

namespace kelm::daemon {

namespace task {

namespace {

// One started worker. The stop function's copies share it; the last copy
// to go stops the worker too, so a caller that forgets to stop it never
// leaves a joinable thread behind.
struct prepareLeaseState {
  CancelFunc cancel;
  std::thread worker;
  Once stopped;

  void stop() {
    stopped.Do([this] {
      cancel();
      if (worker.joinable()) worker.join();
    });
  }
  ~prepareLeaseState() { stop(); }
};

}  // namespace

Result<prepareLeaseStop> startPrepareLeaseWorker(const Context& ctx, Clock& clock, Duration period,
                                                 const Logger& logger, std::function<Status(const Context&)> renew) {
  if (period <= Duration::zero()) period = kPrepareLeaseRefresh;
  auto state = std::make_shared<prepareLeaseState>();
  auto [leaseCtx, cancel] = WithCancel(ctx);
  state->cancel = cancel;
  // Armed here, not on the worker's thread, so the period counts from this
  // call whatever the thread's start-up costs.
  std::shared_ptr<Ticker> ticker = clock.NewTicker(period);
  auto worker = StartThread([leaseCtx, &clock, ticker, logger, renew = std::move(renew)] {
    for (;;) {
      if (!Select(leaseCtx, {TimerCase(*ticker)})) break;
      // A tick and the end may be ready together; the end wins, so a stop
      // never sends one more renewal.
      if (leaseCtx.Done()) break;
      auto [reqCtx, reqCancel] = WithTimeout(leaseCtx, kPrepareLeaseRequestLimit, clock);
      Status st = renew(reqCtx);
      reqCancel();
      if (!st) logger.Warn("extend task prepare lease failed", {{"error", st.error()}});
    }
    ticker->Stop();
  });
  if (!worker) {
    ticker->Stop();
    cancel();
    return Fail(Wrap(worker.error(), "keep the task's claim leased"));
  }
  state->worker = std::move(*worker);
  return prepareLeaseStop([state] { state->stop(); });
}

}  // namespace task

Result<task::prepareLeaseStop> Daemon::startTaskPrepareLeaseExtender(const Context& ctx, const Logger& logger,
                                                                     const Task& task) {
  // Only the two ids are sent; copying them is the copy of the task the
  // worker needs, and later changes of the caller's task cannot reach it.
  return task::startPrepareLeaseWorker(
      ctx, *clock, prepareLeaseRefresh, logger,
      [c = client, runtimeID = task.RuntimeID, taskID = task.ID](const Context& reqCtx) {
        return c->ExtendTaskPrepareLease(reqCtx, runtimeID, taskID);
      });
}

}  // namespace kelm::daemon
