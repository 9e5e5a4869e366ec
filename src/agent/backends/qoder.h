#pragma once
// The qoder and traecli backends: the Qoder agent program ("qodercli", or
// "qoderclicn" for the agent type of that name) and the Trae agent program
// ("traecli acp serve"), both in their ACP mode on the ACP session template
// (acp_session.h). They share every step and differ only in the values of
// their descriptions: executable, fixed words, resume method and
// blocked-argument table. Both switch the model only when one is asked for,
// key the usage by the session's current model when none was, and never let
// a pipe held open by a stray descendant delay the Result by more than the
// reader bound.

#include <memory>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

// "qoderclicn" for the agent type "qoderclicn", else "qodercli". The
// program that a qoder model-discovery probe starts, too.
std::string qoderDefaultBinary(std::string_view agentType);

// Safe for concurrent use: each Execute owns its run.
class qoderBackend : public Backend {
 public:
  qoderBackend(Config c, std::string defaultExe) : cfg(std::move(c)), defaultExecutable(std::move(defaultExe)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  std::string defaultExecutable;  // qoderDefaultBinary of the agent type
  acpSessionTimings timings;
};

// Safe for concurrent use: each Execute owns its run.
class traecliBackend : public Backend {
 public:
  explicit traecliBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
};

// For "qoder" and "qoderclicn".
std::unique_ptr<Backend> newQoderBackend(Config cfg, std::string_view agentType);
std::unique_ptr<Backend> newTraecliBackend(Config cfg);

// The descriptions on the template (neither needs a hook). The missing
// executable is named by defaultExecutable in qoder's text.
acpBackendSpec qoderACPSpec(const std::string& defaultExecutable);
acpBackendSpec traecliACPSpec();

}  // namespace kelm::agent
