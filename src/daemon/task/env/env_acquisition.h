#pragma once
// Taking hold of a task's execution environment: the lock of a prior
// environment root that a follow-up turn reuses (waiting a short while for
// the previous run of the conversation to let go of it), and the records
// the Daemon methods of daemon.h ("execution environment acquisition"
// block) hand back. Fresh preparation and reuse themselves run in the
// preparation helper process (execenv/prepare_helper.h) or, without a
// helper command, in the daemon (execenv/prepare.h).

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "daemon/execenv/prepare/env_root.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::task {

// "waiting for the prior env root was aborted": the run's context ended
// while it waited for a prior root. Returned joined with the context's
// cause ("…: <cause>"); test with Is.
const Error& errPriorEnvRootWaitAborted();

// How often a held prior root is tried again during the busy window.
inline constexpr Duration kPriorEnvRootRetry = std::chrono::milliseconds(250);

// What Daemon::lockReusablePriorEnvRoot decided. reuse false: prepare a
// fresh environment (every other member is empty). reuse true: the prior
// work directory (links resolved) may be reused; claim holds the prior
// root's lock and rootIdentity is the locked root's identity, except when
// the prior root is the root the task has already claimed (then claim is
// absent and rootIdentity none: there is nothing more to lock or compare).
// Move-only; the owner releases the claim when the run ends (dropping it
// releases it too).
struct priorEnvRootLock {
  execenv::EnvRootClaim claim;
  std::string priorWorkDir;
  std::optional<platform::FileInfo> rootIdentity;
  bool reuse = false;
};

}  // namespace kelm::daemon::task
