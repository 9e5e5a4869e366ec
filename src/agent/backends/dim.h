#pragma once
// The dim backend: the dim agent program in its ACP mode, run on the ACP
// session template (acp_session.h). Its own parts: a minimum agent version
// (older dim keeps its per-process session lock after exit, which breaks
// resuming across runs), session/load retried while another dim process
// still holds the session, the session's permission and mode fixed before
// the model, a "running" status, session/close at the end, and a clean-up
// that kills the agent's whole tree after the Result.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "agent/backends/acp/acp_session.h"

namespace kelm::agent {

// session/load retries while the session is held by another process.
inline constexpr int kDimLoadRetries = 3;
inline constexpr Duration kDimLoadRetryDelay = std::chrono::seconds(2);
inline constexpr Duration kDimCloseLimit = std::chrono::seconds(2);

class dimBackend : public Backend {
 public:
  explicit dimBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  acpSessionTimings timings;
  Duration loadRetryDelay = kDimLoadRetryDelay;
};

std::unique_ptr<Backend> newDimBackend(Config cfg);

acpBackendSpec dimACPSpec();

// Whether a reported version ("v0.3.10", "0.3.10-rc1") is at least 0.3.10.
// Fewer than three dot-separated parts, or a part among the first three
// that does not begin with a number, is not supported. Pure; any text.
bool dimVersionSupported(std::string_view version);

}  // namespace kelm::agent
