/*
 * Carries one agent run from its set-up to the published Result. After init, open and the command
 * set-up, startChild connects the pipes and starts the process, and startWorkers creates the input
 * writer, the context watcher and the run worker, in that order. The input writer leaves its
 * outcome in inputResult; readAndWait drains standard output, waits for the child and collects
 * that outcome, and finish builds the Result. failLaunch and abandonStartedRun undo a run that
 * does not get that far.
 */
#include "agent/stream/stream_run.h"

#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/mcp_config.h"
#include "agent/process/process_tree.h"
#include "agent/process/stderr_tail.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

void streamRun::init(const char* agentName, const Config& config, ExecOptions options, const std::string& text,
                     Clock* clk) {
  agent = agentName;
  cfg = config;
  log = config.Logger ? *config.Logger : DefaultLogger();
  opts = std::move(options);
  prompt = text;
  // Held as a bare pointer, so a clock passed in has to outlive the run.
  clock = clk ? clk : &RealClock();
}

kelm::Result<std::string> streamRun::open(const Context& parent) {
  std::string exe = cfg.ExecutablePath.empty() ? agent : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "{} executable not found at {}", agent, Quote(exe)));
  // From here on a failing launch has to call cancel, as failLaunch does.
  std::tie(ctx, cancel) = runContext(parent, opts.Timeout, *clock);
  return *found;
}

Status streamRun::addMcpConfig(std::vector<std::string>& args, std::string_view wrapContext) {
  if (!hasManagedMcpConfig(opts.McpConfig)) return {};
  auto path = writeMcpConfigToTemp(opts.McpConfig);
  if (!path) {
    cancel();
    return Fail(wrapContext.empty() ? path.error() : Wrap(path.error(), std::string(wrapContext)));
  }
  // Kept so that finish, failLaunch and abandonStartedRun can remove the file. The arguments are
  // extended only once the file exists.
  mcpPath = *path;
  args.push_back("--mcp-config");
  args.push_back(*path);
  return {};
}

// Needs cmd to be built already. Of the prompt, at most its size in bytes is handed to the log
// call, not its text.
void streamRun::configureCommand(const std::vector<std::string>& args, Duration waitDelay) {
  hideAgentWindow(*cmd);
  if (logPromptBytes) {
    logAgentCommandWithPrompt(cfg, cmd.get(), args, trustedArgs, static_cast<int64_t>(prompt.size()));
  } else {
    logAgentCommand(cfg, cmd.get(), args, trustedArgs);
  }
  cmd->WaitDelay = waitDelay;
  if (!opts.Cwd.empty()) cmd->Dir = opts.Cwd;
}

void streamRun::sendPromptLine(const kelm::Result<std::string>& line) {
  Error err;
  if (!line) {
    err = line.error();
  } else if (auto st = input->Write(*line); !st) {
    err = st.error();
  }
  if (err) {
    closeInput();
    onPromptWriteFailed();
  }
  // Sent even when there is no error, because readAndWait blocks until something arrives. The
  // channel has room for one value, so this thread does not wait for the reader.
  inputResult.try_send(err);
}

// The write error is stored before the close and reaches the run through inputResult alone;
// onPromptWriteFailed is not called here.
void streamRun::sendRawPromptAndClose() {
  Error err;
  if (auto st = input->Write(prompt); !st) err = st.error();
  closeInput();
  inputResult.try_send(err);
}

kelm::Result<Session> streamRun::failLaunch(Error err) {
  cancel();
  cleanupMcpConfigTemp(mcpPath);
  return Fail(std::move(err));
}

Error streamRun::startChild() {
  auto out = cmd->StdoutPipe();
  const char* name = label ? label : agent;
  if (!out) return Wrapf(out.error(), "{} stdout pipe", name);
  stdoutPipe = *out;
  if (connectStdin) {
    auto in = cmd->StdinPipe();
    if (!in) return Wrapf(in.error(), "{} stdin pipe", name);
    input = std::make_shared<streamInputWriter>(*in);
  }

  if (stderrSink) {
    cmd->Stderr = stderrSink;
  } else {
    tail = newStderrTail(newLogWriter(log, name));
    cmd->Stderr = tail;
  }

  if (auto st = startOwnedProcessTree(*cmd, &log); !st) {
    // The input pipe may already be open although no child will read it. The context and the MCP
    // file are left to the caller, which still has failLaunch for them.
    closeInput();
    return Wrapf(st.error(), "start {}", agent);
  }
  log.Info(fmt::format("{} started", agent), {{"pid", cmd->Pid()}, {"cwd", opts.Cwd}, {"model", opts.Model}});
  return {};
}

// The closure holds a bare this, so the watcher must be joined before the run goes; readAndWait
// does that.
streamContextWatch streamRun::pipeOnlyWatch() {
  return streamContextWatch{
      .runCtx = ctx,
      .finished = finished,
      .closeInput = [this] { closeInput(); },
      .cmd = nullptr,
      .grace = Duration::zero(),
      .clock = clock,
      .stdoutPipe = stdoutPipe,
  };
}

streamRun::readEnd streamRun::readAndWait(const streamContextWatch& watch,
                                          const std::function<void(std::string_view)>& handleLine, Error& scanErr,
                                          bool closeInputAtEnd, TimePoint start,
                                          const std::function<bool()>& stopReading,
                                          const std::function<void()>& afterRead) {
  // Handed over before the first read, so that a context ending during the loop can close the
  // pipes and unblock it.
  watcher.Watch(watch);
  lineScanner scanner = newAgentStreamScanner(stdoutPipe);
  while (auto line = scanner.Next()) {
    handleLine(*line);
    if (stopReading && stopReading()) break;
  }
  if (scanner.err()) {
    scanErr = scanner.err();
    // Closed, not only abandoned: the child must not block on a full pipe.
    stdoutPipe->Close();
  }
  // Runs while standard input is still open and before the child is waited for.
  if (afterRead) afterRead();
  if (closeInputAtEnd) closeInput();
  readEnd end;
  if (auto st = cmd->Wait(); !st) end.waitErr = st.error();
  // Closed after Wait, so the watcher stays on guard while the child is exiting. It must come
  // before the join below, which would otherwise wait for the context to end.
  finished->close();
  releaseProcessGroup(*cmd);
  watcher.Join();
  end.duration = clock->Now() - start;

  // Waits on a background context, because the run's own may have ended by now and the writer's
  // error would be lost. This relies on every inputWriter sending one value.
  if (auto r = inputResult.recv(Background())) end.inputErr = *r;
  if (inputThread.joinable()) inputThread.join();
  return end;
}

void streamRun::finish(streamFinal fin, Duration duration, const std::string& sessionID,
                       std::vector<std::string> resumeTexts, usageMap usage, int64_t dropped,
                       const std::function<void(usageMap&)>& onRejected) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  log.Info(fmt::format("{} finished", agent),
           {{"pid", cmd->Pid()}, {"status", fin.status}, {"duration", FormatDuration(ms)}});

  ::kelm::agent::Result r;
  r.Status = fin.status;
  r.Output = std::move(fin.output);
  r.Error = fin.error;
  r.DurationMs = ms.count();
  // The final error is examined for a refused resume too, ahead of the texts the backend
  // collected. That is why it was copied into the Result above, while the output was moved.
  resumeTexts.insert(resumeTexts.begin(), fin.error);
  if (checkResumeRejection &&
      resumeWasRejected(opts.ResumeSessionID, sessionID, fin.status == ResultFailed, resumeTexts)) {
    // Has to run before usage is moved into the Result below.
    if (onRejected) onRejected(usage);
    log.Info(fmt::format("{} resume was rejected; dropping session id and signalling fresh-session retry", agent),
             {{"requested_resume", opts.ResumeSessionID}, {"emitted_session", sessionID}});
    r.ResumeRejected = true;
  } else {
    r.SessionID = sessionID;
  }
  r.Usage = std::move(usage);

  // The MCP file goes before the Result, so a caller that has the Result
  // never finds the run's credentials-bearing file left behind.
  cleanupMcpConfigTemp(mcpPath);
  if (beforePublish) beforePublish(r);
  finishSession(session, std::move(r), dropped, &log, agent);
  cancel();
}

namespace {

// The run worker, joined when the last copy of its Session goes. A copy
// dropped on the worker's own thread cannot wait for it: the worker then
// ends by itself.
struct ownedRunWorker {
  std::thread worker;
  ~ownedRunWorker() {
    if (!worker.joinable()) return;
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the program, so the handle must be detached here.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
};

}  // namespace

void streamRun::abandonStartedRun() {
  // A run may have no command at all, or one that was not started; then there is no process to end
  // and closing the input is enough.
  if (cmd && cmd->started()) {
    // Ended first: a prompt write blocked on a full pipe then fails, and the
    // input writer can be closed and joined.
    signalProcessGroup(*cmd, SIGKILL);
    closeInput();
    if (stdoutPipe) stdoutPipe->Close();
    (void)cmd->Wait();
    releaseProcessGroup(*cmd);
  } else {
    closeInput();
  }
  // Joined after the input is closed, so that a writer still busy with the prompt can come to an
  // end.
  if (inputThread.joinable()) inputThread.join();
  watcher.Join();
  cancel();
  cleanupMcpConfigTemp(mcpPath);
}

kelm::Result<Session> streamRun::startWorkers(const std::shared_ptr<streamRun>& run) {
  Session s;
  // The caller gets a separate Session, and run->session is given no Workers. The worker's lambda
  // holds run, so owning the worker from there would make the run keep itself alive.
  s.Messages = run->session.Messages;
  s.Result = run->session.Result;
  // Captures a bare pointer, so this thread does not keep the run alive. It must be joined before
  // the run is destroyed, by the run worker or by abandonStartedRun.
  auto input = run->startThread([r = run.get()] { r->inputWriter(); });
  if (!input) {
    run->abandonStartedRun();
    return Fail(Wrapf(input.error(), "start {} input writer", run->agent));
  }
  // Stored before the run worker is created, because that worker joins it.
  run->inputThread = std::move(*input);
  // If this second thread is refused, the input writer is already running; abandonStartedRun ends
  // the child and joins the writer before the error is returned.
  if (auto st = run->watcher.Start(run->startThread); !st) {
    run->abandonStartedRun();
    return Fail(Wrapf(st.error(), "start {} context watcher", run->agent));
  }
  auto worker = run->startThread([run] {
    run->runWorker();
    // A run worker that handed the watcher no watch leaves it idle.
    run->watcher.Join();
  });
  if (!worker) {
    run->abandonStartedRun();
    return Fail(Wrapf(worker.error(), "start {} run worker", run->agent));
  }
  // Copies of the Session share this owner, so the join happens when the last copy goes.
  auto owned = std::make_shared<ownedRunWorker>();
  owned->worker = std::move(*worker);
  s.Workers = std::move(owned);
  return s;
}

// Looks at the configured Env alone. A value of blanks, such as "  ", counts as not configured.
bool anthropicBaseURLConfigured(const Config& cfg) {
  auto it = cfg.Env.find("ANTHROPIC_BASE_URL");
  return it != cfg.Env.end() && !TrimSpace(it->second).empty();
}

}  // namespace kelm::agent
