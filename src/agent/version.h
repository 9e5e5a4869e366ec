#pragma once
// Agent program versions: the "--version" probe, three-part version numbers,
// the minimum version per agent type and the gate for mid-run guidance.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/process/command.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

struct semver {
  int64_t major = 0, minor = 0, patch = 0;
  bool lessThan(const semver& o) const;
};

// The first "v?N.N.N" anywhere in text.
kelm::Result<semver> parseSemver(std::string_view text);

// The first non-blank line holding a version, trimmed; else the whole output
// trimmed and false.
std::pair<std::string, bool> extractVersionLine(std::string_view output);

// Whether a probe answer may be used although the run reported err: only
// when a version line was found and err is the wait-delay error (a
// descendant kept the output pipes open).
bool salvageProbeAnswer(const std::string& path, const std::vector<std::string>& prefix, const Logger* logger,
                        const std::string& probe, bool found, const Error& err);

// Runs the program with "--version" inside an owned tree (10 s limit on
// clock) and returns its version line.
kelm::Result<std::string> detectCLIVersion(const Context& ctx, const Command& cmd, Clock& clock = RealClock());
inline kelm::Result<std::string> DetectVersion(const Context& ctx, const Command& cmd) {
  return detectCLIVersion(ctx, cmd);
}

class BelowMinimumError : public ErrorNode {
 public:
  BelowMinimumError(std::string agent_type, std::string detected, std::string minimum)
      : AgentType(std::move(agent_type)), Detected(std::move(detected)), Minimum(std::move(minimum)) {}
  std::string Message() const override;
  std::string AgentType, Detected, Minimum;
};

// No error, a BelowMinimumError, or why the versions could not be compared.
Error CheckMinVersion(std::string_view agent_type, const std::string& detected);

// Whether this version of the agent type accepts guidance during a run.
bool SupportsTaskSupplement(std::string_view agent_type, const std::string& version);

}  // namespace kelm::agent
