#include "agent/process/collect_quiet.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/process/command.h"
#include "agent/process/process_tree.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread_start.h"

namespace kelm::agent {

bool JSONOutputComplete(std::string_view out) {
  std::string_view t = TrimSpace(out);
  // The JSON library's lexer ends the input at a NUL byte, so "{}\0more"
  // would pass as whole; JSON text never holds a raw NUL.
  if (t.empty() || t.find('\0') != std::string_view::npos) return false;
  // Read as the answer itself is read: bytes that are not UTF-8 (relayed
  // from files) do not make a whole answer look unfinished.
  std::string repaired;
  std::string_view valid = LenientJSONText(t, repaired);
  return nlohmann::json::accept(valid.begin(), valid.end());
}

const Error& ErrCollectStdoutOverflow() {
  static const Error e = Error::New("collected stdout exceeded its limit");
  return e;
}

Error collectStdoutOverflowErr() {
  return WrapWithText(ErrCollectStdoutOverflow(),
                      fmt::format("{} ({} bytes)", ErrCollectStdoutOverflow().Message(), kCollectStdoutLimit));
}

// ---- outputBuffer ----

void outputBuffer::append(std::string_view chunk, TimePoint now) {
  std::lock_guard lock(mu_);
  last_write_ = now;
  if (max_ == 0) {
    buf_.append(chunk);
    return;
  }
  if (keep_tail_) {
    if (chunk.size() >= max_) {
      buf_.assign(chunk.substr(chunk.size() - max_));
    } else {
      buf_.append(chunk);
      if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
    }
    return;
  }
  std::size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  if (chunk.size() > room) {
    overflow_ = true;
    chunk = chunk.substr(0, room);
  }
  buf_.append(chunk);
}

std::string outputBuffer::snapshot() const {
  std::lock_guard lock(mu_);
  return buf_;
}

bool outputBuffer::overflowed() const {
  std::lock_guard lock(mu_);
  return overflow_;
}

std::pair<Duration, bool> outputBuffer::idleFor(TimePoint now) const {
  std::lock_guard lock(mu_);
  if (!last_write_) return {Duration::zero(), false};
  return {now - *last_write_, true};
}

Status outputBuffer::absorb(platform::PipeReader& r, Clock& clock) {
  std::string buf(kCollectReadChunk, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      if (Is(n.error(), platform::ErrPipeAbandoned())) return {};
      return Fail(n.error());
    }
    if (*n == 0) return {};
    append(std::string_view(buf.data(), *n), clock.Now());
  }
}

bool waitUntil(Chan<bool>& sig, TimePoint deadline, Clock& clock) {
  if (sig.closed()) return true;
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) return false;
  auto timer = clock.NewTimer(left);
  bool fired = false;
  (void)Select(Background(), {RecvCase(sig, [&] { fired = true; }), TimerCase(*timer)});
  timer->Stop();
  return fired;
}

void reapProcessTree(platform::Cmd& cmd) {
  if (cmd.started()) signalProcessGroup(cmd, SIGKILL);
}

collectReapFunc collectReapStep = &reapProcessTree;

// ---- collector ----

namespace {

struct collector {
  platform::Cmd* cmd = nullptr;
  Clock* clock = nullptr;
  Context ctx;
  std::shared_ptr<platform::PipeReader> outR, errR;
  outputBuffer stdout_buf{kCollectStdoutLimit, false};
  outputBuffer stderr_buf{kCollectStderrTail, true};
  Chan<bool> readers;   // closed once both pipe readers ended
  Chan<bool> waitDone;  // closed once the process wait returned
  Error waitErr;        // valid once waitDone is closed
  // Whether the process ended before the context did; a cancellation must
  // not be reported as the exit it caused.
  bool exitedBeforeCancel = false;
  std::atomic<int> openReaders{2};
  std::once_flag finishOnce;
  std::vector<std::thread> tasks;

  void readerEnded() {
    if (openReaders.fetch_sub(1) == 1) readers.close();
  }

  // Starts the two readers and the waiter. When one of their threads
  // cannot be made the child is ended and reaped here, the tasks already
  // made are joined, and the start error is returned.
  Status start() {
    std::function<void()> work[] = {
        [this] {
          (void)stdout_buf.absorb(*outR, *clock);
          readerEnded();
        },
        [this] {
          (void)stderr_buf.absorb(*errR, *clock);
          readerEnded();
        },
        [this] {
          auto st = cmd->Wait();
          if (!st) waitErr = st.error();
          exitedBeforeCancel = !ctx.Done();
          waitDone.close();
        },
    };
    for (auto& fn : work) {
      auto t = StartThread(std::move(fn));
      if (!t) {
        // The waiter is made last: nothing has waited for the child yet.
        endUnwaitedCommand(*cmd, {outR, errR});
        for (auto& started : tasks) started.join();
        tasks.clear();
        return Fail(t.error());
      }
      tasks.push_back(std::move(*t));
    }
    return {};
  }

  void awaitOutputAfterExit(const Context& wait_ctx, const OutputComplete& complete) {
    if (complete && complete(stdout_buf.snapshot())) return;
    auto deadline = clock->NewTimer(kCollectAfterExitWait);
    auto ticker = clock->NewTicker(kCollectTick);
    for (;;) {
      bool tick = false;
      auto sel = Select(wait_ctx, {RecvCase(readers), TimerCase(*deadline), TimerCase(*ticker, [&] { tick = true; })});
      if (!sel || !tick) break;
      if (complete && complete(stdout_buf.snapshot())) break;
    }
    ticker->Stop();
    deadline->Stop();
  }

  void finish() {
    std::call_once(finishOnce, [this] {
      collectReapStep(*cmd);
      bool gone = waitProcessGroupGone(*cmd, kCollectKillPoll, *clock);
      TimePoint window_start = clock->Now();
      while (!gone && clock->Now() - window_start < kCollectKillWindow) {
        collectReapStep(*cmd);
        gone = waitProcessGroupGone(*cmd, kCollectKillPoll, *clock);
      }
      TimePoint deadline = clock->Now() + kCollectSettleGrace;
      bool wait_returned = waitUntil(waitDone, deadline, *clock);
      bool drained = waitUntil(readers, deadline, *clock);
      // Ends readers still blocked on pipes that stray processes hold open.
      outR->Abandon();
      errR->Abandon();
      releaseProcessGroup(*cmd);
      if (!gone || !drained || !wait_returned) {
        DefaultLogger().Warn("agent: collect cleanup did not converge",
                             {{"command", cmd->Path},
                              {"tree_gone", gone},
                              {"output_drained", drained},
                              {"wait_returned", wait_returned},
                              {"window", kCollectKillWindow},
                              {"settle_grace", kCollectSettleGrace}});
      }
    });
  }

  // After finish: no task may outlive the call. A child that escaped the
  // tree (its ownership failed) is killed directly so the wait returns.
  void join() {
    if (!waitDone.closed()) (void)cmd->Kill();
    for (auto& t : tasks) t.join();
    tasks.clear();
  }
};

kelm::Result<std::unique_ptr<collector>> startCollector(const Context& ctx, platform::Cmd& cmd,
                                                        const std::optional<std::vector<std::string>>& env,
                                                        Clock& clock) {
  if (env) cmd.Env = *env;
  hideAgentWindow(cmd);
  auto out = cmd.StdoutPipe();
  if (!out) return Fail(Wrap(out.error(), "collect stdout pipe"));
  auto err = cmd.StderrPipe();
  if (!err) {
    (*out)->Abandon();
    return Fail(Wrap(err.error(), "collect stderr pipe"));
  }
  Logger logger = DefaultLogger();
  if (auto st = startOwnedProcessTree(cmd, &logger); !st) {
    releaseProcessGroup(cmd);
    (*out)->Abandon();
    (*err)->Abandon();
    return Fail(st.error());
  }
  auto c = std::make_unique<collector>();
  c->cmd = &cmd;
  c->clock = &clock;
  c->ctx = ctx;
  c->outR = std::move(*out);
  c->errR = std::move(*err);
  if (auto st = c->start(); !st) return Fail(st.error());
  return c;
}

}  // namespace

CollectResult RunCollectQuietCmd(const Context& ctx, platform::Cmd& cmd,
                                 const std::optional<std::vector<std::string>>& env, Duration idle,
                                 const OutputComplete& complete, Clock& clock) {
  if (idle <= Duration::zero()) idle = kCollectDefaultIdle;
  auto started = startCollector(ctx, cmd, env, clock);
  CollectResult res;
  if (!started) {
    res.Err = started.error();
    return res;
  }
  collector& c = **started;
  auto ticker = clock.NewTicker(kCollectTick);
  for (;;) {
    bool tick = false;
    auto sel = Select(ctx, {TimerCase(*ticker, [&] { tick = true; }), RecvCase(c.waitDone)});
    // An exit that the context's own kill caused is a cancellation too,
    // whichever of the two was seen first.
    bool cancelled = !sel || (!tick && !c.exitedBeforeCancel);
    if (cancelled) {
      // Cancelled: the tree goes; an exit that came first keeps its error.
      c.finish();
      res.Stdout = c.stdout_buf.snapshot();
      res.Err = (c.waitDone.closed() && c.waitErr && c.exitedBeforeCancel) ? c.waitErr : ctx.Err();
      res.Stopped = true;
      break;
    }
    if (tick) {
      if (!complete) continue;
      auto [quiet, wrote] = c.stdout_buf.idleFor(clock.Now());
      if (!wrote || quiet < idle) continue;
      std::string snap = c.stdout_buf.snapshot();
      if (!complete(snap)) continue;
      c.finish();
      res.Stdout = std::move(snap);
      if (c.stdout_buf.overflowed()) res.Err = collectStdoutOverflowErr();
      res.Stopped = true;
      break;
    }
    // The process exited on its own.
    c.awaitOutputAfterExit(ctx, complete);
    c.finish();
    res.Stdout = c.stdout_buf.snapshot();
    res.Err = c.stdout_buf.overflowed() ? collectStdoutOverflowErr() : c.waitErr;
    res.Stopped = false;
    break;
  }
  ticker->Stop();
  res.Stderr = c.stderr_buf.snapshot();
  c.join();
  return res;
}

CollectResult RunCollectQuiet(const Context& ctx, const std::optional<std::vector<std::string>>& env, Duration idle,
                              const OutputComplete& complete, const std::string& path,
                              const std::vector<std::string>& args, Clock& clock) {
  auto cmd = NewCommand(path, {}).exec(ctx, args);
  return RunCollectQuietCmd(ctx, *cmd, env, idle, complete, clock);
}

}  // namespace kelm::agent
