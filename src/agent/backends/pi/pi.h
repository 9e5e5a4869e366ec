#pragma once
// The pi backend: one run of the pi agent program in its one-shot JSON mode
// ("-p --mode json --session <file>"), the prompt on standard input, one
// JSON event per line on standard output. Every conversation gets a
// session file that a later run of the same task resumes (pi_session.h);
// tool-call markup that some models write into their visible text is
// stripped (pi_text.h); a program that stays in a failed turn longer than
// the grace is stopped by the turn-error guard.
//
// Registered for the agent type "pi"; the built-in runtime "omp" (family
// "pi") runs the same backend with its own executable and label through
// applyBuiltinRuntimeOverrides. Execute may be called from several threads
// at once; each run owns its own state.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/backend.h"
#include "agent/registry.h"
#include "agent/process/script_shim.h"
#include "base/clock.h"

namespace kelm::agent {

class piBackend : public Backend, public backendOverrideApplicator {
 public:
  explicit piBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing left running and the session lock released, with
  // "<label> prompt must not be empty", "<label> executable not found at
  // …", "<label> session path: …", "<label> session file: …", "<label>
  // session lock: …", "<label> session file %q is already in use" (a new
  // run whose file is busy), "<label> stdout pipe: …", "<label> stdin pipe:
  // …" or "start <label>: …". A resumed run whose file is busy, or whose id
  // is not a session file in the session directory, gets a finished
  // Session instead (ResumeRejectedTransient, or ResumeRejected).
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;
  void applyBuiltinRuntimeOverrides(const BuiltinRuntime& rt) override;

  std::string label() const { return providerLabel.empty() ? "pi" : providerLabel; }

  Config cfg;
  std::string defaultExecutable;  // empty: "pi"
  std::string providerLabel;      // empty: "pi"
  Duration turnErrorGrace{0};     // zero or below: 600 s
  Clock* clock = &RealClock();
};

std::unique_ptr<Backend> newPiBackend(Config cfg);

class piTurnErrorGuard;

// What one run keeps from pi's event lines (the run worker's alone).
struct piEventState {
  std::string label = "pi";  // names the program in error texts
  std::string taskModel;     // counts the usage of turns that name no model
  std::string status = ResultCompleted;
  std::string eventError;
  std::string output;      // the text of the last turn
  std::string textBuffer;  // text held back while it may be tool-call markup
  std::map<std::string, TokenUsage> usage;
};
// One line of pi's standard output: the guard sees the event's kind, the
// state takes its effect, and its messages go to send in order. A line that
// is not an event (or has a member of another type) changes nothing.
void handlePiLine(piEventState& state, piTurnErrorGuard& guard, std::string_view line,
                  const std::function<void(Message)>& send);
// handlePiLine read through the general JSON reader only. The usual path
// reads a line in one pass over its text and must have the same effect;
// this is what it is held against.
void handlePiLineGeneral(piEventState& state, piTurnErrorGuard& guard, std::string_view line,
                         const std::function<void(Message)>& send);
// The text still held back once the output ended, as handlePiLine sends it.
void flushPiText(piEventState& state, const std::function<void(Message)>& send);

// "-p", "--mode", "json", "--session" <path>, "--model" <trimmed model>,
// "--thinking" <level>, then filterPiCustomArgs. Never the prompt.
std::vector<std::string> buildPiArgs(const std::string& sessionPath, const Logger* logger, const ExecOptions& opts);

// The custom arguments without pi's blocked flags, then without "@" file
// inputs and positional words (each dropped with a warning; silently
// without a logger): a flag keeps its value by pi's arity table.
std::vector<std::string> filterPiCustomArgs(const std::vector<std::string>& args, const Logger* logger);

// The resolver handed to Command::execVia: under the Windows rules a
// ".cmd"/".bat" shim with "pi.ps1" beside it runs through PowerShell
// "-Command" with every argument a quoted literal (rewriteCmdToPS1Command);
// otherwise the executable name with args unchanged.
std::pair<std::string, std::vector<std::string>> choosePiInvocation(const std::string& exe,
                                                                    const std::string& resolved,
                                                                    const std::vector<std::string>& args,
                                                                    const Logger* logger,
                                                                    const shimSystem& sys = shimSystem::Host());

}  // namespace kelm::agent
