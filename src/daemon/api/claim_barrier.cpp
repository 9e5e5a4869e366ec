// The claim barrier: a demotion, an update or a self-reload pauses task
// claiming, but only at a moment when no claim is in flight and no task is
// active, so the daemon never takes work it cannot finish. Also the update
// attempts' hold on it, and the restart request that ends a run so the
// foreground command starts the new executable.

#include "cli/input/path_resolve.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/operations.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::daemon {

bool Daemon::tryEnterClaim() {
  std::lock_guard lock(claimMu);
  if (pauseClaims) return false;
  ++claimsInFlight;
  return true;
}

void Daemon::exitClaim() {
  std::lock_guard lock(claimMu);
  --claimsInFlight;
}

bool Daemon::trySetClaimBarrier() {
  std::lock_guard lock(claimMu);
  // activeTasks is kept outside claimMu, but a task only ever appears through
  // a claim, and no claim is in flight here nor can one start once the
  // barrier is set.
  if (pauseClaims || claimsInFlight > 0 || activeTasks.load() > 0) return false;
  pauseClaims = true;
  return true;
}

void Daemon::releaseClaimBarrier() {
  std::lock_guard lock(claimMu);
  pauseClaims = false;
}

bool Daemon::triggerRestart() {
  std::lock_guard lock(restartMu);
  if (!restartBinary.empty()) {
    logger.Debug("daemon restart already scheduled", {{"new_binary", restartBinary}});
    return true;
  }
  // The run has ended (or is ending) for another reason: a stop. An update
  // that finishes now must not turn it into a restart; the new executable
  // takes over at the next start.
  auto stopping = [this] { return stopRequested || stopCtx.Done() || rootCtx.Done(); };
  if (stopping()) {
    logger.Info("daemon is stopping; restart not scheduled");
    return false;
  }
  auto target = restartTargetBinary();
  // Finding the target may take a while (a Homebrew prefix): a stop that
  // came meanwhile still wins. One that comes after the recording below
  // wins through RestartBinaryUnlessStopped.
  if (stopping()) {
    logger.Info("daemon is stopping; restart not scheduled");
    return false;
  }
  if (target && target->empty()) {
    // An empty target would read as "no restart" after Run returned: the
    // daemon would stop instead of restarting.
    target = Fail(Error::New("empty executable path"));
  }
  if (!target) {
    logger.Error("could not resolve executable path for restart", {{"error", target.error()}});
    return false;
  }
  logger.Info("scheduling daemon restart", {{"new_binary", *target}});
  restartBinary = *target;
  if (cancelFunc) cancelFunc();
  return true;
}

Result<std::string> Daemon::restartTargetBinary() {
  auto exe = ops().selfExecutable();
  if (!exe) return Fail(exe.error());
  brewTargetOnce.Do([&] {
    brewInstall = ops().isBrewInstall();
    if (!brewInstall) return;
    // The Cellar path of the running executable changes with every upgrade;
    // the prefix's bin/kelm is the launcher that stays.
    std::string prefix = ops().brewPrefix();
    if (prefix.empty()) prefix = ops().matchKnownBrewPrefix(*exe);
    if (!prefix.empty()) brewTarget = platform::JoinPath({prefix, "bin", "kelm"});
  });
  if (brewInstall) {
    if (!brewTarget.empty()) return brewTarget;
    logger.Warn("brew install detected but prefix could not be resolved; restart may fail", {{"executable", *exe}});
    return *exe;
  }
  auto real = cli::evalPath(platform::HostPathRules(), platform::HostLinkFileSystem(), *exe);
  if (!real) return *exe;
  return *real;
}

updateAttempt::~updateAttempt() {
  if (scheduled_) return;
  if (barrier_) d_.releaseClaimBarrier();
  if (updating_) d_.updating.store(false);
}

bool updateAttempt::takeUpdating() {
  bool expected = false;
  updating_ = d_.updating.compare_exchange_strong(expected, true);
  return updating_;
}

bool updateAttempt::takeBarrier() {
  barrier_ = d_.trySetClaimBarrier();
  return barrier_;
}

void updateAttempt::adoptBoth() {
  updating_ = true;
  barrier_ = true;
}

bool updateAttempt::restart() {
  scheduled_ = d_.triggerRestart();
  return scheduled_;
}

}  // namespace kelm::daemon
