// The update the server asks a machine for through a heartbeat
// acknowledgement: decided against the claim barrier and the daemon's own
// update attempts, reported to the server at each step, and ended by a
// restart into the new executable.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/update/self_update.h"
#include "daemon/api/api_errors.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/workers/result_delivery.h"

namespace kelm::daemon {

namespace {

constexpr std::string_view kDesktopManagedText = "CLI is managed by Tevalon Desktop — update the Desktop app to upgrade the CLI";
constexpr std::string_view kOtherUpdateText = "another runtime update is already in progress on this machine";
constexpr std::string_view kBusyText =
    "runtime update deferred because agent work is starting or still active; retry when the machine is idle";
constexpr std::string_view kStoppedUpdateText = "update interrupted because the daemon is stopping";

nlohmann::json failedUpdate(std::string_view error) {
  return nlohmann::json{{"status", "failed"}, {"error", error}};
}

}  // namespace

Daemon::serverUpdateBegin Daemon::tryBeginServerUpdate(const Context& ctx) {
  bool expected = false;
  if (!updating.compare_exchange_strong(expected, true)) return serverUpdateBegin::otherUpdate;
  {
    std::unique_lock lock(claimMu);
    if (pauseClaims || activeTasks.load() > 0) {
      lock.unlock();
      updating.store(false);
      return serverUpdateBegin::busy;
    }
    pauseClaims = true;
  }
  // No new claim can start now; the ones in flight may still bring a task.
  auto ticker = clock->NewTicker(kServerUpdateClaimPoll);
  struct stopTicker {
    Ticker& t;
    ~stopTicker() { t.Stop(); }
  } stopOnExit{*ticker};
  for (;;) {
    {
      std::unique_lock lock(claimMu);
      if (claimsInFlight == 0) {
        if (activeTasks.load() > 0) {
          pauseClaims = false;
          lock.unlock();
          updating.store(false);
          return serverUpdateBegin::busy;
        }
        return serverUpdateBegin::begun;
      }
    }
    if (!Select(ctx, {TimerCase(*ticker)})) {
      releaseClaimBarrier();
      updating.store(false);
      return serverUpdateBegin::busy;
    }
  }
}

void Daemon::handleUpdate(const Context& ctx, const std::string& runtimeID, const PendingUpdate& update) {
  auto deliverWith = [&](const Context& c, const nlohmann::json& body) {
    const resultDeliveryEnd end = reportUpdateResultWithRetry(c, runtimeID, update.ID, [&](const Context& attempt) {
      return client->ReportUpdateResult(attempt, runtimeID, update.ID, body);
    });
    // A final state that a stop kept from the server goes out at the next
    // start: the executable may already be the new one, and without it the
    // server would show the update running for good.
    if (end == resultDeliveryEnd::abandoned && ctx.Done() && body.value("status", "") != "running") {
      keepUpdateReport(runtimeID, update.ID, body);
    }
  };
  auto deliver = [&](const nlohmann::json& body) { deliverWith(ctx, body); };
  // Only the exact value: a desktop application that manages this program
  // also manages its updates, and replacing the executable under it would
  // break its own.
  if (cfg.LaunchedBy == "desktop") {
    logger.Info("refusing CLI self-update: daemon is managed by Desktop",
                {{"runtime_id", runtimeID}, {"update_id", update.ID}});
    deliver(failedUpdate(kDesktopManagedText));
    return;
  }
  switch (tryBeginServerUpdate(ctx)) {
    case serverUpdateBegin::otherUpdate:
      logger.Warn("update deferred: another update is already in progress",
                  {{"runtime_id", runtimeID}, {"update_id", update.ID}});
      deliver(failedUpdate(kOtherUpdateText));
      return;
    case serverUpdateBegin::busy:
      logger.Info("update deferred: task or claim in progress", {{"runtime_id", runtimeID}, {"update_id", update.ID}});
      deliver(failedUpdate(kBusyText));
      return;
    case serverUpdateBegin::begun:
      break;
  }
  // From here on every way out gives the flag and the barrier back, unless
  // a restart was scheduled.
  updateAttempt attempt(*this);
  attempt.adoptBoth();

  logger.Info("CLI update requested",
              {{"runtime_id", runtimeID}, {"update_id", update.ID}, {"target_version", update.TargetVersion}});
  deliver(nlohmann::json{{"status", "running"}});

  const updateRunResult ran = runUpdateFn(ctx, update.TargetVersion);
  if (ran.error) {
    logger.Error("CLI update failed", {{"error", ran.error}, {"output", ran.output}});
    if (ctx.Done()) {
      // A stop cut the update short. Its context can no longer carry the
      // report, and without one the server would show the update running
      // for good: the end goes out on a context of its own, bounded so that
      // it fits in the time the stop gives the daemon's work to end.
      auto [reportCtx, cancel] = WithTimeout(WithoutCancel(ctx), kStoppedUpdateReportLimit, *clock);
      deliverWith(reportCtx, failedUpdate(fmt::format("{}: {}", kStoppedUpdateText, ran.error.Message())));
      cancel();
      return;
    }
    deliver(failedUpdate(ran.error.Message()));
    return;
  }
  logger.Info("CLI update completed successfully", {{"output", ran.output}});
  deliver(nlohmann::json{{"status", "completed"}, {"output", "Updated to " + update.TargetVersion}});
  // Scheduled (now or before): the daemon is stopping and keeps both held.
  // Not scheduled: claims resume and the new executable runs at the next
  // start.
  attempt.restart();
}

updateRunResult Daemon::runUpdate(const Context& ctx, const std::string& targetVersion) {
  logger.Info("updating CLI via direct download...", {{"target_version", targetVersion}});
  auto out = cli::UpdateViaDownloadWithTimeout(targetVersion, kRunUpdateTimeout, ctx);
  if (!out) return {.output = "", .error = Wrap(out.error(), "download update failed")};
  return {.output = std::move(*out), .error = {}};
}

resultDeliveryEnd Daemon::reportUpdateResultWithRetry(const Context& ctx, const std::string& runtimeID,
                                                      const std::string& updateID,
                                                      const std::function<Status(const Context&)>& send) {
  static constexpr resultDeliveryTexts kTexts{
      .cancelled = "CLI update report cancelled",
      .succeededAfterRetry = "CLI update report succeeded after retry",
      .rejected = "CLI update report rejected — not retrying",
      .willRetry = "CLI update report failed — will retry",
      .exhausted = "CLI update report exhausted retries",
  };
  return deliverResultWithRetry(ctx, kUpdateReportDelays, *clock, logger, kTexts,
                         {{"runtime_id", runtimeID}, {"update_id", updateID}}, send);
}

void Daemon::keepUpdateReport(const std::string& runtimeID, const std::string& updateID,
                              const nlohmann::json& result) {
  const LogFields ids{{"runtime_id", runtimeID}, {"update_id", updateID}, {"status", result.value("status", "")}};
  if (!updateReports) {
    logger.LogFieldsAt(LogLevel::kWarn, "CLI update report dropped: no store to keep it for the next start", ids);
    return;
  }
  if (auto st = updateReports->keep(runtimeID, updateID, result); !st) {
    LogFields fields = ids;
    fields.push_back({"error", st.error()});
    logger.LogFieldsAt(LogLevel::kError, "CLI update report not kept for the next start", fields);
    return;
  }
  logger.LogFieldsAt(LogLevel::kInfo, "CLI update report kept for the next start", ids);
}

void Daemon::replayKeptUpdateReports(const Context& ctx, std::vector<support::keptUpdateReport> kept) {
  for (const auto& rep : kept) {
    if (ctx.Done()) return;
    logger.Info("delivering CLI update report kept by an earlier run",
                {{"runtime_id", rep.runtimeID}, {"update_id", rep.updateID}, {"status", rep.result.value("status", "")}});
    Error last;
    const resultDeliveryEnd end = reportUpdateResultWithRetry(ctx, rep.runtimeID, rep.updateID, [&](const Context& c) {
      auto st = client->ReportUpdateResult(c, rep.runtimeID, rep.updateID, rep.result);
      last = st ? Error() : st.error();
      return st;
    });
    // Given up while the daemon runs (the server keeps failing): the next
    // start tries again, as it does after a stop.
    if (end == resultDeliveryEnd::abandoned) continue;
    // A refusal for the server's load or for credentials says nothing of
    // the state itself: it stays for the next start, as a terminal report
    // stays queued.
    if (const auto* refused = As<requestError>(last);
        end == resultDeliveryEnd::refused && refused && isPassingRefusal(refused->StatusCode)) {
      logger.Warn("CLI update report kept for the next start after a passing refusal",
                  {{"runtime_id", rep.runtimeID}, {"update_id", rep.updateID},
                   {"status", static_cast<int64_t>(refused->StatusCode)}});
      continue;
    }
    if (auto st = updateReports->remove(rep); !st) {
      logger.Warn("remove delivered CLI update report", {{"update_id", rep.updateID}, {"error", st.error()}});
    }
  }
}

}  // namespace kelm::daemon
