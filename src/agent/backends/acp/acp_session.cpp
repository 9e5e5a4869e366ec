/*
 * Runs one agent program over ACP, from finding the executable to the end of its process tree.
 * runACPSession starts the child, a stderr copier, the client's reader and a detached driver
 * thread, then returns the Session; failures up to there are returned directly, later ones arrive
 * as the Result. The driver sends initialize, opens or resumes a session, sets the model, sends
 * the prompt, closes the pipes and builds the Result. Updates reach the message queue through the
 * callbacks of wireClient, which promptActive_ can gate. The driver's shared pointer keeps the run
 * alive until teardown is done.
 */
#include "agent/backends/acp/acp_session.h"

#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "agent/acp/acp_mcp_servers.h"
#include "agent/acp/acp_provider_sniffer.h"
#include "agent/acp/acp_resume.h"
#include "agent/acp/acp_updates.h"
#include "agent/acp/acp_usage.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/process_tree.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/thread_start.h"

namespace kelm::agent {

using ojson = nlohmann::ordered_json;

namespace {

// Uses the run's clock, so start must come from the same clock. Fractions of a millisecond are cut
// off.
int64_t elapsedMs(TimePoint start, Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
}

// A static object, so runACPSession can bind a reference to it when the backend names no table.
const blockedArgTable& noBlockedArgs() {
  static const blockedArgTable empty;
  return empty;
}

}  // namespace

// The process side of a run: made by runACPSession, used by the driver.
struct acpSessionRun::internals {
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeWriter> stdinPipe;
  std::shared_ptr<platform::PipeReader> stdoutPipe, stderrPipe;
  std::shared_ptr<acpProviderErrorSniffer> sniffer;
  // Comes from startReader and is null before that; the driver, which waits on it, is started
  // afterwards.
  std::shared_ptr<signalQueue> readerDone;
  // Nothing is sent on this queue or on processExited: closing is the signal, and it stays visible
  // to every later wait.
  std::shared_ptr<signalQueue> stderrDone = std::make_shared<signalQueue>(0);
  std::shared_ptr<signalQueue> processExited = std::make_shared<signalQueue>(0);
  std::once_flag waitOnce;
  std::thread waiter;
  std::thread stderrCopier;
  ojson mcpServers = ojson::array();

  // Destroying a thread that is still joinable would end the program. The copier has usually been
  // joined by awaitReaders; the waiter is joined nowhere else.
  ~internals() {
    if (stderrCopier.joinable()) stderrCopier.join();
    if (waiter.joinable()) waiter.join();
  }

  // The child is reaped exactly once, by the waiter thread. Every caller
  // is ending the run: when that thread cannot be made the child is ended
  // and reaped here, on the thread at hand, instead of being waited for.
  void startWaiter(const Logger& log) {
    // close, releaseEarly and release may each ask for the waiter in one run; the flag makes the
    // later calls do nothing.
    std::call_once(waitOnce, [this, &log] {
      auto t = StartThread([this] {
        (void)cmd->Wait();
        processExited->close();
      });
      if (t) {
        waiter = std::move(*t);
        return;
      }
      log.Warn("could not start the agent process waiter; ending the agent now",
               {{"pid", cmd->Pid()}, {"error", t.error()}});
      // The kill comes first, because Wait on this thread would otherwise last as long as the
      // child chose to run.
      signalProcessGroup(*cmd, SIGKILL);
      (void)cmd->Wait();
      // Closed on this path too, since the callers go on to wait for processExited.
      processExited->close();
    });
  }
};

// The arguments are taken by value and moved in, so the run does not depend on the caller's spec,
// hooks or Config staying alive.
acpSessionRun::acpSessionRun(acpBackendSpec s, acpSessionHooks h, Config c, acpSessionTimings t)
    : desc(std::move(s)), hooks(std::move(h)), cfg(std::move(c)), timings(t),
      log(cfg.Logger ? *cfg.Logger : DefaultLogger()) {}

acpSessionRun::~acpSessionRun() {
  // The client's reader thread ends before the process side goes.
  client.reset();
  // Joins the remaining threads of the process side.
  in.reset();
}

// The check and the send share one lock with closeStream, so no message is offered after the queue
// was closed. Such a late message returns false but is not counted as a drop.
bool acpSessionRun::emit(Message m) {
  std::lock_guard l(streamMu_);
  if (streamClosed_) return false;
  return trySend(*session.Messages, std::move(m), &dropped_);
}

void acpSessionRun::closeStream() {
  std::lock_guard l(streamMu_);
  streamClosed_ = true;
  session.Messages->close();
}

// Bound to the run context, so a timeout or cancel ends the wait for the answer.
kelm::Result<std::string> acpSessionRun::request(const std::string& method, const ojson& params) {
  return client->request(ctx, method, params);
}

// The name for the usage entry: the requested model without surrounding blanks, else the session's
// current model, else the one in the prompt's answer, where the spec allows these. The last source
// is filled only after the prompt, so call this late.
std::string acpSessionRun::modelKey() const {
  std::string m(TrimSpace(opts.Model));
  if (m.empty() && desc.modelKeyFromSession) m = extractACPCurrentModelID(sessionResult);
  if (m.empty() && desc.modelKeyFromPromptResult) m = promptModelID;
  return m.empty() ? "unknown" : m;
}

// Must run before startReader, so that the callbacks are in place when the first line is read.
// They hold a plain this pointer, which is why the destructor drops the client before anything
// else.
void acpSessionRun::wireClient() {
  client = std::make_unique<hermesClient>();
  client->cfg = cfg;
  client->maxLineBytes = desc.maxLineBytes;
  client->selectPermission = hooks.selectPermission;
  const acpMessageGate gate = desc.gate;
  // Only the two PromptFlag gates hold messages back; activity is reported for every gate except
  // None.
  const bool gateMessages = gate == acpMessageGate::PromptFlag || gate == acpMessageGate::PromptFlagAndStream;
  if (hooks.onNotification) {
    client->updates.onNotification = [this, gateMessages](const std::string& method, std::string_view params) {
      if (gateMessages && !promptActive_.load()) return;
      hooks.onNotification(method, params);
    };
  }
  // C1: updates before the prompt (a resumed session's replay, anything
  // sent during session/new) give neither messages nor activity.
  if (gateMessages) {
    client->updates.acceptNotification = [this](const std::string&) { return promptActive_.load(); };
  }
  // C2
  if (gate != acpMessageGate::None) {
    // Does not wait: when the queue is full, activity is already waiting there to be seen, and one
    // more entry would add nothing.
    client->updates.onActivity = [this] { activity_->try_send(std::monostate{}); };
  }
  // C3
  client->updates.onMessage = [this, gateMessages](const Message& m) {
    if (gateMessages && !promptActive_.load()) return;
    // Only tool-use messages are renamed. The work is done on a copy, and the hook, the tracker
    // and the stream all get the mapped name.
    if (m.Type == MessageToolUse && desc.toolName) {
      Message mapped = m;
      mapped.Tool = desc.toolName(m.Tool);
      if (hooks.observeMessage) hooks.observeMessage(mapped);
      tracker_.observe(mapped);
      emit(std::move(mapped));
      return;
    }
    if (hooks.observeMessage) hooks.observeMessage(m);
    // The tracker sees the message before it is offered to the queue, so the final Output is whole
    // even when a slow consumer loses messages.
    tracker_.observe(m);
    emit(m);
  };
  // C4
  client->updates.onPromptDone = [this](const hermesPromptResult& r) {
    // An answer outside the active prompt is ignored. drive() picks up the queued one once the
    // request has returned.
    if (!promptActive_.load()) return;
    promptResults_->try_send(r);
  };
}

// The driver of one run (its own thread).
struct acpSessionDriver {
  // Plain references: the shared pointer held by the driver thread keeps both alive for the whole
  // of drive().
  acpSessionRun& run;
  acpSessionRun::internals& in;
  const std::string& name;

  ::kelm::agent::Result early(acpStepOutcome o) {
    ::kelm::agent::Result r;
    r.Status = std::move(o.status);
    r.Error = std::move(o.error);
    r.DurationMs = elapsedMs(run.start, *run.timings.clock);
    r.ResumeRejected = o.resumeRejected;
    // Left empty unless the step asks to keep it, so an ID is not reported by accident after a
    // failed setup.
    if (o.keepSessionID) r.SessionID = run.sessionID;
    return r;
  }

  // A step before the prompt ended by the run context: "timeout" or
  // "aborted", as for the prompt itself.
  std::optional<acpStepOutcome> endedByContext(const std::string& method) {
    // Empty while the context is still live; the caller then goes on to its own error text.
    auto ended = acpStepEndedByContext(run.ctx, name, method, run.opts.Timeout);
    if (!ended) return std::nullopt;
    return acpStepOutcome{ended->status, ended->errorText};
  }

  // The backend's own rule for a failed request, when it has one.
  std::optional<acpStepOutcome> ownFailure(const std::string& method, const Error& err) {
    if (!run.hooks.requestFailure) return std::nullopt;
    return run.hooks.requestFailure(run, method, err);
  }

  // Reached once on each path through drive(), from finishEarly or from its end, which keeps to
  // the one Result per run. The drop warning is logged first, so it is there when the consumer
  // sees the Result.
  void sendResult(::kelm::agent::Result r) {
    if (int64_t d = run.dropped(); d > 0) {
      run.log.Warn("agent messages dropped: queue full", {{"provider", name}, {"dropped", d}});
    }
    run.session.Result->try_send(std::move(r));
  }

  // D0 after an early way out: the child gets its closed input and a short
  // while to leave on its own before its tree is ended.
  void releaseEarly() {
    in.stdinPipe->Close();
    in.startWaiter(run.log);
    // Real time, whatever clock the run uses: this bounds the wait for an actual process, and a
    // fake clock might never advance. The end of the run context cuts the wait short.
    auto timer = RealClock().NewTimer(run.timings.setupExitWait);
    (void)Select(run.ctx, {RecvCase(*in.processExited), TimerCase(*timer)});
    timer->Stop();
    release();
  }

  // D0: nothing of the run outlives it.
  void release() {
    if (run.desc.killTreeAfterResult) {
      // The run context's end did not stop this child: its tree is ended
      // here, and neither its exit nor the tree's end is waited for without
      // bound.
      signalProcessGroup(*in.cmd, SIGKILL);
      // Comes after the kill, because in this mode runACPSession gave the command a Cancel that
      // does nothing.
      run.cancel();
      in.stdinPipe->Close();
      in.startWaiter(run.log);
      auto timer = RealClock().NewTimer(run.timings.releaseExitWait);
      (void)Select(Background(), {RecvCase(*in.processExited), TimerCase(*timer)});
      timer->Stop();
      (void)waitProcessGroupGone(*in.cmd, run.timings.releaseGoneWait);
      releaseProcessGroup(*in.cmd);
      awaitReaders();
      // The Result queue closes before the message queue, and both after the waits above, so a
      // consumer that has seen both closed knows the teardown is over.
      run.session.Result->close();
      run.closeStream();
      return;
    }
    // The context's end is what stops the child in this mode, so the cancel has to precede the
    // unbounded wait for its exit.
    run.cancel();
    in.startWaiter(run.log);
    (void)in.processExited->recv(Background());
    awaitReaders();
    releaseProcessGroup(*in.cmd);
    run.session.Result->close();
    run.closeStream();
  }

  // The readers get readerWait (counted from now); pipes still open then are
  // held by something outside the tree and are abandoned, which ends the
  // readers at once.
  void awaitReaders() {
    // A normal run passes here twice, from close and again from release; the second time both
    // readers have ended and nothing is left to join.
    if (!waitForHermesPipeDrain(in.readerDone.get(), in.stderrDone.get(), run.timings.readerWait)) {
      run.log.Warn("agent output pipes still open after the run ended; abandoning them",
                   {{"backend", name}, {"pid", in.cmd->Pid()}, {"wait", FormatDuration(run.timings.readerWait)}});
      // Without this the two waits below could last for as long as some other process holds the
      // pipes.
      in.stdoutPipe->Abandon();
      in.stderrPipe->Abandon();
    }
    (void)in.readerDone->recv(Background());
    (void)in.stderrDone->recv(Background());
    if (in.stderrCopier.joinable()) in.stderrCopier.join();
  }

  // D11: input closed, tree ended, readers given a bounded while.
  void close() {
    in.stdinPipe->Close();
    run.cancel();
    // In this mode readerWait starts at the child's exit; otherwise it starts right after the
    // cancel.
    if (run.desc.readerWait == acpReaderWait::AfterChildExit) {
      in.startWaiter(run.log);
      (void)in.processExited->recv(Background());
    }
    awaitReaders();
  }

  // The Result goes out before the teardown, so the consumer need not sit through setupExitWait to
  // get it. The queues close only afterwards.
  void finishEarly(acpStepOutcome o) {
    sendResult(early(std::move(o)));
    releaseEarly();
  }

  void drive();
};

void acpSessionDriver::drive() {
  run.start = run.timings.clock->Now();
  const ExecOptions& opts = run.opts;
  hermesClient& client = *run.client;

  // D2
  ojson capabilities = ojson::object();
  // Announced under the same condition that makes runACPSession enable the terminal on the client,
  // so the agent is offered just what the client handles.
  if (run.desc.terminal) capabilities["terminal"] = true;
  ojson init = {{"protocolVersion", 1},
                {"clientInfo", {{"name", "kelm-agent-sdk"}, {"version", "0.2.0"}}},
                {"clientCapabilities", capabilities}};
  auto initAnswer = run.request("initialize", init);
  if (!initAnswer) {
    // The backend's own rule goes before the general texts, here and for the later requests.
    if (auto o = ownFailure("initialize", initAnswer.error())) return finishEarly(*o);
    // A cancel while initialize waits is a failure of initialize too, told
    // by the context's error: the child, killed by that cancel, may close its
    // output before the request sees the context end.
    Error why = run.ctx.Done() ? run.ctx.Err() : initAnswer.error();
    // The status is failed even when the context ended, unlike session/new, where endedByContext
    // picks timeout or aborted.
    return finishEarly({ResultFailed, name + " initialize failed: " + why.Message()});
  }
  run.initResult = std::move(*initAnswer);
  if (run.hooks.afterInitialize) {
    if (auto st = run.hooks.afterInitialize(run, run.initResult); !st) {
      if (auto o = endedByContext("initialize")) return finishEarly(*o);
      return finishEarly({ResultFailed, st.error().Message()});
    }
  }

  // D3
  in.mcpServers = filterACPMcpServersByCapability(in.mcpServers, extractACPMcpCapabilities(run.initResult), name,
                                                  run.cfg);

  // D4
  const std::string cwd = opts.Cwd.empty() ? "." : opts.Cwd;
  // Stays empty without a requested session, but also when the hook or the spec names no method.
  // In both cases a new session is opened below.
  std::string resumeMethod;
  if (!opts.ResumeSessionID.empty()) {
    resumeMethod = run.hooks.resumeMethod ? run.hooks.resumeMethod(run, run.initResult) : run.desc.resumeMethod;
  }
  run.resumed = !resumeMethod.empty();
  if (run.hooks.beforeSession) {
    if (auto o = run.hooks.beforeSession(run)) return finishEarly(*o);
  }
  if (run.resumed) {
    ojson params = {{"cwd", cwd}, {"sessionId", opts.ResumeSessionID}, {"mcpServers", in.mcpServers}};
    // The hook may add to the parameters; the flag tells it whether the session is resumed or new.
    if (run.hooks.sessionParams) run.hooks.sessionParams(run, params, true);
    auto answer = run.hooks.resumeRequest ? run.hooks.resumeRequest(run, resumeMethod, params)
                                          : run.request(resumeMethod, params);
    if (!answer) {
      if (auto o = ownFailure(resumeMethod, answer.error())) return finishEarly(*o);
      auto f = classifyACPResumeFailure(run.ctx, name, resumeMethod, answer.error(), opts.Timeout, &run.log);
      return finishEarly({f.status, f.errorText, f.rejected});
    }
    run.sessionResult = std::move(*answer);
    // An answer without an ID means the requested session. Another ID is accepted: asked for s1
    // and told s2, the run goes on under s2, with a warning if the spec has one.
    run.sessionID = extractACPSessionID(run.sessionResult);
    if (run.sessionID.empty()) {
      run.sessionID = opts.ResumeSessionID;
    } else if (run.sessionID != opts.ResumeSessionID && !run.desc.differentResumeIDWarning.empty()) {
      run.log.Warn(run.desc.differentResumeIDWarning,
                   {{"backend", name}, {"requested", opts.ResumeSessionID}, {"actual", run.sessionID}});
    }
  } else {
    ojson params = {{"cwd", cwd}, {"mcpServers", in.mcpServers}};
    if (run.hooks.sessionParams) run.hooks.sessionParams(run, params, false);
    auto answer = run.request("session/new", params);
    if (!answer) {
      if (auto o = ownFailure("session/new", answer.error())) return finishEarly(*o);
      if (auto o = endedByContext("session/new")) return finishEarly(*o);
      return finishEarly({ResultFailed, name + " session/new failed: " + answer.error().Message()});
    }
    run.sessionResult = std::move(*answer);
    run.sessionID = extractACPSessionID(run.sessionResult);
    // Unlike a resume there is no requested ID to fall back on, and the prompt cannot be addressed
    // without one.
    if (run.sessionID.empty()) return finishEarly({ResultFailed, name + " session/new returned no session ID"});
  }

  // D5
  client.sessionID = run.sessionID;
  if (!run.desc.sessionRecord.empty()) {
    if (run.desc.sessionRecordResumed) {
      run.log.Info(name + " " + run.desc.sessionRecord, {{"session_id", run.sessionID}, {"resumed", run.resumed}});
    } else {
      run.log.Info(name + " " + run.desc.sessionRecord, {{"session_id", run.sessionID}});
    }
  }

  // D6
  if (run.hooks.beforeModel) run.hooks.beforeModel(run);
  // Can end the run, unlike the beforeModel hook, and does so before any model is requested.
  if (run.hooks.configureSession) {
    if (auto o = run.hooks.configureSession(run)) return finishEarly(*o);
  }
  if (run.desc.setModel && !opts.Model.empty()) {
    auto set = run.request("session/set_model", ojson{{"sessionId", run.sessionID}, {"modelId", opts.Model}});
    if (!set) {
      // Logged before the outcome is chosen, so the refused model is on record whichever branch
      // follows.
      run.log.Warn(name + " set_session_model failed", {{"error", set.error()}, {"requested_model", opts.Model}});
      if (auto o = ownFailure("session/set_model", set.error())) return finishEarly(*o);
      if (auto o = endedByContext("session/set_model")) {
        // A resumed session existed before this run, so its ID is still reported. A new one has
        // not taken a prompt yet and is dropped.
        o->keepSessionID = run.resumed;
        return finishEarly(*o);
      }
      // A refused model ends the run; the prompt is not sent to whatever model the session had.
      acpStepOutcome o{ResultFailed,
                       fmt::format("{} could not switch to model {}: {}", name, Quote(opts.Model), set.error().Message())};
      if (run.resumed) {
        // A session that is gone is reported as a rejected resume without an ID. After any other
        // error the session remains usable, so its ID is kept.
        if (isACPSessionNotFound(set.error())) {
          run.log.Warn("resumed session not found at set_model time; clearing session id so the daemon retries fresh",
                       {{"backend", name}, {"session_id", run.sessionID}});
          o.resumeRejected = true;
        } else {
          o.keepSessionID = true;
        }
      }
      return finishEarly(o);
    }
    run.log.Info(name + " session model set", {{"model", opts.Model}});
  }

  // D7
  if (run.hooks.sessionSettings) run.hooks.sessionSettings(run);

  // D8
  std::string text = run.desc.systemPrompt ? acpJoinSystemPrompt(opts.SystemPrompt, run.prompt) : run.prompt;
  ojson promptParams = {{"sessionId", run.sessionID},
                        {"prompt", ojson::array({{{"type", "text"}, {"text", std::move(text)}}})}};
  // The hook sees the finished parameters, with the system prompt already joined to the text where
  // the spec asks for that.
  if (run.hooks.promptParams) run.hooks.promptParams(run, promptParams);

  // D9
  if (run.hooks.beforePrompt) run.hooks.beforePrompt(run);
  // Set before the request goes out, so the first update of the answer passes the gate. What a
  // resumed session replayed earlier has been held back by then.
  run.setPromptActive(true);
  ::kelm::agent::Result r;
  std::function<void()> sent;
  if (run.hooks.promptSent) sent = [this] { run.hooks.promptSent(run); };
  auto answer = client.requestAndNotifySent(run.ctx, "session/prompt", promptParams, sent);
  if (run.hooks.promptReturned) run.hooks.promptReturned(run);
  std::optional<acpStepOutcome> own;
  if (!answer) own = ownFailure("session/prompt", answer.error());
  // The backend's own outcome replaces the whole classification below, the context checks
  // included.
  if (own) {
    r.Status = own->status;
    r.Error = own->error;
    if (own->resumeRejected) run.resumeRejected = true;
    if (!own->keepSessionID) run.sessionID.clear();
  } else if (!answer) {
    // The deadline is checked first, because Done() is true for an expired context as well and
    // would turn a timeout into an abort.
    if (Is(run.ctx.Err(), ErrDeadlineExceeded())) {
      r.Status = ResultTimeout;
      r.Error = fmt::format("{} timed out after {}", name, FormatDuration(opts.Timeout));
    } else if (run.ctx.Done()) {
      r.Status = ResultAborted;
      r.Error = "execution cancelled";
    } else {
      acpStepOutcome o{ResultFailed, name + " session/prompt failed: " + answer.error().Message()};
      // A failed prompt leaves the session usable by default. The hook may change the outcome, and
      // when it returns true the not-found rule below is skipped.
      o.keepSessionID = true;
      bool custom = run.hooks.promptFailure && run.hooks.promptFailure(run, answer.error(), o);
      if (!custom && run.resumed && isACPSessionNotFound(answer.error())) {
        run.log.Warn("resumed session not found at prompt time; clearing session id so the daemon retries fresh",
                     {{"backend", name}, {"session_id", run.sessionID}});
        o.resumeRejected = true;
        o.keepSessionID = false;
      }
      r.Status = o.status;
      r.Error = o.error;
      if (o.resumeRejected) run.resumeRejected = true;
      // D14 reports run.sessionID, so clearing it here is what withholds the ID.
      if (!o.keepSessionID) run.sessionID.clear();
    }
  } else {
    r.Status = ResultCompleted;
    // Does not wait. Without a queued prompt result the run still counts as completed, with no
    // stop reason or usage from the answer, and the promptDone hook gets null.
    auto done = run.promptResults_->try_recv();
    if (done) {
      run.stopReason = done->stopReason;
      run.promptModelID = done->modelID;
      client.updates.mergeUsage(done->usage);
    }
    // With this hook the backend judges the stop reason alone; neither rule below is applied.
    if (run.hooks.promptDone) {
      run.hooks.promptDone(run, done ? &*done : nullptr, r);
    } else if (done) {
      // Without a table only "cancelled" changes the status. With one, the first matching rule
      // wins, and a reason it does not list leaves the run completed, "cancelled" included.
      if (run.desc.stopReasons.empty()) {
        if (done->stopReason == "cancelled") {
          r.Status = ResultAborted;
          r.Error = name + " cancelled the prompt";
        }
      } else {
        for (const auto& rule : run.desc.stopReasons) {
          if (rule.stopReason != done->stopReason) continue;
          r.Status = rule.status;
          r.Error = rule.error;
          break;
        }
      }
    }
    // Updates may still follow the prompt's answer, so they get a bounded while to arrive. Gate
    // None is left out because wireClient reports no activity for it, and there would be nothing
    // to watch.
    if (run.desc.gate != acpMessageGate::None) {
      waitForACPNotificationQuiescence(run.ctx, run.activity_.get(), in.readerDone.get(), run.timings.quiet,
                                       run.timings.quiescenceMax, *run.timings.clock);
    }
  }

  // D10
  if (run.desc.promptOffBeforeClose) run.setPromptActive(false);
  // Taken before close, so the time spent on shutting down is not part of the run's duration.
  r.DurationMs = elapsedMs(run.start, *run.timings.clock);
  if (run.desc.finishedRecord) {
    run.log.Info(name + " finished", {{"pid", in.cmd->Pid()},
                                      {"status", r.Status},
                                      {"duration", FormatDuration(std::chrono::milliseconds(r.DurationMs))}});
  }
  if (run.hooks.beforeClose) run.hooks.beforeClose(run);

  // D11
  close();
  // Has to follow close: only then has the stderr copier ended, and the sniffer has been given all
  // it will get.
  if (run.desc.finalizeSniffer) in.sniffer->Finalize();
  run.setPromptActive(false);

  // D12
  auto [deliverable, fullText] = run.tracker_.result();
  std::tie(r.Status, r.Error) = promoteACPResultOnProviderError(r.Status, r.Error, fullText, in.sniffer.get());
  // A history the provider refuses would fail again on the next resume, so the session is reported
  // as rejected. This is limited to failed runs that did resume.
  if (run.desc.poisonedHistoryRejectsResume && r.Status == ResultFailed && run.resumed &&
      in.sniffer->isPoisonedHistory()) {
    run.resumeRejected = true;
  }
  r.Output = run.desc.outputWholeText ? std::move(fullText) : std::move(deliverable);

  // D13
  TokenUsage acc = client.updates.accumulatedUsage();
  // Without a hook the total goes to one model key, and modelKey can use the prompt's model by
  // now.
  r.Usage = run.hooks.usage ? run.hooks.usage(run, acc) : acpUsageByModel(run.modelKey(), acc);

  // D14
  r.SessionID = run.sessionID;
  r.ResumeRejected = run.resumeRejected;
  // The hook gets the finished Result before it is sent, while the child's resources have not yet
  // been released.
  if (run.hooks.cleanup) run.hooks.cleanup(run, r);
  sendResult(std::move(r));
  release();
}

// "Be brief" and "Fix it" become "Be brief", a line of three dashes between blank lines, then "Fix
// it". An empty system prompt adds no separator.
std::string acpJoinSystemPrompt(const std::string& systemPrompt, const std::string& prompt) {
  if (systemPrompt.empty()) return prompt;
  return systemPrompt + "\n\n---\n\n" + prompt;
}

kelm::Result<Session> runACPSession(const acpBackendSpec& desc, const acpSessionHooks& hooks, const Config& cfg,
                                    const acpSessionTimings& timings, const Context& parent, const std::string& prompt,
                                    ExecOptions opts) {
  auto run = std::make_shared<acpSessionRun>(desc, hooks, cfg, timings);
  run->in = std::make_unique<acpSessionRun::internals>();
  run->opts = std::move(opts);
  run->prompt = prompt;
  auto& in = *run->in;
  Logger& log = run->log;
  // Refers to the run's own options, since opts has been moved from and must not be read below.
  const ExecOptions& o = run->opts;
  const std::string& name = run->desc.name;

  // E1
  std::string exe = cfg.ExecutablePath.empty() ? desc.defaultExecutable : cfg.ExecutablePath;
  auto found = platform::LookPath(exe);
  if (!found) {
    const std::string& label = desc.executableLabel.empty() ? name : desc.executableLabel;
    return Fail(Wrapf(found.error(), "{} executable not found at {}", label, Quote(exe)));
  }

  // E2
  if (desc.mcpIgnoredWarning.empty()) {
    // Parsed only for a program that takes MCP servers, where a malformed config stops the start.
    // For the others a config is just met with the spec's warning.
    auto servers = buildACPMcpServers(o.McpConfig, &log);
    if (!servers) return Fail(Wrap(servers.error(), name + ": invalid mcp_config"));
    in.mcpServers = std::move(*servers);
  } else if (!o.McpConfig.empty()) {
    log.Warn(desc.mcpIgnoredWarning, {{"backend", name}});
  }

  // E3
  std::tie(run->ctx, run->cancel) = runContext(parent, o.Timeout, *timings.clock);

  // E4
  const blockedArgTable& blocked = desc.blocked ? *desc.blocked : noBlockedArgs();
  // The order is fixed, option, extra, custom, option trailing, trailing. Only the extra and
  // custom arguments are filtered against the blocked table; the rest come from the spec.
  std::vector<std::string> args = desc.fixedArgs;
  if (desc.optionArgs) {
    for (auto& a : desc.optionArgs(o)) args.push_back(std::move(a));
  }
  if (desc.extraArgs) {
    for (auto& a : filterCustomArgs(o.ExtraArgs, blocked, &log)) args.push_back(std::move(a));
  }
  for (auto& a : filterCustomArgs(o.CustomArgs, blocked, &log)) args.push_back(std::move(a));
  if (desc.optionTrailingArgs) {
    for (auto& a : desc.optionTrailingArgs(o)) args.push_back(std::move(a));
  }
  args.insert(args.end(), desc.trailingArgs.begin(), desc.trailingArgs.end());

  // E5, E6
  in.cmd = commandAt(cfg, *found).exec(run->ctx, args);
  platform::Cmd& cmd = *in.cmd;
  hideAgentWindow(cmd);
  // Wait reaps the child only; the driver bounds the wait for the pipes
  // itself (they are read by threads of this run, not by Wait).
  cmd.WaitDelay = Duration::zero();
  if (desc.killTreeAfterResult) {
    // Replaces the kill at the context's end with nothing, which leaves ending the tree to
    // release().
    cmd.Cancel = [] { return Error(); };
    cmd.WaitDelay = timings.childWaitDelay;
  }
  std::vector<trustedAgentCommandPositional> trusted = desc.trusted;
  for (auto& t : trusted) {
    // A negative index counts from the end: with 5 arguments, -1 becomes 4. This needs the
    // complete list, so it is done after the last insert.
    if (t.index < 0) t.index += static_cast<int>(args.size());
  }
  logAgentCommandFields(cfg, &cmd, args, trusted, 0, false);
  if (!o.Cwd.empty()) cmd.Dir = o.Cwd;
  cmd.Env = buildEnv(cfg.Env);

  // E7, E8
  auto out = cmd.StdoutPipe();
  if (!out) {
    // The run context exists from E3 on, so each failure from here to the end cancels it before
    // returning.
    run->cancel();
    return Fail(Wrap(out.error(), name + " stdout pipe"));
  }
  auto inPipe = cmd.StdinPipe();
  if (!inPipe) {
    run->cancel();
    return Fail(Wrap(inPipe.error(), name + " stdin pipe"));
  }
  in.sniffer = std::make_shared<acpProviderErrorSniffer>(name, desc.kimiStyleSniffer);
  auto errPipe = cmd.StderrPipe();
  if (!errPipe) {
    run->cancel();
    return Fail(Wrap(errPipe.error(), name + " stderr pipe"));
  }
  in.stdoutPipe = *out;
  in.stdinPipe = *inPipe;
  in.stderrPipe = *errPipe;

  // E9
  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    run->cancel();
    return Fail(Wrap(st.error(), "start " + name));
  }

  // E10
  // A thread of the run that cannot be made ends the run before it began:
  // the child goes at once and the threads already made are joined (the
  // client joins its reader as it goes, with the run).
  auto failStart = [&](const Error& err) -> kelm::Result<Session> {
    in.stdinPipe->Close();
    endUnwaitedCommand(cmd, {in.stdoutPipe, in.stderrPipe});
    // The copier runs already if the reader or the driver could not be started; it is joined once
    // the command has been ended.
    if (in.stderrCopier.joinable()) in.stderrCopier.join();
    run->cancel();
    return Fail(Wrap(err, "start " + name));
  };
  // Each piece of stderr goes both to the log and to the sniffer, which D12 asks about provider
  // errors.
  auto sink = std::make_shared<platform::TeeWriter>(newLogWriter(log, name), in.sniffer);
  // A plain pointer is enough, as the copier is joined in awaitReaders or failStart while the run
  // is still held.
  auto copier = StartThread([r = run.get(), sink] {
    char buf[32 * 1024];
    for (;;) {
      auto n = r->in->stderrPipe->Read(buf, sizeof buf);
      // A read error and the end of the stream both end the copy, and the close below then lets
      // awaitReaders go on.
      if (!n || *n == 0) break;
      (void)sink->Write(std::string_view(buf, *n));
    }
    r->in->stderrDone->close();
  });
  if (!copier) return failStart(copier.error());
  in.stderrCopier = std::move(*copier);

  // E11
  log.Info(name + " acp started", {{"pid", cmd.Pid()}, {"cwd", o.Cwd}});

  // E12, E13
  run->wireClient();
  run->client->agentStdin = pipeStdinWriter(in.stdinPipe);
  if (desc.terminal) {
    run->client->terminalEnabled = true;
    // Ties the terminal to the run context, so it shares the run's timeout and cancel.
    run->client->terminalCtx = run->ctx;
    run->client->terminalCwd = o.Cwd;
    run->client->terminalEnv = buildEnv(cfg.Env);
  }

  // E14
  auto reading = run->client->startReader(in.stdoutPipe, name);
  if (!reading) return failStart(reading.error());
  in.readerDone = std::move(*reading);
  // Shares the run's two queues, so the driver's messages and Result reach the caller's copy.
  Session s;
  s.Messages = run->session.Messages;
  s.Result = run->session.Result;
  // Comes before the driver starts, so whatever the hook adds to the Session is in place before
  // the first request is sent.
  if (hooks.decorateSession) hooks.decorateSession(run, s);
  // Copies the shared pointer: the run outlives this call, and the detached thread can finish the
  // teardown even after the caller has dropped the Session.
  auto driver = StartThread([run] {
    acpSessionDriver d{*run, *run->in, run->desc.name};
    d.drive();
  });
  if (!driver) return failStart(driver.error());
  driver->detach();
  return s;
}

}  // namespace kelm::agent
