#pragma once
// The daz backend: the DAZ runtime program, started per run as
// "daz --profile kelm --stdio" and driven by the frame protocol of
// daz_protocol.h. The run sends one "execute" command; the runtime's
// "result" frame is the run's Result, passed on as sent (its statuses include
// "cancelled"). The end of the run context first asks the runtime to stop
// with a "cancel" frame and only ends its process tree after a grace period,
// so a runtime can close its own session cleanly.
//
// Registered for the agent type "daz". Execute may be called from several
// threads at once; each run owns its own state.

#include <memory>
#include <string>

#include "agent/backend.h"
#include "agent/process/command.h"
#include "agent/model_catalog.h"
#include "base/clock.h"
#include "base/context.h"

namespace kelm::agent {

// How long the runtime has to stop after a "cancel" frame before its tree is
// ended, and how long the tree then has after the terminate signal.
inline constexpr Duration kDazCancelGrace = std::chrono::seconds(3);
inline constexpr Duration kDazTerminateGrace = std::chrono::seconds(2);

class dazBackend : public Backend {
 public:
  explicit dazBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing left running, with "daz executable not found at …",
  // a model identifier error of parseDazModelID, "daz: invalid mcp_config: …",
  // "daz stdout pipe: …", "daz stdin pipe: …", "start dsh: …" or "send dsh
  // execute command: …". ExtraArgs, CustomArgs, SystemPrompt, MaxTurns and
  // ServiceTier have no effect: the runtime takes none of them.
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  Clock* clock = &RealClock();
};

std::unique_ptr<Backend> newDazBackend(Config cfg);

// The models a DAZ runtime offers: "<Path or daz> <prefix> --profile kelm
// --list-models", every "models" frame of version 1 in order (several add
// up; a model's thinking levels only when it names at least one). The end of
// ctx ends the listing's process tree; its output pipes are drained for at
// most kDazListingPipeWait after it exits. Fails with the pipe or start
// error, then a read error, then the exit error, else "daz returned an empty
// model catalog" when nothing was listed.
inline constexpr Duration kDazListingPipeWait = std::chrono::seconds(1);
kelm::Result<std::vector<Model>> discoverDazModels(const Context& ctx, const Command& command);

// "--profile", "kelm", "--stdio".
std::vector<std::string> dazLaunchArgs();

}  // namespace kelm::agent
