#pragma once
// The hermes backend: one hermes process in its ACP mode per run, one
// session (new or resumed), one prompt turn, streamed as run messages and
// finished with exactly one Result.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "agent/hermes/hermes_client.h"

namespace kelm::agent {

// The waits of a run. The defaults are the production values; tests shorten
// them so whole runs against a real child finish in milliseconds.
struct hermesTimings {
  Duration quiet = kACPQuiescenceQuiet;          // silence that ends the turn's tail
  Duration quiescenceMax = kACPQuiescenceMax;    // longest wait for that silence
  Duration pipeDrainGrace = kHermesPipeDrainGrace;  // output pipes after stdin EOF
  Duration waitDelay = std::chrono::seconds(10);    // the child's pipes after it ended
  // Runs the run's time limit (ExecOptions::Timeout), the wait for quiet
  // after the prompt's answer and the run's measured duration, so a test
  // can pass a limit once the run has reached the point the test checks.
  Clock* clock = &RealClock();
};

class hermesBackend : public Backend {
 public:
  explicit hermesBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  hermesTimings timings;
};

std::unique_ptr<Backend> newHermesBackend(Config cfg);

// "session/new" parameters: cwd, the server list (never null) and, when one
// was requested, the model as given.
nlohmann::ordered_json buildHermesSessionParams(const std::string& cwd, const nlohmann::ordered_json& mcpServers,
                                                const std::string& model);
// The prompt text: the continuity notice goes first when a resume was
// expected and the agent is not on the same session.
std::string hermesTurnText(const std::string& prompt, const ExecOptions& opts, bool sameSession);
// A resumed session that refused the turn before producing anything is gone.
bool hermesResumeSessionLost(bool resumed, const std::string& stopReason, int64_t messages);

// After a failed setup step: the session id to report and whether the
// resume counts as rejected.
struct hermesSetupFailure {
  std::string sessionID;
  bool resumeRejected = false;
};
hermesSetupFailure setupFailureWithholdsSessionID(bool resumed, const std::string& sessionID, const Error& err,
                                                  const Logger& log);

}  // namespace kelm::agent
