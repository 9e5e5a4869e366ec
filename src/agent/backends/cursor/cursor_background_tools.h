#pragma once
// The per-run owner of cursor-agent's background shells. Every tool-use and
// tool-result message of a cursor run passes through Send, which counts the
// tool calls in flight for the task runner's idle watchdog; a shell call
// that leaves its command running is handed to Add, which captures the
// shell and withholds its tool result until the shell has ended. A watcher
// checks the shells every second; Interrupt ends them for the idle
// watchdog, Close when the run ends.
//
// Lock order: mu_, then a process handle's lock, then the process-tree
// table's lock; never the reverse.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/backend.h"
#include "agent/backends/cursor/cursor_background_process.h"
#include "agent/backends/cursor/cursor_tool_call.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "platform/process.h"

namespace kelm::agent {

inline constexpr Duration kCursorWatchPeriod = std::chrono::seconds(1);
inline constexpr Duration kCursorCloseBudget = std::chrono::seconds(10);

// How a background shell is taken into ownership; tests swap it.
using cursorCaptureFunc =
    std::function<kelm::Result<std::shared_ptr<cursorBackgroundProcess>>(const platform::Cmd& cmd, int64_t pid)>;

class cursorBackgroundTools {
 public:
  struct Options {
    Clock* clock = nullptr;      // absent: the real clock
    cursorCaptureFunc capture;   // absent: captureCursorBackgroundProcess
    Duration closeBudget{0};     // one pass of ending shells; <= 0: 10 s
  };

  // Starts the watcher (see Watching). cmd (the started cursor-agent
  // command) and messages must outlive this object; messages must stay open
  // until Close returned.
  cursorBackgroundTools(Context ctx, const platform::Cmd& cmd, std::shared_ptr<Chan<Message>> messages,
                        Logger logger, Options opts);
  cursorBackgroundTools(Context ctx, const platform::Cmd& cmd, std::shared_ptr<Chan<Message>> messages,
                        Logger logger)
      : cursorBackgroundTools(std::move(ctx), cmd, std::move(messages), std::move(logger), Options{}) {}
  cursorBackgroundTools(const cursorBackgroundTools&) = delete;
  cursorBackgroundTools& operator=(const cursorBackgroundTools&) = delete;
  // Closes (see Close) when the owner did not.
  ~cursorBackgroundTools();

  // Offers msg to the queue without waiting and keeps the tool counters.
  // A dropped message counts all the same. Works after Close too.
  void Send(Message msg);
  // Send of the call's tool result (its launch result as Output).
  void SendResult(const cursorToolCall& call);
  // Takes the call's background shell into ownership and withholds its
  // result. A duplicate non-empty call id is dropped; a shell that cannot be
  // captured is logged and its result sent at once. Nothing after Close.
  void Add(const cursorToolCall& call);
  // Reports the shells that have ended, ending none.
  void Reap();
  // Ends every tracked shell and reports those that ended; true when any
  // was reported. False without touching anything after Close or once the
  // run context has ended.
  bool Interrupt();
  // Ends and reports everything and stops the watcher. Runs once; a
  // concurrent caller waits until the first has finished. Must not be called
  // from the watcher.
  void Close();
  // Fails with "start thread: …" when the watcher could not be made: ended
  // shells are then reported only by Interrupt and Close, so the owner
  // should not go on with the run.
  Status Watching() const;

  void ObserveTerminal() { terminal_.store(true); }
  bool TerminalObserved() const { return terminal_.load(); }
  // Tool calls in flight and the time of the last tool message (the Unix
  // epoch before any). Lock-free.
  std::pair<int32_t, TimePoint> Activity() const;

  // Tracked shells (for tests and diagnostics).
  size_t tracked();

 private:
  struct cursorBackgroundTool {
    cursorToolCall call;
    std::shared_ptr<cursorBackgroundProcess> process;
  };

  Duration budget() const { return closeBudget_ > Duration::zero() ? closeBudget_ : kCursorCloseBudget; }
  // The common pass; mu_ held. True when any tool was reported.
  bool finish(bool terminate, std::optional<TimePoint> deadline);
  void watch();

  Context ctx_;
  const platform::Cmd& cmd_;
  std::shared_ptr<Chan<Message>> messages_;
  Logger logger_;
  Clock& clock_;
  cursorCaptureFunc capture_;
  Duration closeBudget_;

  std::mutex mu_;
  std::vector<cursorBackgroundTool> tools_;
  bool closed_ = false;

  Chan<std::monostate> stop_{0};
  Chan<std::monostate> done_{0};
  std::once_flag once_;
  std::thread watcher_;
  Error watcherErr_;  // set once by the constructor

  std::atomic<int32_t> inFlight_{0};
  std::atomic<int64_t> lastToolActivity_{0};
  std::atomic<bool> terminal_{false};
};

}  // namespace kelm::agent
