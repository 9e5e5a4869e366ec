#pragma once
// Ownership of one background shell of cursor-agent. A shell tool call can
// return while its command goes on running; kelm takes that process and its
// descendants into a handle of its own, so it can tell when they have ended
// and end them without ending cursor-agent.
//
// On Linux the handle follows the root process and every descendant found
// by parent links (looked up again at each call, remembered by pid and start
// time so a reused pid is never signalled). On Windows the shell tree is
// moved into a new kill-on-close job object; the deciding logic of that
// capture lives in cursor_background_capture.h.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"
#include "platform/process.h"

namespace kelm::agent {

// "cursor background process is not an owned descendant": the pid is not a
// live descendant of the run's cursor-agent in its owned tree (or is
// invalid). Compared by identity (Is), also when wrapped.
const Error& errCursorBackgroundNotOwned();

// The platform half of a captured tree. Called only under the owning
// cursorBackgroundProcess's lock, so implementations need no lock of their own.
class cursorBackgroundProcessPlatform {
 public:
  virtual ~cursorBackgroundProcessPlatform() = default;
  // Whether any process of the tree still runs.
  virtual kelm::Result<bool> alive() = 0;
  // Ends whatever is still running; called once.
  virtual void close() = 0;
  // Ends the tree and waits (about one second at most) until it is gone.
  virtual Status terminate() = 0;
};

// Handle of one captured background tree. Thread-safe: every operation
// takes the handle's lock for its whole length (Terminate up to about one
// second). A handle without a platform half behaves as already gone.
class cursorBackgroundProcess {
 public:
  explicit cursorBackgroundProcess(std::unique_ptr<cursorBackgroundProcessPlatform> platform)
      : platform_(std::move(platform)) {}

  // False without error once closed or without a platform half.
  kelm::Result<bool> Alive();
  // Succeeds at once once closed or without a platform half.
  Status Terminate();
  // Marks the handle closed and closes the platform half once; later calls
  // do nothing.
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<cursorBackgroundProcessPlatform> platform_;
};

// How long Terminate waits for a tree to be gone, and how often it looks.
inline constexpr Duration kCursorTerminateWait = std::chrono::seconds(1);
inline constexpr Duration kCursorTerminatePoll = std::chrono::milliseconds(10);

// Takes the background process pid (as cursor-agent reported it) of the
// started command cmd into ownership. Fails with errCursorBackgroundNotOwned
// when pid is 0, negative, above 32 bits, cursor-agent's own, when cmd has no
// owned tree, or when pid is not a live descendant of cursor-agent in its
// process group; other failures (the process table cannot be read, a Windows
// job call) are returned as they are. A failure touches no process. clock
// times Terminate's polling.
kelm::Result<std::shared_ptr<cursorBackgroundProcess>> captureCursorBackgroundProcess(const platform::Cmd& cmd,
                                                                                int64_t pid,
                                                                                Clock& clock = RealClock());

}  // namespace kelm::agent
