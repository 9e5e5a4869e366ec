#pragma once
// The codex backend: one run of `codex app-server` per Execute, with at most
// one repeated attempt for a start-up failure that is known to be safe to
// repeat (a silent handshake, or a model catalog that could not be loaded
// before the first item). Each attempt has its own child, client and turn
// driver; a forwarder merges the attempts into the one Session the caller
// sees, so the caller gets exactly one Result.
//
// Safe for concurrent use: several runs may execute at once; each run owns
// its state. The process-wide live-launch count is atomic.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/backend.h"
#include "agent/codex/codex_client.h"
#include "base/chan.h"
#include "base/clock.h"

namespace kelm::agent {

class codexBackend : public Backend {
 public:
  explicit codexBackend(Config c, Clock* clk = &RealClock()) : cfg(std::move(c)), clock(clk) {}
  // Errors (nothing started): "codex executable not found at %q: %w",
  // "apply codex mcp_config: %w", "codex: mcp_config is set but CODEX_HOME
  // env var is not configured; cannot apply managed MCP", "codex stdout
  // pipe: %w", "codex stdin pipe: %w", "start codex: %w". Every later
  // failure, a failed second launch included, is the session's Result.
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  // Launches one attempt; its session closes after its one Result.
  kelm::Result<Session> executeOnce(const Context& ctx, const std::string& prompt, int attempt,
                                    const ExecOptions& opts);

  Config cfg;
  // Every wait, watchdog, grace and backoff of a run; tests pass a fake one.
  Clock* clock;
};

std::unique_ptr<Backend> newCodexBackend(Config cfg);

// Codex children started and not yet finished, in this process.
int64_t codexLiveLaunches();

// Retry reasons of a failed first attempt.
inline constexpr const char* kCodexRetryInitialize = "initialize";
inline constexpr const char* kCodexRetryModelCatalogRefresh = "model_catalog_refresh";
// The wait before the second attempt at nowNs (nanoseconds since the epoch):
// 75 ms + nowNs mod 50 ms for "initialize"; 500 ms + 1 ms × (nowNs mod 1000)
// for "model_catalog_refresh".
Duration codexRetryBackoff(const std::string& reason, int64_t nowNs);

// Mid-run input for the running turn: "turn/steer" with the active turn id
// as "expectedTurnId", within 8 s on top of ctx. "codex turn has not
// started" (nothing sent) before the turn has an id.
Error supplementCodexTurn(const Context& ctx, codexClient& client, const std::string& text, Clock& clock);

// Asks the server to stop the turn and waits for its end, within timeout
// (2 s when zero) of a fresh context. True when the turn is known to have
// ended (a waiting turn-done flag is taken first, and nothing is sent);
// false means the caller must kill the child.
bool interruptCodexTurn(codexClient& client, const std::string& threadID, Chan<bool>& turnDone, Duration timeout,
                        const Logger* logger, Clock& clock);

}  // namespace kelm::agent
