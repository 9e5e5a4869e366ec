#pragma once
// The copilot backend: one run of the copilot program in its
// non-interactive mode ("-p <prompt> --output-format json --allow-all
// --no-ask-user"). Standard input is not connected; the events come as one
// JSON object per line on standard output and become messages and one
// Result with the final assistant text, copilot's session id and the token
// usage per model.
//
// On Windows an npm-installed copilot is started through the native
// executable of its npm installation, else through its PowerShell script;
// a bare ".cmd"/".bat" shim is refused, because the command interpreter
// would parse the prompt again.
//
// Registered for the agent type "copilot". Execute may be called from
// several threads at once; each run owns its own state.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backend.h"
#include "agent/process/script_shim.h"
#include "base/clock.h"

namespace kelm::agent {

class copilotBackend : public Backend {
 public:
  explicit copilotBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "copilot executable not found at …",
  // the command-script refusal (script_shim.h), "copilot stdout pipe: …"
  // or "start copilot: …".
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  Clock* clock = &RealClock();
  // The machine the Windows invocation is decided for; tests take the
  // Windows rules on any host.
  const shimSystem* sys = &shimSystem::Host();
};

std::unique_ptr<Backend> newCopilotBackend(Config cfg);

// "-p" <prompt>, "--output-format", "json", "--allow-all", "--no-ask-user",
// "--model" <Model>, "--resume" <ResumeSessionID>, then the custom
// arguments without copilot's blocked flags.
std::vector<std::string> buildCopilotArgs(const std::string& prompt, const Logger* logger, const ExecOptions& opts);

// The two places of a platform package's copilot.exe under a shim's
// directory, nested first.
std::vector<std::vector<std::string>> copilotWindowsPackageCandidates(const std::string& package);

// For a ".cmd" shim (any letter case): the first copilot.exe of the
// packages "copilot-win32-x64" and "copilot-win32-arm64" that exists.
std::optional<std::string> resolveCopilotNativeFromShim(const std::string& path,
                                                        const std::function<bool(const std::string&)>& exists,
                                                        platform::TargetOS os = platform::HostTargetOS());

// The native executable, else the PowerShell "-File" rewrite; nullopt when
// neither applies.
std::optional<std::pair<std::string, std::vector<std::string>>> platformCopilotInvocation(
    const std::string& resolved, const std::vector<std::string>& args, const Logger* logger,
    const shimSystem& sys = shimSystem::Host());

// The resolver handed to Command::execVia: platformCopilotInvocation, else
// the executable name with args unchanged.
std::pair<std::string, std::vector<std::string>> chooseCopilotInvocation(const std::string& exe,
                                                                         const std::string& resolved,
                                                                         const std::vector<std::string>& args,
                                                                         const Logger* logger,
                                                                         const shimSystem& sys = shimSystem::Host());

// "copilot exited with code <code>" folded into text: it alone when text
// is blank, text unchanged when it already says so, else "<text>; <it>".
std::string withCopilotExitCode(const std::string& text, int64_t code);

// One usage sample: cache counts and output clamped at 0, input less both
// cache counts clamped at 0; all zero adds nothing.
void addUsage(std::map<std::string, TokenUsage>& usage, const std::string& model, int64_t input, int64_t output,
              int64_t cacheRead, int64_t cacheWrite);

// The run state of one copilot run (the run worker's alone).
struct copilotEventState {
  std::string output;    // last assistant message with content
  std::string streamed;  // deltas since the last assistant message
  std::string sessionID;
  std::string model;
  std::string status = ResultCompleted;
  std::string errorText;
  std::map<std::string, TokenUsage> usageEvents;    // "assistant.usage"
  std::map<std::string, TokenUsage> usageMessages;  // assistant messages' output tokens
  std::map<std::string, TokenUsage> usageShutdown;  // "session.shutdown"
  bool resuming = false;

  // The shutdown map (new runs only), else the "assistant.usage" map, else
  // the message map: the first with a count above 0; else empty.
  std::map<std::string, TokenUsage> resolveUsage() const;
  std::string finalOutput() const { return streamed.empty() ? output : streamed; }
};
copilotEventState newCopilotEventState(const ExecOptions& opts);

// Applies one decoded event (an object with "type" and "data") and returns
// its messages in order. A payload of another shape has no effect.
std::vector<Message> handleCopilotEvent(copilotEventState& state, const nlohmann::json& event);
// One line of standard output: blank lines are skipped; a line that is not
// an event (malformed, or a declared member of another type) is logged as
// a warning with an excerpt and skipped; an event is applied as above.
std::vector<Message> handleCopilotLine(copilotEventState& state, std::string_view line);
// handleCopilotLine read through the general JSON reader only. The usual
// path reads the frequent events in one pass over the text and must give
// the same messages and state; this is what it is held against.
std::vector<Message> handleCopilotLineGeneral(copilotEventState& state, std::string_view line);

}  // namespace kelm::agent
