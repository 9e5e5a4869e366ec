/*
 * Names, checks, creates and locks the files that hold pi conversations, and stops a run whose
 * turn error is followed by no recovery. Runs that are turned away get a Session that is already
 * finished when it is returned. The guard keeps its pending error, tool count, timer and
 * generation under one mutex, and the generation tells a current expiry from a stale one.
 */
#include "agent/backends/pi/pi_session.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/gofmt.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/target_os.h"

namespace kelm::agent {

namespace {

constexpr Duration kDefaultTurnErrorGrace = std::chrono::seconds(600);
constexpr std::string_view kResumeRefusedText = "Stored session working directory does not exist";

const platform::PathRules& piSessionRules() { return platform::PathRulesFor(platform::HostTargetOS()); }

// The Result is queued before its channel closes, so a receiver gets one value and then the end.
// Closing Messages lets a reader that drains it first move on at once.
Session finishedSession(::kelm::agent::Result r) {
  Session s = newSession();
  s.Result->try_send(std::move(r));
  s.Result->close();
  s.Messages->close();
  return s;
}

}  // namespace

kelm::Result<std::string> piSessionDir() {
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  return piSessionRules().Join(piSessionRules().Join(*home, ".kelm"), "pi-sessions");
}

std::string piSessionFileName(TimePoint t) {
  // floor rounds towards the past, so the remainder stays within 0 to 999999999 ns even for a time
  // before 1970. For 09:30:05.120 it is 120000000, and the fixed widths make names sort by time.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return fmt::format("{:%Y%m%dT%H%M%S}.{:09d}.jsonl", secs, nanos);
}

kelm::Result<std::string> newPiSessionPath(Clock& clock) {
  auto dir = piSessionDir();
  if (!dir) return Fail(dir.error());
  return piSessionRules().Join(*dir, piSessionFileName(clock.Now()));
}

bool piResumeSessionPathAllowed(const std::string& id, const std::string& dir) {
  const platform::PathRules& r = piSessionRules();
  if (!r.IsAbs(id)) return false;
  const std::string cleaned = r.Clean(id);
  if (!cleaned.ends_with(".jsonl")) return false;
  // Comparing by Rel stops what a prefix test would let through: for dir /s, the id /s/../x.jsonl
  // becomes ../x.jsonl and /s-other/x.jsonl becomes ../s-other/x.jsonl, neither of which is local.
  auto rel = r.Rel(r.Clean(dir), cleaned);
  return rel && r.IsLocal(*rel);
}

Status ensurePiSessionFile(const std::string& path) {
  if (auto st = platform::MkdirAll(piSessionRules().Dir(path), 0755); !st) return st;
  // Appending nothing creates a missing file and leaves an existing one as
  // it is (pi's conversation so far).
  return platform::AppendFile(path, "", 0644);
}

// A busy lock is a success holding nullopt, which callers must keep apart from an error. Both ways
// out without the lock close the handle here; otherwise it moves to the caller, who must release
// it.
kelm::Result<std::optional<platform::LockFile>> tryLockPiSessionFile(const std::string& path) {
  auto file = platform::OpenLockFile(path + ".lock");
  if (!file) return Fail(file.error());
  auto locked = platform::LockFileExclusiveNonBlocking(*file);
  if (!locked) {
    file->Close();
    return Fail(locked.error());
  }
  if (!*locked) {
    file->Close();
    return std::optional<platform::LockFile>();
  }
  return std::optional<platform::LockFile>(std::move(*file));
}

void releasePiSessionFileLock(platform::LockFile& lock) { platform::ReleaseLockFile(lock); }

Session piSessionBusyResult(std::string_view label, const std::string& path) {
  return finishedSession(::kelm::agent::Result{
      .Status = ResultFailed,
      .Error = fmt::format("{} session file {} is already in use by another execution", label, Quote(path)),
      .ResumeRejectedTransient = true,
  });
}

Session piSessionRefusedResult(std::string_view label, const std::string& id) {
  return finishedSession(::kelm::agent::Result{
      .Status = ResultFailed,
      .Error = fmt::format("{} refused resume session {}: not a session file in the session directory", label,
                           Quote(id)),
      .ResumeRejected = true,
  });
}

bool piStderrWatcher::resumeRefused() const { return tail_.Tail().find(kResumeRefusedText) != std::string::npos; }

std::shared_ptr<piStderrWatcher> newPiStderrWatcher(std::shared_ptr<platform::Writer> log) {
  return std::make_shared<piStderrWatcher>(std::move(log));
}

piTurnErrorGuard::piTurnErrorGuard(Clock& clock, Duration grace, std::function<void()> expireRun)
    : clock_(clock), grace_(grace > Duration::zero() ? grace : kDefaultTurnErrorGrace), expireRun_(std::move(expireRun)) {}

piTurnErrorGuard::~piTurnErrorGuard() {
  std::lock_guard l(mu_);
  if (timer_) timer_->Stop();
}

void piTurnErrorGuard::clearErrorLocked() {
  lastError_.clear();
  // A callback that has already fired may be waiting for the mutex, where Stop no longer reaches
  // it; the new generation makes it return without effect.
  ++generation_;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void piTurnErrorGuard::rearmLocked() {
  if (lastError_.empty() || stopped_) return;
  const uint64_t gen = ++generation_;
  if (timer_) timer_->Stop();
  timer_ = clock_.AfterFunc(grace_, [this, gen] { expire(gen); });
}

void piTurnErrorGuard::observeEvent(std::string_view kind) {
  if (kind.empty()) return;
  std::lock_guard l(mu_);
  if (stopped_) return;
  if (kind == "turn_start" || kind == "auto_retry_start") {
    clearErrorLocked();
    return;
  }
  // Tools are counted even with no error pending, so an error recorded while one runs still finds
  // it in flight. An end without a start leaves the count at 0.
  if (kind == "tool_execution_start") {
    ++inFlightTools_;
  } else if (kind == "tool_execution_end" && inFlightTools_ > 0) {
    --inFlightTools_;
  }
  rearmLocked();
}

void piTurnErrorGuard::record(const std::string& turnError) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  lastError_ = turnError;
  rearmLocked();
}

void piTurnErrorGuard::clear() {
  std::lock_guard l(mu_);
  if (!stopped_) clearErrorLocked();
}

void piTurnErrorGuard::expire(uint64_t generation) {
  {
    std::lock_guard l(mu_);
    if (stopped_ || generation != generation_ || lastError_.empty()) return;
    // The fired timer is dropped before the tool check, so a held expiry leaves the error pending
    // with no timer until the next event.
    timer_.reset();
    // A running tool may take long; its end (or any event) re-arms a full
    // grace.
    if (inFlightTools_ > 0) return;
    graceExpired_ = true;
    stopped_ = true;
  }
  // Runs with the mutex released, so the action may call back into the guard, such as finish(),
  // without deadlocking.
  expireRun_();
}

std::pair<std::string, bool> piTurnErrorGuard::finish() {
  std::lock_guard l(mu_);
  stopped_ = true;
  ++generation_;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  return {lastError_, graceExpired_};
}

void piTurnErrorGuard::markTerminal() {
  std::lock_guard l(mu_);
  terminal_ = true;
}

bool piTurnErrorGuard::terminalObserved() const {
  std::lock_guard l(mu_);
  return terminal_;
}

}  // namespace kelm::agent
