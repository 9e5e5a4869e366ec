#pragma once
// The mcode backend: the mcode agent program in its ACP mode ("mcode acp"),
// run on the ACP session template (acp_session.h). Its departures: a short
// pause after initialize (the program is not ready for a session at once),
// session/load only when the program advertises it, no model switch, no
// system prompt (the work directory's AGENTS.md carries it), one failure rule
// for every request with its own text for a program that died before its
// first session, and "max_turn_requests" as a failed run.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"
#include "base/clock.h"

namespace kelm::agent {

// The pause after initialize before session/new or session/load.
inline constexpr Duration kMcodeStartupPause = std::chrono::milliseconds(100);

// Safe for concurrent use: each Execute owns its run.
class mcodeBackend : public Backend {
 public:
  explicit mcodeBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
  Duration startupPause = kMcodeStartupPause;  // tests shorten or lengthen it
};

std::unique_ptr<Backend> newMcodeBackend(Config cfg);

// mcode's description and steps on the template.
acpBackendSpec mcodeACPSpec();
acpSessionHooks mcodeSessionHooks(Duration startupPause);

// agentCapabilities.loadSession of the initialize result; false when the
// result does not decode or the member is absent or not true.
bool mcodeLoadSessionSupported(std::string_view initResult);

// Waits pause; the context's error when it ends first.
Status mcodeWaitForSessionStartup(const Context& ctx, Duration pause = kMcodeStartupPause,
                                  Clock& clock = RealClock());

// True when method is "session/new" and err is, or wraps, "mcode process
// exited" (the agent's output ended), or a closed or broken pipe (its input
// went away): the agent died between initialize and its first session.
bool mcodeSessionStartupExited(const std::string& method, const Error& err);

// Status and Error of a failed request (or pause before one), in this order:
// the run context past its deadline ("timeout", "mcode timed out during
// <method> after <timeout>"), cancelled ("aborted", "execution cancelled"),
// the start-up exit (a fixed "failed" text), else "failed" with "mcode
// <method> failed: <err>".
std::pair<std::string, std::string> mcodeRequestFailure(const Context& ctx, Duration timeout,
                                                        const std::string& method, const Error& err);

}  // namespace kelm::agent
