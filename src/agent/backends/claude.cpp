#include "agent/backends/claude.h"

#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/backends/claude_args.h"
#include "agent/backends/claude_session_usage.h"
#include "agent/backends/claude_stream.h"
#include "agent/backends/claude_supplement.h"
#include "agent/child_env.h"
#include "agent/command.h"
#include "agent/command_log.h"
#include "agent/mcp_config.h"
#include "agent/process_tree.h"
#include "agent/redact.h"
#include "agent/stderr_tail.h"
#include "agent/stream/stream_frame.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

constexpr const char* kAgent = "claude";

// Everything one run shares between its workers; nothing outlives the run.
struct claudeRun {
  Config cfg;
  Logger log;
  ExecOptions opts;
  std::string prompt;
  Clock* clock = nullptr;

  Context parent;  // the caller's context
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeReader> stdoutPipe;
  std::shared_ptr<claudeInputWriter> input;
  std::shared_ptr<stderrTail> tail;
  std::string mcpPath;
  std::optional<claudeUsageSnapshot> snapshot;
  // Mid-run input; only when the options ask for it.
  std::shared_ptr<claudeSupplementSession> supplement;

  Session session = newSession();
  std::shared_ptr<Chan<std::monostate>> finished = std::make_shared<Chan<std::monostate>>(0);
  Chan<Error> inputResult{1};
  std::thread inputThread;
  streamControlWorkers controls;
  // Closes standard input once, whoever asks first; a mid-run input session
  // ends here too, so no guidance waits for a turn that can no longer take it.
  onceCloser closeInput{[this] {
    input->Close();
    if (supplement) supplement->end();
  }};

  void inputWriter();
  void runWorker();
  // A control request, answered on a worker of its own so the reader never
  // waits for the child to take an answer.
  void dispatchControlRequest(claudeControlRequest req);
};

void claudeRun::inputWriter() {
  if (supplement) {
    // The hooks must be registered before the turn starts; a program that
    // does not take them still runs the turn, only without mid-run input.
    if (Error e = supplement->initialize(*input, kClaudeSupplementInitializeLimit)) {
      log.Warn("Claude additional messages unavailable; continuing normally", {{"error", e}});
      supplement->end();
    }
  }
  Error err;
  auto line = buildClaudeInput(prompt);
  if (!line) {
    err = line.error();
  } else if (auto st = input->Write(*line); !st) {
    err = st.error();
  }
  if (err) closeInput();
  inputResult.try_send(err);
}

void claudeRun::dispatchControlRequest(claudeControlRequest req) {
  if (supplement) {
    // Prepared here, on the run worker, so callbacks take texts in the order
    // the program sent them; written on a worker like every other answer.
    if (auto answer = supplement->prepareHook(req)) {
      controls.Spawn([this, answer = std::move(*answer)]() mutable -> Error {
        Error err = answer.write(*input);
        // A hook answer the program never gets leaves the turn waiting on
        // it: the run cannot go on.
        if (err) cancel();
        return err;
      });
      return;
    }
  }
  controls.Spawn([this, req = std::move(req)]() -> Error {
    handleControlRequest(*input, log, req);
    return {};
  });
}

void claudeRun::runWorker() {
  const TimePoint start = clock->Now();
  std::thread watcher = startStreamContextWatcher(streamContextWatch{
      .runCtx = ctx,
      .finished = finished,
      .closeInput = [this] { closeInput(); },
      .cmd = cmd.get(),
      .grace = claudeTerminateGrace(),
      .clock = clock,
      .stdoutPipe = stdoutPipe,
  });

  const usageMap* baseline = snapshot && snapshot->baseline ? &*snapshot->baseline : nullptr;
  claudeStreamState state(session.Messages, opts.Model, baseline);
  state.onResult = [this] { closeInput(); };
  state.onControlRequest = [this](claudeControlRequest req) { dispatchControlRequest(std::move(req)); };
  if (supplement) state.onControlResponse = [this](std::string_view raw) { supplement->handleResponse(raw); };

  lineScanner scanner = newAgentStreamScanner(stdoutPipe);
  while (auto line = scanner.Next()) state.handleLine(*line);
  if (scanner.err()) {
    state.outcome.scanErr = scanner.err();
    // Closed, not only abandoned: the child must not block on a full pipe.
    stdoutPipe->Close();
  }
  closeInput();
  Error waitErr;
  if (auto st = cmd->Wait(); !st) waitErr = st.error();
  finished->close();
  releaseProcessGroup(*cmd);
  watcher.join();
  const Duration duration = clock->Now() - start;

  Error inputErr;
  if (auto r = inputResult.recv(Background())) inputErr = *r;
  if (inputThread.joinable()) inputThread.join();
  controls.Wait();
  if (!inputErr) inputErr = controls.TakeError();

  streamOutcome& outcome = state.outcome;
  usageMap usage = std::move(state.usage);
  if (state.asyncLaunch) outcome.policyFailure = kClaudeAsyncLaunchFailure;
  if (!outcome.sawResult && snapshot) {
    auto appended = snapshot->appendedCostStateUsage();
    if (!appended) {
      log.Warn("claude final cost state unavailable; keeping stream usage fallback", {{"error", appended.error()}});
    } else if (*appended) {
      usage = subtractClaudeUsage(**appended, baseline);
    }
  }

  const Error ctxErr = ctx.Err();
  if (supplement && inputErr && !parent.Done() && outcome.failureText.empty() && ctxErr != ErrDeadlineExceeded()) {
    outcome.failureText = fmt::format("claude input/control protocol failed: {}", inputErr.Message());
  }
  streamFinal fin = finalizeStreamResult(kAgent, opts.Timeout, ctxErr, inputErr, waitErr, outcome);
  // What the agent printed on standard error reaches the server and the
  // logs; credentials in it are masked first.
  const std::string stderrText = redact::Text(tail->Tail());
  fin.error = withAgentStderr(fin.error, kAgent, stderrText);

  streamProtocolObservation obs;
  obs.provider = kAgent;
  obs.cli_version = cfg.CLIVersion;
  obs.model = opts.Model;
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
  if (auto it = cfg.Env.find("ANTHROPIC_BASE_URL"); it != cfg.Env.end()) {
    obs.anthropic_base_url_configured = !TrimSpace(it->second).empty();
  }
  logStreamProtocolObservation(log, obs);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  log.Info("claude finished", {{"pid", cmd->Pid()}, {"status", fin.status}, {"duration", FormatDuration(ms)}});

  ::kelm::agent::Result r;
  r.Status = fin.status;
  r.Output = std::move(fin.output);
  r.Error = fin.error;
  r.DurationMs = ms.count();
  const bool failed = fin.status == ResultFailed;
  if (resumeWasRejected(opts.ResumeSessionID, outcome.sessionID, failed, {fin.error, stderrText})) {
    if (state.retainedResult) {
      auto [recount, reported] = claudeResultUsageSince(opts.Model, nullptr, *state.retainedResult);
      if (reported) usage = std::move(recount);
    }
    log.Info("claude resume was rejected; dropping session id and signalling fresh-session retry",
             {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", outcome.sessionID}});
    r.ResumeRejected = true;
  } else {
    r.SessionID = outcome.sessionID;
  }
  r.Usage = std::move(usage);

  // The MCP file goes before the Result, so a caller that has the Result
  // never finds the run's credentials-bearing file left behind.
  cleanupMcpConfigTemp(mcpPath);
  finishSession(session, std::move(r), state.dropped.load(), &log, kAgent);
  cancel();
}

}  // namespace

kelm::Result<Session> claudeBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<claudeRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->opts = std::move(opts);
  run->prompt = prompt;
  run->clock = clock ? clock : &RealClock();
  run->parent = parent;
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  std::string exe = cfg.ExecutablePath.empty() ? kAgent : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "claude executable not found at {}", Quote(exe)));

  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *run->clock);
  if (o.EnableTaskSupplement) run->supplement = std::make_shared<claudeSupplementSession>(run->ctx, *run->clock);
  std::vector<std::string> args = buildClaudeArgs(&log, o);
  if (hasManagedMcpConfig(o.McpConfig)) {
    auto path = writeMcpConfigToTemp(o.McpConfig);
    if (!path) {
      run->cancel();
      return Fail(path.error());
    }
    run->mcpPath = *path;
    args.push_back("--mcp-config");
    args.push_back(*path);
  }
  auto fail = [&](Error err) -> kelm::Result<Session> {
    run->cancel();
    cleanupMcpConfigTemp(run->mcpPath);
    return Fail(std::move(err));
  };

  run->cmd = commandAt(cfg, *found).exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  hideAgentWindow(cmd);
  // The context watcher ends the tree in an orderly way; the command's own
  // hook would kill it outright.
  cmd.Cancel = [] { return Error(); };
  logAgentCommand(cfg, &cmd, args, {});
  cmd.WaitDelay = waitDelay;
  if (!o.Cwd.empty()) cmd.Dir = o.Cwd;
  cmd.Env = buildEnv(cfg.Env);
  (void)claudeRootSudoPreflight(args, *cmd.Env);

  if (!o.ResumeSessionID.empty()) {
    auto snap = captureClaudeUsageSnapshot(*cmd.Env, cmd.Dir, o.ResumeSessionID);
    if (snap) {
      run->snapshot = std::move(*snap);
    } else {
      log.Warn("claude usage baseline unavailable; falling back to reported totals", {{"error", snap.error()}});
    }
  }

  auto out = cmd.StdoutPipe();
  if (!out) return fail(Wrap(out.error(), "claude stdout pipe"));
  auto in = cmd.StdinPipe();
  if (!in) return fail(Wrap(in.error(), "claude stdin pipe"));
  run->stdoutPipe = *out;
  run->input = std::make_shared<claudeInputWriter>(*in);

  run->tail = newStderrTail(newLogWriter(log, kAgent));
  cmd.Stderr = run->tail;

  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    run->closeInput();
    return fail(Wrap(st.error(), "start claude"));
  }
  log.Info("claude started", {{"pid", cmd.Pid()}, {"cwd", o.Cwd}, {"model", o.Model}});

  Session s;
  s.Messages = run->session.Messages;
  s.Result = run->session.Result;
  if (run->supplement) {
    // The session outlives the run's own workers when a guidance worker still
    // holds these; after the run it only answers with the cancellation error.
    s.Supplement = [sup = run->supplement](const Context& c, const std::string& text) {
      return sup->supplement(c, text);
    };
    s.SupplementReady = [sup = run->supplement] { return sup->ready(); };
  }
  run->inputThread = std::thread([r = run.get()] { r->inputWriter(); });
  std::thread([run] { run->runWorker(); }).detach();
  return s;
}

std::unique_ptr<Backend> newClaudeBackend(Config cfg) { return std::make_unique<claudeBackend>(std::move(cfg)); }

}  // namespace kelm::agent
