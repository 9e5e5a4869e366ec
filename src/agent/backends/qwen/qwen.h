#pragma once
// The qwen backend: one `qwen` process per run in its one-shot mode with
// stream-json output. The prompt goes in as plain text and standard input is
// closed right after it; events become messages and one Result (see
// stream/stream_frame.h for the decision rules, qwen_stream.h for the event
// reading). On cancellation or timeout the command's cancel hook kills the
// process tree and the context watcher closes both pipes.
//
// Registered for the agent type "qwen". Execute may be called from several
// threads at once; each run owns its own state.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/backend.h"
#include "base/clock.h"
#include "base/log.h"

namespace kelm::agent {

class qwenBackend : public Backend {
 public:
  explicit qwenBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "qwen executable not found at …",
  // "write qwen mcp_config: …", "qwen stdout pipe: …", "qwen stdin pipe: …"
  // or "start qwen: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  // Times the run's deadline; tests use a fake.
  Clock* clock = &RealClock();
  // How long the child's output pipes are drained after it ended.
  Duration waitDelay = std::chrono::seconds(10);
};

std::unique_ptr<Backend> newQwenBackend(Config cfg);

// The program's arguments, without launch prefix and MCP flag:
// "--output-format", "stream-json", the model and resume flags when set,
// "--yolo", then ExtraArgs and CustomArgs without the flags qwen's blocked
// table names (each removal logged at warning level).
std::vector<std::string> buildQwenArgs(const Logger* logger, const ExecOptions& opts);

// The invocation chooser handed to Command::execVia: a ".cmd"/".bat" shim
// with "qwen.ps1" beside it runs through PowerShell (script_shim.h), anything
// else as configured.
std::pair<std::string, std::vector<std::string>> chooseQwenInvocation(const std::string& configured,
                                                                      const std::string& resolved,
                                                                      const std::vector<std::string>& args,
                                                                      const Logger* logger);

}  // namespace kelm::agent
