#pragma once
// The reasonix backend: the reasonix agent program in its ACP mode with its
// profile, planner and sandbox pinned, run on the ACP session template
// (acp_session.h). Its own parts: no system prompt; a permission policy
// that refuses interactive questions (an unattended task cannot answer
// them) and protected tools; usage and cost from reasonix's own status
// notifications when the protocol reported none; failure texts of its own;
// only "end_turn" completes a run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

// reasonix's extension names: its vendor domain, the status and the
// status-update extensions (the latter is also the notification's method).
inline constexpr std::string_view kReasonixVendorDomain = "reasonix.dev";
inline constexpr std::string_view kReasonixStatusExtension = "_reasonix.dev/session/status";
inline constexpr std::string_view kReasonixStatusUpdateExtension = "_reasonix.dev/session/status_update";

class reasonixBackend : public Backend {
 public:
  explicit reasonixBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
};

std::unique_ptr<Backend> newReasonixBackend(Config cfg);

acpBackendSpec reasonixACPSpec();

// The same title table as kimi's.
std::string reasonixToolNameFromTitle(const std::string& title);

// Usage and model from the status-update notifications of one run. Safe
// for concurrent use.
class reasonixStatusUsageTracker {
 public:
  // Takes one notification: only the status-update method with schema
  // version 1 counts; an older sequence changes nothing; the usage is
  // replaced whole; the cost only in US dollars, finite, 0 or more and small
  // enough to fit the ticks.
  void observe(const std::string& method, std::string_view params);
  std::pair<TokenUsage, std::string> snapshot();

 private:
  std::mutex mu;
  uint64_t sequence = 0;
  TokenUsage usage;
  std::string model;
};

bool isReasonixUSDCurrency(std::string_view currency);

// The permission policy: (option id, granted, answered, refusal). Requests
// for interactive input answer reject_once (or nothing) and carry the
// refusal that fails the run; fresh or protected tools answer reject_once
// (or nothing) without one; the rest get the generic choice. Params that
// do not decode are not answered. Pure.
std::tuple<std::string, bool, bool, std::string> selectReasonixPermissionOption(std::string_view params);
// (tool trimmed, fresh, has tool) from the vendor member of a tool call's
// "_meta" (raw object text); nothing when missing or undecodable.
std::tuple<std::string, bool, bool> reasonixPermissionMeta(std::string_view meta);
// Decodable, not interactive, and no tool named in the vendor metadata.
bool reasonixPermissionMetadataMissing(std::string_view params);

// The schema versions of the status and status-update capabilities in an
// initialize result (0 for what is missing).
std::pair<int64_t, int64_t> reasonixStatusCapabilitySchemas(std::string_view initResult);
void warnReasonixCapabilityGaps(const Logger& log, std::string_view initResult);

// A session/resume refused because another reasonix process holds it.
bool isReasonixSessionLeaseConflict(const Error& err);
// The session/new failure text, with the setup hint for a missing default
// model.
std::string reasonixSessionNewError(const Error& err);
// (status, error) of a failed request: the run context's deadline gives
// "timeout" ("reasonix timed out after 30m0s", "reasonix execution timed
// out" without a Timeout), its cancel "aborted", anything else "failed"
// with text.
std::pair<std::string, std::string> reasonixRequestFailure(const Context& runCtx, Duration timeout,
                                                           const std::string& text);

}  // namespace kelm::agent
