#pragma once
// The codebuddy backend: one `codebuddy` process per run in print mode with
// Claude-style stream-json on standard input and output (the records and
// event handlers are claude's, see claude_stream.h). What differs from the
// claude backend: its argument list, CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS=1
// in the child's environment, the refusal of a run during which the program
// still announced background tasks, no terminal reason and no usage
// baseline, control requests answered on the run worker with "allowed" and
// the input unchanged, and the command's own cancel hook (it ends the whole
// tree when the run context ends). It offers no optional Session operation.
//
// Registered for the agent type "codebuddy". Execute may be called from
// several threads at once; each run owns its own state.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "agent/stream/claude_stream_json.h"
#include "base/clock.h"
#include "base/log.h"

namespace kelm::agent {

// The policy failure of a run in which the program announced a background task.
inline constexpr const char* kCodebuddyBackgroundTaskFailure =
    "codebuddy emitted a background task system event; Kelm-managed runs require foreground execution "
    "(set CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS=1)";

class codebuddyBackend : public Backend {
 public:
  explicit codebuddyBackend(Config c) : cfg(std::move(c)) {}
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  // Times the run's deadline; tests use a fake.
  Clock* clock = &RealClock();
  // How long the child's output pipes are drained after it ended.
  Duration waitDelay = std::chrono::seconds(10);
};

std::unique_ptr<Backend> newCodebuddyBackend(Config cfg);

// The program's arguments without the launch prefix and the MCP flag:
// twelve fixed ones, then model, effort, turn limit (above 0 only), system
// prompt and resume when set, then ExtraArgs and CustomArgs without the
// flags of the "codebuddy" blocked-argument table.
std::vector<std::string> buildCodebuddyArgs(const Logger* logger, const ExecOptions& opts);
// buildEnv over cfg.Env with CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS=1 winning
// over any inherited or configured value (one entry in the result).
std::vector<std::string> buildCodebuddyEnv(const Config& cfg);
// Whether a "system" subtype announces a background task.
bool codebuddySystemIsBackgroundTask(std::string_view subtype);
// The usage a "result" event reports: its "modelUsage", else its "usage"
// under its model or runModel; nullopt when it reports none.
std::optional<usageMap> codebuddyResultUsage(const std::string& runModel, const claudeSDKMessage& result);
// The answer line to a permission request: allowed, with the request's own
// input (an empty object when it is absent or not an object).
kelm::Result<std::string> buildCodebuddyControlAllow(const std::string& requestID, std::string_view rawInput);

}  // namespace kelm::agent
