#pragma once
// The cursor backend: one `cursor-agent` process per run in its one-shot
// print mode with stream-json output and every permission granted. The
// prompt goes in as plain text and standard input is closed right after it;
// cursor-agent's own event lines (cursor_stream.h) become messages and one
// Result. A terminal result event ends the run at once: the run context is
// cancelled and the command's cancel hook ends the whole process tree, so a
// result stays the run's outcome whatever the killed child's exit says.
// Background shells the agent leaves running are owned by the run's
// cursorBackgroundTools, which the Session exposes to the idle watchdog
// (ToolActivity, InterruptBackgroundTools, TerminalObserved).
//
// Registered for the agent type "cursor". Execute may be called from several
// threads at once; each run owns its own state.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// How long the child's output pipes are drained after it ended: short,
// since a killed tree's background shells may hold them.
inline constexpr Duration kCursorWaitDelay = std::chrono::milliseconds(500);

class cursorBackend : public Backend {
 public:
  explicit cursorBackend(Config c) : cfg(std::move(c)) {}
  // Fails, with nothing started, with "cursor-agent executable not found at
  // …", "cursor stdout pipe: …", "cursor stdin pipe: …" or "start
  // cursor-agent: …". Every later failure arrives as the Result.
  kelm::Result<Session> Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) override;

  Config cfg;
  // Times the run's deadline and the background tools; tests use a fake.
  Clock* clock = &RealClock();
  Duration waitDelay = kCursorWaitDelay;
};

std::unique_ptr<Backend> newCursorBackend(Config cfg);

// "-p", "--output-format", "stream-json", "--yolo"; then "--workspace",
// "--model" and "--resume" with the options' values when set (as given);
// then CustomArgs without the flags cursor's blocked table names (each
// removal logged at warning level). ExtraArgs are not used.
std::vector<std::string> buildCursorArgs(const Logger* logger, const ExecOptions& opts);

// The diagnostic of a failed run that saw no result: text, then
// " (result_seen=false, exit_code=…, scanner_error=…, event_count=…,
// invalid_event_count=…, last_event_type=…); actions completed before
// finalization may already have taken effect".
std::string cursorFailureDiagnostic(std::string_view text, const Error& waitErr, const Error& scanErr,
                                    int64_t eventCount, int64_t invalidEventCount, std::string_view lastEventType);

// What decides a run's status and error text.
struct cursorFinalInputs {
  bool sawResult = false;
  std::string resultStatus;
  std::string resultError;
  Duration timeout{0};
  Error ctxErr;    // the run context's error, read after the wait
  Error scanErr;
  std::string lastError;
  Error inputErr;  // writing the prompt
  Error waitErr;
  std::string stderrTail;  // raw; cleaned here
  int64_t eventCount = 0;
  int64_t invalidEventCount = 0;
  std::string lastEventType;
};
struct cursorFinal {
  std::string status;
  std::string error;
};
// The result event's status and text first (a failed one without text gets
// "cursor-agent returned an error result without details"); without one the
// first of: deadline ("timeout", "cursor-agent timed out after <timeout>"),
// cancellation ("aborted", "execution cancelled"), a read error, the last
// error event's text, a failed prompt write, a failed wait, "cursor-agent
// stream ended without terminal result". The text is cleaned with
// sanitizeAgentDiagnostic; only a failed run without a result gets the
// diagnostic and then "; cursor stderr: <cleaned tail>".
cursorFinal cursorFinalStatus(const cursorFinalInputs& in);

}  // namespace kelm::agent
