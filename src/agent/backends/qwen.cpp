/*
 * Runs one qwen process per Execute call and turns its stream-json output into messages and one
 * final Result. Execute resolves the program, builds the arguments, sets up the pipes, starts the
 * child and returns the session, while two threads carry on. inputWriter feeds the prompt and
 * closes standard input; runWorker reads the output, waits for the process and reports. Both work
 * on one qwenRun, which the worker's shared_ptr keeps alive, and the worker joins the input thread
 * and the watcher before it finishes the session.
 */
#include "agent/backends/qwen.h"

#include <thread>
#include <variant>

#include "agent/backends/qwen_stream.h"
#include "agent/child_env.h"
#include "agent/command.h"
#include "agent/command_log.h"
#include "agent/launch_args.h"
#include "agent/mcp_config.h"
#include "agent/process_tree.h"
#include "agent/redact.h"
#include "agent/script_shim.h"
#include "agent/stderr_tail.h"
#include "agent/stream/stream_frame.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

constexpr const char* kAgent = "qwen";

// Everything one run shares between its workers; nothing outlives the run.
struct qwenRun {
  Config cfg;
  Logger log;
  ExecOptions opts;
  std::string prompt;
  Clock* clock = nullptr;

  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeReader> stdoutPipe;
  std::shared_ptr<streamInputWriter> input;
  std::shared_ptr<stderrTail> tail;
  // Stays empty unless a managed MCP config was written. Either the launch failure path or the
  // worker passes it to cleanupMcpConfigTemp.
  std::string mcpPath;

  Session session = newSession();
  // Carries no values: the worker closes it once the child has been waited for, before it joins
  // the watcher.
  std::shared_ptr<Chan<std::monostate>> finished = std::make_shared<Chan<std::monostate>>(0);
  // Room for one value, so inputWriter can leave its outcome and exit before the worker comes to
  // receive it.
  Chan<Error> inputResult{1};
  std::thread inputThread;
  // Closes standard input once, whoever asks first.
  onceCloser closeInput{[this] { input->Close(); }};

  void inputWriter();
  void runWorker();
};

void qwenRun::inputWriter() {
  Error err;
  if (auto st = input->Write(prompt); !st) err = st.error();
  // qwen reads the prompt to the end of its input before it starts.
  closeInput();
  // Sent on success too, as an empty Error, because runWorker waits for exactly one value.
  inputResult.try_send(err);
}

void qwenRun::runWorker() {
  // Taken on the worker thread, after Execute has started the child, so the launch itself is not
  // part of the reported duration.
  const TimePoint start = clock->Now();
  // Without cmd the watcher only closes the pipes; the command's cancel
  // hook ends the process tree.
  std::thread watcher = startStreamContextWatcher(streamContextWatch{
      .runCtx = ctx,
      .finished = finished,
      .closeInput = [this] { closeInput(); },
      .cmd = nullptr,
      .grace = Duration::zero(),
      .clock = clock,
      .stdoutPipe = stdoutPipe,
  });

  // The last argument marks a resumed run, for which the state does not take its usage from the
  // result event.
  qwenStreamState state(session.Messages, opts.Model, !opts.ResumeSessionID.empty());
  lineScanner scanner = newAgentStreamScanner(stdoutPipe);
  while (auto line = scanner.Next()) state.handleLine(*line);
  if (scanner.err()) {
    state.outcome.scanErr = scanner.err();
    // Closed, not only abandoned: the child must not block on a full pipe.
    stdoutPipe->Close();
  }
  // Kept apart from the input and scan errors, since finalizeStreamResult receives each of them
  // along with the context's error.
  Error waitErr;
  if (auto st = cmd->Wait(); !st) waitErr = st.error();
  // Closed before the join below, because the watcher was handed this channel.
  finished->close();
  releaseProcessGroup(*cmd);
  watcher.join();
  const Duration duration = clock->Now() - start;

  // Blocks until the writer has left its value. The thread does nothing after sending it, so the
  // join that follows is short.
  Error inputErr;
  if (auto r = inputResult.recv(Background())) inputErr = *r;
  if (inputThread.joinable()) inputThread.join();

  const streamOutcome& outcome = state.outcome;
  streamFinal fin = finalizeStreamResult(kAgent, opts.Timeout, ctx.Err(), inputErr, waitErr, outcome);
  // What the agent printed on standard error reaches the server and the
  // logs; credentials in it are masked first.
  fin.error = withAgentStderr(fin.error, kAgent, redact::Text(tail->Tail()));

  streamProtocolObservation obs;
  obs.provider = kAgent;
  obs.cli_version = cfg.CLIVersion;
  obs.model = state.model;
  obs.exit_code = streamProcessExitCode(waitErr);
  obs.event_count = state.eventCount;
  obs.invalid_event_count = state.invalidEventCount;
  obs.assistant_event_count = state.assistantEventCount;
  obs.tool_use_count = state.toolUseCount;
  obs.unreadable_assistant_count = state.unreadableAssistantCount;
  obs.saw_result = outcome.sawResult;
  obs.result_is_error = outcome.resultIsError;
  // Only the sizes of the texts go into the observation, not the texts themselves.
  obs.result_bytes = static_cast<int64_t>(outcome.resultText.size());
  obs.last_assistant_bytes = static_cast<int64_t>(outcome.lastAssistantText.size());
  obs.scanner_error = static_cast<bool>(outcome.scanErr);
  obs.last_event_type = state.lastEventType;
  logStreamProtocolObservation(log, obs);

  // The cast truncates to whole milliseconds: a run of 1234.9 ms is logged and reported as 1234.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  log.Info("qwen finished", {{"pid", cmd->Pid()}, {"status", fin.status}, {"duration", FormatDuration(ms)}});

  ::kelm::agent::Result r;
  r.Status = fin.status;
  r.Output = std::move(fin.output);
  r.Error = fin.error;
  r.DurationMs = ms.count();
  // qwen reports a refused resume in its error text only.
  if (resumeWasRejected(opts.ResumeSessionID, outcome.sessionID, fin.status == ResultFailed, {fin.error})) {
    log.Info("qwen resume was rejected; dropping session id and signalling fresh-session retry",
             {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", outcome.sessionID}});
    // SessionID is not set on this branch, so the Result does not hand the caller the refused
    // session again.
    r.ResumeRejected = true;
  } else {
    r.SessionID = outcome.sessionID;
  }
  r.Usage = std::move(state.reported);

  // The MCP file goes before the Result, so a caller that has the Result
  // never finds the run's credentials-bearing file left behind.
  cleanupMcpConfigTemp(mcpPath);
  finishSession(session, std::move(r), state.dropped.load(), &log, kAgent);
  // Comes last: cancelling before ctx.Err() was read above would make a completed run look
  // cancelled.
  cancel();
}

}  // namespace

// With Model "m1" and no resume id, the list is --output-format stream-json --model m1 --yolo,
// followed by whatever the filter keeps.
std::vector<std::string> buildQwenArgs(const Logger* logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"--output-format", "stream-json"};
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--resume");
    args.push_back(opts.ResumeSessionID);
  }
  args.push_back("--yolo");
  // An agent without a registered table gets an empty one, so the filter below can be called the
  // same way in both cases.
  const blockedArgTable* registered = blockedArgsFor(kAgent);
  const blockedArgTable blocked = registered ? *registered : blockedArgTable{};
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::pair<std::string, std::vector<std::string>> chooseQwenInvocation(const std::string& configured,
                                                                      const std::string& resolved,
                                                                      const std::vector<std::string>& args,
                                                                      const Logger* logger) {
  return chooseShimInvocation(kAgent, configured, resolved, args, logger);
}

// Nothing runs until startOwnedProcessTree succeeds. Up to then each failure returns an error and
// undoes what was set up; from then on the worker owns the cleanup.
kelm::Result<Session> qwenBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<qwenRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  // opts is moved from here, so the rest of the method reads the options through o.
  run->opts = std::move(opts);
  run->prompt = prompt;
  run->clock = clock ? clock : &RealClock();
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  std::string exe = cfg.ExecutablePath.empty() ? kAgent : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  // Returns before the run's context exists, so there is nothing to cancel yet.
  if (!found) return Fail(Wrapf(found.error(), "qwen executable not found at {}", Quote(exe)));

  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *run->clock);
  std::vector<std::string> args = buildQwenArgs(&log, o);
  if (hasManagedMcpConfig(o.McpConfig)) {
    auto path = writeMcpConfigToTemp(o.McpConfig);
    if (!path) {
      // Only the context has to be undone here, as no file path was recorded.
      run->cancel();
      return Fail(Wrap(path.error(), "write qwen mcp_config"));
    }
    // Stored in the run at once, so that both fail and the worker can find the file.
    run->mcpPath = *path;
    args.push_back("--mcp-config");
    args.push_back(*path);
  }
  // The common way out for failures from here to the start of the child: cancel the context,
  // remove the MCP file, then wrap the error.
  auto fail = [&](Error err) -> kelm::Result<Session> {
    run->cancel();
    cleanupMcpConfigTemp(run->mcpPath);
    return Fail(std::move(err));
  };

  resolvedCommand rc = commandAt(cfg, exe).execVia(run->ctx, chooseQwenInvocation, *found, args, &log);
  run->cmd = std::move(rc.cmd);
  platform::Cmd& cmd = *run->cmd;
  hideAgentWindow(cmd);
  logAgentCommand(cfg, &cmd, args, {});
  cmd.WaitDelay = waitDelay;
  if (!o.Cwd.empty()) cmd.Dir = o.Cwd;
  cmd.Env = buildEnv(cfg.Env);

  auto out = cmd.StdoutPipe();
  if (!out) return fail(Wrap(out.error(), "qwen stdout pipe"));
  auto in = cmd.StdinPipe();
  if (!in) return fail(Wrap(in.error(), "qwen stdin pipe"));
  run->stdoutPipe = *out;
  run->input = std::make_shared<streamInputWriter>(*in);

  run->tail = newStderrTail(newLogWriter(log, kAgent));
  cmd.Stderr = run->tail;

  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    // No thread has been started at this point, so this path closes the child's input itself.
    run->closeInput();
    return fail(Wrap(st.error(), "start qwen"));
  }
  log.Info("qwen started", {{"pid", cmd.Pid()}, {"cwd", o.Cwd}, {"model", o.Model}});

  Session s;
  // The caller gets the same queues the run writes to, taken before the worker exists.
  s.Messages = run->session.Messages;
  s.Result = run->session.Result;
  // Assigned before the worker starts, because the worker joins this member. The raw pointer is
  // enough: the worker holds the shared_ptr and joins this thread before it lets go.
  run->inputThread = std::thread([r = run.get()] { r->inputWriter(); });
  std::thread([run] { run->runWorker(); }).detach();
  return s;
}

std::unique_ptr<Backend> newQwenBackend(Config cfg) { return std::make_unique<qwenBackend>(std::move(cfg)); }

}  // namespace kelm::agent
