#pragma once
// Exclusive use of a user's git repository for one section of git commands
// that change it (adding and removing worktrees, creating branches, recording
// state refs): two tasks on one repository, in the daemon or in a
// preparation helper process, must not run such sections at once.
//
// The lock is the byte-0 lock (lock_file.h) of "kelm-worktree.lock" in the
// repository's common git directory, shared by the main checkout and all its
// worktrees and honoured across processes, combined with an in-process mutex
// per repository path. Acquisition order: file lock, then mutex; release
// order: mutex, then file lock. The lock file is created when missing, never
// written, never deleted; the lock ends with its process, so a crashed task
// never leaves the repository locked.
//
// The process-wide tables (common directory per repository path, mutex per
// repository path) are safe for concurrent use; entries are never removed.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/records/lock_file.h"
#include "platform/path_rules.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kGitRootLockFile = "kelm-worktree.lock";
inline constexpr Duration kGitRootLockWait = std::chrono::seconds(180);
inline constexpr Duration kGitRootLockRetry = std::chrono::milliseconds(25);

// "execenv: git repository lock is held by another task". Test with Is.
const Error& errGitRootLockHeld();

// Releases a section; call exactly once, from any thread.
using GitRootRelease = std::function<void()>;

// Takes the section for gitRoot (the repository path as the caller names it).
//  - The file lock is retried every 25 ms on clock for up to 180 s, with one
//    info record "execenv: waiting for another task's git section on this
//    repository" (keys "git_root", "lock"). When the time is up the error
//    wraps errGitRootLockHeld in the long message that tells the user what to
//    do; the section must not run.
//  - Any other trouble with the file lock (no common git directory, the file
//    cannot be opened or locked) degrades to the in-process mutex alone, after
//    the warning "execenv: cross-process git lock unavailable; falling back to
//    the in-process lock" (keys "git_root", "error"); the release then only
//    unlocks the mutex.
//  - Otherwise the mutex is taken too; the release unlocks the mutex, then
//    the file's byte (a failure is the warning "execenv: release git
//    repository lock failed", keys "git_root", "error"), then closes the file.
// ctx ends the wait early with its error. logger may be null.
Result<GitRootRelease> lockGitRoot(const Context& ctx, const std::string& gitRoot, const Logger* logger,
                                   Clock& clock = RealClock());

// The file-lock half of lockGitRoot: the open, locked lock file. Errors:
// those of gitRootLockPath unchanged, "execenv: open git repository lock
// <path>: …", "execenv: lock <path>: …", the long held message, or ctx's.
Result<LockFile> acquireGitRootFileLock(const Context& ctx, const std::string& gitRoot, const Logger* logger,
                                        Clock& clock = RealClock());

// The common git directory joined with "kelm-worktree.lock".
Result<std::string> gitRootLockPath(const Context& ctx, const std::string& gitRoot);

// The repository's common git directory ("rev-parse --git-common-dir"),
// joined to gitRoot when relative and cleaned; on Windows forward slashes
// become backslashes. Cached per gitRoot for the life of the process after
// the first success. Errors: "execenv: resolve common git dir for "<root>":
// …", "… : empty result".
Result<std::string> gitCommonDirFor(const Context& ctx, const std::string& gitRoot);

// Turns git's "--git-common-dir" answer into the directory: an absolute
// answer cleaned, a relative one joined to gitRoot, under the given rules (the
// host's in gitCommonDirFor; Windows rules write backslashes).
std::string commonDirFromAnswer(const platform::PathRules& rules, const std::string& gitRoot,
                                const std::string& answer);

// The in-process half: locks gitRoot's mutex (created on first use), waiting
// as long as needed; returns its unlock.
GitRootRelease lockGitRootInProcess(const std::string& gitRoot);

// The runner behind gitCommonDirFor (runGitTrimmed by default). Tests
// replace it to count or fail lookups; set it before concurrent use and
// restore it after.
using GitTrimmedRunner = std::function<Result<std::string>(const Context&, const std::string& dir,
                                                          const std::vector<std::string>& args)>;
GitTrimmedRunner& gitCommonDirRunner();

}  // namespace kelm::daemon::execenv
