#pragma once
// The claude backend: one `claude` process per run in print mode with
// stream-json on standard input and output. The prompt goes in as one user
// message; standard input stays open for answers to the program's control
// requests until the first result event, the end of the stream, a failed
// write or the end of the run context. Events become messages and one
// Result (see stream/stream_frame.h for the decision rules). On cancellation
// or timeout the backend ends the process tree itself: input closed, the
// terminate signal, a grace (claudeTerminateGrace), then the kill signal.
//
// Registered for the agent type "claude". Execute may be called from
// several threads at once; each run owns its own state.

#include <memory>
#include <string>

#include "agent/backend.h"
#include "base/clock.h"

namespace kelm::agent {

// Text of the policy failure for a run that started a background task.
inline constexpr const char* kClaudeAsyncLaunchFailure =
    "claude launched an async background task; Kelm-managed runs require foreground execution";

class claudeBackend : public Backend {
 public:
  explicit claudeBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  // Times the run's deadline and the terminate grace; tests use a fake.
  Clock* clock = &RealClock();
  // How long the child's output pipes are drained after it ended.
  Duration waitDelay = std::chrono::seconds(10);
  // Diagnostics for tests: called each time a mid-run text was queued.
  std::function<void()> supplementQueued;
};

std::unique_ptr<Backend> newClaudeBackend(Config cfg);

}  // namespace kelm::agent
