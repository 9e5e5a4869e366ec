/*
 * Runs one prompt turn against a child process that speaks ACP over its stdin and stdout, and
 * reports it as a stream of messages and one result. Execute prepares the arguments, environment
 * and pipes, starts the child and its reader threads, and returns the session while drive goes on
 * in a detached thread. drive sends initialize, then session/new or session/resume, perhaps
 * session/set_model, then session/prompt; the later steps need the session id the earlier ones
 * gave. Updates come in through the wireClient callbacks, which ignore messages until accepting is
 * set. Once drive runs, finish alone cleans up and delivers the result.
 */
#include "agent/backends/hermes/hermes.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/acp/acp_deliverable.h"
#include "agent/acp/acp_effort.h"
#include "agent/acp/acp_mcp_servers.h"
#include "agent/acp/acp_provider_sniffer.h"
#include "agent/acp/acp_resume.h"
#include "agent/acp/acp_updates.h"
#include "agent/acp/acp_usage.h"
#include "agent/backends/hermes/hermes_args.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/process/process_tree.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "platform/links.h"
#include "platform/path.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kBackend = "hermes";

// Everything one run shares between its tasks; nothing outlives the run.
struct hermesRun {
  Config cfg;
  Logger log;
  hermesTimings timings;
  ExecOptions opts;
  std::string prompt;
  std::string cwd;

  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeWriter> stdinPipe;
  std::shared_ptr<platform::PipeReader> stdoutPipe, stderrPipe;

  Session session = newSession();
  std::atomic<int64_t> dropped{0};
  // Holds one prompt outcome, so the callback can leave it with try_send without blocking the
  // reader, and drive can pick it up once the request has returned.
  std::shared_ptr<Chan<hermesPromptResult>> promptResults = std::make_shared<Chan<hermesPromptResult>>(1);
  // One slot is enough: several updates before the waiter looks merge into one pending signal.
  std::shared_ptr<signalQueue> activity = std::make_shared<signalQueue>(1);
  std::atomic<bool> accepting{false};
  // Messages accepted during the turn. Zero together with a refusal is what marks a resumed
  // session as lost.
  std::atomic<int64_t> messages{0};
  acpDeliverableTracker tracker;
  std::shared_ptr<acpProviderErrorSniffer> sniffer;

  // Null until Execute stores what startReader returns. awaitReaders dereferences it, so finish
  // may run only after that; the driver thread is started later for this reason.
  std::shared_ptr<signalQueue> stdoutDone;
  std::shared_ptr<signalQueue> stderrDone = std::make_shared<signalQueue>(0);
  std::shared_ptr<signalQueue> processExited = std::make_shared<signalQueue>(0);
  std::once_flag waitOnce;
  std::thread stderrPump;

  ojson mcpServers = ojson::array();
  std::unique_ptr<hermesClient> client;

  // Destroying a joinable std::thread calls std::terminate, so the pump is joined here if neither
  // awaitReaders nor failStart got to it.
  ~hermesRun() {
    if (stderrPump.joinable()) stderrPump.join();
  }

  // Waits for the process; it is reaped exactly once, by the first caller
  // (a later one waits for that).
  void awaitProcess() {
    std::call_once(waitOnce, [this] {
      (void)cmd->Wait();
      processExited->close();
    });
    (void)processExited->recv(Background());
  }

  // Returns when both output streams have been read to their end. drive may call it after a forced
  // shutdown and finish calls it again; the joinable check keeps the second join from throwing.
  void awaitReaders() {
    (void)stdoutDone->recv(Background());
    (void)stderrDone->recv(Background());
    if (stderrPump.joinable()) stderrPump.join();
  }

  // Must run before startReader, so the callbacks are in place when the first update is read. They
  // capture this, which holds because the client is a member of the run and goes with it.
  void wireClient() {
    client = std::make_unique<hermesClient>();
    client->cfg = cfg;
    client->agentStdin = pipeStdinWriter(stdinPipe);
    client->updates.toolStartCarriesFinalInput = cfg.BuiltinRuntime;
    client->updates.onMessage = [this](const Message& m) {
      if (!accepting.load()) return;
      // The count and the tracker take the message ahead of trySend, so one that the channel drops
      // still counts as activity and still reaches the final output.
      messages.fetch_add(1);
      tracker.observe(m);
      trySend(*session.Messages, m, &dropped);
    };
    client->updates.onPromptDone = [this](const hermesPromptResult& r) {
      if (!accepting.load()) return;
      promptResults->try_send(r);
    };
    client->updates.onActivity = [this] { activity->try_send(std::monostate{}); };
    client->updates.acceptNotification = [this](const std::string&) { return accepting.load(); };
  }

  void drive();
  void finish(::kelm::agent::Result r);
};

int64_t hermesElapsedMs(TimePoint start, Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
}

// The order matters: closing stdin and cancelling end the child that awaitProcess waits for, and
// the readers come to their end after that. finishSession is last, so whoever receives the result
// finds the process reaped. Repeating the steps drive took in a forced shutdown does no harm.
void hermesRun::finish(::kelm::agent::Result r) {
  // Clean-up runs on every exit, early ones included: nothing of the run
  // may outlive its Result.
  stdinPipe->Close();
  cancel();
  awaitProcess();
  awaitReaders();
  releaseProcessGroup(*cmd);
  finishSession(session, std::move(r), dropped.load(), &log, kBackend);
}

// Every way out passes through finish exactly once, either by way of early or at the bottom. A new
// return needs the same, or the session would never get its result.
void hermesRun::drive() {
  const TimePoint start = timings.clock->Now();
  const std::string model(TrimSpace(opts.Model));
  auto request = [this](const Context& c, const std::string& method, const ojson& params) {
    return client->request(c, method, params);
  };
  // Ends the run before the prompt was sent, so there is no output or usage to report. The session
  // id stays empty unless the caller passes one worth resuming.
  auto early = [&](std::string status, std::string error, std::string sid = {}, bool rejected = false) {
    ::kelm::agent::Result r;
    r.Status = std::move(status);
    r.Error = std::move(error);
    r.DurationMs = hermesElapsedMs(start, *timings.clock);
    r.SessionID = std::move(sid);
    r.ResumeRejected = rejected;
    finish(std::move(r));
  };

  ojson init = {{"protocolVersion", 1},
                {"clientInfo", {{"name", "kelm-agent-sdk"}, {"version", "0.2.0"}}},
                {"clientCapabilities", ojson::object()}};
  auto initAnswer = request(ctx, "initialize", init);
  if (!initAnswer) {
    // The child, killed by a cancel, may close its output before the request
    // sees the context end: the context's error tells what happened.
    Error why = ctx.Done() ? ctx.Err() : initAnswer.error();
    return early(ResultFailed, "hermes initialize failed: " + why.Message());
  }
  // Needs the capabilities from the initialize answer, and has to come before both session
  // requests because each sends the filtered list.
  mcpServers = filterACPMcpServersByCapability(mcpServers, extractACPMcpCapabilities(*initAnswer), kBackend, cfg);

  const std::string sessionCwd = opts.Cwd.empty() ? "." : opts.Cwd;
  const bool resumed = !opts.ResumeSessionID.empty();
  // Stays false for a new session. If a resume was expected but no id was given, hermesTurnText
  // therefore still puts the continuity notice first.
  bool sameSession = false;
  // The answer is kept beyond the branches because the current model and the effort option are
  // read from it below.
  std::string sessionID, sessionAnswer;
  if (resumed) {
    ojson params = {{"cwd", sessionCwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", mcpServers}};
    auto answer = request(ctx, "session/resume", params);
    if (!answer) {
      auto f = classifyACPResumeFailure(ctx, kBackend, "session/resume", answer.error(), opts.Timeout, &log);
      return early(f.status, f.errorText, "", f.rejected);
    }
    sessionAnswer = std::move(*answer);
    std::tie(sessionID, sameSession) = resolveHermesResumedSessionID(opts.ResumeSessionID, sessionAnswer);
    if (!sameSession) {
      log.Warn("agent returned a different session id on resume — original was likely lost; continuing with the new id",
               {{"backend", kBackend}, {"requested", opts.ResumeSessionID}, {"actual", sessionID}});
    }
  } else {
    auto answer = request(ctx, "session/new", buildHermesSessionParams(sessionCwd, mcpServers, opts.Model));
    if (!answer) {
      // Ended by the deadline or a cancel: said so, as for the prompt.
      if (auto ended = acpStepEndedByContext(ctx, kBackend, "session/new", opts.Timeout)) {
        return early(ended->status, ended->errorText);
      }
      return early(ResultFailed, "hermes session/new failed: " + answer.error().Message());
    }
    sessionAnswer = std::move(*answer);
    sessionID = extractACPSessionID(sessionAnswer);
    if (sessionID.empty()) return early(ResultFailed, "hermes session/new returned no session ID");
  }

  const std::string currentModel = extractACPCurrentModelID(sessionAnswer);
  // Usage is booked under this name at the end: the requested model with outer spaces trimmed, or
  // the session's current one when none was requested.
  const std::string effectiveModel = model.empty() ? currentModel : model;
  client->sessionID = sessionID;
  log.Info("hermes session created", {{"session_id", sessionID}});

  if (!opts.Model.empty()) {
    if (acpModelIDsEquivalent(effectiveModel, currentModel)) {
      log.Info("hermes session already on requested model; skipping redundant set_model",
               {{"model", effectiveModel}, {"session_model", currentModel}, {"session_id", sessionID}});
    } else {
      auto set = request(ctx, "session/set_model", ojson{{"sessionId", sessionID}, {"modelId", opts.Model}});
      // A failed switch ends the run, since the prompt would otherwise go to a model the caller
      // did not ask for. The context is checked first: a deadline or cancel says nothing about the
      // session, so a resumed one keeps its id.
      if (!set) {
        log.Warn("hermes set_session_model failed", {{"error", set.error()}, {"requested_model", opts.Model}});
        if (auto ended = acpStepEndedByContext(ctx, kBackend, "session/set_model", opts.Timeout)) {
          return early(ended->status, ended->errorText, resumed ? sessionID : std::string());
        }
        auto keep = setupFailureWithholdsSessionID(resumed, sessionID, set.error(), log);
        return early(ResultFailed,
                     fmt::format("hermes could not switch to model {}: {}", Quote(opts.Model), set.error().Message()),
                     keep.sessionID, keep.resumeRejected);
      }
      log.Info("hermes session model set", {{"model", opts.Model}});
    }
  }

  // Unlike a failed model switch, the outcome of this step is not looked at, and the run goes on
  // to the prompt.
  applyACPEffortOption(ctx, request, kBackend, &log, sessionID, opts.Model.empty(), sessionAnswer, opts.ThinkingLevel);

  // Sent straight to the channel and not through onMessage, so it leaves the message count at
  // zero, which hermesResumeSessionLost depends on.
  Message running;
  running.Type = MessageStatus;
  running.Status = "running";
  running.SessionID = sessionID;
  trySend(*session.Messages, std::move(running), &dropped);
  // From here on session updates count; a resumed session's replayed
  // history arrived before and was dropped.
  accepting.store(true);

  ::kelm::agent::Result r;
  std::string stopReason;
  ojson promptParams = {{"sessionId", sessionID},
                        {"prompt", ojson::array({{{"type", "text"}, {"text", hermesTurnText(prompt, opts, sameSession)}}})}};
  auto answer = request(ctx, "session/prompt", promptParams);
  if (!answer) {
    // An ended context makes the request fail too, so it is asked before the answer's own error.
    // The deadline comes first because ctx.Done() holds for it as well and would report a timeout
    // as a cancel.
    if (Is(ctx.Err(), ErrDeadlineExceeded())) {
      r.Status = ResultTimeout;
      r.Error = "hermes timed out after " + FormatDuration(opts.Timeout);
    } else if (ctx.Done()) {
      r.Status = ResultAborted;
      r.Error = "execution cancelled";
    } else {
      r.Status = ResultFailed;
      r.Error = "hermes session/prompt failed: " + answer.error().Message();
      if (resumed && isACPSessionNotFound(answer.error())) {
        log.Warn("resumed session not found at prompt time; clearing session id so the daemon retries fresh",
                 {{"backend", kBackend}, {"session_id", sessionID}});
        sessionID.clear();
        r.ResumeRejected = true;
      }
    }
  } else {
    // The stop reason and usage arrive through onPromptDone, not in the answer. try_recv does not
    // wait: with an empty slot the answered prompt counts as completed and stopReason stays empty.
    // A refusal also counts as completed here and may become a failure further down.
    if (auto done = promptResults->try_recv()) {
      stopReason = done->stopReason;
      if (stopReason == "cancelled") {
        r.Status = ResultAborted;
        r.Error = "hermes cancelled the prompt";
      } else {
        r.Status = ResultCompleted;
      }
      client->updates.mergeUsage(done->usage);
    } else {
      r.Status = ResultCompleted;
    }
    // Updates can trail the prompt's answer, so accepting stays true until activity has been quiet
    // for a while, stdout has ended or the longest wait is over.
    waitForACPNotificationQuiescence(ctx, activity.get(), stdoutDone.get(), timings.quiet, timings.quiescenceMax,
                                     *timings.clock);
  }

  // Taken before the pipes are drained, so the duration covers the wait for quiet but not the
  // shutdown.
  r.DurationMs = hermesElapsedMs(start, *timings.clock);
  log.Info("hermes finished", {{"pid", cmd->Pid()},
                               {"status", r.Status},
                               {"duration", FormatDuration(std::chrono::milliseconds(r.DurationMs))}});

  stdinPipe->Close();
  if (!waitForHermesPipeDrain(stdoutDone.get(), stderrDone.get(), timings.pipeDrainGrace)) {
    // Descendants that inherited the pipes keep them open; ending the tree
    // closes them.
    log.Warn("hermes did not close output pipes after stdin EOF; forcing shutdown",
             {{"pid", cmd->Pid()}, {"grace", FormatDuration(timings.pipeDrainGrace)}});
    cancel();
    awaitProcess();
    awaitReaders();
  }
  // Both streams have been read out by now, so the sniffer has been given all of stderr and the
  // tracker has seen the last message before its result is taken.
  sniffer->Finalize();
  accepting.store(false);

  auto [deliverable, fullText] = tracker.result();
  // The full text only helps to judge whether a provider error hides behind the status; the
  // deliverable alone becomes the output.
  std::tie(r.Status, r.Error) = promoteACPResultOnProviderError(r.Status, r.Error, fullText, sniffer.get());

  if (hermesResumeSessionLost(resumed, stopReason, messages.load())) {
    log.Warn(
        "resumed session refused with no agent activity; treating it as gone and clearing the session id so the "
        "daemon retries fresh",
        {{"backend", kBackend}, {"session_id", sessionID}});
    // A refusal was recorded as completed above, so it is turned into a failure here. A status
    // that is already something else keeps its own error, which says more.
    if (r.Status == ResultCompleted) {
      r.Status = ResultFailed;
      r.Error = "hermes could not restore the resumed session; it refused the turn without running the agent";
    }
    sessionID.clear();
    r.ResumeRejected = true;
  }
  // The session id is still reported in this case, unlike above; only the flag tells the caller
  // not to build on that history.
  if (r.Status == ResultFailed && resumed && sniffer->isPoisonedHistory()) r.ResumeRejected = true;

  r.Output = std::move(deliverable);
  r.SessionID = std::move(sessionID);
  r.Usage = acpUsageByModel(effectiveModel, client->updates.accumulatedUsage());
  finish(std::move(r));
}

}  // namespace

ojson buildHermesSessionParams(const std::string& cwd, const ojson& mcpServers, const std::string& model) {
  ojson params = {{"cwd", cwd}, {"mcpServers", mcpServers.is_array() ? mcpServers : ojson::array()}};
  if (!model.empty()) params["model"] = model;
  return params;
}

std::string hermesTurnText(const std::string& prompt, const ExecOptions& opts, bool sameSession) {
  if (opts.ResumeExpected && !sameSession) return opts.ResumeContinuityNotice + prompt;
  return prompt;
}

bool hermesResumeSessionLost(bool resumed, const std::string& stopReason, int64_t messages) {
  // A single accepted message shows that the agent ran, so a refusal after it is a real answer and
  // the session stays valid.
  return resumed && stopReason == "refusal" && messages == 0;
}

hermesSetupFailure setupFailureWithholdsSessionID(bool resumed, const std::string& sessionID, const Error& err,
                                                  const Logger& log) {
  // A session created in this run has had no turn yet, so there is nothing to resume and no id is
  // reported.
  if (!resumed) return {};
  if (isACPSessionNotFound(err)) {
    log.Warn("resumed session not found at set_model time; clearing session id so the daemon retries fresh",
             {{"backend", kBackend}, {"session_id", sessionID}});
    return {"", true};
  }
  // Other errors do not show that the session is gone, so its id is kept for a later resume.
  return {sessionID, false};
}

// Errors returned here concern only the start. Once a Session is handed out, failures arrive in
// its result instead.
kelm::Result<Session> hermesBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<hermesRun>();
  run->cfg = cfg;
  run->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  run->timings = timings;
  run->opts = std::move(opts);
  run->prompt = prompt;
  Logger& log = run->log;
  // opts has been moved into the run; from here on it is read through this reference.
  const ExecOptions& o = run->opts;

  std::string exe = cfg.ExecutablePath.empty() ? "hermes" : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) return Fail(Wrapf(found.error(), "hermes executable not found at {}", Quote(exe)));

  auto servers = buildACPMcpServers(o.McpConfig, &log);
  if (!servers) return Fail(Wrap(servers.error(), "hermes: invalid mcp_config"));
  run->mcpServers = std::move(*servers);

  // From this point the run owns a live context, so each failing return below has to cancel it.
  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *timings.clock);
  std::vector<std::string> args = hermesCLIArgs(cfg.LaunchPrefix, o.CustomArgs, &log);
  run->cmd = commandAt(cfg, *found).exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  hideAgentWindow(cmd);
  cmd.WaitDelay = timings.waitDelay;
  logAgentCommandFields(cfg, &cmd, args, newAgentCommandLogArgs({{static_cast<int>(hermesACPIndex(args)), "acp"}}), 0,
                        false);

  // hermes reads its instructions from the context files of its working
  // directory; without a Cwd it runs in the daemon's own.
  bool agentsMd = false;
  if (!o.Cwd.empty()) {
    cmd.Dir = o.Cwd;
    agentsMd = platform::Stat(platform::JoinPath({o.Cwd, "AGENTS.md"})).has_value();
  }
  log.Info("hermes acp starting", {{"cwd", o.Cwd}, {"agents_md_present", agentsMd}});
  if (!o.SystemPrompt.empty()) {
    log.Debug("hermes ignoring ExecOptions.SystemPrompt; using cwd-scoped context files", {{"cwd", o.Cwd}});
  }

  // The yolo switch overrides whatever value the daemon or the task gave;
  // the merge keeps one entry per name, so no earlier value can shadow it.
  auto extra = cfg.Env;
  extra["HERMES_YOLO_MODE"] = "1";
  cmd.Env = buildEnv(extra);

  auto out = cmd.StdoutPipe();
  if (!out) {
    run->cancel();
    return Fail(Wrap(out.error(), "hermes stdout pipe"));
  }
  auto in = cmd.StdinPipe();
  if (!in) {
    run->cancel();
    return Fail(Wrap(in.error(), "hermes stdin pipe"));
  }
  run->sniffer = std::make_shared<acpProviderErrorSniffer>(kBackend);
  auto errPipe = cmd.StderrPipe();
  if (!errPipe) {
    run->cancel();
    return Fail(Wrap(errPipe.error(), "hermes stderr pipe"));
  }
  run->stdoutPipe = *out;
  run->stdinPipe = *in;
  run->stderrPipe = *errPipe;

  // The child receives its pipe ends when it starts, which is why all three pipes are made
  // beforehand.
  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    run->cancel();
    return Fail(Wrap(st.error(), "start hermes"));
  }

  // A thread of the run that cannot be made ends the run before it began:
  // the child goes at once and the threads already made are joined (the
  // client joins its reader as it goes, with the run).
  auto failStart = [&](const Error& err) -> kelm::Result<Session> {
    run->stdinPipe->Close();
    endUnwaitedCommand(cmd, {run->stdoutPipe, run->stderrPipe});
    // The pump reads until its pipe ends, so joining it before the child is ended could block.
    if (run->stderrPump.joinable()) run->stderrPump.join();
    run->cancel();
    return Fail(Wrap(err, "start hermes"));
  };
  auto sink = std::make_shared<platform::TeeWriter>(newLogWriter(log, kBackend), run->sniffer);
  // Captures a plain pointer on purpose: with a shared_ptr the pump could hold the last reference,
  // and the run's destructor would then join the thread it is running on. The run joins the pump
  // before it goes, so the pointer stays valid.
  auto pump = StartThread([r = run.get(), sink] {
    char buf[32 * 1024];
    for (;;) {
      auto n = r->stderrPipe->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      (void)sink->Write(std::string_view(buf, *n));
    }
    r->stderrDone->close();
  });
  if (!pump) return failStart(pump.error());
  run->stderrPump = std::move(*pump);
  log.Info("hermes acp started", {{"pid", cmd.Pid()}, {"cwd", o.Cwd}});

  run->wireClient();
  auto reading = run->client->startReader(run->stdoutPipe, kBackend);
  if (!reading) return failStart(reading.error());
  run->stdoutDone = std::move(*reading);

  Session s;
  s.Messages = run->session.Messages;
  s.Result = run->session.Result;
  // The shared_ptr in the capture keeps the run alive after Execute returns; it is released when
  // drive is done, by which time finish has joined the pump.
  auto driver = StartThread([run] { run->drive(); });
  if (!driver) return failStart(driver.error());
  driver->detach();
  return s;
}

std::unique_ptr<Backend> newHermesBackend(Config cfg) { return std::make_unique<hermesBackend>(std::move(cfg)); }

}  // namespace kelm::agent
