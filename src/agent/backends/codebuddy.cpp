#include "agent/backends/codebuddy.h"

#include <thread>
#include <utility>
#include <variant>

#include "agent/backends/claude_stream.h"
#include "agent/child_env.h"
#include "agent/command.h"
#include "agent/command_log.h"
#include "agent/launch_args.h"
#include "agent/mcp_config.h"
#include "agent/process_tree.h"
#include "agent/redact.h"
#include "agent/stderr_tail.h"
#include "agent/stream/stream_frame.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

constexpr const char* kAgent = "codebuddy";

kelm::Result<std::string> buildCodebuddyInput(const std::string& prompt) {
  nlohmann::ordered_json msg = {
      {"type", "user"},
      {"message", {{"role", "user"}, {"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", prompt}}})}}}};
  auto text = MarshalJSON(msg);
  if (!text) return Fail(Wrap(text.error(), "marshal codebuddy input"));
  return *text + "\n";
}

struct codebuddyRun {
  Config cfg;
  Logger log;
  ExecOptions opts;
  std::string prompt;
  Clock* clock = nullptr;

  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeReader> stdoutPipe;
  std::shared_ptr<streamInputWriter> input;  // one lock over the prompt and the control answers
  std::shared_ptr<stderrTail> tail;
  std::string mcpPath;

  Session session = newSession();
  std::shared_ptr<Chan<std::monostate>> finished = std::make_shared<Chan<std::monostate>>(0);
  Chan<Error> inputResult{1};
  std::thread inputThread;
  onceCloser closeInput{[this] { input->Close(); }};

  void inputWriter();
  void answerControlRequest(const claudeControlRequest& req);
  void runWorker();
};

void codebuddyRun::inputWriter() {
  Error err;
  auto line = buildCodebuddyInput(prompt);
  if (!line) {
    err = line.error();
  } else if (auto st = input->Write(*line); !st) {
    err = st.error();
  }
  if (err) closeInput();
  inputResult.try_send(err);
}

void codebuddyRun::answerControlRequest(const claudeControlRequest& req) {
  claudeControlRequestPayload payload;
  if (!decodeClaudeControlRequestPayload(req.request, payload)) return;
  auto answer = buildCodebuddyControlAllow(req.requestID, payload.input);
  if (!answer) {
    log.Warn("codebuddy: failed to marshal control response", {{"error", answer.error()}});
    return;
  }
  if (auto st = input->Write(*answer); !st) {
    log.Warn("codebuddy: failed to write control response", {{"error", st.error()}});
  }
}

void codebuddyRun::runWorker() {
  const TimePoint start = clock->Now();
  // Without cmd the watcher only closes the pipes: the command's own cancel
  // hook ends the tree.
  std::thread watcher = startStreamContextWatcher(streamContextWatch{
      .runCtx = ctx,
      .finished = finished,
      .closeInput = [this] { closeInput(); },
      .cmd = nullptr,
      .grace = Duration::zero(),
      .clock = clock,
      .stdoutPipe = stdoutPipe,
  });

  bool backgroundTask = false;
  claudeStreamState state(session.Messages, opts.Model, nullptr);
  state.readTerminalReason = false;
  state.onResult = [this] { closeInput(); };
  state.onSystem = [&backgroundTask](const claudeSDKMessage& ev) {
    if (codebuddySystemIsBackgroundTask(ev.subtype)) backgroundTask = true;
  };
  // On the run worker itself: answers are short and the input lock keeps
  // them whole against the prompt line.
  state.onControlRequest = [this](claudeControlRequest req) { answerControlRequest(req); };

  lineScanner scanner = newAgentStreamScanner(stdoutPipe);
  while (auto line = scanner.Next()) state.handleLine(*line);
  if (scanner.err()) {
    state.outcome.scanErr = scanner.err();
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

  streamOutcome& outcome = state.outcome;
  if (backgroundTask) outcome.policyFailure = kCodebuddyBackgroundTaskFailure;
  streamFinal fin = finalizeStreamResult(kAgent, opts.Timeout, ctx.Err(), inputErr, waitErr, outcome);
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
  obs.unreadable_assistant_count = state.unreadableAssistantCount;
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
  log.Info("codebuddy finished", {{"pid", cmd->Pid()}, {"status", fin.status}, {"duration", FormatDuration(ms)}});

  ::kelm::agent::Result r;
  r.Status = fin.status;
  r.Output = std::move(fin.output);
  r.Error = fin.error;
  r.DurationMs = ms.count();
  if (resumeWasRejected(opts.ResumeSessionID, outcome.sessionID, fin.status == ResultFailed, {fin.error, stderrText})) {
    log.Info("codebuddy resume was rejected; dropping session id and signalling fresh-session retry",
             {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", outcome.sessionID}});
    r.ResumeRejected = true;
  } else {
    r.SessionID = outcome.sessionID;
  }
  r.Usage = std::move(state.usage);

  cleanupMcpConfigTemp(mcpPath);
  finishSession(session, std::move(r), state.dropped.load(), &log, kAgent);
  cancel();
}

}  // namespace

std::vector<std::string> buildCodebuddyArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--verbose",
                                   "--permission-mode",
                                   "bypassPermissions",
                                   "--disallowedTools",
                                   "AskUserQuestion",
                                   "EnterPlanMode",
                                   "ExitPlanMode"};
  auto add = [&args](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  add("--model", opts.Model);
  add("--effort", opts.ThinkingLevel);
  if (opts.MaxTurns > 0) add("--max-turns", std::to_string(opts.MaxTurns));
  add("--append-system-prompt", opts.SystemPrompt);
  add("--resume", opts.ResumeSessionID);
  const blockedArgTable* registered = blockedArgsFor(kAgent);
  const blockedArgTable blocked = registered ? *registered : blockedArgTable{};
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::vector<std::string> buildCodebuddyEnv(const Config& cfg) {
  // Through the merge, not appended after it: the child must see exactly one
  // entry, whatever the inherited environment or the configuration says.
  std::map<std::string, std::string> extra = cfg.Env;
  extra["CODEBUDDY_CODE_DISABLE_BACKGROUND_TASKS"] = "1";
  return buildEnv(extra);
}

bool codebuddySystemIsBackgroundTask(std::string_view subtype) {
  subtype = TrimSpace(subtype);
  return subtype == "task_started" || subtype == "task_updated" || subtype == "task_progress" ||
         subtype == "task_notification";
}

std::optional<usageMap> codebuddyResultUsage(const std::string& runModel, const claudeSDKMessage& result) {
  auto [usage, reported] = claudeResultUsageSince(runModel, nullptr, result);
  if (!reported) return std::nullopt;
  return usage;
}

kelm::Result<std::string> buildCodebuddyControlAllow(const std::string& requestID, std::string_view rawInput) {
  nlohmann::json input = decodeJSONObject(rawInput).value_or(nlohmann::json::object());
  nlohmann::ordered_json answer = {
      {"type", "control_response"},
      {"response",
       {{"subtype", "success"},
        {"request_id", requestID},
        {"response",
         {{"allowed", true}, {"behavior", "allow"}, {"updatedInput", nlohmann::ordered_json(input)}}}}}};
  auto text = MarshalJSON(answer);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

kelm::Result<Session> codebuddyBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<codebuddyRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->opts = std::move(opts);
  run->prompt = prompt;
  run->clock = clock ? clock : &RealClock();
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  std::string exe = cfg.ExecutablePath.empty() ? kAgent : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "codebuddy executable not found at {}", Quote(exe)));

  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *run->clock);
  std::vector<std::string> args = buildCodebuddyArgs(&log, o);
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

  // The command keeps its own cancel hook: the run context's end ends the tree.
  run->cmd = commandAt(cfg, *found).exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  hideAgentWindow(cmd);
  logAgentCommand(cfg, &cmd, args, {});
  cmd.WaitDelay = waitDelay;
  if (!o.Cwd.empty()) cmd.Dir = o.Cwd;
  cmd.Env = buildCodebuddyEnv(cfg);

  auto out = cmd.StdoutPipe();
  if (!out) return fail(Wrap(out.error(), "codebuddy stdout pipe"));
  auto in = cmd.StdinPipe();
  if (!in) return fail(Wrap(in.error(), "codebuddy stdin pipe"));
  run->stdoutPipe = *out;
  run->input = std::make_shared<streamInputWriter>(*in);

  run->tail = newStderrTail(newLogWriter(log, kAgent));
  cmd.Stderr = run->tail;

  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    run->closeInput();
    return fail(Wrap(st.error(), "start codebuddy"));
  }
  log.Info("codebuddy started", {{"pid", cmd.Pid()}, {"cwd", o.Cwd}, {"model", o.Model}});

  Session s;
  s.Messages = run->session.Messages;
  s.Result = run->session.Result;
  run->inputThread = std::thread([r = run.get()] { r->inputWriter(); });
  std::thread([run] { run->runWorker(); }).detach();
  return s;
}

std::unique_ptr<Backend> newCodebuddyBackend(Config cfg) { return std::make_unique<codebuddyBackend>(std::move(cfg)); }

}  // namespace kelm::agent
