#pragma once
// The daemon's repository cache: per workspace, one bare mirror of each of
// its repositories below the cache root ("<workspaces root>/.repos/<workspace
// id>/<bareDirName of the URL>"), kept up to date by the workspace sync, with
// one repository lock per mirror (repo_lock.h) held by every operation on it.
//
// Every workspace id and URL that becomes a directory name is checked to be
// one plain path element (naming.h); a value that is not gives no path, so
// nothing outside the cache is ever created, run in or removed. URLs are
// handed to git as given but appear in logs and errors only with their user
// information replaced by "***".
//
// A Cache is built once by the daemon and lives as long as it; all its
// operations are safe for concurrent use. Locks are created on first use and
// kept for the cache's lifetime.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/repocache/co_authored_by.h"
#include "daemon/repocache/git_runner.h"
#include "daemon/repocache/repo_lock.h"

namespace kelm::daemon::repocache {

// One repository of a workspace handed to a sync.
struct RepoInfo {
  std::string URL;
};

// Counts over all repository locks, for the health endpoint.
struct Activity {
  int MaintenanceActive = 0;  // repositories whose lock maintenance holds
  int ForegroundWaiters = 0;  // foreground lockers waiting, summed
};

// The fetch refspec of the remote-tracking layout every mirror gets.
inline constexpr const char* kOriginFetchRefspec = "+refs/heads/*:refs/remotes/origin/*";
// The last-use stamp in a mirror's directory.
inline constexpr const char* kLastUsedFile = ".kelm_last_used";
// Largest stamp file read; a stamp is one RFC 3339 time.
inline constexpr size_t kLastUsedReadLimit = 256;

class Cache : public coAuthoredByPublisher {
 public:
  // root: the workspaces root joined with ".repos". logger: the daemon's.
  Cache(std::string root, Logger logger);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& root() const { return root_; }

  // ---- locks ----

  // The repository's lock, made on first use; the exact path string is the
  // key (no normalisation).
  std::shared_ptr<repoLock> lockForRepo(const std::string& barePath);
  // Counts over every lock.
  struct Activity Activity();
  // Cancels running maintenance on every repository, one after the other,
  // waiting for each to unlock. Maintenance that starts on an already visited
  // repository meanwhile is not waited for.
  void CancelMaintenance();
  // Runs fn under the repository's foreground lock; fn's error. When the
  // lock cannot be taken (ctx done) its error, and fn does not run. The lock
  // is released however fn ends.
  Status WithRepoLockContext(const Context& ctx, const std::string& barePath, const std::function<Status()>& fn);
  Status WithRepoLock(const std::string& barePath, const std::function<Status()>& fn);
  // Runs fn under the repository's lock as maintenance, when it is free and
  // no foreground locker waits: (true, fn's error). Otherwise (false, nil)
  // and fn does not run. fn gets a context that foreground work cancels with
  // ErrMaintenancePreempted and should return promptly then.
  std::pair<bool, Error> WithRepoMaintenance(const Context& ctx, const std::string& barePath,
                                             const std::function<Status(const Context&)>& fn);

  // ---- mirrors ----

  // The mirror path of a repository of a workspace, whether or not it
  // exists; empty when the workspace id or the mirror's name is not one plain
  // path element.
  std::string BarePath(const std::string& workspaceID, const std::string& url) const;
  // BarePath when a mirror exists there (it holds "HEAD"), else empty.
  std::string Lookup(const std::string& workspaceID, const std::string& url) const;
  // Clones the missing mirrors of a workspace and fetches the others, in the
  // order given, each under its foreground lock. Entries with an empty URL
  // are skipped. Failures:
  //   - "create workspace cache dir: %w": nothing is synced;
  //   - an unusable workspace id: "invalid workspace id %q", nothing is made;
  //   - per entry (the loop goes on, the first one is returned): an unusable
  //     URL ("invalid repository URL %q", nothing made or run), a failed
  //     clone (the mirror directory is removed) or fetch (logged too);
  //   - ctx done between entries, or while waiting for a lock: Cause(ctx) at
  //     once, in place of any earlier failure.
  Status SyncContext(const Context& ctx, const std::string& workspaceID, const std::vector<RepoInfo>& repos);
  Status Sync(const std::string& workspaceID, const std::vector<RepoInfo>& repos);
  // Fetches one mirror under its foreground lock (never cancelled).
  Status Fetch(const std::string& barePath);

  // Writes the last-use stamp (the current UTC time, RFC 3339 with up to nine
  // fractional digits, trailing zeros dropped, no line end; mode 0644) in
  // place. Nothing for an empty path. A failure is logged (when logger is
  // given) and not returned.
  static void MarkUsed(const std::string& barePath, const Logger* logger);
  // The stamp's time, or (zero, false) when the file is missing, larger than
  // kLastUsedReadLimit, or anything but one RFC 3339 time with optional
  // white space around it.
  static std::pair<TimePoint, bool> LastUsed(const std::string& barePath);

  // Sets the limit of the cache's git commands (tests shorten it). Call
  // before any other operation.
  void setGitTimeout(Duration d) { gitTimeout_ = d; }

  // ---- co-authored-by setting (co_authored_by.h) ----

  // The workspace's state file: root, workspace id, kCoAuthoredByStateFile.
  // Empty for an empty workspace id or one that is not a plain path element.
  std::string CoAuthoredByStatePath(const std::string& workspaceID) const;
  // Records the setting ("1" or "0" and a line feed, mode 0644) unless the
  // file already holds that digit (white space around it allowed): then
  // nothing is written. The workspace directory is made 0755 when missing.
  // Nothing for an empty id; "invalid workspace id %q" for an unusable one.
  // Errors: "create workspace cache dir: %w", "create co-authored-by state
  // temp file: %w", "write co-authored-by state: %w", "publish co-authored-by
  // state: %w"; a failure leaves the previous file intact.
  Status WriteCoAuthoredByState(const std::string& workspaceID, bool enabled) override;
  // Brings the hook of every mirror of the workspace (each directory in its
  // cache directory holding "HEAD", links not followed) in line with the
  // setting through reconcileHookAt. One mirror's failure does not stop the
  // others; the first is returned. A missing workspace directory or an empty
  // id does nothing. Error: "read workspace cache dir: %w".
  Status ReconcileCoAuthoredByHooks(const std::string& workspaceID, bool enabled) override;
  // The same for one isolated checkout: acts only when its ".git" is a
  // directory (a linked worktree is served through its mirror). Nothing for
  // an empty path or id.
  Status ReconcileCoAuthoredByHookInCheckout(const std::string& checkoutPath, const std::string& workspaceID,
                                             bool enabled) override;
  // (enabled, known): the state file holds exactly "1" or "0" once trimmed;
  // missing, unreadable, oversized or other content is unknown.
  std::pair<bool, bool> readCoAuthoredByState(const std::string& workspaceID) const;
  // The checkout-time step for a checkout just prepared, under the mirror's
  // repository lock: the state file's value when known, else
  // coAuthoredByEnabled (the request's), installs or removes the hook.
  // Never fails: a failure is logged as a warning and the checkout goes on.
  void applyCoAuthoredBySettingContext(const Context& ctx, const std::string& checkoutPath,
                                       const std::string& workspaceID, bool coAuthoredByEnabled);
  // One hooks directory: a foreign hook is left alone; enabled writes the
  // hook when missing or of another text; disabled removes the daemon's
  // hook. Errors: "read prepare-commit-msg hook: %w", "create hooks dir: %w",
  // "write prepare-commit-msg hook: %w", "remove prepare-commit-msg hook: %w".
  Status reconcileHookAt(const std::string& hooksDir, const std::string& workspaceID, bool enabled);

  // ---- steps (package-private) ----
  Status gitCloneBareContext(const Context& ctx, const std::string& url, const std::string& barePath);
  Status gitFetchContext(const Context& ctx, const std::string& barePath);
  Status runGitFetchContext(const Context& ctx, const std::string& barePath);
  Status ensureRemoteTrackingLayoutContext(const Context& ctx, const std::string& barePath);
  // (value, error): exit status 1 is "not set" and gives "".
  Result<std::string> readFetchRefspecContext(const Context& ctx, const std::string& barePath);
  Status setFetchRefspecContext(const Context& ctx, const std::string& barePath);

 private:
  std::string workspaceDir(const std::string& workspaceID) const;
  Status syncOne(const Context& ctx, const std::string& wsDir, const std::string& url);

  std::string root_;
  Logger logger_;
  Duration gitTimeout_ = kGitCommandTimeout;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<repoLock>> repoLocks_;
};

// Whether dir holds a bare repository (it contains "HEAD").
bool isBareRepo(const std::string& dir);

}  // namespace kelm::daemon::repocache
