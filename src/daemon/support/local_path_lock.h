#pragma once
// Tasks bound to a user's local directory must not work in the same directory
// at once: LocalPathLocker holds one exclusive lock per real (link-resolved)
// directory path and remembers which task holds it, so that a task that has
// to wait can tell the server whom it waits for.
//
// The daemon owns exactly one locker (Daemon::New creates it). Entries are
// created on first use and live as long as the locker; there is one per
// distinct directory a task ever worked in, so they stay few.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kelm::daemon::support {

// Gives a held path lock back. Safe to call any number of times, from any
// thread, concurrently: only the first call releases.
using PathLockRelease = std::function<void()>;

// Called once, on the caller's thread, when Acquire has to wait; receives the
// current holder's task id (empty when none is known).
using PathLockWaitFunc = std::function<void(const std::string& holderID)>;

// Safe for concurrent use.
class LocalPathLocker {
 public:
  LocalPathLocker() = default;
  LocalPathLocker(const LocalPathLocker&) = delete;
  LocalPathLocker& operator=(const LocalPathLocker&) = delete;

  // Takes the lock of realPath for taskID. The key is the exact text given:
  // callers pass the resolved real path, so that two spellings of one
  // directory share a lock.
  //
  // A free lock is taken at once and onWait is not called. A held one calls
  // onWait (when given) with the holder's id, then blocks until the lock
  // frees (returns it taken) or ctx ends (returns ctx.Err(), the lock not
  // taken and nothing left waiting). No order among waiters is promised.
  //
  // Errors: "local_directory: realpath required for lock" for an empty
  // realPath, "local_directory: taskID required for lock" for an empty
  // taskID, and the context's own error (ErrCanceled, ErrDeadlineExceeded).
  Result<PathLockRelease> Acquire(const Context& ctx, const std::string& realPath, const std::string& taskID,
                                  const PathLockWaitFunc& onWait = {});

  // The task id holding realPath's lock, empty when it is free or unknown.
  // For diagnostics and tests.
  std::string HolderOf(const std::string& realPath);

 private:
  // One directory's lock. mu guards held and holderID; cv wakes waiters when
  // the lock frees or a waiter's context ends.
  struct pathLockEntry {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::string holderID;
  };

  std::shared_ptr<pathLockEntry> entryFor(const std::string& realPath);

  std::mutex mu_;                                                  // guards locks_ only; never held while waiting
  std::map<std::string, std::shared_ptr<pathLockEntry>> locks_;  // real path to its lock
};

}  // namespace kelm::daemon::support
