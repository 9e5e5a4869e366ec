// Auto-update and self-reload: a daemon runs for days, so it installs newer
// releases when it is idle, and restarts into an executable that someone
// replaced on disk. Both act only through the claim barrier (no task active,
// no claim in flight) and share the `updating` flag with the update the
// server requests, so at most one update or reload is under way; both end
// in triggerRestart, after which the foreground command starts the new
// executable.

#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"

namespace kelm::daemon {

Duration Daemon::autoUpdateInterval() const {
  return cfg.AutoUpdateCheckInterval > Duration(0) ? cfg.AutoUpdateCheckInterval : kAutoUpdateDefaultInterval;
}

void Daemon::autoUpdateLoop(const Context& ctx) {
  // A desktop application that manages this program also manages its
  // updates and its restarts; replacing or restarting under it would break
  // its own.
  if (cfg.LaunchedBy == "desktop") {
    logger.Info("auto-update: skipped (managed by Desktop)");
    return;
  }
  bool updateOn = false;
  if (!cfg.AutoUpdateEnabled) {
    logger.Info("auto-update: disabled");
  } else if (!ops().isReleaseVersion(cfg.CLIVersion)) {
    // A development build would be "upgraded" to whatever the feed names.
    logger.Info("auto-update: skipped (not a release build)", {{"version", cfg.CLIVersion}});
  } else {
    updateOn = true;
  }
  const bool reloadOn = cfg.AutoReloadEnabled;
  if (!reloadOn) logger.Info("auto-reload: disabled");
  if (!updateOn && !reloadOn) return;

  const Duration interval = autoUpdateInterval();
  if (updateOn) logger.Info("auto-update: started", {{"interval", interval}, {"current", cfg.CLIVersion}});
  if (reloadOn) {
    logger.Info("auto-reload: watching the kelm binary on disk",
                {{"interval", kSelfReloadInterval}, {"current", cfg.CLIVersion}});
  }

  if (!sleepWithContext(ctx, kAutoUpdateFirstCheckDelay, *clock)) return;
  if (updateOn) tryAutoUpdate(ctx);
  if (reloadOn) trySelfReload(ctx);
  // Tickers, not timers re-armed after each check: a tick that comes while
  // a check runs waits in the ticker's one-place channel and further ones
  // are dropped, so a long check is followed by one catch-up check at most.
  std::shared_ptr<Ticker> updateTicker, reloadTicker;
  std::vector<SelectCase> cases;
  bool updateTick = false, reloadTick = false;
  if (updateOn) {
    updateTicker = clock->NewTicker(interval);
    cases.push_back(TimerCase(*updateTicker, [&] { updateTick = true; }));
  }
  if (reloadOn) {
    reloadTicker = clock->NewTicker(kSelfReloadInterval);
    cases.push_back(TimerCase(*reloadTicker, [&] { reloadTick = true; }));
  }
  for (;;) {
    updateTick = reloadTick = false;
    if (!Select(ctx, cases)) break;
    // A tick and the end of ctx may be ready together: a daemon that is
    // stopping starts no check.
    if (ctx.Done()) break;
    if (updateTick) tryAutoUpdate(ctx);
    if (reloadTick) trySelfReload(ctx);
  }
  if (updateTicker) updateTicker->Stop();
  if (reloadTicker) reloadTicker->Stop();
}

void Daemon::tryAutoUpdate(const Context& ctx) {
  if (ctx.Done()) return;
  if (updating.load()) {
    logger.Debug("auto-update: skip — update already in progress");
    return;
  }
  // A busy machine is left alone until the next tick; the task's end does
  // not bring the check forward.
  if (int64_t active = activeTasks.load(); active > 0) {
    logger.Debug("auto-update: skip — tasks running", {{"active", active}});
    return;
  }
  auto release = ops().fetchLatestRelease(ctx);
  if (!release) {
    logger.Warn("auto-update: fetch latest release failed — will retry", {{"error", release.error()}});
    return;
  }
  // Only a newer release counts: the feed's latest may lag behind a build
  // installed by hand, and going back is never automatic.
  if (release->TagName.empty() || !ops().isNewerVersion(release->TagName, cfg.CLIVersion)) return;

  // From here on the attempt gives back what it took on every way out,
  // unless the restart was scheduled.
  updateAttempt attempt(*this);
  if (!attempt.takeUpdating()) {
    logger.Debug("auto-update: skip — update already in progress (raced)");
    return;
  }
  if (!attempt.takeBarrier()) {
    logger.Info("auto-update: deferring — task or claim in flight at barrier check");
    return;
  }
  logger.Info("auto-update: newer release available, upgrading",
              {{"current", cfg.CLIVersion}, {"target", release->TagName}});
  const updateRunResult ran = runUpdateFn(ctx, release->TagName);
  if (ran.error) {
    logger.Warn("auto-update: upgrade failed — will retry", {{"error", ran.error}, {"output", ran.output}});
    return;
  }
  logger.Info("auto-update: upgrade completed, restarting", {{"target", release->TagName}, {"output", ran.output}});
  if (!attempt.restart()) {
    // The new executable is in place; it takes over at the next restart.
    logger.Error("auto-update: upgrade completed but restart could not be scheduled — resuming claims");
  }
}

void Daemon::trySelfReload(const Context& ctx) {
  if (ctx.Done() || !RestartBinary().empty()) return;
  updateAttempt attempt(*this);
  if (!attempt.takeUpdating()) {
    logger.Debug("auto-reload: skip — update already in progress");
    return;
  }
  auto binary = restartTargetBinary();
  if (!binary) {
    logger.Warn("auto-reload: could not resolve own executable — will retry", {{"error", binary.error()}});
    return;
  }
  Result<std::string> onDisk = [&] {
    auto [pctx, cancel] = WithTimeout(ctx, kSelfVersionProbeTimeout, *clock);
    auto got = ops().selfVersion(pctx, *binary);
    cancel();
    return got;
  }();
  if (!onDisk) {
    logger.Warn("auto-reload: version probe failed — will retry, not treating it as a change",
                {{"binary", *binary}, {"error", onDisk.error()}});
    return;
  }
  // An executable that answers nothing (or a build that knows no version
  // of its own) says nothing about a change.
  if (onDisk->empty() || cfg.CLIVersion.empty()) {
    logger.Warn("auto-reload: version unavailable — will retry, not treating it as a change",
                {{"binary", *binary}, {"on_disk", *onDisk}, {"running", cfg.CLIVersion}});
    return;
  }
  if (*onDisk == cfg.CLIVersion) {
    reloadPendingReason.store(nullptr);
    return;
  }
  // Any difference counts, an older executable too: whoever put it there
  // wants it to run.
  auto reason =
      std::make_shared<const std::string>("kelm binary on disk reports " + *onDisk + ", running " + cfg.CLIVersion);
  reloadPendingReason.store(reason);
  if (!attempt.takeBarrier()) {
    logger.Info("auto-reload: deferring — task or claim in flight at barrier check", {{"reason", *reason}});
    return;
  }
  logger.Info("auto-reload: restarting into the binary on disk", {{"reason", *reason}, {"binary", *binary}});
  // A restart that cannot be scheduled is logged by triggerRestart; the
  // reason stays pending and the next tick tries again.
  attempt.restart();
}

}  // namespace kelm::daemon
