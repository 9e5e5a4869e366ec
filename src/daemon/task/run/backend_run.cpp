// Daemon::executeAndDrain: one agent run from Execute to its Result, with
// the message relay (drain and flush workers) and the session pin.

#include "daemon/task/run/backend_run.h"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include "agent/process/exec_format.h"
#include "agent/redact.h"
#include "base/gofmt.h"
#include "base/thread_start.h"
#include "base/uuid.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/support/task_phase_timing.h"
#include "daemon/support/tool_output_preview.h"

namespace kelm::daemon {
namespace {

using agent::Message;
using signalQueue = Chan<std::monostate>;

int64_t runUnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The cells one run's workers share; each is read and written atomically.
struct runState {
  std::atomic<int64_t> lastActivity{0};   // Unix ns
  std::atomic<int32_t> toolCalls{0};
  std::atomic<int32_t> toolsInFlight{0};
  std::atomic<bool> fired{false};
  std::atomic<int64_t> limitInEffect{0};  // ns
};

// Raises cell to v, never lowers it.
void raiseTo(std::atomic<int64_t>& cell, int64_t v) {
  int64_t cur = cell.load();
  while (v > cur && !cell.compare_exchange_weak(cur, v)) {
  }
}

// A message that shows the agent has produced output.
bool isTaskOutputReceived(const Message& m) {
  if (m.Type == agent::MessageText || m.Type == agent::MessageThinking) return !m.Content.empty();
  return m.Type == agent::MessageError || m.Type == agent::MessageToolUse || m.Type == agent::MessageToolResult;
}
bool isTaskToolUse(const Message& m) { return m.Type == agent::MessageToolUse; }

// The relay of one run's messages: the drain worker reads the session's
// queue and turns messages into numbered records; the flush worker sends
// them in batches. Shared by the drain worker, the flush worker and a pin
// worker, any of which may outlive executeAndDrain.
class messageRelay : public std::enable_shared_from_this<messageRelay> {
 public:
  messageRelay(std::shared_ptr<Daemon> d, Logger logger, std::string taskID, std::string workDir,
               std::string codexHome, std::shared_ptr<Chan<Message>> messages, Context drainCtx,
               std::shared_ptr<std::atomic<int32_t>> seq, std::shared_ptr<runState> st)
      : d_(std::move(d)),
        clock_(*d_->clock),
        logger_(std::move(logger)),
        taskID_(std::move(taskID)),
        workDir_(std::move(workDir)),
        codexHome_(std::move(codexHome)),
        messages_(std::move(messages)),
        drainCtx_(std::move(drainCtx)),
        seq_(std::move(seq)),
        st_(std::move(st)),
        recorder_(support::taskPhaseRecorderFromContext(drainCtx_)),
        debug_(logger_.Enabled(LogLevel::kDebug)),
        info_(logger_.Enabled(LogLevel::kInfo)) {}

  // Closed when the drain worker has ended, final flush included.
  const std::shared_ptr<signalQueue> done = std::make_shared<signalQueue>(0);

  // The drain worker's body.
  void drain() {
    auto flusher = StartThread([self = shared_from_this()] { self->flushLoop(); });
    // Without a flush worker the batches go out from here, between
    // messages: later, but all of them.
    TimePoint lastFlush = clock_.Now();
    if (!flusher) {
      logger_.Warn("no thread for the task message flusher; flushing between messages", {{"error", flusher.error()}});
    }
    // recv hands out a waiting message even after the drain context ended;
    // looking at the context first keeps a backend that never stops
    // talking from holding the drain open.
    while (!drainCtx_.Done()) {
      auto m = messages_->recv(drainCtx_);
      if (!m) break;
      handle(std::move(*m));
      if (!flusher) {
        const bool asked = flushNow_.try_recv().has_value();
        if (asked || clock_.Now() - lastFlush >= task::kTaskMessagesFlushInterval) {
          sendBatch(takeBatch());
          lastFlush = clock_.Now();
        }
      }
    }
    stop_.close();
    if (flusher) flusher->join();
    sendBatch(takeBatch());
    done->close();
  }

 private:
  struct textBlock {
    std::string type;  // "text", "thinking" or empty
    std::string content;
    TimePoint createdAt;
  };

  void flushLoop() {
    auto ticker = clock_.NewTicker(task::kTaskMessagesFlushInterval);
    while (true) {
      bool stopped = false;
      (void)Select(Background(),
                   {TimerCase(*ticker), RecvCase(flushNow_), RecvCase(stop_, [&] { stopped = true; })});
      if (stopped) break;
      sendBatch(takeBatch());
    }
    ticker->Stop();
  }

  // Closes the open block and takes the pending batch.
  std::vector<TaskMessageData> takeBatch() {
    std::lock_guard lock(mu_);
    closeBlockLocked();
    std::vector<TaskMessageData> out;
    out.swap(pending_);
    return out;
  }

  void sendBatch(std::vector<TaskMessageData> batch) {
    if (batch.empty()) return;
    auto [ctx, cancel] = WithTimeout(Background(), task::kTaskMessagesPostTimeout, clock_);
    Status st = d_->taskMessagesSend ? d_->taskMessagesSend(ctx, taskID_, batch)
                                     : d_->client->ReportTaskMessages(ctx, taskID_, batch);
    cancel();
    if (!st) {
      logger_.Debug("failed to report task messages", {{"error", st.error()}});
      return;
    }
    logger_.Debug("reported task messages", {{"count", batch.size()}, {"last_seq", batch.back().Seq}});
  }

  int64_t nextSeqLocked() { return seq_->fetch_add(1) + 1; }

  void closeBlockLocked() {
    if (block_.content.empty()) {
      block_.type.clear();
      return;
    }
    TaskMessageData r;
    r.Seq = nextSeqLocked();
    r.Type = block_.type;
    r.Content = std::move(block_.content);
    r.CreatedAt = FormatRFC3339Nano(block_.createdAt);
    pending_.push_back(std::move(r));
    block_ = textBlock{};
  }

  void appendChunk(const std::string& type, const std::string& content, TimePoint at) {
    if (content.empty()) return;
    std::lock_guard lock(mu_);
    if (!block_.content.empty() && block_.type != type) closeBlockLocked();
    if (block_.content.empty()) {
      block_.type = type;
      block_.createdAt = at;
    }
    block_.content += content;
  }

  std::string mappedCallIDLocked(const std::string& callID) {
    if (callID.empty()) return {};
    auto [it, added] = callIDs_.try_emplace(callID);
    if (added) it->second = UUID::NewV4().String();
    return it->second;
  }

  void firstFlush() {
    if (!firstFlushSent_.exchange(true)) flushNow_.try_send({});
  }

  void handle(Message m) {
    // The recorder keeps only a task's first mark of a phase; asking it once
    // per run spares its lock on every chunk of a long stream.
    if (recorder_ != nullptr) {
      if (!outputMarked_ && isTaskOutputReceived(m)) {
        outputMarked_ = true;
        recorder_->Mark(support::taskPhaseFirstOutputReceived);
      }
      if (!toolUseMarked_ && isTaskToolUse(m)) {
        toolUseMarked_ = true;
        recorder_->Mark(support::taskPhaseFirstToolUse);
      }
    }
    TimePoint at = clock_.Now();
    st_->lastActivity.store(runUnixNanos(at));

    if (m.Type == agent::MessageText) {
      if (debug_ && !m.Content.empty()) {
        logger_.Debug("agent", {{"text", task::truncateLog(m.Content, task::kAgentLogTextLimit)}});
      }
      appendChunk(agent::MessageText, m.Content, at);
      if (!m.Content.empty()) firstFlush();
    } else if (m.Type == agent::MessageThinking) {
      appendChunk(agent::MessageThinking, m.Content, at);
      if (!m.Content.empty()) firstFlush();
    } else if (m.Type == agent::MessageError) {
      logger_.Error("agent error", {{"content", m.Content}});
      {
        std::lock_guard lock(mu_);
        closeBlockLocked();
        TaskMessageData r;
        r.Seq = nextSeqLocked();
        r.Type = "error";
        r.Content = std::move(m.Content);
        r.CreatedAt = FormatRFC3339Nano(at);
        pending_.push_back(std::move(r));
      }
      firstFlush();
    } else if (m.Type == agent::MessageStatus) {
      if (!m.SessionID.empty() && !pinned_.exchange(true)) startPin(m.SessionID);
    } else if (m.Type == agent::MessageToolUse) {
      int32_t n = st_->toolCalls.fetch_add(1) + 1;
      st_->toolsInFlight.fetch_add(1);
      if (info_) logger_.Info(fmt::format("tool #{}: {}", n, m.Tool));
      // Redaction walks the whole input: do it before taking the lock.
      nlohmann::json input;
      if (!m.Input.empty()) {
        input = nlohmann::json::object();
        for (auto& [k, v] : redact::InputMap(m.Input)) input[k] = std::move(v);
      }
      {
        std::lock_guard lock(mu_);
        closeBlockLocked();
        if (!m.CallID.empty()) toolNames_[m.CallID] = m.Tool;
        TaskMessageData r;
        r.Seq = nextSeqLocked();
        r.CallID = mappedCallIDLocked(m.CallID);
        r.Type = "tool_use";
        r.Tool_ = m.Tool;
        r.Input = std::move(input);
        r.CreatedAt = FormatRFC3339Nano(at);
        pending_.push_back(std::move(r));
      }
      firstFlush();
    } else if (m.Type == agent::MessageToolResult) {
      int32_t cur = st_->toolsInFlight.load();
      while (cur > 0 && !st_->toolsInFlight.compare_exchange_weak(cur, cur - 1)) {
      }
      support::toolOutputPreviewResult preview = support::toolOutputPreview(m.Output);
      int64_t seq = 0;
      std::string tool;
      {
        std::lock_guard lock(mu_);
        closeBlockLocked();
        tool = m.Tool;
        if (tool.empty() && !m.CallID.empty()) {
          auto it = toolNames_.find(m.CallID);
          if (it != toolNames_.end()) tool = it->second;
        }
        seq = nextSeqLocked();
        TaskMessageData r;
        r.Seq = seq;
        r.CallID = mappedCallIDLocked(m.CallID);
        r.Type = "tool_result";
        r.Tool_ = tool;
        r.Output = std::move(preview.output);
        r.CreatedAt = FormatRFC3339Nano(at);
        r.OutputTruncated = preview.truncated;
        pending_.push_back(std::move(r));
      }
      if (info_) logger_.Info("tool_result observed", {{"seq", seq}, {"tool", tool}, {"call_id", m.CallID}});
      firstFlush();
    }
  }

  // The session pin, on a worker of its own that holds this relay. Without
  // a thread the session goes unpinned (the pin only helps a later resume
  // find it; the run itself does not need it).
  void startPin(const std::string& sessionID) {
    d_->agentRunWorkers.Add();
    auto pinner = StartThread([self = shared_from_this(), sessionID] {
      self->pin(sessionID);
      self->d_->agentRunWorkers.Done();
    });
    if (pinner) {
      pinner->detach();
      return;
    }
    d_->agentRunWorkers.Done();
    logger_.Warn("no thread to pin the session; not pinned", {{"session_id", sessionID}, {"error", pinner.error()}});
  }

  void pin(const std::string& sessionID) {
    if (!task::waitCodexRolloutPresent(drainCtx_, codexHome_, sessionID, clock_)) {
      logger_.Debug("skip pinning codex session: rollout not present before run ended",
                    {{"session_id", sessionID}, {"codex_home", codexHome_}});
      return;
    }
    auto [ctx, cancel] = WithTimeout(Background(), task::kPinSessionTimeout, clock_);
    Status st = d_->client->PinTaskSession(ctx, taskID_, sessionID, workDir_);
    cancel();
    if (!st) logger_.Debug("pin session failed", {{"error", st.error()}});
  }

  const std::shared_ptr<Daemon> d_;
  Clock& clock_;
  const Logger logger_;
  const std::string taskID_;
  const std::string workDir_;
  const std::string codexHome_;
  const std::shared_ptr<Chan<Message>> messages_;
  const Context drainCtx_;
  const std::shared_ptr<std::atomic<int32_t>> seq_;
  const std::shared_ptr<runState> st_;
  // The task's phase recorder (null: none); the drain context holds it.
  support::taskPhaseRecorder* const recorder_;
  const bool debug_;  // whether the logger writes debug lines
  const bool info_;
  bool outputMarked_ = false;   // drain worker only
  bool toolUseMarked_ = false;  // drain worker only

  signalQueue flushNow_{1};
  signalQueue stop_{0};
  std::atomic<bool> firstFlushSent_{false};
  std::atomic<bool> pinned_{false};

  std::mutex mu_;
  textBlock block_;                                  // under mu_
  std::vector<TaskMessageData> pending_;             // under mu_
  std::map<std::string, std::string> toolNames_;     // under mu_: agent call id to tool name
  std::map<std::string, std::string> callIDs_;       // under mu_: agent call id to the UUID sent
};

// Runs fn when the scope ends.
template <class F>
struct onExit {
  F fn;
  ~onExit() { fn(); }
};
template <class F>
onExit(F) -> onExit<F>;

agent::Result madeUp(std::string_view status, std::string error) {
  agent::Result r;
  r.Status = std::string(status);
  r.Error = std::move(error);
  return r;
}

}  // namespace

task::backendRunOutcome Daemon::executeAndDrain(const Context& ctx, agent::Backend& backend,
                                                const std::string& prompt, const Logger& logger,
                                                std::shared_ptr<std::atomic<int32_t>> seq, agent::ExecOptions opts,
                                                const std::string& taskID, const std::string& codexHome) {
  using task::backendRunOutcome;
  support::taskPhaseRecorder* recorder = support::taskPhaseRecorderFromContext(ctx);
  auto [runCtx, cancelRun] = WithCancel(ctx);

  auto started = backend.Execute(runCtx, prompt, opts);
  if (!started) {
    Error err = agent::ExplainExecError(started.error());
    logger.Debug("backend execute returned error", {{"error", err}});
    cancelRun();
    return backendRunOutcome{{}, 0, err};
  }
  const agent::Session session = std::move(*started);
  auto self = shared_from_this();

  runningTasks.fetch_add(1);
  support::markTaskPhase(recorder, support::taskPhaseRuntimeStarted);
  logger.Debug("backend started, draining messages");

  // Contexts and workers to end on the way out, in this order: watchdog,
  // drain, supplement (awaited), the running count, the run.
  CancelFunc cancelWatchdog = [] {};
  CancelFunc cancelDrain = [] {};
  CancelFunc cancelSupplement = [] {};
  std::thread supplementWorker;
  onExit wayOut{[&] {
    cancelWatchdog();
    cancelDrain();
    cancelSupplement();
    if (supplementWorker.joinable()) supplementWorker.join();
    runningTasks.fetch_sub(1);
    cancelRun();
  }};

  if (opts.EnableTaskSupplement && session.Supplement && session.SupplementReady) {
    auto [supCtx, cancel] = WithCancel(runCtx);
    cancelSupplement = cancel;
    support::taskSupplementSubscription sub = taskSupplementSignals.subscribe(taskID);
    auto worker = StartThread([this, self, supCtx, &session, taskID, sub, logger] {
      runTaskSupplementLoop(supCtx, &session, taskID, sub.signal.get(), logger);
      sub.unsubscribe();
    });
    if (worker) {
      supplementWorker = std::move(*worker);
    } else {
      // Guidance is never what fails a run: it stays with the server.
      sub.unsubscribe();
      logger.Warn("no thread for mid-run guidance; this run takes none", {{"error", worker.error()}});
    }
  }

  Context drainCtx;
  if (opts.Timeout > Duration::zero()) {
    auto [c, cancel] = WithTimeout(runCtx, SaturatingAdd(opts.Timeout, task::kRunDeadlineGrace), *clock);
    drainCtx = c;
    cancelDrain = cancel;
  } else {
    auto [c, cancel] = WithCancel(runCtx);
    drainCtx = c;
    cancelDrain = cancel;
  }

  auto st = std::make_shared<runState>();
  st->lastActivity.store(runUnixNanos(clock->Now()));

  Duration idle = cfg.AgentIdleWatchdog;
  if (idle > Duration::zero() && opts.IdleWatchdogTimeout > Duration::zero() && opts.IdleWatchdogTimeout < idle) {
    idle = opts.IdleWatchdogTimeout;
  }
  st->limitInEffect.store(idle.count());

  std::function<int32_t()> toolCount;
  if (session.ToolActivity) {
    toolCount = [st, f = session.ToolActivity] {
      auto [n, at] = f();
      raiseTo(st->lastActivity, runUnixNanos(at));
      return static_cast<int32_t>(n);
    };
  } else {
    toolCount = [st] { return st->toolsInFlight.load(); };
  }
  std::function<bool()> terminal = session.TerminalObserved ? session.TerminalObserved : [] { return false; };

  auto [watchdogCtx, cancelW] = WithCancel(runCtx);
  cancelWatchdog = cancelW;
  // A run nobody watches or drains could hang for good: without the
  // thread of either, the agent is stopped and the run fails with why.
  if (idle > Duration::zero()) {
    agentRunWorkers.Add();
    auto watchdog = StartThread([self, watchdogCtx, idle, tool = cfg.AgentToolWatchdog, st, toolCount, cancelRun,
                                 messages = session.Messages, interrupt = session.InterruptBackgroundTools, terminal,
                                 logger] {
      self->runIdleWatchdog(watchdogCtx, idle, tool, st->lastActivity, toolCount, st->fired, st->limitInEffect,
                            cancelRun, *messages, interrupt, terminal, logger);
      self->agentRunWorkers.Done();
    });
    if (!watchdog) {
      agentRunWorkers.Done();
      return backendRunOutcome{{}, 0, Wrap(watchdog.error(), "start idle watchdog")};
    }
    watchdog->detach();
  }

  auto relay = std::make_shared<messageRelay>(self, logger, taskID, opts.Cwd, codexHome, session.Messages, drainCtx,
                                              seq, st);
  agentRunWorkers.Add();
  auto drainer = StartThread([relay, self] {
    relay->drain();
    self->agentRunWorkers.Done();
  });
  if (!drainer) {
    agentRunWorkers.Done();
    return backendRunOutcome{{}, 0, Wrap(drainer.error(), "start task message relay")};
  }
  drainer->detach();

  auto drainWait = [&] {
    auto timer = clock->NewTimer(task::kDrainWait);
    if (*Select(Background(), {RecvCase(*relay->done), TimerCase(*timer)}) == 0) {
      timer->Stop();
      return;
    }
    cancelDrain();
    timer->Reset(task::kDrainWaitAfterCancel);
    if (*Select(Background(), {RecvCase(*relay->done), TimerCase(*timer)}) == 0) {
      timer->Stop();
      return;
    }
    logger.Warn("transcript drain did not stop after cancel; completing anyway");
  };
  auto idleReason = [&] { return task::idleWatchdogReason(Duration(st->limitInEffect.load())); };

  std::optional<agent::Result> result;
  auto first = Select(drainCtx, {RecvCase(*session.Result, [&](std::optional<agent::Result> r) {
                        result = r ? std::move(*r) : agent::Result{};
                      })});
  if (first) {
    cancelWatchdog();
    drainWait();
    if (st->fired.load() && !terminal()) {
      result->Status = std::string(task::kIdleWatchdogStatus);
      if (result->Error.empty()) result->Error = idleReason();
    }
    return backendRunOutcome{std::move(*result), st->toolCalls.load(), {}};
  }

  drainWait();

  // Waits up to 30 s for a result the backend still hands over after a stop;
  // only a backend that can tell whether it saw the run's end is waited for.
  struct handover {
    agent::Result result;
    bool terminal = false;
  };
  auto handoverWait = [&](std::string_view trigger) -> std::optional<handover> {
    if (!session.TerminalObserved) return std::nullopt;
    bool watchdog = trigger == task::kIdleWatchdogStatus;
    if (watchdog) {
      logger.Info("idle watchdog fired; waiting for the backend to hand over its result", {{"budget", "30s"}});
    } else {
      logger.Info("waiting for the backend to hand over its result after cancellation",
                  {{"trigger", trigger}, {"budget", "30s"}});
    }
    auto timer = clock->NewTimer(task::kResultHandoverBudget);
    std::optional<std::optional<agent::Result>> got;
    (void)Select(Background(), {RecvCase(*session.Result, [&](std::optional<agent::Result> r) { got = std::move(r); }),
                                TimerCase(*timer)});
    timer->Stop();
    if (got) {
      if (!*got) return std::nullopt;
      return handover{std::move(**got), session.TerminalObserved()};
    }
    if (watchdog) {
      logger.Warn("backend did not hand over a result within the budget; classifying by liveness",
                  {{"budget", "30s"}});
    } else {
      logger.Warn("backend did not hand over a result within the budget; classifying by cancellation trigger",
                  {{"trigger", trigger}, {"budget", "30s"}});
    }
    return std::nullopt;
  };

  int32_t calls = st->toolCalls.load();
  if (st->fired.load()) {
    auto h = handoverWait(task::kIdleWatchdogStatus);
    if (!h) return backendRunOutcome{madeUp(task::kIdleWatchdogStatus, idleReason()), calls, {}};
    if (!h->terminal) {
      h->result.Status = std::string(task::kIdleWatchdogStatus);
      if (h->result.Error.empty()) h->result.Error = idleReason();
    }
    return backendRunOutcome{std::move(h->result), calls, {}};
  }
  if (!Is(drainCtx.Err(), ErrDeadlineExceeded())) {
    auto h = handoverWait("upstream_context");
    if (h && h->terminal) return backendRunOutcome{std::move(h->result), calls, {}};
    return backendRunOutcome{madeUp(agent::ResultCancelled, std::string(task::kUpstreamCancelledError)), calls, {}};
  }
  return backendRunOutcome{madeUp(agent::ResultTimeout, std::string(task::kDrainTimeoutError)), calls, {}};
}

}  // namespace kelm::daemon
