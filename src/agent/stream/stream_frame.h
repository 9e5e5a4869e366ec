#pragma once
// The run frame shared by the stream backends: agent programs that run one
// turn in a one-shot mode and print newline-delimited JSON events on standard
// output. A backend starts the child inside an owned process tree, writes the
// prompt through a streamInputWriter, reads events with
// newAgentStreamScanner, offers messages with trySend and, once the child has
// been waited for and every worker that writes to its standard input has
// ended, decides the run's one Result with finalizeStreamResult.
//
// The pieces are small on purpose: each backend keeps its own run worker and
// event mapping and takes from here what its protocol shares.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent/backend.h"
#include "agent/line_scanner.h"
#include "agent/process/stderr_tail.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace kelm::agent {

// Bytes of an agent's standard error kept for the failure report.
inline constexpr std::size_t kStreamStderrTailBytes = 2048;
// How long the command runner drains output pipes after the child ended.
inline constexpr Duration kStreamWaitDelay = std::chrono::seconds(10);

// What a run worker gathered from the stream when it ends.
struct streamOutcome {
  std::string sessionID;          // last non-empty session id seen
  std::string lastAssistantText;  // the fallback output (assistantTurn)
  std::string resultText;         // text of the terminal result event
  bool sawResult = false;
  bool resultIsError = false;
  Error scanErr;                  // read error that stopped the scanner; none at end of stream
  std::string failureText;        // decided by the backend before finalisation; decides the run
  std::string policyFailure;      // applied last, only to an otherwise completed run
};

// What one assistant event yields.
struct assistantTurn {
  std::string text;  // all text blocks, joined without separator
  int toolUses = 0;
  bool readable = true;

  // The next fallback output: empty after a turn that used a tool or could
  // not be read, this turn's text when it has one, else previous.
  std::string resolveFallback(const std::string& previous) const;
};

// The three texts of a finished run.
struct streamFinal {
  std::string status;
  std::string output;
  std::string error;
};

// Decides status, output and error text of a Claude-style run, in this
// order: the outcome's failure text or error result; then, only for a run
// that would complete, the run context's deadline ("<agent> timed out after
// <timeout>") or cancellation ("execution cancelled"), a scanner error, an
// input error before any session id, a failed wait, a missing terminal
// result; then the policy failure. A completed run's output is the result
// text, else the fallback text.
streamFinal finalizeStreamResult(std::string_view agent, Duration timeout, const Error& ctxErr,
                                 const Error& inputErr, const Error& waitErr, const streamOutcome& outcome);

// "<errText>; <agent> stderr: <tail>" when both are non-empty, else errText.
std::string withAgentStderr(const std::string& errText, std::string_view agent, const std::string& tail);

// 0 without error, the exit code of an exit error, else -1.
int streamProcessExitCode(const Error& waitErr);

// The summary record of one run, one field per key in this order.
struct streamProtocolObservation {
  std::string provider;
  std::string cli_version;
  std::string model;
  int exit_code = 0;
  int64_t event_count = 0;
  int64_t invalid_event_count = 0;
  int64_t assistant_event_count = 0;
  int64_t tool_use_count = 0;
  bool saw_result = false;
  bool result_is_error = false;
  int64_t result_bytes = 0;
  int64_t last_assistant_bytes = 0;
  bool scanner_error = false;
  std::string last_event_type;
  bool anthropic_base_url_configured = false;
  int64_t unhandled_event_type_count = 0;
  std::string unhandled_event_types;
  int64_t unhandled_subtype_count = 0;
  int64_t unreadable_assistant_count = 0;
};
// One info record "agent stream protocol summary" with the 19 keys.
void logStreamProtocolObservation(const Logger& log, const streamProtocolObservation& o);

// The stderr tail of a stream backend: the last 2048 bytes, every chunk
// passed to inner (the debug log writer) first.
std::shared_ptr<stderrTail> newStderrTail(std::shared_ptr<platform::Writer> inner);

// Line scanner over a reader: 1 MiB initial buffer, 32 MiB longest line.
lineScanner newAgentStreamScanner(std::shared_ptr<platform::PipeReader> out);

// The terminate-to-kill grace of the backends that end their tree in an
// orderly way. Process-wide; zero or below means 5 s. Safe for concurrent use.
Duration claudeTerminateGrace();
void setClaudeTerminateGrace(Duration d);

// The child's standard input, shared by every worker that writes to it.
// Each Write holds one lock for its whole length, so lines of different
// writers (prompt, control answers, hook answers) never interleave. Close
// closes the pipe once and never waits for a write in progress: a blocked
// write keeps the pipe until it returns (ending the child ends it), then
// the pipe is closed. Safe for concurrent use.
class streamInputWriter {
 public:
  explicit streamInputWriter(std::shared_ptr<platform::PipeWriter> pipe) : pipe_(std::move(pipe)) {}
  // Writes all of data; fails with the pipe's error, or "input closed" once
  // Close was called.
  Status Write(std::string_view data);
  void Close();
  bool closed() const;

 private:
  std::shared_ptr<platform::PipeWriter> pipe_;
  std::mutex writeMu_;  // one writer at a time
  mutable std::mutex stateMu_;
  bool writing_ = false;
  bool closed_ = false;
};

// The claude backend's name for its input writer.
using claudeInputWriter = streamInputWriter;

// Runs a function once, whoever calls first; later calls return at once
// without waiting. Safe for concurrent use.
class onceCloser {
 public:
  explicit onceCloser(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    if (!done_.exchange(true)) fn_();
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> done_{false};
};

// Workers that write to the child's standard input besides the input
// writer (answers to control requests), counted so that the run worker can
// wait for all of them before it decides the Result. A worker's error goes
// to a queue of capacity 1 (the first one is kept). Spawn and Wait are
// called by the run worker only.
class streamControlWorkers {
 public:
  // Runs fn on a worker of its own; an error it returns is queued. When that
  // worker cannot be made, fn runs here, on the caller's thread, and the
  // refusal is logged to log: the agent waits for the answer.
  void Spawn(const Logger& log, std::function<Error()> fn);
  // Joins every worker spawned so far.
  void Wait();
  // The queued error, if any, without waiting.
  Error TakeError();

 private:
  std::vector<std::thread> workers_;
  Chan<Error> errs_{1};
};

// The context watcher of a backend that ends its tree itself: waits for the
// first of the run context's end and the run-finished signal. On the
// context's end it calls closeInput, then, when cmd is given and started,
// sends the terminate signal to the tree, waits up to grace for it to be
// gone (on clock) and kills what is left; finally it abandons the standard
// output pipe so the scanner stops. Without cmd it only closes input and
// output (backends whose command's own cancel hook ends the tree).
struct streamContextWatch {
  Context runCtx;
  std::shared_ptr<Chan<std::monostate>> finished;  // closed once, after the child was waited for
  std::function<void()> closeInput;
  platform::Cmd* cmd = nullptr;
  Duration grace{0};
  Clock* clock = nullptr;
  std::shared_ptr<platform::PipeReader> stdoutPipe;
};
// Runs the watch on the thread at hand: returns once the run has finished,
// or once the context's end has been acted on.
void watchStreamContext(const streamContextWatch& w);

// The thread that runs a run's watch. It is made before the run's child
// needs it (Start, usually before the run worker), so that a thread the
// system refuses fails the run's start rather than leaving a child no one
// ends; the watch itself is handed over later, once the run worker knows
// it. The run worker calls Watch and Join; Start is called before them.
class streamContextWatcher {
 public:
  streamContextWatcher() = default;
  streamContextWatcher(const streamContextWatcher&) = delete;
  streamContextWatcher& operator=(const streamContextWatcher&) = delete;
  // Joins, as Join does.
  ~streamContextWatcher();
  // Makes the thread with start, idle until Watch or Join. Fails with
  // "start thread: …" when it cannot be made.
  Status Start(const ThreadStarter& start = StartThread);
  // Hands the thread its watch (the first one given counts).
  void Watch(streamContextWatch w);
  // Waits for the thread: one handed a watch returns once w.finished has
  // closed or the context's end has been acted on; one never handed a watch
  // returns at once. Nothing without a thread.
  void Join();

 private:
  std::shared_ptr<Chan<streamContextWatch>> handoff_ = std::make_shared<Chan<streamContextWatch>>(1);
  std::thread thread_;
};

}  // namespace kelm::agent
