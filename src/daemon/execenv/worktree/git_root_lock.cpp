/*
 * Builds a section's lock in stages: the repository path is resolved to its common git directory,
 * that directory to a lock file path, the file is opened and polled until its lock is won, and
 * then the in-process gate for the same path is entered. Taking the file first means that a task
 * waiting for another process does not keep the gate shut meanwhile. Held and cancelled errors
 * stop the caller, while other file trouble leaves the gate as the only protection. Both
 * process-wide tables share one mutex, held for lookups but not while git runs or a gate is waited
 * for.
 */
#include "daemon/execenv/worktree/git_root_lock.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "daemon/execenv/worktree/git_runner.h"
#include "platform/path_rules.h"

namespace kelm::daemon::execenv {

namespace {

// One repository's in-process section. Not a std::mutex: the release may
// run on another thread than the one that entered (a task's clean-up), and
// a std::mutex must be unlocked by its owner.
struct RootGate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; true from a section's entry until its release callable runs.
  bool held = false;
};

struct Tables {
  std::mutex mu;
  // Both tables are keyed by the path exactly as the caller spells it, so "/r" and "/r/." get
  // separate entries and separate gates; only the lock file that both resolve to keeps those two
  // apart.
  std::map<std::string, std::string> commonDirs;
  std::map<std::string, std::shared_ptr<RootGate>> mutexes;
};

Tables& tables() {
  static Tables* t = new Tables();  // never destroyed: sections may run during exit
  return *t;
}

}  // namespace

const Error& errGitRootLockHeld() {
  static const Error e = Error::New("execenv: git repository lock is held by another task");
  return e;
}

GitTrimmedRunner& gitCommonDirRunner() {
  static GitTrimmedRunner runner = runGitTrimmed;
  return runner;
}

std::string commonDirFromAnswer(const platform::PathRules& rules, const std::string& gitRoot,
                                const std::string& answer) {
  // Windows cleaning writes backslashes ("C:/r/.git" gives C:\r\.git, as
  // the system names it); POSIX keeps the "/" git answers with.
  return rules.IsAbs(answer) ? rules.Clean(answer) : rules.Join(gitRoot, answer);
}

Result<std::string> gitCommonDirFor(const Context& ctx, const std::string& gitRoot) {
  {
    std::lock_guard lock(tables().mu);
    auto it = tables().commonDirs.find(gitRoot);
    if (it != tables().commonDirs.end()) return it->second;
  }
  // Git runs with the table mutex dropped, so two first callers may both ask; emplace below then
  // keeps the entry that arrived first. Failures return before it, so the next call asks again.
  auto out = gitCommonDirRunner()(ctx, gitRoot, {"rev-parse", "--git-common-dir"});
  if (!out) return Fail(Wrapf(out.error(), "execenv: resolve common git dir for {}", Quote(gitRoot)));
  if (out->empty()) return Fail(Errorf("execenv: resolve common git dir for {}: empty result", Quote(gitRoot)));
  std::string dir = commonDirFromAnswer(platform::HostPathRules(), gitRoot, *out);
  std::lock_guard lock(tables().mu);
  tables().commonDirs.emplace(gitRoot, dir);
  return dir;
}

Result<std::string> gitRootLockPath(const Context& ctx, const std::string& gitRoot) {
  auto dir = gitCommonDirFor(ctx, gitRoot);
  if (!dir) return Fail(dir.error());
  return platform::HostPathRules().Join(*dir, kGitRootLockFile);
}

Result<LockFile> acquireGitRootFileLock(const Context& ctx, const std::string& gitRoot, const Logger* logger,
                                        Clock& clock) {
  auto path = gitRootLockPath(ctx, gitRoot);
  if (!path) return Fail(path.error());
  auto opened = openLockFile(*path);
  if (!opened) return Fail(Wrapf(opened.error(), "execenv: open git repository lock {}", *path));
  LockFile file = std::move(*opened);
  // The wait is counted from here, so time spent on the git lookup and on opening the file does
  // not shorten it.
  const TimePoint deadline = clock.Now() + kGitRootLockWait;
  bool announced = false;
  while (true) {
    auto locked = lockFileExclusiveNonBlocking(file);
    if (!locked) {
      file.Close();
      return Fail(Wrapf(locked.error(), "execenv: lock {}", *path));
    }
    if (*locked) return file;
    if (!announced) {
      announced = true;
      if (logger != nullptr) {
        logger->Info("execenv: waiting for another task's git section on this repository",
                     {{"git_root", gitRoot}, {"lock", *path}});
      }
    }
    // The comparison is strict: a try refused at exactly 180 s sleeps once more, and one refused
    // at 180.025 s gives up.
    if (clock.Now() > deadline) {
      file.Close();
      return Fail(WrapWithText(
          errGitRootLockHeld(),
          fmt::format("{}: {} was still locked after {} by another Tevalon task ({}) — wait for that task to finish "
                      "or stop it, then retry; the lock is released automatically when the holding process exits, "
                      "so the file itself is never stale and deleting it would let two tasks into this section at once",
                      errGitRootLockHeld().Message(), Quote(gitRoot), FormatDuration(kGitRootLockWait), *path)));
    }
    if (auto st = Sleep(ctx, kGitRootLockRetry, clock); !st) {
      file.Close();
      return Fail(st.error());
    }
  }
}

GitRootRelease lockGitRootInProcess(const std::string& gitRoot) {
  std::shared_ptr<RootGate> gate;
  {
    std::lock_guard lock(tables().mu);
    auto& slot = tables().mutexes[gitRoot];
    if (!slot) slot = std::make_shared<RootGate>();
    // The copied pointer lets the table mutex go before the wait below; otherwise one busy
    // repository would block lookups for the others.
    gate = slot;
  }
  {
    std::unique_lock l(gate->mu);
    // The predicate is checked again after each wake-up, because a newcomer may have set held
    // before the notified waiter got mu.
    gate->cv.wait(l, [&] { return !gate->held; });
    gate->held = true;
  }
  // The closure shares ownership of the gate. A second call could clear held while another section
  // is inside and let a third one in.
  return [gate] {
    {
      std::lock_guard l(gate->mu);
      gate->held = false;
    }
    gate->cv.notify_one();
  };
}

Result<GitRootRelease> lockGitRoot(const Context& ctx, const std::string& gitRoot, const Logger* logger,
                                   Clock& clock) {
  auto file = acquireGitRootFileLock(ctx, gitRoot, logger, clock);
  if (!file) {
    // Must be tested before the fallback, which would otherwise run this section alongside the
    // lock's holder.
    if (Is(file.error(), errGitRootLockHeld())) return Fail(file.error());
    // A cancelled wait is the caller's end, not a reason to run the section.
    if (ctx.Done()) return Fail(file.error());
    if (logger != nullptr) {
      logger->Warn("execenv: cross-process git lock unavailable; falling back to the in-process lock",
                   {{"git_root", gitRoot}, {"error", file.error()}});
    }
    return lockGitRootInProcess(gitRoot);
  }
  // This wait takes no context, so cancelling ctx does not end it.
  GitRootRelease unlockMutex = lockGitRootInProcess(gitRoot);
  // A std::function needs a copyable callable, so the file sits behind a shared pointer; the
  // logger is copied because the caller's pointer may be gone by release time.
  auto held = std::make_shared<LockFile>(std::move(*file));
  Logger log = logger != nullptr ? *logger : Logger();
  return GitRootRelease([unlockMutex, held, gitRoot, log] {
    unlockMutex();
    if (auto st = unlockFile(*held); !st) {
      log.Warn("execenv: release git repository lock failed", {{"git_root", gitRoot}, {"error", st.error()}});
    }
    held->Close();
  });
}

}  // namespace kelm::daemon::execenv
