/*
 * Runs the daz program as an agent backend that exchanges frames over standard input and output,
 * and asks the same program for its model list. Execute validates the request, starts the runtime
 * in an owned process tree, sends one execute frame and hands the run to its workers. The run's
 * worker collects the runtime's frames into a state and turns that into a single result. When the
 * run context ends, the runtime is first sent a cancel frame and given time to finish. The run
 * object is shared with the workers, so its pipes, context and request id must be set before they
 * start.
 */
#include "agent/backends/daz/daz.h"

#include <fmt/format.h>

#include "agent/backends/daz/daz_protocol.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/line_scanner.h"
#include "agent/process/process_tree.h"
#include "agent/redact.h"
#include "agent/process/run_owned.h"
#include "agent/stream/stream_run.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace kelm::agent {

namespace {

// Serves as the name in logs and errors and also as the executable to look up when none is
// configured.
constexpr const char* kDazAgent = "daz";

struct dazRun : streamRun {
  // Ties the execute frame, the cancel frame and the handling of incoming frames to one request.
  std::string requestID;

  // The execute command is written by Execute itself; nothing else feeds
  // standard input until the canceller does.
  void inputWriter() override { inputResult.try_send(Error()); }
  void runWorker() override;
  void cancelThenEnd();
};

// On the end of the run context: one cancel frame, then up to
// kDazCancelGrace for the runtime to finish on its own. The watcher ends the
// tree afterwards unless the run finished meanwhile.
void dazRun::cancelThenEnd() {
  (void)input->Write(encodeDazCancel(requestID));  // a runtime that is gone cannot be asked
  // Waits under Background because the run context has already ended and would cut the wait short.
  auto timer = clock->NewTimer(kDazCancelGrace);
  (void)Select(Background(), {RecvCase(*finished), TimerCase(*timer)});
}

// Reads until the runtime is gone, then settles on one result. A terminal result from the runtime
// wins over everything else, so a cancel or a bad exit that comes after it does not change the
// status.
void dazRun::runWorker() {
  const TimePoint start = clock->Now();
  dazRunState state;
  Error scanErr;
  // The closeInput hook sends the cancel frame here and leaves the pipe open; the pipe is closed
  // at the end of this method.
  streamContextWatch watch{
      .runCtx = ctx,
      .finished = finished,
      .closeInput = [this] { cancelThenEnd(); },
      .cmd = cmd.get(),
      .grace = kDazTerminateGrace,
      .clock = clock,
      .stdoutPipe = stdoutPipe,
  };
  readEnd end = readAndWait(
      watch,
      [&](std::string_view raw) {
        std::string_view line = TrimSpace(raw);
        // Blank lines are skipped without counting as invalid frames.
        if (line.empty()) return;
        auto frame = decodeDazFrame(line);
        // An unreadable line is counted and passed over, so stray output does not end the run.
        if (!frame) {
          ++state.invalidFrames;
          return;
        }
        ++state.frames;
        handleDazFrame(requestID, *session.Messages, state, *frame);
      },
      scanErr, /*closeInputAtEnd=*/false, start);

  ::kelm::agent::Result r;
  if (state.result) {
    r = *state.result;
  } else {
    // Session id and usage seen so far are kept even though the run failed.
    r.Status = ResultFailed;
    r.SessionID = state.sessionID;
    r.Usage = state.usage;
    // The context is asked first because its end also brings the process down, which would
    // otherwise be reported as an exit error. The remaining causes go from specific to general: a
    // runtime that exits with status 1 before it was ready is reported as not ready, not by its
    // status.
    const Error ctxErr = ctx.Err();
    if (ctxErr && Is(ctxErr, ErrDeadlineExceeded())) {
      r.Status = ResultTimeout;
      r.Error = fmt::format("daz timed out after {}", FormatDuration(opts.Timeout));
    } else if (ctxErr) {
      r.Status = ResultCancelled;
      r.Error = "daz execution cancelled";
    } else if (scanErr) {
      r.Error = fmt::format("read dsh event stream: {}", scanErr.Message());
    } else if (!state.protocolError.empty()) {
      r.Error = state.protocolError;
    } else if (!state.ready) {
      r.Error = "daz exited before the runtime protocol became ready";
    } else if (end.waitErr) {
      r.Error = fmt::format("daz exited with error: {}", end.waitErr.Message());
    } else {
      r.Error = "daz exited without a terminal result";
    }
  }
  // What the runtime printed on standard error reaches the server and the
  // logs; credentials in it are masked first.
  r.Error = withAgentStderr(r.Error, kDazAgent, redact::Text(tail->Tail()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.duration);
  r.DurationMs = ms.count();
  log.Info("daz finished", {{"pid", cmd->Pid()},
                            {"status", r.Status},
                            {"duration", FormatDuration(ms)},
                            {"frames", state.frames},
                            {"invalid_frames", state.invalidFrames}});
  closeInput();
  finishSession(session, std::move(r), 0, &log, agent);
  // Comes after ctx.Err() was read and the result delivered, so this cancel cannot turn a finished
  // run into a cancelled one.
  cancel();
}

}  // namespace

// Starts the program in its listing mode and gathers the models from its output. Once the process
// has started, errors are held back until it has been waited for and its group released.
kelm::Result<std::vector<Model>> discoverDazModels(const Context& ctx, const Command& command) {
  Command c = command;
  if (c.Path.empty()) c.Path = kDazAgent;
  // Points into the local copy c, so it is valid only inside this function.
  const Logger* logger = c.logger ? &*c.logger : nullptr;
  auto cmd = c.exec(ctx, {"--profile", "kelm", "--list-models"});
  hideAgentWindow(*cmd);
  cmd->WaitDelay = kDazListingPipeWait;
  auto out = cmd->StdoutPipe();
  if (!out) return Fail(out.error());
  if (auto st = startOwnedProcessTree(*cmd, logger); !st) return Fail(st.error());
  std::vector<Model> models;
  lineScanner scanner = newAgentStreamScanner(*out);
  while (auto line = scanner.Next()) {
    // Lines that are not a models frame are ignored, and several frames add up to one list.
    if (auto listed = decodeDazModelsFrame(TrimSpace(*line))) {
      models.insert(models.end(), listed->begin(), listed->end());
    }
  }
  Error readErr = scanner.err();
  // Nobody reads the pipe after a read error; closing it keeps the program from blocking on a full
  // pipe while Wait waits for it.
  if (readErr) (*out)->Close();
  Error waitErr;
  if (auto st = cmd->Wait(); !st) waitErr = st.error();
  releaseProcessGroup(*cmd);
  // The read error goes first, since closing the pipe early can itself make the program fail.
  if (readErr) return Fail(readErr);
  if (waitErr) return Fail(waitErr);
  // An empty list is an error, so a successful return holds at least one model.
  if (models.empty()) return Fail(Errorf("daz returned an empty model catalog"));
  return models;
}

std::vector<std::string> dazLaunchArgs() { return {"--profile", "kelm", "--stdio"}; }

// Until the run context exists, a failure simply returns; later ones go through failLaunch. A
// returned session means that the execute frame has been written.
kelm::Result<Session> dazBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<dazRun>();
  run->init(kDazAgent, cfg, std::move(opts), prompt, clock);
  // The opts parameter was moved into the run, so everything below must read this reference
  // instead.
  const ExecOptions& o = run->opts;
  const Logger& log = run->log;

  std::string exe = cfg.ExecutablePath.empty() ? kDazAgent : cfg.ExecutablePath;
  // Only checks that the program can be found; the command below is still built from exe.
  if (auto found = platform::LookPath(exe); !found) {
    return Fail(Wrapf(found.error(), "daz executable not found at {}", Quote(exe)));
  }
  auto model = parseDazModelID(o.Model);
  if (!model) return Fail(model.error());
  auto servers = buildDazMCPServers(o.McpConfig, &log);
  if (!servers) return Fail(Wrap(servers.error(), "daz: invalid mcp_config"));

  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *run->clock);
  Command command = commandAt(cfg, exe);
  run->cmd = command.exec(run->ctx, dazLaunchArgs());
  platform::Cmd& cmd = *run->cmd;
  hideAgentWindow(cmd);
  // The end of the run context must not end the runtime by itself: the
  // canceller asks it to stop first.
  cmd.Cancel = [] { return Error(); };
  cmd.WaitDelay = kStreamWaitDelay;
  if (!o.Cwd.empty()) cmd.Dir = o.Cwd;
  cmd.Env = buildEnv(cfg.Env);

  auto out = cmd.StdoutPipe();
  if (!out) return run->failLaunch(Wrap(out.error(), "daz stdout pipe"));
  run->stdoutPipe = *out;
  auto in = cmd.StdinPipe();
  if (!in) return run->failLaunch(Wrap(in.error(), "daz stdin pipe"));
  run->input = std::make_shared<streamInputWriter>(*in);
  // Standard error goes to the log as it arrives, and its tail is kept for the error text of the
  // result.
  run->tail = newStderrTail(newLogWriter(log, "dsh"));
  cmd.Stderr = run->tail;
  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    run->closeInput();
    return run->failLaunch(Wrap(st.error(), "start dsh"));
  }

  run->requestID = cfg.TaskID;
  // Without a task id the clock supplies one: a time of 5 seconds since the epoch gives
  // "kelm-5000000000".
  if (run->requestID.empty()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(run->clock->Now().time_since_epoch());
    run->requestID = fmt::format("kelm-{}", ns.count());
  }
  // The fields are filled by position and several are plain strings, so swapping two of them would
  // still compile.
  dazExecuteCommand exec{run->requestID, o.Cwd, run->prompt, o.ResumeSessionID, *model, o.ThinkingLevel, *servers};
  // Written before the workers start, so no cancel frame can get ahead of it. If the write fails
  // the process is already running, and it must be killed, waited for and its group released
  // before the error is returned.
  if (auto st = run->input->Write(encodeDazExecute(exec)); !st) {
    signalProcessGroup(cmd, SIGKILL);
    (void)cmd.Wait();
    releaseProcessGroup(cmd, *run->clock);
    run->closeInput();
    return run->failLaunch(Wrap(st.error(), "send dsh execute command"));
  }
  log.Info("daz started", {{"pid", cmd.Pid()}, {"cwd", o.Cwd}, {"model", o.Model}});
  // Passing the shared pointer lets the run outlive this call.
  return streamRun::startWorkers(run);
}

std::unique_ptr<Backend> newDazBackend(Config cfg) { return std::make_unique<dazBackend>(std::move(cfg)); }

}  // namespace kelm::agent
