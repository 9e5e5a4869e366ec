#pragma once
// A scripted agent backend for pipeline tests. Each Execute plays the next
// script (the last one repeats): optionally fails to start, streams its
// messages through the same non-blocking queue rules as a real backend, can
// hold until released or cancelled, then sends one Result and closes both
// queues. Calls and supplements are recorded for inspection.
//
// DrainSession reads a session the way the pipeline does and reports what
// arrived, so any backend's queue contract can be checked with it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backend.h"

namespace kelm::test {

struct FakeRun {
  Error start_error;                     // Execute fails with it when set
  std::vector<agent::Message> messages;  // offered in order, without waiting
  agent::Result result{.Status = "completed"};
  // Hold after the messages until Release() or the run context ends; a run
  // context that ends turns the result into "aborted" or "timeout".
  bool hold = false;
  // Hold until Release() alone, deaf to the run context, and then send the
  // scripted result unchanged: a backend that is slow to notice a stop.
  bool ignore_cancel = false;
  bool close_messages_before_result = false;
  // Send the Result but never close Messages, like a backend whose reader
  // is stuck; the queue is closed when the FakeBackend goes.
  bool leave_messages_open = false;
  // Optional operations to offer. TerminalObserved answers true from just
  // before the Result is sent.
  bool supplement = false;
  bool terminal_observed = false;
  // Offered as Session::ToolActivity and Session::InterruptBackgroundTools
  // when set; called from the pipeline's workers, so they must be safe for
  // concurrent use.
  std::function<std::pair<uint32_t, TimePoint>()> tool_activity;
  std::function<bool()> interrupt_background_tools;
};

class FakeBackend : public agent::Backend {
 public:
  explicit FakeBackend(std::vector<FakeRun> runs, std::optional<Logger> logger = std::nullopt);
  ~FakeBackend() override;

  kelm::Result<agent::Session> Execute(const Context& ctx, const std::string& prompt,
                                       agent::ExecOptions opts) override;

  struct Call {
    std::string prompt;
    agent::ExecOptions opts;
  };
  std::vector<Call> Calls() const;
  std::vector<std::string> Supplements() const;
  // Offers m to the message queue of the most recent run without waiting
  // (a held run keeps it open); false when dropped or no run started.
  bool Push(agent::Message m);
  // Lets every held run finish.
  void Release();
  // Blocks until every started run has sent its result.
  void WaitDone();
  // Messages dropped by the most recent finished run.
  int64_t LastDropped() const { return last_dropped_.load(); }

 private:
  void play(FakeRun run, agent::Session s, Context ctx, CancelFunc cancel, std::shared_ptr<std::atomic<bool>> seen);

  std::vector<FakeRun> runs_;
  std::optional<Logger> logger_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  size_t next_ = 0;
  std::vector<Call> calls_;
  std::vector<std::string> supplements_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Chan<agent::Message>>> open_queues_;
  std::shared_ptr<Chan<agent::Message>> latest_;  // the most recent run's queue  // left open by leave_messages_open
  std::atomic<int64_t> last_dropped_{0};
};

struct DrainedSession {
  std::vector<agent::Message> messages;
  std::vector<agent::Result> results;
  bool messages_closed = false;
  bool result_closed = false;
};
// Reads messages until their queue closes, then results until theirs does;
// stops early when ctx ends (the flags then tell what was not closed).
DrainedSession DrainSession(const agent::Session& s, const Context& ctx);

}  // namespace kelm::test
