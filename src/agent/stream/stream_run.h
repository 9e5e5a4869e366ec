#pragma once
// The run shared by the stream backends (claude, codebuddy, qwen): the state
// one run's workers share, the launch steps after the command is built, the
// run worker's reading loop and the hand-over of the Result. A backend
// derives from streamRun and keeps only its own input line, event mapping and
// result policy.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/backend.h"
#include "agent/process/command_log.h"
#include "agent/stream/claude_stream_json.h"  // usageMap
#include "agent/stream/stream_frame.h"
#include "base/thread_start.h"

namespace kelm::agent {

// Everything one run shares between its workers; nothing outlives the run.
// The backend's Execute fills it, then startWorkers hands it to the workers.
struct streamRun {
  virtual ~streamRun() = default;

  const char* agent = "";
  // The short name in pipe errors and the stderr log prefix, when it differs
  // from the program's name (cursor-agent's is "cursor").
  const char* label = nullptr;
  // Whether finish reports a refused resume; a backend whose agent never
  // refuses one in a recognisable way turns it off.
  bool checkResumeRejection = true;
  // How configureCommand logs the launch: the positionals of the backend's
  // own arguments that may be shown, and whether the prompt's size is named.
  std::vector<trustedAgentCommandPositional> trustedArgs;
  bool logPromptBytes = false;
  // False for a program that takes its prompt as an argument: startChild
  // leaves standard input unconnected (the program reads an empty input)
  // and input stays null.
  bool connectStdin = true;
  // Where standard error goes instead of the tail of kStreamStderrTailBytes
  // (tail then stays null).
  std::shared_ptr<platform::Writer> stderrSink;
  // Called by finish with the built Result just before it is published.
  std::function<void(::kelm::agent::Result&)> beforePublish;
  Config cfg;
  Logger log;
  ExecOptions opts;
  std::string prompt;
  Clock* clock = nullptr;

  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeReader> stdoutPipe;
  std::shared_ptr<streamInputWriter> input;  // one lock over every writer of standard input
  std::shared_ptr<stderrTail> tail;
  std::string mcpPath;

  Session session = newSession();
  std::shared_ptr<Chan<std::monostate>> finished = std::make_shared<Chan<std::monostate>>(0);
  Chan<Error> inputResult{1};
  std::thread inputThread;
  // Made by startWorkers before the run worker; readAndWait (or a run
  // worker of its own) hands it the watch.
  streamContextWatcher watcher;
  // Closes standard input once, whoever asks first.
  onceCloser closeInput{[this] { onCloseInput(); }};

  // Writes the prompt; sends its error (or none) to inputResult.
  virtual void inputWriter() = 0;
  virtual void runWorker() = 0;
  // Called by sendPromptLine when the prompt could not be written, after
  // standard input was closed and before the error is reported.
  virtual void onPromptWriteFailed() {}
  // What closing standard input ends; the pipe by default.
  virtual void onCloseInput() {
    if (input) input->Close();
  }

  // Fills cfg, log, opts, prompt and clock; clk may be null (the real clock).
  void init(const char* agentName, const Config& config, ExecOptions options, const std::string& text, Clock* clk);
  // The configured executable (else the agent's name) looked up on PATH,
  // then the run context (ctx, cancel) from parent and the options' timeout.
  // Fails with "<agent> executable not found at <exe>", leaving no context.
  kelm::Result<std::string> open(const Context& parent);
  // Writes a managed MCP configuration to a temporary file kept in mcpPath
  // and appends "--mcp-config <path>" to args; nothing without one. Fails
  // with the write error, wrapped in wrapContext when it is not empty, after
  // ending the run context.
  Status addMcpConfig(std::vector<std::string>& args, std::string_view wrapContext);
  // The usual set-up of the built cmd: no console window, the command line
  // logged, waitDelay to drain pipes after exit, the options' working folder.
  void configureCommand(const std::vector<std::string>& args, Duration waitDelay);
  // The launch failure after the run context exists: cancels it, removes the
  // MCP file, returns err.
  kelm::Result<Session> failLaunch(Error err);
  // A run whose workers could not all be made: ends and waits for the
  // started child (when there is one), joins the input writer and the
  // context watcher, ends the run context and removes the MCP file.
  void abandonStartedRun();
  // Takes the pipes (standard input only under connectStdin), the stderr
  // tail and starts cmd in an owned process tree ("<agent> stdout pipe",
  // "<agent> stdin pipe", "start <agent>").
  Error startChild();

  // The input writer of a one-line prompt: writes line (or takes its build
  // error), on error closes input and calls onPromptWriteFailed, and sends
  // the error (or none) to inputResult.
  void sendPromptLine(const kelm::Result<std::string>& line);
  // The input writer of a prompt handed over as plain text: writes it as it
  // is, closes input whatever the outcome (the agent reads its prompt to the
  // end of input before it starts) and sends the error (or none) to
  // inputResult.
  void sendRawPromptAndClose();

  // What the reading loop leaves to the backend's decision.
  struct readEnd {
    Error waitErr;
    Error inputErr;
    Duration duration{0};
  };
  // The run worker's frame: reads lines into handleLine until the stream
  // ends or stopReading (when given) says so after a line (a read error goes
  // to scanErr and closes the pipe, so the child never blocks on it), calls
  // afterRead (when given), optionally closes input, waits for the child,
  // stops the watcher and collects the input writer's error.
  readEnd readAndWait(const streamContextWatch& watch, const std::function<void(std::string_view)>& handleLine,
                      Error& scanErr, bool closeInputAtEnd, TimePoint start,
                      const std::function<bool()>& stopReading = {}, const std::function<void()>& afterRead = {});
  // The watcher that only closes the pipes: the command's own cancel hook
  // ends the tree.
  streamContextWatch pipeOnlyWatch();

  // Logs "<agent> finished", builds the Result (dropping the session id when
  // the agent refused to resume; onRejected may then recount usage), removes the
  // MCP file before the Result is published, finishes the session and ends
  // the run context.
  void finish(streamFinal fin, Duration duration, const std::string& sessionID, std::vector<std::string> resumeTexts,
              usageMap usage, int64_t dropped, const std::function<void(usageMap&)>& onRejected = {});

  // The Session handed to the caller; starts the input writer, the context
  // watcher and the run worker, which keeps run alive. The worker belongs to
  // the Session: the last copy of it to go waits until the worker has ended.
  // A thread that cannot be made fails the run ("start <agent> input writer:
  // …", "start <agent> context watcher: …", "start <agent> run worker: …")
  // after its child has been ended and waited for.
  static kelm::Result<Session> startWorkers(const std::shared_ptr<streamRun>& run);
  // How startWorkers makes its threads; tests hand in one that fails.
  ThreadStarter startThread = StartThread;
};

// The counters every stream state keeps, and the outcome's fields, copied
// into the observation record.
template <typename State>
streamProtocolObservation streamObservation(const char* agent, const Config& cfg, std::string model,
                                            const Error& waitErr, const State& state, const streamOutcome& outcome) {
  streamProtocolObservation obs;
  obs.provider = agent;
  obs.cli_version = cfg.CLIVersion;
  obs.model = std::move(model);
  obs.exit_code = streamProcessExitCode(waitErr);
  obs.event_count = state.eventCount;
  obs.invalid_event_count = state.invalidEventCount;
  obs.assistant_event_count = state.assistantEventCount;
  obs.tool_use_count = state.toolUseCount;
  obs.saw_result = outcome.sawResult;
  obs.result_is_error = outcome.resultIsError;
  obs.result_bytes = static_cast<int64_t>(outcome.resultText.size());
  obs.last_assistant_bytes = static_cast<int64_t>(outcome.lastAssistantText.size());
  obs.scanner_error = static_cast<bool>(outcome.scanErr);
  obs.unreadable_assistant_count = state.unreadableAssistantCount;
  return obs;
}

// Whether ANTHROPIC_BASE_URL is configured to a non-blank value.
bool anthropicBaseURLConfigured(const Config& cfg);

}  // namespace kelm::agent
