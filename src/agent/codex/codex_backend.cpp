/*
 * Runs a prompt as one turn of a Codex app-server child and reports it as a stream of messages and
 * one Result. Execute starts a forwarder thread and the first attempt. An attempt prepares
 * configuration and arguments, spawns the child and starts two threads: one feeds stdout to the
 * client, the other drives handshake, thread setup, turn and wait. They share a codexAttempt,
 * whose queues the client's callbacks fill. The forwarder copies messages to channels that outlast
 * an attempt and may start a second one when the first failed in a way marked as retry safe.
 */
#include "agent/codex/codex_backend.h"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "agent/process/child_env.h"
#include "agent/codex/codex_args.h"
#include "agent/codex/codex_diagnostics.h"
#include "agent/codex/codex_mcp_config.h"
#include "agent/codex/codex_usage.h"
#include "agent/process/command_log.h"
#include "agent/hermes/hermes_client.h"
#include "agent/mcp_config.h"
#include "agent/process/process_tree.h"
#include "agent/process/stderr_tail.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "platform/io.h"

namespace kelm::agent {

namespace {

using ojson = nlohmann::ordered_json;
using signal_t = Chan<std::monostate>;

// Raised once a child has been spawned and lowered when its driver finishes or its start is
// undone, so a launch that fails before the spawn is not counted.
std::atomic<int64_t> g_liveLaunches{0};

// Bytes of stderr kept for diagnostics; the cleanup log also compares the total against it to tell
// whether something was cut.
constexpr std::size_t kCodexStderrTail = 2048;

// Negative durations become zero, so a clock that stepped back cannot log a negative latency.
// Rounds to the nearest millisecond: 1.6 ms gives 2 ms.
Duration roundMs(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// Cuts towards zero instead of rounding, so 1.9 ms gives 1.
int64_t wholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Waits for ch to close or deliver, at most d on clock. True when it did.
bool waitSignal(signal_t& ch, Duration d, Clock& clock) {
  // The timer comes from the given clock, so the limit follows that clock and not necessarily real
  // time.
  auto timer = clock.NewTimer(d);
  bool got = false;
  (void)Select(Background(), {RecvCase(ch, [&] { got = true; }), TimerCase(*timer)});
  // Stopped on both outcomes, so that no timer stays pending after an early signal.
  timer->Stop();
  return got;
}

// Everything one attempt shares between its launch, its stdout reader, its
// turn driver and its wait worker. Held by shared_ptr from each of them.
struct codexAttempt {
  Config cfg;
  Logger log;
  Clock* clock = &RealClock();
  int attempt = 1;
  // The number of live launches just after this spawn, itself included. It is a snapshot for the
  // logs and does not follow later changes.
  int64_t liveLaunch = 0;
  TimePoint spawnTime{};
  std::string exe;
  std::string codexVersion;
  std::string codexHome;
  std::vector<std::string> env;
  ExecOptions opts;
  std::string prompt;

  // Ends with the caller's context or the run's time limit. It bounds the requests of the turn but
  // does not kill the child.
  Context runCtx;
  CancelFunc runCancel;
  // Cut off from the run context's cancellation; cancelling it is what triggers the kill hook of
  // the command.
  Context procCtx;
  CancelFunc procCancel;
  std::unique_ptr<platform::Cmd> cmd;
  std::shared_ptr<platform::PipeWriter> stdinPipe;
  std::shared_ptr<platform::PipeReader> stdoutPipe;
  std::shared_ptr<stderrTail> tail;

  std::shared_ptr<Chan<Message>> messages = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
  // Room for one, so the driver can leave its Result without waiting for a receiver.
  std::shared_ptr<Chan<::kelm::agent::Result>> result = std::make_shared<Chan<::kelm::agent::Result>>(1);
  // Filled without blocking by the client's callbacks; when 256 entries are waiting, further ones
  // are dropped rather than holding up the callback.
  Chan<std::string> activity{256};
  // Holds one completion. Another that arrives while it is unread is dropped, so the first to come
  // decides how the turn ended.
  Chan<bool> turnDone{1};
  // Guards the two texts below, which the client's callbacks write and the driver reads for the
  // Result.
  std::mutex textMu;
  std::string finalAnswer;
  std::string lastAgentMessage;
  // Tells whether the child showed a sign of work; a failed initialize passes it on when it works
  // out its error text and whether a retry is safe.
  std::atomic<bool> activityFlag{false};
  codexTurnNotificationGate gate;
  codexFirstItemWaitObservation observation;
  codexClient client;
  // Nothing is ever sent on it, it is only closed. A closed channel satisfies every later wait,
  // which is why the shutdown can wait for it twice.
  signal_t readerDone{0};

  // Set once the run has ended before its turn did (a cancel, the run's
  // time limit, a watchdog): the attempt's tree then goes at once, whatever
  // the agent left behind, instead of being waited for.
  std::atomic<bool> runEnded{false};

  std::once_flag shutdownOnce;
  std::once_flag waitOnce;
  signal_t waitDone{0};
  // True only when the child has exited and its process group was seen to be gone. Set during the
  // shutdown, so it means nothing before shutdown has returned.
  bool reaped = false;
  // Written before waitDone is closed; read it only after waiting for that close.
  Error waitErr;

  std::string sanitizedTail() const { return sanitizeAgentDiagnostic(tail->Tail()); }

  LogFields baseFields() const {
    return {{"task_id", cfg.TaskID}, {"runtime_id", cfg.RuntimeID}, {"pid", cmd->Pid()}};
  }

  // Shared first step for outgoing messages: log, note the activity, then leave the sending to the
  // caller. An empty description still goes into the activity queue and so renews the inactivity
  // limit, but it does not set the flag.
  void prepare(const Message& m) {
    logCodexAgentMessage(&log, m);
    std::string a = describeCodexSemanticActivity(m);
    if (a == "status:running") observation.start(clock->Now(), client.activeTurnID());
    (void)activity.try_send(a);
    if (!a.empty()) activityFlag.store(true);
  }

  // Connects the client to this attempt. It needs the pid and the stdin pipe, so it runs after the
  // spawn, and it has to be done before the reader thread starts, since that thread sets off the
  // callbacks. They capture a plain this because the client is a member of the attempt.
  void wireClient() {
    client.cfg = cfg;
    client.childStdin = pipeStdinWriter(stdinPipe);
    auto t = codexClientTimeouts(opts);
    client.handshakeTimeout = t.handshake;
    client.threadHandshakeTimeout = t.threadHandshake;
    client.pid = cmd->Pid();
    client.attempt = attempt;
    client.activeLaunches = liveLaunch;
    client.clock = clock;
    client.acceptNotification = [this](const std::string& m, const nlohmann::json& p) { return gate.accept(m, p); };
    // A refused notification marks the child as active but does not enter the activity queue, so
    // it cannot extend the turn's inactivity limit.
    client.onDiscardedNotification = [this](const std::string&, const nlohmann::json&) { activityFlag.store(true); };
    client.onMessage = [this](const Message& m) {
      prepare(m);
      (void)messages->try_send(m);
    };
    // Returns whether the queue took the chunk, so the client learns of a full queue, unlike with
    // onMessage, where the outcome is ignored.
    client.onAgentMessageChunk = [this](const std::string& text) {
      Message m;
      m.Type = MessageText;
      m.Content = text;
      prepare(m);
      return messages->try_send(std::move(m));
    };
    // Each message replaces the one before; the last one serves as the output when no final answer
    // arrives.
    client.onAgentMessage = [this](const std::string& text) {
      std::lock_guard lock(textMu);
      lastAgentMessage = text;
    };
    client.onFinalAnswer = [this](const std::string& text) {
      std::lock_guard lock(textMu);
      finalAnswer = text;
    };
    // Activity that has no message of its own: it renews the inactivity limit without showing the
    // caller anything.
    client.onSemanticActivity = [this](const std::string& a) {
      activityFlag.store(true);
      log.Debug("codex semantic activity observed", {{"activity", a}});
      (void)activity.try_send(a);
    };
    client.onTurnDone = [this](bool aborted) { (void)turnDone.try_send(aborted); };
  }

  // The child is reaped exactly once, by the wait worker. Only the shutdown
  // starts it: when its thread cannot be made the child is ended and reaped
  // on the thread at hand instead of being given its grace.
  void startWaitWorker(const std::shared_ptr<codexAttempt>& self) {
    // The shutdown may come here twice, after a forced kill and again on its normal path; the
    // second call does nothing.
    std::call_once(waitOnce, [&] {
      // The captured self keeps the attempt alive until the detached thread is through with the
      // command and the channel.
      auto t = StartThread([self] {
        auto st = self->cmd->Wait();
        if (!st) self->waitErr = st.error();
        self->waitDone.close();
      });
      if (t) {
        t->detach();
        return;
      }
      log.Warn("could not start the codex process waiter; ending codex now",
               {{"pid", cmd->Pid()}, {"error", t.error()}});
      // The kill has to come first: the Wait below runs on this thread, with nobody else left to
      // end a child that keeps running.
      forceKill();
      auto st = cmd->Wait();
      if (!st) waitErr = st.error();
      waitDone.close();
    });
  }

  // The driver calls this before it builds a Result and again in finish. The first call does the
  // work, and the later one returns with reaped and the stderr tail already settled.
  void shutdown(const std::shared_ptr<codexAttempt>& self) {
    std::call_once(shutdownOnce, [&] { doShutdown(self); });
  }

  // The run ends before its turn did. Everything the agent started (tools,
  // also those in sessions of their own) is killed now; the app-server
  // itself keeps its chance to end cleanly (the interruption, then the end
  // of its input), after which the shutdown ends the rest of the tree.
  void endRun() {
    // Set before the kill so that the shutdown, which reads it later, skips the grace for leftover
    // processes.
    runEnded.store(true);
    signalProcessGroupExceptLeader(*cmd, SIGKILL, &log);
  }

  // The process cancel runs the kill hook only while the child is unreaped;
  // a reaped child's descendants are reached through the group directly.
  void forceKill() {
    procCancel();
    signalProcessGroup(*cmd, SIGKILL);
  }

  // Goes from gentle to forced: close stdin, wait for the reader, wait for the process, then for
  // the group. The waiter thread starts only after the reader is done or the child has been
  // killed, so a normal exit lets the output be read to its end.
  void doShutdown(const std::shared_ptr<codexAttempt>& self) {
    // The app-server takes the end of its input as the request to exit.
    stdinPipe->Close();
    // The grace applies to each wait on its own, not to the shutdown as a whole, so a stubborn
    // child can use it up several times.
    const Duration grace = kCodexShutdownGrace;
    if (!waitSignal(readerDone, grace, *clock)) {
      // A descendant holding the output open keeps the reader going.
      log.Warn("codex did not close stdout after stdin EOF; forcing shutdown",
               {{"pid", cmd->Pid()}, {"grace", FormatDuration(grace)}});
      forceKill();
      startWaitWorker(self);
      (void)waitDone.recv(Background());
      if (!waitSignal(readerDone, grace, *clock)) {
        log.Warn("codex stdout reader remained open after bounded process wait",
                 {{"pid", cmd->Pid()}, {"grace", FormatDuration(grace)}});
      }
    }
    // Does nothing when the forced path above has already started the waiter; the wait that
    // follows then returns at once.
    startWaitWorker(self);
    if (!waitSignal(waitDone, grace, *clock)) {
      log.Warn("codex process still alive after reader exited; forcing shutdown",
               {{"pid", cmd->Pid()}, {"grace", FormatDuration(grace)}});
      forceKill();
      (void)waitDone.recv(Background());
    }
    if (runEnded.load() && cmd->exited()) {
      // The agent has had its chance to end (the interruption, then the
      // end of its input). What it started and left running (a tool in a
      // session of its own, a detached helper) goes now, rather than being
      // given the grace, so that the run's end is reported once the whole
      // tree has ended. Killed processes exit in real time: the wait for
      // them is bounded as the release's is.
      signalProcessGroup(*cmd, SIGKILL);
      reaped = waitProcessGroupGone(*cmd, kReleaseWaitBound, RealClock());
    } else {
      // Without an exit of the child the group is not waited for at all. The grace here lets
      // helpers finish by themselves after a turn that ran to its end.
      reaped = cmd->exited() && waitProcessGroupGone(*cmd, grace, *clock);
    }
    std::string exitStatus;
    // Left empty when the child was not seen to exit. A typed exit error gives its own text,
    // otherwise the code is written out, for example "exit status 0".
    if (cmd->exited()) {
      if (const auto* e = As<platform::ExitError>(waitErr)) {
        exitStatus = e->Message();
      } else {
        exitStatus = fmt::format("exit status {}", cmd->ExitCode());
      }
    }
    auto fields = baseFields();
    fields.push_back({"process_group", cmd->Pid()});
    fields.push_back({"attempt", attempt});
    fields.push_back({"latency", FormatDuration(roundMs(clock->Since(spawnTime)))});
    fields.push_back({"reaped", reaped});
    fields.push_back({"exit_status", exitStatus});
    fields.push_back({"wait_error", waitErr ? waitErr.Message() : std::string()});
    fields.push_back({"stderr_bytes", tail->TotalBytes()});
    // Exactly 2048 bytes count as complete, 2049 as truncated.
    fields.push_back({"stderr_truncated", tail->TotalBytes() > static_cast<int64_t>(kCodexStderrTail)});
    LogFields f{{"phase", "cleanup"}};
    f.insert(f.end(), fields.begin(), fields.end());
    log.LogFieldsAt(LogLevel::kInfo, "codex lifecycle", f);
    // Comes last, because the signals and waits above still need the process group.
    releaseProcessGroup(*cmd);
  }
};

void drive(std::shared_ptr<codexAttempt> a);

}  // namespace

int64_t codexLiveLaunches() { return g_liveLaunches.load(); }

// Spreads retries by using the low digits of the clock. The initialize reason gives 75 to 124 ms,
// any other 500 to 1499 ms. For nowNs = 1234 that is 75 + 34 = 109 ms, or 500 + 234 = 734 ms.
Duration codexRetryBackoff(const std::string& reason, int64_t nowNs) {
  // The remainder of a negative number is negative and would pull the wait below its lower bound.
  if (nowNs < 0) nowNs = -nowNs;
  if (reason == kCodexRetryInitialize) return std::chrono::milliseconds(75 + nowNs % 50);
  const Duration base = std::chrono::milliseconds(500);
  // The factor in brackets comes to 1 ms, so the remainder of up to 999 adds just as many
  // milliseconds.
  return base + (2 * base / 1000) * (nowNs % 1000);
}

// Adds text to the running turn. The request ends with the caller's context or after the steer
// timeout, whichever comes first, and an empty Error means that the server answered without one.
Error supplementCodexTurn(const Context& ctx, codexClient& client, const std::string& text, Clock& clock) {
  auto [c, cancel] = WithTimeout(ctx, kCodexSteerTimeout, clock);
  std::string thread = client.getThreadID();
  std::string turn = client.activeTurnID();
  if (thread.empty() || turn.empty()) {
    cancel();
    return Errorf("codex turn has not started");
  }
  // The expected turn id ties the text to the turn seen a moment ago, in case another state has
  // been reached by the time the server reads it.
  ojson params = {{"threadId", thread},
                  {"expectedTurnId", turn},
                  {"input", ojson::array({{{"type", "text"}, {"text", text}}})}};
  auto r = client.request(c, "turn/steer", params);
  cancel();
  return r ? Error() : r.error();
}

// Asks the server to stop the turn and waits for its completion. True means that a completion was
// received from turnDone; on false the driver falls back to cancelling the process.
bool interruptCodexTurn(codexClient& client, const std::string& threadID, Chan<bool>& turnDone, Duration timeout,
                        const Logger* logger, Clock& clock) {
  // A completion already waiting is taken out of the queue here, and no request is sent.
  if (turnDone.try_recv()) return true;
  std::string turn = client.activeTurnID();
  if (threadID.empty() || turn.empty()) return false;
  Logger log = logger ? *logger : DefaultLogger();
  TimePoint started = clock.Now();
  // Zero or a negative value selects the default. The limit covers the request and the wait for
  // the completion together.
  Duration limit = timeout > Duration::zero() ? timeout : kCodexDefaultInterruptTimeout;
  // The run context has ended already; the interruption gets its own.
  auto [ctx, cancel] = WithTimeout(Background(), limit, clock);
  // Computes the latency at the moment of the call, so each log line carries the time used up to
  // that point.
  auto fields = [&](LogFields extra) {
    LogFields f{{"thread_id", threadID}, {"turn_id", turn}};
    f.insert(f.end(), extra.begin(), extra.end());
    f.push_back({"latency", FormatDuration(roundMs(clock.Since(started)))});
    f.push_back({"timeout", FormatDuration(limit)});
    return f;
  };
  auto r = client.request(ctx, "turn/interrupt", ojson{{"threadId", threadID}, {"turnId", turn}});
  if (!r) {
    log.LogFieldsAt(LogLevel::kWarn, "codex turn interrupt failed", fields({{"error", r.error()}}));
    cancel();
    return false;
  }
  // The answer to the request only accepts the interruption; the turn counts as stopped once its
  // own completion arrives.
  bool done = turnDone.recv(ctx).has_value();
  if (done) {
    log.LogFieldsAt(LogLevel::kInfo, "codex turn interrupted", fields({}));
  } else {
    log.LogFieldsAt(LogLevel::kWarn, "codex turn interrupt completion timed out", fields({}));
  }
  cancel();
  return done;
}

// Prepares and spawns one attempt. Errors returned from here mean that no attempt is left running;
// after success the driver thread owns the cleanup and delivers the outcome through the Session's
// channels.
kelm::Result<Session> codexBackend::executeOnce(const Context& ctx, const std::string& prompt, int attempt,
                                                const ExecOptions& optsIn) {
  auto a = std::make_shared<codexAttempt>();
  a->cfg = cfg;
  a->log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  a->clock = clock;
  a->attempt = attempt;
  a->opts = optsIn;
  a->prompt = prompt;
  // A reference into the attempt and not a copy: the filters below replace the argument lists in
  // a->opts, and buildCodexArgs has to see the filtered ones through o.
  const ExecOptions& o = a->opts;
  Logger& log = a->log;

  a->exe = cfg.ExecutablePath.empty() ? "codex" : cfg.ExecutablePath;
  // The look-up only checks: the child is started by the name as given.
  if (auto found = platform::LookPath(a->exe); !found) {
    return Fail(Wrapf(found.error(), "codex executable not found at {}", Quote(a->exe)));
  }
  // From here on every early return has to cancel the run context, and after the process context
  // is made, that one too.
  std::tie(a->runCtx, a->runCancel) = runContext(ctx, o.Timeout, *clock);

  // Surrounding blanks are removed, so a CODEX_HOME of blanks only counts as not set.
  if (auto it = cfg.Env.find("CODEX_HOME"); it != cfg.Env.end()) a->codexHome = TrimSpaceCopy(it->second);
  const bool managedMcp = hasManagedMcpConfig(o.McpConfig);
  if (!a->codexHome.empty()) {
    // Runs whenever there is a home, managed servers or not, and before the spawn, so the child
    // starts with the file already in place.
    if (auto st = ensureCodexMcpConfig(a->codexHome + "/config.toml", o.McpConfig, &log); !st) {
      a->runCancel();
      return Fail(Wrap(st.error(), "apply codex mcp_config"));
    }
  } else if (managedMcp) {
    a->runCancel();
    return Fail(Errorf("codex: mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed MCP"));
  }

  Command command = commandAt(cfg, a->exe);
  // The launch prefix never passes through buildCodexArgs, which sees only the options, so each
  // filter has to be applied to it separately here and below.
  if (!a->codexHome.empty()) {
    const auto& p = codexShellEnvironmentPolicyOverridePattern();
    a->opts.ExtraArgs = filterCodexConfigOverrides(a->opts.ExtraArgs, p, "shell_environment_policy", &log);
    a->opts.CustomArgs = filterCodexConfigOverrides(a->opts.CustomArgs, p, "shell_environment_policy", &log);
    command.Prefix = filterCodexConfigOverrides(command.Prefix, p, "shell_environment_policy", &log);
  }
  if (managedMcp) {
    command.Prefix = filterCodexConfigOverrides(command.Prefix, codexMcpServersOverridePattern(), "mcp_servers", &log);
  }
  if (o.ServiceTier == "priority") command.Prefix = stripCodexFastModeConflicts(command.Prefix, &log);
  std::vector<std::string> args = buildCodexArgs(&log, o);

  // The child outlives the run context by design: the driver decides when
  // it dies, after asking the turn to stop.
  std::tie(a->procCtx, a->procCancel) = WithCancel(WithoutCancel(a->runCtx));
  a->cmd = command.exec(a->procCtx, args);
  platform::Cmd& cmd = *a->cmd;
  hideAgentWindow(cmd);
  cmd.SysProcAttr.creation_flags |= platform::kCreateNewConsole;
  platform::Cmd* raw = a->cmd.get();
  // The hook sits inside the command it points to, so a plain pointer is enough; holding the
  // attempt instead would make it own itself and never be freed.
  cmd.Cancel = [raw]() -> Error {
    // Before the start there is no process group to signal.
    if (raw->started()) signalProcessGroup(*raw, SIGKILL);
    return Error();
  };
  cmd.WaitDelay = kCodexWaitDelay;
  cmd.clock = clock;
  logAgentCommandFields(cfg, &cmd, args, newAgentCommandLogArgs({{0, "app-server"}}), 0, false);
  if (!o.Cwd.empty()) cmd.Dir = o.Cwd;
  // Kept in the attempt because the version look-up after a timeout uses the same environment as
  // the child.
  a->env = buildEnv(cfg.Env);
  cmd.Env = a->env;

  auto out = cmd.StdoutPipe();
  if (!out) {
    a->runCancel();
    a->procCancel();
    return Fail(Wrap(out.error(), "codex stdout pipe"));
  }
  auto in = cmd.StdinPipe();
  if (!in) {
    a->runCancel();
    a->procCancel();
    return Fail(Wrap(in.error(), "codex stdin pipe"));
  }
  a->stdoutPipe = *out;
  a->stdinPipe = *in;
  // Attached before the start so that the first stderr output is caught too.
  a->tail = std::make_shared<stderrTail>(nullptr, kCodexStderrTail);
  cmd.Stderr = a->tail;
  // A failed start is not yet counted as a live launch, so only the two contexts have to be
  // released.
  if (auto st = startOwnedProcessTree(cmd, &log); !st) {
    a->runCancel();
    a->procCancel();
    return Fail(Wrap(st.error(), "start codex"));
  }
  // fetch_add returns the old value, hence the + 1: with two children alive, the third records 3.
  a->liveLaunch = g_liveLaunches.fetch_add(1) + 1;
  a->spawnTime = clock->Now();
  a->codexVersion = TrimSpaceCopy(cfg.CodexVersion);
  if (a->codexVersion.empty()) a->codexVersion = "unknown";
  log.Info("codex lifecycle", {{"phase", "spawn"},
                               {"task_id", cfg.TaskID},
                               {"runtime_id", cfg.RuntimeID},
                               {"pid", cmd.Pid()},
                               {"process_group", cmd.Pid()},
                               {"cwd", o.Cwd},
                               {"attempt", attempt},
                               {"active_launches", a->liveLaunch},
                               {"codex_version", a->codexVersion},
                               {"daemon_version", cfg.DaemonVersion}});
  a->wireClient();

  // A thread of the attempt that cannot be made ends it before it began:
  // the child goes at once, a reader already made is waited for, and the
  // launch no longer counts.
  auto failStart = [&](const Error& err) -> kelm::Result<Session> {
    // The order matters: end the input, end the child, then wait for the reader, which may still
    // be using the client and the pipe.
    a->stdinPipe->Close();
    endUnwaitedCommand(cmd, {a->stdoutPipe});
    (void)a->readerDone.recv(Background());
    a->procCancel();
    a->runCancel();
    g_liveLaunches.fetch_sub(1);
    return Fail(Wrap(err, "start codex"));
  };
  // Both threads capture the shared_ptr, so the attempt lives on after this function has returned
  // and its local handle is gone.
  auto reader = StartThread([a] {
    auto pipe = a->stdoutPipe;
    readCodexStdout(a->client, [pipe](char* buf, size_t n) { return pipe->Read(buf, n); });
    a->readerDone.close();
  });
  if (!reader) {
    // No reader exists to close it, and failStart would otherwise wait for ever.
    a->readerDone.close();
    return failStart(reader.error());
  }
  reader->detach();
  auto driver = StartThread([a] { drive(a); });
  if (!driver) return failStart(driver.error());
  driver->detach();

  Session s;
  s.Messages = a->messages;
  s.Result = a->result;
  // The caller may hold the Session long after the run. The weak pointer keeps that from holding
  // the attempt, and once it has expired both functions report that no more text is accepted.
  std::weak_ptr<codexAttempt> weak = a;
  Clock* clk = clock;
  s.Supplement = [weak, clk](const Context& c, const std::string& text) -> Error {
    auto at = weak.lock();
    if (!at) return Errorf("codex turn does not accept additional messages");
    return supplementCodexTurn(c, at->client, text, *clk);
  };
  // Asks for the same two ids that supplementCodexTurn requires. The turn can still end between
  // this check and the call, so the call checks again.
  s.SupplementReady = [weak] {
    auto at = weak.lock();
    return at && !at->client.getThreadID().empty() && !at->client.activeTurnID().empty();
  };
  return s;
}

namespace {

// The attempt's turn: handshake, thread, turn, the wait, one Result.
void drive(std::shared_ptr<codexAttempt> a) {
  Clock& clock = *a->clock;
  Logger& log = a->log;
  codexClient& client = a->client;
  const ExecOptions& o = a->opts;
  const TimePoint runStart = clock.Now();
  const TimePoint handshakeStart = clock.Now();
  // Both stay null until the turn has been requested, so finish can run from the earlier failures
  // as well.
  std::shared_ptr<Timer> semanticTimer, firstItemTimer;

  auto finish = [&](::kelm::agent::Result r) {
    // The Result goes first; then everything of the attempt is let go in
    // a fixed order, so nothing outlives the Result for long.
    (void)a->result->try_send(std::move(r));
    if (firstItemTimer) firstItemTimer->Stop();
    if (semanticTimer) semanticTimer->Stop();
    a->shutdown(a);
    a->result->close();
    // The forwarder reads messages until this close and takes the Result afterwards. Since the
    // shutdown comes first, a retry cannot begin while this attempt is still being shut down.
    a->messages->close();
    a->procCancel();
    a->runCancel();
    g_liveLaunches.fetch_sub(1);
  };
  auto lifecycle = [&](bool warn, const std::string& phase, LogFields extra) {
    LogFields f{{"phase", phase}};
    auto base = a->baseFields();
    f.insert(f.end(), base.begin(), base.end());
    f.insert(f.end(), extra.begin(), extra.end());
    log.LogFieldsAt(warn ? LogLevel::kWarn : LogLevel::kInfo, "codex lifecycle", f);
  };
  auto sinceMs = [&] { return wholeMs(clock.Since(runStart)); };
  // Read the tail after the shutdown when possible, as later output would be missed; an empty tail
  // leaves the text unchanged.
  auto withStderr = [&](std::string text) {
    std::string t = a->sanitizedTail();
    if (!t.empty()) text += "; codex stderr: " + t;
    return text;
  };

  lifecycle(false, "initialize_sent", {{"attempt", a->attempt}, {"active_launches", a->liveLaunch}});
  auto init = client.request(a->runCtx, "initialize", codexInitializeParams());
  if (!init) {
    // The method is compared as well, so only a handshake timeout of this very request counts as
    // one.
    const auto* hs = As<codexHandshakeTimeoutError>(init.error());
    const bool timeout = hs && hs->Method == "initialize";
    if (timeout) {
      signalProcessGroup(*a->cmd, SIGKILL);
    } else if (a->runCtx.Done()) {
      // Makes the shutdown kill leftover processes at once. With the process context cancelled
      // there is no chance of a gentle end, as no turn exists yet that could be interrupted.
      a->runEnded.store(true);
      a->procCancel();
    }
    // Has to come before the failure text: that takes reaped and the stderr tail, and the decision
    // about a retry rests on them.
    a->shutdown(a);
    auto f = codexInitializeFailureText(init.error(), timeout, a->activityFlag.load(), a->reaped, a->sanitizedTail());
    lifecycle(true, "initialize_failure", {{"attempt", a->attempt},
                                           {"latency", FormatDuration(roundMs(clock.Since(handshakeStart)))},
                                           {"semantic_activity", a->activityFlag.load()},
                                           {"cleanup_confirmed", a->reaped},
                                           {"retry_safe", f.retrySafe}});
    ::kelm::agent::Result r;
    r.Status = ResultFailed;
    r.Error = f.text;
    r.DurationMs = sinceMs();
    // Read by the forwarder, which starts a second attempt only when this or the startup refresh
    // flag is set.
    r.codexInitializeRetrySafe = f.retrySafe;
    return finish(std::move(r));
  }
  lifecycle(false, "initialize_response",
            {{"attempt", a->attempt}, {"latency", FormatDuration(roundMs(clock.Since(handshakeStart)))}});
  client.notify("initialized");

  auto setup = client.startOrResumeThread(a->runCtx, log, o);
  if (!setup) {
    const auto* hs = As<codexHandshakeTimeoutError>(setup.error());
    const bool timeout = hs && (hs->Method == "thread/start" || hs->Method == "thread/resume");
    if (timeout) {
      signalProcessGroup(*a->cmd, SIGKILL);
    } else if (a->runCtx.Done()) {
      a->runEnded.store(true);
      a->procCancel();
    }
    a->shutdown(a);
    // Names the request that failed; "thread/start" is logged as the phase "thread_start_failure".
    if (!client.threadSetupMethod.empty()) {
      auto c = classifyCodexStartupStderr(a->sanitizedTail(), timeout);
      std::string phase = client.threadSetupMethod;
      std::replace(phase.begin(), phase.end(), '/', '_');
      Duration lat = clock.Since(client.threadSetupStarted);
      LogFields f{{"attempt", a->attempt},
                  {"active_launches", a->liveLaunch},
                  {"method", client.threadSetupMethod},
                  {"latency", FormatDuration(roundMs(lat))},
                  {"latency_ms", wholeMs(lat)},
                  {"cleanup_confirmed", a->reaped},
                  {"reaped", a->reaped},
                  {"retry_safe", false},
                  {"retry_attempted", false},
                  {"stderr_model_refresh_failure_count", c.modelRefreshFailure},
                  {"stderr_model_refresh_timeout_count", c.modelRefreshTimeout},
                  {"stderr_mcp_init_transport_count", c.mcpInitTransport},
                  {"stderr_bare_timeout_count", c.bareTimeout}};
      lifecycle(true, phase + "_failure", std::move(f));
    }
    ::kelm::agent::Result r;
    r.Status = ResultFailed;
    r.Error = setup.error().Message();
    r.DurationMs = sinceMs();
    // Only a run that asked for a resume can be marked so, and only when an output line was too
    // long; other setup errors leave it false.
    r.ResumeRejected = !o.ResumeSessionID.empty() && Is(setup.error(), ErrLineTooLong());
    return finish(std::move(r));
  }
  const std::string threadID = setup->threadID;
  const bool resumed = setup->resumed;
  // From now on a supplement needs only an active turn to be accepted.
  client.setThreadID(threadID);
  log.Info(resumed ? "codex thread resumed" : "codex thread started", {{"thread_id", threadID}});

  // Stays completed unless one of the endings below changes it; a clean turn end leaves both
  // values as they are.
  std::string status = ResultCompleted;
  std::string errorText;
  Error processErr;
  bool running = true;
  std::optional<codexTimeoutDiagnostic> diag;
  bool progress = false;

  auto classifyNow = [&](const std::string& outcome) {
    // "execution_timeout" and "no_progress_timeout" count as timeouts, "cancelled" and
    // "process_exit" do not.
    bool timeout = outcome.size() >= 8 && outcome.ends_with("_timeout");
    return classifyCodexStartupStderr(a->sanitizedTail(), timeout);
  };
  auto finishObs = [&](const std::string& outcome) { a->observation.finish(clock.Now(), outcome, classifyNow(outcome)); };
  // An abort is looked at before the turn's error, so an aborted turn with an error text is still
  // reported as aborted and keeps that text.
  auto turnEnd = [&](bool aborted) {
    running = false;
    std::string turnErr = client.getTurnError();
    if (aborted) {
      finishObs("turn_aborted");
      status = ResultAborted;
      errorText = turnErr.empty() ? "turn was aborted" : turnErr;
    } else if (!turnErr.empty()) {
      finishObs("turn_failed");
      status = ResultFailed;
      errorText = turnErr;
    } else {
      finishObs("turn_completed");
    }
  };
  // Ends the run for the caller's cancel or the time limit and tells them apart by the context's
  // error. Tools are killed right away, while the app-server lives on for the interruption that
  // follows.
  auto contextEnd = [&] {
    running = false;
    a->endRun();
    if (Is(a->runCtx.Err(), ErrDeadlineExceeded())) {
      finishObs("execution_timeout");
      status = ResultTimeout;
      errorText = "codex timed out after " + FormatDuration(o.Timeout);
    } else {
      finishObs("cancelled");
      status = ResultAborted;
      errorText = "execution cancelled";
    }
  };
  // When the turn cannot be stopped by asking, the process is killed through its context.
  auto interrupt = [&] {
    if (!interruptCodexTurn(client, threadID, a->turnDone, o.TurnInterruptTimeout, &log, clock)) a->procCancel();
  };

  // Armed before the request goes out, because notifications of the new turn can arrive ahead of
  // the answer.
  a->gate.arm();
  auto turn = client.request(a->runCtx, "turn/start", codexTurnStartParams(threadID, a->prompt, o, resumed));
  // An error here need not mean that the turn failed to start. The end of the run is checked
  // first, then a completion that has already arrived; only if neither holds is the request's own
  // error reported.
  if (!turn) {
    if (a->runCtx.Done()) {
      contextEnd();
      interrupt();
    } else if (auto flag = a->turnDone.try_recv()) {
      turnEnd(*flag);
    } else {
      a->shutdown(a);
      ::kelm::agent::Result r;
      r.Status = ResultFailed;
      r.Error = withStderr("codex turn/start failed: " + turn.error().Message());
      r.DurationMs = sinceMs();
      return finish(std::move(r));
    }
  }

  const Duration semanticLimit = codexSemanticInactivityTimeout(o);
  const Duration firstItemLimit = codexFirstItemTimeout(o);
  std::string lastActivity = "turn/start";
  TimePoint lastActivityAt = clock.Now();
  // Starts after the answer to turn/start, so the time of that request is not counted as
  // inactivity.
  semanticTimer = clock.NewTimer(semanticLimit);
  auto processDone = client.processDone();

  // Renews the inactivity limit and runs the watch for the first item. The first "status:running"
  // starts that watch, "error:retry" leaves it running, and other non-empty activity ends it, with
  // "error:terminal" recorded as a failed turn.
  auto onActivity = [&](const std::string& act) {
    lastActivity = act;
    lastActivityAt = clock.Now();
    semanticTimer->Reset(semanticLimit);
    if (act == "status:running" && !firstItemTimer) {
      a->observation.start(clock.Now(), client.activeTurnID());
      firstItemTimer = clock.NewTimer(firstItemLimit);
    } else if (firstItemTimer && !progress && !act.empty() && act != "status:running" && act != "error:retry") {
      finishObs(act == "error:terminal" ? "turn_failed" : "progress");
      // The stopped timer is kept and not reset to null, so a later "status:running" does not
      // start the watch again.
      firstItemTimer->Stop();
      progress = true;
    }
  };

  while (running) {
    // Built anew on each pass, since the timer for the first item joins the list only after it has
    // been created.
    std::vector<SelectCase> cases;
    cases.push_back(RecvCase(*processDone, [&] {
      // The process may exit right after finishing its turn, and both events are then ready
      // together. A waiting completion wins, then the end of the run; only otherwise is the exit
      // itself the failure.
      if (auto flag = a->turnDone.try_recv()) {
        turnEnd(*flag);
      } else if (a->runCtx.Done()) {
        // No interruption follows in this branch, as the process that would answer it is gone.
        contextEnd();
      } else {
        running = false;
        finishObs("process_exit");
        status = ResultFailed;
        processErr = client.getProcessErr();
        if (!processErr) processErr = errCodexProcessExited();
        errorText = processErr.Message();
      }
    }));
    cases.push_back(DoneCase(a->runCtx));  // index 1: handled after the select
    cases.push_back(TimerCase(*semanticTimer, [&] {
      running = false;
      // Called from both watchdogs to kill the tools at once; the server's own end is left to the
      // shutdown after the loop.
      a->endRun();
      finishObs("semantic_inactivity_timeout");
      status = ResultTimeout;
      // The version stays empty for now and is filled in after the shutdown, together with the
      // error text.
      diag = codexTimeoutDiagnostic{kCodexDiagSemanticInactivity, semanticLimit, lastActivity, threadID,
                                    client.activeTurnID(), o.Model, ""};
      log.Warn("codex semantic inactivity timeout", {{"pid", a->cmd->Pid()},
                                                     {"thread_id", threadID},
                                                     {"turn_id", client.activeTurnID()},
                                                     {"timeout", FormatDuration(semanticLimit)},
                                                     {"last_activity", lastActivity},
                                                     {"idle_for", FormatDuration(roundMs(clock.Since(lastActivityAt)))}});
    }));
    if (firstItemTimer) {
      cases.push_back(TimerCase(*firstItemTimer, [&] {
        running = false;
        a->endRun();
        finishObs("no_progress_timeout");
        status = ResultTimeout;
        diag = codexTimeoutDiagnostic{kCodexDiagNoFirstItem, firstItemLimit, lastActivity, threadID,
                                      client.activeTurnID(), o.Model, ""};
        log.Warn("codex app-server no progress timeout", {{"pid", a->cmd->Pid()},
                                                          {"thread_id", threadID},
                                                          {"turn_id", client.activeTurnID()},
                                                          {"timeout", FormatDuration(firstItemLimit)},
                                                          {"last_activity", lastActivity}});
      }));
    }
    cases.push_back(RecvCase(a->activity, [&](std::optional<std::string> act) {
      if (act) onActivity(*act);
    }));
    cases.push_back(RecvCase(a->turnDone, [&](std::optional<bool> flag) {
      if (flag) turnEnd(*flag);
    }));
    auto idx = Select(Background(), std::span<const SelectCase>(cases.data(), cases.size()));
    // The position in the list identifies this case, so a case inserted before it would need the
    // index changed. Interrupting waits for an answer and reads turnDone itself, hence it happens
    // outside the select.
    if (idx && *idx == 1) {
      contextEnd();
      interrupt();
    }
  }

  // Taken before the shutdown, so the reported duration leaves out the time for cleaning up.
  const Duration elapsed = clock.Since(runStart);
  log.Info("codex finished",
           {{"pid", a->cmd->Pid()}, {"status", status}, {"duration", FormatDuration(roundMs(elapsed))}});
  a->shutdown(a);
  // Read after the shutdown so that it includes what the child wrote while ending.
  const std::string tail = a->sanitizedTail();
  if (processErr) errorText = withStderr(processErr.Message());
  if (diag) {
    // Looked up only after a watchdog timeout, where the version goes into the error text.
    diag->version = detectCodexVersionForDiagnostics(a->exe, a->cfg.LaunchPrefix, &log, a->env, clock);
    errorText = buildCodexTimeoutDiagnosticError(tail, *diag);
  }
  // Needs every condition at once: the watch for the first item ran out, nothing had progressed,
  // stderr names the model refresh, and the old tree is gone. Without the last one a second
  // attempt could overlap the first.
  const bool refreshRetry = diag && diag->kind == kCodexDiagNoFirstItem && !progress &&
                            tail.find("failed to refresh available models") != std::string::npos && a->reaped;
  if (refreshRetry) {
    log.Warn("codex startup model catalog refresh failure is retry safe",
             {{"pid", a->cmd->Pid()}, {"thread_id", threadID}, {"attempt", a->attempt}});
  }
  if (auto snap = a->observation.snapshot(); snap.present) {
    auto c = snap.stderrClass;
    // The class stored when the timeout struck rests on the stderr of that moment; the tail after
    // the shutdown may hold more.
    if (snap.outcome.ends_with("_timeout")) c = classifyCodexStartupStderr(tail, true);
    Duration wait = roundMs(snap.wait);
    LogFields f{{"attempt", a->attempt},
                {"active_launches", a->liveLaunch},
                {"method", "turn/start"},
                {"thread_id", threadID},
                {"turn_id", snap.turnID},
                {"outcome", snap.outcome},
                {"latency", FormatDuration(wait)},
                {"latency_ms", wholeMs(wait)},
                {"timeout", FormatDuration(firstItemLimit)},
                {"semantic_inactivity_timeout", FormatDuration(semanticLimit)},
                {"codex_version", a->codexVersion},
                {"daemon_version", a->cfg.DaemonVersion},
                {"cleanup_confirmed", a->reaped},
                {"reaped", a->reaped},
                {"retry_safe", refreshRetry},
                {"stderr_model_refresh_failure_count", c.modelRefreshFailure},
                {"stderr_model_refresh_timeout_count", c.modelRefreshTimeout},
                {"stderr_mcp_init_transport_count", c.mcpInitTransport},
                {"stderr_bare_timeout_count", c.bareTimeout}};
    // Progress and a completed turn are logged as information, every other outcome as a warning.
    lifecycle(!(snap.outcome == "progress" || snap.outcome == "turn_completed"), "first_item_wait", std::move(f));
  }

  ::kelm::agent::Result r;
  r.Status = status;
  {
    std::lock_guard lock(a->textMu);
    // The last agent message stands in only when no final answer was recorded.
    r.Output = a->finalAnswer.empty() ? a->lastAgentMessage : a->finalAnswer;
  }
  TokenUsage usage = client.getUsage();
  std::string model = o.Model;
  // Zero input and output tokens are taken as nothing reported, and the session records are
  // searched from the start of the run instead. The model found there is used only if the options
  // name none.
  if (usage.InputTokens == 0 && usage.OutputTokens == 0) {
    auto since = std::chrono::time_point_cast<SysTime::duration>(runStart);
    if (auto found = scanCodexSessionUsage(since, a->codexHome, threadID, resumed)) {
      usage = found->usage;
      if (model.empty()) model = found->model;
    }
  }
  // With all four counts at zero the Result has no usage entry at all, rather than an empty one
  // under "unknown".
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 || usage.CacheWriteTokens > 0) {
    r.Usage[model.empty() ? "unknown" : model] = usage;
  }
  r.Error = errorText;
  r.DurationMs = wholeMs(elapsed);
  r.SessionID = threadID;
  r.codexStartupRefreshRetrySafe = refreshRetry;
  finish(std::move(r));
}

// The state one run shares between Execute's caller and its forwarder.
struct codexRun {
  std::shared_ptr<Chan<Message>> messages = std::make_shared<Chan<Message>>(kMessageQueueCapacity);
  std::shared_ptr<Chan<::kelm::agent::Result>> result = std::make_shared<Chan<::kelm::agent::Result>>(1);
  std::shared_mutex mu;
  std::optional<Session> current;

  // Returns a copy, so the caller can use the session's functions without holding the lock during
  // a request.
  std::optional<Session> slot() {
    std::shared_lock lock(mu);
    return current;
  }
  void setSlot(std::optional<Session> s) {
    std::unique_lock lock(mu);
    current = std::move(s);
  }
};

// Passes one attempt's messages on, then decides from its Result whether to deliver it or to try
// once more. It runs on its own thread and is the one place that closes the caller's channels.
void forward(std::shared_ptr<codexBackend> backend, Config cfg, Clock* clock, std::shared_ptr<codexRun> run, Context ctx,
             std::string prompt, ExecOptions opts, Session first) {
  Logger log = cfg.Logger ? *cfg.Logger : DefaultLogger();
  // Leading "running" statuses are held here. If the attempt is retried they are discarded, so the
  // caller does not see a run start that came to nothing.
  std::vector<Message> kept;
  auto release = [&] {
    for (auto& m : kept) (void)run->messages->send(Background(), std::move(m));
    kept.clear();
  };
  // Closes both channels after the Result has been placed and empties the slot, after which
  // supplements are refused.
  auto deliver = [&](::kelm::agent::Result r) {
    (void)run->result->try_send(std::move(r));
    run->result->close();
    run->messages->close();
    run->setSlot(std::nullopt);
  };
  Session s = std::move(first);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      auto next = backend->executeOnce(ctx, prompt, 2, opts);
      // Execute has returned long ago, so a failed second launch can reach the caller only as a
      // failed Result.
      if (!next) {
        ::kelm::agent::Result r;
        r.Status = ResultFailed;
        r.Error = next.error().Message();
        return deliver(std::move(r));
      }
      s = std::move(*next);
      // Sends supplements to the new attempt from here on.
      run->setSlot(s);
    }
    kept.clear();
    bool holding = true;
    while (auto m = s.Messages->recv(Background())) {
      // Only an unbroken row of such statuses at the start is held. The first other message
      // releases them in order, and later "running" statuses pass straight through.
      if (holding && m->Type == MessageStatus && m->Status == "running") {
        kept.push_back(std::move(*m));
        continue;
      }
      holding = false;
      release();
      (void)run->messages->send(Background(), std::move(*m));
    }
    // The messages are closed only after the Result has been offered and its channel closed, so
    // this does not wait; empty means the attempt left none.
    auto r = s.Result->recv(Background());
    if (!r) {
      release();
      ::kelm::agent::Result failed;
      failed.Status = ResultFailed;
      failed.Error = "codex attempt closed without result";
      return deliver(std::move(failed));
    }
    std::string reason;
    if (r->codexInitializeRetrySafe) {
      reason = kCodexRetryInitialize;
    } else if (r->codexStartupRefreshRetrySafe) {
      reason = kCodexRetryModelCatalogRefresh;
    }
    // The second attempt's Result is final, even when it is marked as retry safe again.
    if (reason.empty() || attempt == 2) {
      release();
      return deliver(std::move(*r));
    }
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
    Duration backoff = codexRetryBackoff(reason, nowNs);
    // The next attempt starts a new thread instead of resuming, with ResumeExpected set to record
    // that a resume had been asked for. The initialize reason keeps the resume id.
    if (reason == kCodexRetryModelCatalogRefresh && !opts.ResumeSessionID.empty()) {
      log.Warn("codex retry dropping resume pointer after model catalog refresh failure",
               {{"prior_thread_id", opts.ResumeSessionID}});
      opts.ResumeSessionID.clear();
      opts.ResumeExpected = true;
    }
    log.Warn("codex retry scheduled",
             {{"reason", reason}, {"attempt", 1}, {"next_attempt", 2}, {"backoff", FormatDuration(backoff)}});
    // The context ended during the wait: the held statuses and the first attempt's Result are
    // delivered and no second attempt starts.
    if (!Sleep(ctx, backoff, *clock)) {
      release();
      return deliver(std::move(*r));
    }
  }
}

}  // namespace

kelm::Result<Session> codexBackend::Execute(const Context& ctx, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<codexRun>();
  // The forwarder keeps its own copy: the caller may drop the backend while
  // the run goes on. Its thread is made before the first attempt starts, so
  // a thread that cannot be made leaves no attempt running; it is handed
  // the attempt once there is one.
  auto self = std::make_shared<codexBackend>(cfg, clock);
  // Room for one, so handing over does not wait for the forwarder to be ready.
  auto handoff = std::make_shared<Chan<Session>>(1);
  auto forwarder = StartThread([self, cfg = cfg, clock = clock, run, ctx, prompt, opts, handoff] {
    // If the hand-off is closed without a session, the receive gives nothing and the thread ends
    // without touching the run.
    if (auto first = handoff->recv(Background())) forward(self, cfg, clock, run, ctx, prompt, opts, std::move(*first));
  });
  if (!forwarder) return Fail(Wrap(forwarder.error(), "start codex"));
  forwarder->detach();
  auto first = executeOnce(ctx, prompt, 1, opts);
  if (!first) {
    handoff->close();
    return Fail(first.error());
  }
  // Set before the hand-off: a forwarder that finished quickly would otherwise empty the slot
  // first and then have it filled again with a dead session.
  run->setSlot(*first);
  (void)handoff->try_send(*first);
  Session s;
  s.Messages = run->messages;
  s.Result = run->result;
  // Looks the session up on each call, so text goes to whichever attempt is current, and is
  // refused once the Result has been delivered.
  s.Supplement = [run](const Context& c, const std::string& text) -> Error {
    auto cur = run->slot();
    if (!cur || !cur->Supplement) return Errorf("codex turn does not accept additional messages");
    return cur->Supplement(c, text);
  };
  s.SupplementReady = [run] {
    auto cur = run->slot();
    return cur && cur->SupplementReady && cur->SupplementReady();
  };
  return s;
}

std::unique_ptr<Backend> newCodexBackend(Config cfg) { return std::make_unique<codexBackend>(std::move(cfg)); }

}  // namespace kelm::agent
