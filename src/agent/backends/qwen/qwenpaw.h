#pragma once
// The qwenpaw backend: the QwenPaw agent program in its ACP mode ("qwenpaw
// acp"), run on the ACP session template (acp_session.h) with the fewest
// extras of the family: the daemon's extra arguments and the task workspace
// on its command line, the coding project's directory in the "_meta" of the
// session requests, every text the agent sends (a loaded session's replay
// included) forwarded and joined as the Output, no model switch and no wait
// for trailing updates.

#include <memory>
#include <string>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

// Safe for concurrent use: each Execute owns its run.
class qwenpawBackend : public Backend {
 public:
  explicit qwenpawBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
};

std::unique_ptr<Backend> newQwenpawBackend(Config cfg);

// qwenpaw's description and steps on the template.
acpBackendSpec qwenpawACPSpec();
acpSessionHooks qwenpawSessionHooks();

}  // namespace kelm::agent
