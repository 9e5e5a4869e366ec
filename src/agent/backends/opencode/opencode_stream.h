#pragma once
// What an opencode run learns from the program's JSON event lines ("run
// --format json"): messages, the output text, the OpenCode session id, token
// sums and whether the stream ended the way a finished turn ends. opencode
// has no terminal result event: a turn is over when its last step finished
// with something to show and needed no further step, so the reader judges
// the end of the stream by the step flags.
//
// opencodeStreamState touches no process, so it can be driven from memory.
// It is owned and used by the run worker alone (requires external
// synchronisation); the session tracker it feeds is safe for concurrent use.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/backend.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/log.h"

namespace kelm::agent {

// The OpenCode session of one run: the first id reported wins, so the
// interrupt on cancellation reaches the session the run started. Safe for
// concurrent use.
class opencodeSessionTracker {
 public:
  void set(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard l(mu_);
    if (id_.empty()) id_ = id;
  }
  std::string get() const {
    std::lock_guard l(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::string id_;
};

// What the reader hands to the run worker.
struct opencodeStreamResult {
  std::string status;
  std::string errorText;
  std::string output;
  std::string sessionID;
  TokenUsage usage;
  bool terminalSignalMissing = false;  // one of the end-of-stream failures was applied
  bool finishedCleanly = false;        // a step finished and no end-of-stream failure
};

// The text of a tool's output: absent or null gives "", a JSON string its
// text, anything else its compact JSON form.
std::string extractToolOutput(std::string_view raw);

// The programs built on opencode print the same events with small
// differences, named here so that one reader serves them all.
struct opencodeDialect {
  // The program's name in every text ("unknown <agent> error" …).
  const char* agent = "opencode";
  // Undecodable lines are kept (kOpenCodeUnparsedLimit bytes in all) and a
  // stream in which no line decoded fails with "<agent> returned no
  // parseable JSON events", followed by the cleaned kept text.
  bool requireEvent = false;
  // The end-of-stream step checks (step still open, continuation never
  // started, empty last step).
  bool stepChecks = true;
  // Only the fields every family member prints are decoded: "metadata",
  // "cost", "reason" and the "reasoning" and "total" tokens are ignored
  // whatever their form.
  bool minimalRecords = false;
};

// The bytes of undecodable output kept for the no-event failure.
inline constexpr std::size_t kOpenCodeUnparsedLimit = 4096;

// Text printed for people, made fit for an error message: terminal escape
// sequences (control sequences and operating-system commands) removed, then
// every carriage return, then surrounding white space.
std::string sanitizeCLIOutput(std::string_view raw);

class opencodeStreamState {
 public:
  // tracker may be null. separatesReasoning: reasoning tokens count as
  // output tokens (opencodeSeparatesReasoning).
  opencodeStreamState(std::shared_ptr<Chan<Message>> messages, opencodeSessionTracker* tracker,
                      bool separatesReasoning, Logger logger, opencodeDialect dialect = {})
      : messages_(std::move(messages)),
        tracker_(tracker),
        separatesReasoning_(separatesReasoning),
        log_(std::move(logger)),
        dialect_(dialect) {}

  // One line: trimmed; blank lines are skipped, undecodable ones too (kept
  // under requireEvent).
  void handleLine(std::string_view line);
  // The end of the stream: scanErr is the read error that stopped it (none
  // at end of file). Applies the read-error and end-of-stream rules.
  opencodeStreamResult finish(const Error& scanErr);

  std::atomic<int64_t> dropped{0};

 private:
  void send(Message m);

  std::shared_ptr<Chan<Message>> messages_;
  opencodeSessionTracker* tracker_;
  bool separatesReasoning_;
  Logger log_;
  opencodeDialect dialect_;

  int64_t parsedEventCount_ = 0;
  std::string unparsedOutput_;
  opencodeStreamResult r_{.status = ResultCompleted};
  bool stepOpen_ = false;
  bool stepHasContent_ = false;
  bool stepCalledLocalTool_ = false;
  bool sawStepFinish_ = false;
  bool lastStepEmpty_ = false;
  bool lastStepNeedsContinuation_ = false;
};

}  // namespace kelm::agent
