// Daemon::runIdleWatchdog: stops an agent run that has gone quiet.

#include "agent/backend.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/task/run/backend_run.h"

namespace kelm::daemon {

void Daemon::runIdleWatchdog(const Context& ctx, Duration idle, Duration tool, std::atomic<int64_t>& lastActivity,
                             const std::function<int32_t()>& toolCount, std::atomic<bool>& fired,
                             std::atomic<int64_t>& limitInEffect, const CancelFunc& cancelRun,
                             const Chan<agent::Message>& messages,
                             const std::function<bool()>& interruptBackgroundTools,
                             const std::function<bool()>& terminalObserved, const Logger& logger) {
  auto ticker = clock->NewTicker(task::idleWatchdogTickInterval(idle, tool));
  struct stopTicker {
    Ticker& t;
    ~stopTicker() { t.Stop(); }
  } stopOnExit{*ticker};
  auto nowNanos = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  };

  while (true) {
    if (!Select(ctx, {TimerCase(*ticker)})) return;

    int32_t n = toolCount();
    Duration limit = idle;
    if (n > 0) {
      // A tool call may legitimately run long; without a tool limit it is
      // never cut.
      if (tool <= Duration::zero()) continue;
      limit = tool;
    }
    int64_t seen = lastActivity.load();
    Duration idleFor(nowNanos() - seen);
    if (idleFor < limit || messages.size() > 0) continue;

    if (ctx.Done() || terminalObserved()) return;

    if (n > 0 && interruptBackgroundTools && interruptBackgroundTools()) {
      // The agent may be waiting on a background shell that never ends:
      // stopping it gives the agent the chance to answer, so it gets a
      // whole limit again before the run is cut.
      lastActivity.store(nowNanos());
      logger.Info("tool watchdog stopped background tools; waiting for agent result");
      continue;
    }
    if (ctx.Done()) return;

    // Look again: a message or a tool event between the first look and now
    // means the agent is alive.
    int32_t m = toolCount();
    if (lastActivity.load() != seen || (m > 0) != (n > 0) || messages.size() > 0) continue;

    if (ctx.Done() || terminalObserved()) return;
    auto rounded = std::chrono::duration_cast<std::chrono::seconds>(idleFor + std::chrono::milliseconds(500));
    logger.Warn("idle watchdog firing: no agent activity, force-stopping run",
                {{"idle_for", Duration(rounded)}, {"threshold", limit}, {"tool_in_flight", n > 0}});
    // Whoever sees the cancellation must also see the flag and the limit.
    limitInEffect.store(limit.count());
    fired.store(true);
    cancelRun();
    return;
  }
}

}  // namespace kelm::daemon
