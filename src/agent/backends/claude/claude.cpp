#include "agent/backends/claude/claude.h"

#include <optional>
#include <utility>
#include <vector>

#include "agent/backends/claude/claude_args.h"
#include "agent/backends/claude/claude_session_usage.h"
#include "agent/backends/claude/claude_stream.h"
#include "agent/backends/claude/claude_supplement.h"
#include "agent/process/child_env.h"
#include "agent/process/command.h"
#include "agent/process/command_log.h"
#include "agent/redact.h"
#include "agent/stream/stream_frame.h"
#include "agent/stream/stream_run.h"

namespace kelm::agent {

namespace {

constexpr const char* kClaudeAgent = "claude";

struct claudeRun : streamRun {
  Context parent;  // the caller's context
  std::optional<claudeUsageSnapshot> snapshot;
  // Mid-run input; only when the options ask for it.
  std::shared_ptr<claudeSupplementSession> supplement;
  streamControlWorkers controls;

  void inputWriter() override;
  void runWorker() override;
  // A mid-run input session ends with standard input too, so no guidance
  // waits for a turn that can no longer take it.
  void onCloseInput() override {
    input->Close();
    if (supplement) supplement->end();
  }
  // With mid-run input the program keeps reading its input after the prompt
  // and would wait for a prompt that never comes: the run ends.
  void onPromptWriteFailed() override {
    if (supplement) cancel();
  }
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
  sendPromptLine(buildClaudeInput(prompt));
}

void claudeRun::dispatchControlRequest(claudeControlRequest req) {
  if (supplement) {
    // Prepared here, on the run worker, so callbacks take texts in the order
    // the program sent them; written on a worker like every other answer.
    if (auto answer = supplement->prepareHook(req)) {
      controls.Spawn(log, [this, answer = std::move(*answer)]() mutable -> Error {
        Error err = answer.write(*input);
        // A hook answer the program never gets leaves the turn waiting on
        // it: the run cannot go on.
        if (err) cancel();
        return err;
      });
      return;
    }
  }
  controls.Spawn(log, [this, req = std::move(req)]() -> Error {
    handleControlRequest(*input, log, req);
    return {};
  });
}

void claudeRun::runWorker() {
  const TimePoint start = clock->Now();
  const usageMap* baseline = snapshot && snapshot->baseline ? &*snapshot->baseline : nullptr;
  claudeStreamState state(session.Messages, opts.Model, baseline);
  state.onResult = [this] { closeInput(); };
  state.onControlRequest = [this](claudeControlRequest req) { dispatchControlRequest(std::move(req)); };
  if (supplement) state.onControlResponse = [this](std::string_view raw) { supplement->handleResponse(raw); };

  readEnd end = readAndWait(
      streamContextWatch{
          .runCtx = ctx,
          .finished = finished,
          .closeInput = [this] { closeInput(); },
          .cmd = cmd.get(),
          .grace = claudeTerminateGrace(),
          .clock = clock,
          .stdoutPipe = stdoutPipe,
      },
      [&state](std::string_view line) { state.handleLine(line); }, state.outcome.scanErr,
      /*closeInputAtEnd=*/true, start);
  Error inputErr = end.inputErr;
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
  streamFinal fin = finalizeStreamResult(kClaudeAgent, opts.Timeout, ctxErr, inputErr, end.waitErr, outcome);
  // What the agent printed on standard error reaches the server and the
  // logs; credentials in it are masked first.
  const std::string stderrText = redact::Text(tail->Tail());
  fin.error = withAgentStderr(fin.error, kClaudeAgent, stderrText);

  streamProtocolObservation obs = streamObservation(kClaudeAgent, cfg, opts.Model, end.waitErr, state, outcome);
  obs.anthropic_base_url_configured = anthropicBaseURLConfigured(cfg);
  logStreamProtocolObservation(log, obs);

  // A refused resume reports only this turn's usage, not the stored session's.
  finish(std::move(fin), end.duration, outcome.sessionID, {stderrText}, std::move(usage), state.dropped.load(),
         [&](usageMap& reportedUsage) {
           if (!state.retainedResult) return;
           auto [recount, reported] = claudeResultUsageSince(opts.Model, nullptr, *state.retainedResult);
           if (reported) reportedUsage = std::move(recount);
         });
}

}  // namespace

kelm::Result<Session> claudeBackend::Execute(const Context& parent, const std::string& prompt, ExecOptions opts) {
  auto run = std::make_shared<claudeRun>();
  run->init(kClaudeAgent, cfg, std::move(opts), prompt, clock);
  run->parent = parent;
  const Logger& log = run->log;
  const ExecOptions& o = run->opts;

  auto found = run->open(parent);
  if (!found) return Fail(found.error());
  if (o.EnableTaskSupplement) {
    run->supplement = std::make_shared<claudeSupplementSession>(run->ctx, *run->clock);
    run->supplement->onQueued = supplementQueued;
  }
  std::vector<std::string> args = buildClaudeArgs(&log, o);
  if (auto st = run->addMcpConfig(args, ""); !st) return Fail(st.error());

  run->cmd = commandAt(cfg, *found).exec(run->ctx, args);
  platform::Cmd& cmd = *run->cmd;
  run->configureCommand(args, waitDelay);
  // The context watcher ends the tree in an orderly way; the command's own
  // hook would kill it outright.
  cmd.Cancel = [] { return Error(); };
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

  if (Error e = run->startChild()) return run->failLaunch(std::move(e));
  auto started = streamRun::startWorkers(run);
  if (!started) return Fail(started.error());
  Session s = std::move(*started);
  if (run->supplement) {
    // The session outlives the run's own workers when a guidance worker still
    // holds these; after the run it only answers with the cancellation error.
    s.Supplement = [sup = run->supplement](const Context& c, const std::string& text) {
      return sup->supplement(c, text);
    };
    s.SupplementReady = [sup = run->supplement] { return sup->ready(); };
  }
  return s;
}

std::unique_ptr<Backend> newClaudeBackend(Config cfg) { return std::make_unique<claudeBackend>(std::move(cfg)); }

}  // namespace kelm::agent
