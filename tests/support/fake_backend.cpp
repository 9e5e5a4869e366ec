/*
 * Plays scripted runs on threads of their own while the caller gets its session at once. Execute
 * picks the script, records the call and starts play, which offers the messages, waits if the
 * script holds, and takes the result from the script or from how the run context ended. mu_ guards
 * the script position, the records and the release flag, and cv_ wakes held runs. A held run must
 * be released, or cancelled where it listens for that, before a join can return.
 */
#include "support/fake_backend.h"

#include <chrono>

namespace kelm::test {

FakeBackend::FakeBackend(std::vector<FakeRun> runs, std::optional<Logger> logger)
    : runs_(std::move(runs)), logger_(std::move(logger)) {
  // Execute indexes with size minus one, so the list must hold at least one run.
  if (runs_.empty()) runs_.push_back(FakeRun{});
}

// Held runs are released first, or the joins would hang. The queues left open are closed once no
// thread can still use them.
FakeBackend::~FakeBackend() {
  Release();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& q : open_queues_) q->close();
}

kelm::Result<agent::Session> FakeBackend::Execute(const Context& ctx, const std::string& prompt,
                                                  agent::ExecOptions opts) {
  FakeRun run;
  {
    std::lock_guard lock(mu_);
    // With two scripts, the first three calls get indexes 0, 1 and 1.
    run = runs_[std::min(next_, runs_.size() - 1)];
    ++next_;
    if (run.start_error) {
      calls_.push_back({prompt, opts});
      return Fail(run.start_error);
    }
  }
  auto [run_ctx, cancel] = agent::runContext(ctx, opts.Timeout);
  agent::Session s = agent::newSession();
  if (run.supplement) {
    s.Supplement = [this](const Context&, const std::string& text) -> Error {
      std::lock_guard lock(mu_);
      supplements_.push_back(text);
      return {};
    };
    s.SupplementReady = [] { return true; };
  }
  // Shared, since the session's callback may be asked after play has returned.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  if (run.terminal_observed) s.TerminalObserved = [seen] { return seen->load(); };
  if (run.tool_activity) s.ToolActivity = run.tool_activity;
  if (run.interrupt_background_tools) s.InterruptBackgroundTools = run.interrupt_background_tools;
  std::lock_guard lock(mu_);
  // Recorded with the queue in place, so a test that saw the call can push.
  calls_.push_back({prompt, opts});
  if (run.leave_messages_open) open_queues_.push_back(s.Messages);
  latest_ = s.Messages;
  threads_.emplace_back([this, run = std::move(run), s, run_ctx, cancel, seen]() mutable {
    play(std::move(run), s, run_ctx, cancel, seen);
  });
  return s;
}

void FakeBackend::play(FakeRun run, agent::Session s, Context ctx, CancelFunc cancel,
                       std::shared_ptr<std::atomic<bool>> seen) {
  std::atomic<int64_t> dropped{0};
  for (auto& m : run.messages) agent::trySend(*s.Messages, m, &dropped);
  if (run.ignore_cancel) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  } else if (run.hold) {
    // The callback takes mu_ before notifying, so the end of the context cannot slip in between
    // the predicate check and the sleep.
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
  }
  agent::Result r = run.result;
  if (ctx.Done() && !run.ignore_cancel) {
    r.Status = Is(ctx.Err(), ErrDeadlineExceeded()) ? agent::ResultTimeout : agent::ResultAborted;
    r.Error = ctx.Err().Message();
  }
  if (run.close_messages_before_result) s.Messages->close();
  // Both are stored before the result goes out, so whoever receives it already sees them.
  last_dropped_.store(dropped.load());
  seen->store(true);
  if (run.leave_messages_open) {
    s.Result->try_send(std::move(r));
    s.Result->close();
  } else {
    agent::finishSession(s, std::move(r), dropped.load(), logger_ ? &*logger_ : nullptr, "fake");
  }
  // Comes last because an earlier cancel would make the check of ctx above report an aborted run.
  cancel();
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::vector<FakeBackend::Call> FakeBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeBackend::Supplements() const {
  std::lock_guard lock(mu_);
  return supplements_;
}

bool FakeBackend::Push(agent::Message m) {
  std::shared_ptr<Chan<agent::Message>> q;
  {
    std::lock_guard lock(mu_);
    q = latest_;
  }
  return q && agent::trySend(*q, std::move(m));
}

void FakeBackend::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

// Takes the threads out under mu_ but joins them without it, because play locks mu_ to finish.
void FakeBackend::WaitDone() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

DrainedSession DrainSession(const agent::Session& s, const Context& ctx) {
  DrainedSession out;
  while (auto m = s.Messages->recv(ctx)) out.messages.push_back(std::move(*m));
  out.messages_closed = s.Messages->closed() && s.Messages->size() == 0 && !ctx.Done();
  while (auto r = s.Result->recv(ctx)) out.results.push_back(std::move(*r));
  out.result_closed = s.Result->closed() && s.Result->size() == 0 && !ctx.Done();
  return out;
}

}  // namespace kelm::test
