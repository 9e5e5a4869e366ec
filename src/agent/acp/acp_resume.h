#pragma once
// Deciding from a failed "session/resume" or "session/load" whether the run
// timed out, was cancelled, failed, or met a session the agent no longer
// knows; in the last case the daemon retries from a fresh session.

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// True only for an agent's error answer (an acpRPCError in the chain) that
// says the session is missing; complaints about a session's parameters do
// not count.
bool isACPResumeRejected(const Error& err);

struct acpResumeFailure {
  std::string status;     // "timeout", "aborted" or "failed"
  std::string errorText;  // the run's Error
  bool rejected = false;  // the run's ResumeRejected
};

// A setup request that the run context ended: "timeout" with "<backend>
// timed out during <method>" ("… after <timeout> during …" for a positive
// timeout), or "aborted" with "execution cancelled"; none while the context
// is live (the request failed on its own).
std::optional<acpResumeFailure> acpStepEndedByContext(const Context& ctx, const std::string& backend,
                                                      const std::string& method, Duration timeout);

// backend names the agent, method is the failed request, timeout is the
// run's (zero or less: none). A null logger logs nothing.
acpResumeFailure classifyACPResumeFailure(const Context& ctx, const std::string& backend, const std::string& method,
                                          const Error& err, Duration timeout, const Logger* logger);

}  // namespace kelm::agent
