/*
 * Decides whether a follow-up turn can take over the environment root of an earlier run, and
 * starts preparation or reuse in a helper process or in the daemon. lockReusablePriorEnvRoot picks
 * a candidate, records its identity, waits for its lock through
 * lockEnvRootForReuseWaitingOutTheBusyWindow, then checks everything again, since the tree may
 * change during the wait. A candidate that fails a check leads to a fresh environment rather than
 * an error. Once the lock is taken, it is either handed to the caller or released.
 */
#include "daemon/task/env/env_acquisition.h"

#include <fmt/format.h>

#include "base/error_multi.h"
#include "cli/input/path_resolve.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/execenv/prepare/prepare.h"
#include "daemon/execenv/prepare/prepare_helper.h"
#include "daemon/support/local_directory.h"
#include "daemon/task/run/resume_gates.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/real_path.h"

namespace kelm::daemon {

using task::priorEnvRootLock;

namespace task {

const Error& errPriorEnvRootWaitAborted() {
  // One shared instance, so that Is can recognise it in a joined error.
  static const Error e = Error::New("waiting for the prior env root was aborted");
  return e;
}

}  // namespace task

namespace {

// For log fields only: rounds to the nearest millisecond, so 1.6 ms is logged as 2 ms.
std::chrono::milliseconds roundedMillis(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

Result<execenv::Environment> Daemon::prepareExecutionEnvironment(const Context& ctx,
                                                                const execenv::PrepareParams& params) {
  // Once a helper command source is set, its failure fails the preparation; there is no fallback
  // to preparing inside the daemon. Only the helper route is given ctx.
  if (executionEnvironmentCommand) {
    auto command = executionEnvironmentCommand();
    if (!command) return Fail(command.error());
    return execenv::PrepareIsolated(ctx, *command, params, logger);
  }
  return execenv::Prepare(logger, params);
}

Result<std::optional<execenv::Environment>> Daemon::reuseExecutionEnvironment(const Context& ctx,
                                                                              const execenv::ReuseParams& params) {
  // Same choice as in prepareExecutionEnvironment, with the same rule that a failing command is an
  // error.
  if (executionEnvironmentCommand) {
    auto command = executionEnvironmentCommand();
    if (!command) return Fail(command.error());
    return execenv::ReuseIsolated(ctx, *command, params, logger);
  }
  return execenv::Reuse(logger, params);
}

Result<std::optional<execenv::ReusedEnvRoot>> Daemon::lockEnvRootForReuseWaitingOutTheBusyWindow(
    const Context& ctx, const platform::RootedDir& workspacesRoot, const std::string& rel,
    const std::string& priorRoot, const Task& task) {
  const TimePoint start = clock->Now();
  const TimePoint deadline = start + envRootBusyWait;
  const std::string rootName = platform::BaseName(platform::HostPathRules(), priorRoot);
  bool first = true;
  for (;;) {
    auto locked = execenv::LockEnvRootForReuse(workspacesRoot, rel, priorRoot);
    const bool held = !locked && Is(locked.error(), execenv::ErrEnvRootHeld());
    // The deadline is looked at after an attempt, so the lock is tried at least once even with no
    // budget. With a budget of 1 s and instant attempts, the tries fall at 0, 250, 500, 750 and
    // 1000 ms; the last one returns whatever it got, because 1000 < 1000 is false. An error other
    // than ErrEnvRootHeld ends the loop at once.
    if (!held || !(clock->Now() < deadline)) {
      if (!first && locked && locked->has_value()) {
        logger.Info("prior workdir freed while waiting for the previous run to exit",
                    {{"task", task.ID}, {"prior_root", rootName}, {"waited", roundedMillis(clock->Now() - start)}});
      }
      return locked;
    }
    // Logged once per wait, not on each retry.
    if (first) {
      logger.Info("prior workdir is still held by the previous run; waiting for it",
                  {{"task", task.ID}, {"prior_root", rootName}, {"budget", envRootBusyWait}});
      first = false;
    }
    if (!Sleep(ctx, task::kPriorEnvRootRetry, *clock)) {
      logger.Info("stopped waiting for the prior workdir: the run was cancelled",
                  {{"task", task.ID}, {"prior_root", rootName}, {"waited", roundedMillis(clock->Now() - start)}});
      Error cause = Cause(ctx);
      // Joins both errors, so a caller can test for the aborted wait as well as for the context's
      // own cause.
      return Fail(WrapAll(fmt::format("{}: {}", task::errPriorEnvRootWaitAborted().Message(), cause.Message()),
                          {task::errPriorEnvRootWaitAborted(), cause}));
    }
  }
}

// The only error this returns is the context's cause, when the run ends during the wait. All other
// obstacles give an empty priorEnvRootLock, whose reuse is false.
Result<priorEnvRootLock> Daemon::lockReusablePriorEnvRoot(
    const Context& ctx, const std::optional<support::localDirectoryAssignment>& assignment,
    const std::string& claimedRoot, const Task& task) {
  const platform::PathRules& rules = platform::HostPathRules();

  // 1. Every path below is reached through this handle, so a link planted
  // in the tree (or a root swapped for one) cannot lead outside it.
  auto rootHandle = platform::RootedDir::Open(cfg.WorkspacesRoot);
  if (!rootHandle) return priorEnvRootLock{};

  // 2. Only the daemon's own managed work directory of the same
  // conversation qualifies.
  task::priorWorkdirReuse decision = task::shouldReusePriorWorkdir(assignment, cfg.WorkspacesRoot, task);
  if (!decision.reuse) return priorEnvRootLock{};
  const std::string priorWorkDir = decision.workDir;

  // 3. The prior root, relative to the resolved workspaces root.
  const std::string priorRoot = rules.Dir(priorWorkDir);
  // The prior work directory has its links resolved, so the workspaces root must be resolved too
  // before the two are compared. If /ws links to /data/ws and the prior root is /data/ws/a, the
  // relative path from /data/ws is "a", while from /ws it would climb out as "../data/ws/a".
  auto realWorkspaces = cli::evalPath(rules, platform::HostLinkFileSystem(), cfg.WorkspacesRoot);
  if (!realWorkspaces) return priorEnvRootLock{};
  auto rel = rules.Rel(*realWorkspaces, priorRoot);
  if (!rel || !rules.IsLocal(*rel)) return priorEnvRootLock{};

  // 4. The task's own root is already locked by its claim. The claimed
  // root's text may name it through a link in the workspaces root while
  // the prior root is resolved, so both spellings count: locking it again
  // would only wait out the busy window against ourselves.
  if (priorRoot == claimedRoot) {
    priorEnvRootLock same;
    same.priorWorkDir = priorWorkDir;
    same.reuse = true;
    return same;
  }
  if (!claimedRoot.empty()) {
    auto realClaimed = cli::evalPath(rules, platform::HostLinkFileSystem(), claimedRoot);
    // A claimed root that cannot be resolved is treated as a different one, and the ordinary
    // locking below goes ahead.
    if (realClaimed && *realClaimed == priorRoot) {
      priorEnvRootLock same;
      same.priorWorkDir = priorWorkDir;
      same.reuse = true;
      return same;
    }
  }

  // 5. The identity before the wait.
  auto before = platform::Lstat(priorRoot);
  if (!before) return priorEnvRootLock{};

  // 6-7. Wait for the previous run, then judge.
  const TimePoint waitStart = clock->Now();
  auto locked = lockEnvRootForReuseWaitingOutTheBusyWindow(ctx, *rootHandle, *rel, priorRoot, task);
  if (!locked) {
    // Cancellation has to be told apart from the other failures: preparing a fresh environment for
    // a run that has ended would be wasted work.
    if (Is(locked.error(), task::errPriorEnvRootWaitAborted())) return Fail(Cause(ctx));
    if (Is(locked.error(), execenv::ErrEnvRootHeld())) {
      logger.Info("prior workdir is still in use after waiting for it; starting a fresh environment",
                  {{"task", task.ID},
                   {"prior_root", platform::BaseName(rules, priorRoot)},
                   {"waited", roundedMillis(clock->Now() - waitStart)},
                   {"budget", envRootBusyWait}});
      return priorEnvRootLock{};
    }
    logger.Warn("could not lock prior workdir; starting a fresh environment",
                {{"task", task.ID}, {"error", locked.error()}});
    return priorEnvRootLock{};
  }
  // Success without a value means that no root was locked, so there is nothing to release here.
  if (!locked->has_value()) return priorEnvRootLock{};
  execenv::ReusedEnvRoot held = std::move(**locked);
  // From here on the lock is held, so each early return below releases it first.
  if (!platform::SameFile(*before, held.info)) {
    logger.Info("prior workdir changed identity before it could be claimed; starting a fresh environment",
                {{"task", task.ID}});
    held.claim.Release();
    return priorEnvRootLock{};
  }

  // 8. The previous run may have changed the records while we waited.
  task::priorWorkdirReuse again = task::shouldReusePriorWorkdir(assignment, cfg.WorkspacesRoot, task);
  // The second decision must name the same work directory, because the lock covers only the root
  // derived from the first one.
  if (!again.reuse || again.workDir != priorWorkDir) {
    held.claim.Release();
    return priorEnvRootLock{};
  }

  // 9. The work directory must still lie in the root that is locked.
  auto parent = platform::Lstat(rules.Dir(again.workDir));
  if (!parent || !platform::SameFile(*parent, held.info)) {
    logger.Info("prior workdir changed identity while being claimed; starting a fresh environment",
                {{"task", task.ID}});
    held.claim.Release();
    return priorEnvRootLock{};
  }

  // 10.
  priorEnvRootLock out;
  out.claim = std::move(held.claim);
  out.priorWorkDir = std::move(again.workDir);
  out.rootIdentity = held.info;
  out.reuse = true;
  return out;
}

}  // namespace kelm::daemon
