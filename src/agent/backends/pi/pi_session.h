#pragma once
// The companions of the pi backend: session files, the standard-error
// watcher and the turn-error guard.
//
// Session files: every pi conversation lives in a file of its own under
// ~/.kelm/pi-sessions, which pi writes through its "--session" argument and
// a later run of the same task resumes. An exclusive lock on byte 0 of
// "<session>.lock" (platform/file_lock.h) keeps two runs, also of two
// daemon processes, from driving one conversation at once. Neither session
// files nor lock files are ever removed.
//
// The turn-error guard watches the events after a turn ended in an error:
// pi may retry or begin a new turn by itself, but when nothing clears the
// error within a grace period the guard stops the program.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/backend.h"
#include "agent/process/stderr_tail.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/file_lock.h"

namespace kelm::agent {

// "<home>/.kelm/pi-sessions", or the home-directory error.
kelm::Result<std::string> piSessionDir();

// A new session file's path in piSessionDir(): the UTC time of now as
// "YYYYMMDDTHHMMSS.nnnnnnnnn.jsonl" (nine fraction digits, trailing zeros
// kept).
kelm::Result<std::string> newPiSessionPath(Clock& clock = RealClock());
// The name part alone, for a given time.
std::string piSessionFileName(TimePoint t);

// Whether a resume id from outside may be used as a session file: an
// absolute path that, cleaned, lies inside dir and ends in ".jsonl". The
// id comes from the server; anything else would create and lock a file
// wherever it points.
bool piResumeSessionPathAllowed(const std::string& id, const std::string& dir);

// Creates the file (directories 0755, file 0644) when missing; an existing
// file keeps its content.
Status ensurePiSessionFile(const std::string& path);

// Takes the exclusive lock of byte 0 of "<path>.lock" without waiting: the
// held lock file, or nullopt when another handle holds the lock; any other
// failure is an error.
kelm::Result<std::optional<platform::LockFile>> tryLockPiSessionFile(const std::string& path);
// Unlocks and closes; nothing for a closed file.
void releasePiSessionFileLock(platform::LockFile& lock);

// The finished Session of a resumed run whose session file is busy:
// Messages closed, one Result ("failed", "<label> session file %q is
// already in use by another execution", ResumeRejectedTransient) waiting.
Session piSessionBusyResult(std::string_view label, const std::string& path);

// The finished Session of a run whose resume id was refused
// (piResumeSessionPathAllowed): "failed", ResumeRejected, an error naming
// the id, so the task runner starts a fresh session.
Session piSessionRefusedResult(std::string_view label, const std::string& id);

// pi's standard error: every chunk forwarded to the log writer (outside the
// watcher's lock), the last 8192 bytes kept. Safe for concurrent use.
class piStderrWatcher : public platform::Writer {
 public:
  static constexpr std::size_t kTailBytes = 8192;
  explicit piStderrWatcher(std::shared_ptr<platform::Writer> log) : tail_(std::move(log), kTailBytes) {}
  kelm::Result<size_t> Write(std::string_view data) override { return tail_.Write(data); }
  // Whether the kept tail shows pi refusing a stored session whose working
  // directory is gone.
  bool resumeRefused() const;

 private:
  stderrTail tail_;
};
std::shared_ptr<piStderrWatcher> newPiStderrWatcher(std::shared_ptr<platform::Writer> log);

// The turn-error guard of one run. Every operation holds the guard's lock;
// the expiry action runs after it was left. Safe for concurrent use. The
// timer runs on the given clock, which must outlive the guard.
class piTurnErrorGuard {
 public:
  // grace zero or below means 600 s.
  piTurnErrorGuard(Clock& clock, Duration grace, std::function<void()> expireRun);
  ~piTurnErrorGuard();
  piTurnErrorGuard(const piTurnErrorGuard&) = delete;
  piTurnErrorGuard& operator=(const piTurnErrorGuard&) = delete;

  // An event kind: "turn_start" and "auto_retry_start" clear the error;
  // the tool kinds count tools in flight; every other non-empty kind (the
  // tool kinds too) restarts the full grace while an error is pending.
  void observeEvent(std::string_view kind);
  // A turn ended in this error: pending, grace restarted.
  void record(const std::string& turnError);
  void clear();
  // Stops the guard for good: the pending error and whether the grace ran
  // out.
  std::pair<std::string, bool> finish();
  void markTerminal();
  bool terminalObserved() const;

 private:
  void clearErrorLocked();
  void rearmLocked();
  void expire(uint64_t generation);

  Clock& clock_;
  Duration grace_;
  std::function<void()> expireRun_;
  mutable std::mutex mu_;
  std::shared_ptr<Timer> timer_;
  uint64_t generation_ = 0;
  std::string lastError_;
  int inFlightTools_ = 0;
  bool graceExpired_ = false;
  bool terminal_ = false;
  bool stopped_ = false;
};

}  // namespace kelm::agent
