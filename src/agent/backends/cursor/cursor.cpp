/*
 * Runs cursor-agent as a child process for one prompt and turns its JSON stream into messages and
 * a single final result. Execute launches the child, attaches the background shell watcher and
 * then starts the workers, in that order, because each step uses what the one before created. The
 * worker feeds stdout lines to a stream state, and cursorFinalStatus then weighs that state
 * against the context, pipe and exit errors. The watcher is shared between the worker and the
 * callbacks on the returned session.
 */
#include "agent/backends/cursor/cursor.h"

#include <fmt/format.h>

#include "agent/backends/cursor/cursor_background_tools.h"
#include "agent/backends/cursor/cursor_stream.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/process/launch_args.h"
#include "agent/process/script_shim.h"
#include "agent/process/stderr_tail.h"
#include "agent/stream/stream_frame.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

constexpr const char* kCursorAgent = "cursor-agent";
constexpr const char* kLabel = "cursor";  // blocked-flag table, pipe errors, stderr prefix

// State of one run. tools is empty until Execute fills it after the child has started, and
// runWorker dereferences it without a check, so it must be set before the workers start.
struct cursorRun : streamRun {
  std::shared_ptr<cursorBackgroundTools> tools;

  void inputWriter() override { sendRawPromptAndClose(); }
  void runWorker() override;
};

// Reads the stream to its end, settles the status, logs what was seen and delivers the result. The
// order matters, since the status and the log both use counters that are complete only after
// readAndWait returns.
void cursorRun::runWorker() {
  const TimePoint start = clock->Now();
  cursorStreamState state(session.Messages, *tools, std::string(TrimSpace(opts.Model)), [this] { cancel(); });
  Error scanErr;

  // The watcher ends nothing itself: the command's cancel hook ends the
  // tree. It stops the background shells and unblocks both pipes.
  streamContextWatch watch = pipeOnlyWatch();
  watch.closeInput = [this] {
    tools->Close();
    closeInput();
  };
  // The callbacks refer to the local state, which therefore has to outlive this call. The status
  // below is computed from what they leave in it.
  readEnd end = readAndWait(
      watch, [&state](std::string_view line) { state.handleLine(line); }, scanErr,
      /*closeInputAtEnd=*/false, start, [&state] { return state.sawResult; }, [this] { tools->Close(); });

  // ctx.Err() is taken after reading has ended, so a deadline that passed during the run is
  // noticed. It changes nothing if a result had already arrived.
  cursorFinal fin = cursorFinalStatus(cursorFinalInputs{
      .sawResult = state.sawResult,
      .resultStatus = state.resultStatus,
      .resultError = state.resultError,
      .timeout = opts.Timeout,
      .ctxErr = ctx.Err(),
      .scanErr = scanErr,
      .lastError = state.lastError,
      .inputErr = end.inputErr,
      .waitErr = end.waitErr,
      .stderrTail = tail->Tail(),
      .eventCount = state.eventCount,
      .invalidEventCount = state.invalidEventCount,
      .lastEventType = state.lastEventType,
  });

  streamProtocolObservation obs;
  obs.provider = kCursorAgent;
  obs.cli_version = cfg.CLIVersion;
  obs.model = opts.Model;
  obs.exit_code = streamProcessExitCode(end.waitErr);
  obs.event_count = state.eventCount;
  obs.invalid_event_count = state.invalidEventCount;
  obs.assistant_event_count = state.assistantEventCount;
  obs.tool_use_count = state.toolUseCount;
  obs.saw_result = state.sawResult;
  obs.result_is_error = state.resultIsError;
  obs.result_bytes = state.resultBytes;
  obs.last_assistant_bytes = state.textBytes;
  // A read error after the result is not reported, in line with cursorFinalStatus, which ignores
  // it in that case.
  obs.scanner_error = scanErr && !state.sawResult;
  obs.last_event_type = state.lastEventType;
  obs.unhandled_event_type_count = state.unhandled.count;
  obs.unhandled_event_types = state.unhandled.summary();
  obs.unhandled_subtype_count = state.unhandledSubtypeCount;
  logStreamProtocolObservation(log, obs);
  if (state.unhandledSubtypeCount > 0) {
    log.Warn("cursor-agent ignored unhandled event subtypes", {{"count", state.unhandledSubtypeCount}});
  }
  if (state.unhandled.count > 0) {
    log.Warn("cursor-agent ignored unhandled event types",
             {{"count", state.unhandled.count}, {"types", obs.unhandled_event_types}});
  }

  streamFinal out{.status = fin.status, .output = {}, .error = fin.error};
  // Text from a run that did not complete is not handed out as output; only the error describes
  // such a run.
  if (fin.status == ResultCompleted) out.output = state.output;
  // The result's usage replaces the per-step usage and is not added to it, which would count the
  // same tokens twice. Step usage is what remains when the result had none or never came.
  usageMap usage = state.resultHadUsage ? std::move(state.resultUsage) : std::move(state.stepUsage);
  finish(std::move(out), end.duration, state.sessionID, {}, std::move(usage), state.dropped.load());
}

}  // namespace

// Puts the managed flags first and the filtered custom ones last. The prompt is not among them
// because it is sent through stdin. With only Model set to "m", the fixed flags are followed by
// --model m, and empty options leave out their flag as well as the value.
std::vector<std::string> buildCursorArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--yolo"};
  auto add = [&args](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  add("--workspace", opts.Cwd);
  add("--model", opts.Model);
  add("--resume", opts.ResumeSessionID);
  const blockedArgTable* registered = blockedArgsFor(kLabel);
  // Without a registered table an empty one is used, so no custom argument is blocked by it.
  const blockedArgTable blocked = registered ? *registered : blockedArgTable{};
  auto kept = filterCustomArgs(opts.CustomArgs, blocked, logger);
  args.insert(args.end(), kept.begin(), kept.end());
  return args;
}

// result_seen is fixed to false in the text, so this is only meant for runs that never got a
// result event.
std::string cursorFailureDiagnostic(std::string_view text, const Error& waitErr, const Error& scanErr,
                                    int64_t eventCount, int64_t invalidEventCount, std::string_view lastEventType) {
  return fmt::format(
      "{} (result_seen=false, exit_code={}, scanner_error={}, event_count={}, invalid_event_count={}, "
      "last_event_type={}); actions completed before finalization may already have taken effect",
      text, streamProcessExitCode(waitErr), static_cast<bool>(scanErr), eventCount, invalidEventCount, lastEventType);
}

// The first matching cause wins. A result event outranks everything, so a run that reported
// success stays completed even if the process then exits with code 1. Next come deadline and
// cancellation, then read errors, the stream's own last error, a failed prompt write and the exit
// status. An agent that reports an error and exits with 1 is thus described by its own message. A
// clean end without a result is still a failure.
cursorFinal cursorFinalStatus(const cursorFinalInputs& in) {
  cursorFinal f;
  if (in.sawResult) {
    f.status = in.resultStatus;
    f.error = in.resultError;
    if (f.status == ResultFailed && f.error.empty()) f.error = "cursor-agent returned an error result without details";
  } else if (in.ctxErr && Is(in.ctxErr, ErrDeadlineExceeded())) {
    f = {ResultTimeout, fmt::format("cursor-agent timed out after {}", FormatDuration(in.timeout))};
  } else if (in.ctxErr && Is(in.ctxErr, ErrCanceled())) {
    f = {ResultAborted, "execution cancelled"};
  } else if (in.scanErr) {
    f = {ResultFailed, fmt::format("cursor-agent stdout read error: {}", in.scanErr.Message())};
  } else if (!in.lastError.empty()) {
    f = {ResultFailed, in.lastError};
  } else if (in.inputErr) {
    f = {ResultFailed, fmt::format("cursor-agent prompt write failed: {}", in.inputErr.Message())};
  } else if (in.waitErr) {
    f = {ResultFailed, fmt::format("cursor-agent exited with error: {}", in.waitErr.Message())};
  } else {
    f = {ResultFailed, "cursor-agent stream ended without terminal result"};
  }
  // Done before the diagnostic and stderr are added; the stderr tail goes through the same
  // function separately below.
  if (!f.error.empty()) f.error = sanitizeAgentDiagnostic(f.error);
  // A failed result event speaks for itself; only a run that never got one
  // needs the stream's state and the agent's last words to be understood.
  if (f.status == ResultFailed && !in.sawResult) {
    f.error = cursorFailureDiagnostic(f.error, in.waitErr, in.scanErr, in.eventCount, in.invalidEventCount,
                                      in.lastEventType);
    f.error = withAgentStderr(f.error, kLabel, sanitizeAgentDiagnostic(in.stderrTail));
  }
  return f;
}

// Returns once the workers are started; the outcome arrives later through the session. Failures up
// to that point are returned directly instead.
kelm::Result<Session> cursorBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<cursorRun>();
  run->init(kCursorAgent, cfg, std::move(opts), prompt, clock);
  run->label = kLabel;
  run->checkResumeRejection = false;
  const Logger& log = run->log;
  // opts was moved into the run by init, so from here on the options must be read through this
  // reference.
  const ExecOptions& o = run->opts;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  std::vector<std::string> args = buildCursorArgs(&log, o);

  // The command keeps execVia's cancel hook: ending the run context ends the
  // whole owned tree.
  std::string exe = cfg.ExecutablePath.empty() ? kCursorAgent : cfg.ExecutablePath;
  resolvedCommand rc = commandAt(cfg, exe).execVia(run->ctx, chooseCursorInvocation, *found, args, &log);
  run->cmd = std::move(rc.cmd);
  run->configureCommand(args, waitDelay);
  run->cmd->Env = buildEnv(cfg.Env);

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  cursorBackgroundTools::Options toolOpts;
  toolOpts.clock = run->clock;
  // Takes the command, so it can only be built once the child has been started.
  run->tools = std::make_shared<cursorBackgroundTools>(run->ctx, *run->cmd, run->session.Messages, log, toolOpts);
  // The child is already running here, so the run has to be abandoned before returning, or the
  // process would be left without a reader.
  if (auto st = run->tools->Watching(); !st) {
    run->abandonStartedRun();
    return Fail(Wrapf(st.error(), "start {} background shell watcher", kCursorAgent));
  }

  auto started = streamRun::startWorkers(run);
  if (!started) return Fail(started.error());
  Session s = std::move(*started);
  // Bound to the tools alone, which stay safe to ask once the run is over.
  std::shared_ptr<cursorBackgroundTools> tools = run->tools;
  s.ToolActivity = [tools] {
    auto [n, at] = tools->Activity();
    // A negative count becomes 0 before the cast, since -1 would turn into 4294967295.
    return std::make_pair(static_cast<uint32_t>(n < 0 ? 0 : n), at);
  };
  s.InterruptBackgroundTools = [tools] { return tools->Interrupt(); };
  s.TerminalObserved = [tools] { return tools->TerminalObserved(); };
  return s;
}

std::unique_ptr<Backend> newCursorBackend(Config cfg) { return std::make_unique<cursorBackend>(std::move(cfg)); }

}  // namespace kelm::agent
