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
// kept for the cache's lifetime. It is the daemon's repoCacheBackend and its
// coAuthoredByPublisher.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/repocache/repo_cache_backend.h"
#include "daemon/repocache/co_authored_by.h"
#include "daemon/repocache/git_runner.h"
#include "daemon/repocache/records.h"
#include "daemon/repocache/repo_lock.h"
#include "daemon/repocache/worktree.h"

namespace kelm::daemon::repocache {

// The fetch refspec of the remote-tracking layout every mirror gets.
inline constexpr const char* kOriginFetchRefspec = "+refs/heads/*:refs/remotes/origin/*";
// The last-use stamp in a mirror's directory.
inline constexpr const char* kLastUsedFile = ".kelm_last_used";
// Largest stamp file read; a stamp is one RFC 3339 time.
inline constexpr size_t kLastUsedReadLimit = 256;

class Cache : public repoCacheBackend, public coAuthoredByPublisher {
 public:
  // root: the workspaces root joined with ".repos". logger: the daemon's.
  // clock gives the Unix seconds of collision suffixes and times bounded
  // lock waits; it must outlive the cache.
  Cache(std::string root, Logger logger, Clock& clock = RealClock());
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  const std::string& root() const { return root_; }
  const std::string& Root() const override { return root_; }

  // ---- locks ----

  // The repository's lock, made on first use; the exact path string is the
  // key (no normalisation).
  std::shared_ptr<repoLock> lockForRepo(const std::string& barePath);
  // Counts over every lock; always present.
  std::optional<struct Activity> Activity() const override;
  // Cancels running maintenance on every repository, one after the other,
  // waiting for each to unlock. Maintenance that starts on an already visited
  // repository meanwhile is not waited for.
  void CancelMaintenance() override;
  // Runs fn under the repository's foreground lock; fn's error. When the
  // lock cannot be taken (ctx done) its error, and fn does not run. The lock
  // is released however fn ends.
  Status WithRepoLockContext(const Context& ctx, const std::string& barePath, const std::function<Status()>& fn);
  Status WithRepoLock(const std::string& barePath, const std::function<Status()>& fn) override;
  // Runs fn under the repository's lock as maintenance, when it is free and
  // no foreground locker waits: (true, fn's error). Otherwise (false, nil)
  // and fn does not run. fn gets a context that foreground work cancels with
  // ErrMaintenancePreempted and should return promptly then.
  std::pair<bool, Error> WithRepoMaintenance(const Context& ctx, const std::string& barePath,
                                             const std::function<Status(const Context&)>& fn) override;
  bool OffersRepoMaintenance() const override { return true; }

  // ---- mirrors ----

  // The mirror path of a repository of a workspace, whether or not it
  // exists; empty when the workspace id or the mirror's name is not one plain
  // path element.
  std::string BarePath(const std::string& workspaceID, const std::string& url) const override;
  // BarePath when a mirror exists there (it holds "HEAD") and no clone into
  // it is under way, else empty: git writes HEAD as soon as a clone starts,
  // so a clone that hangs on its server leaves a folder that looks like a
  // mirror while it holds nothing yet.
  std::string Lookup(const std::string& workspaceID, const std::string& url) const override;
  // Clones the missing mirrors of a workspace and fetches the others, in the
  // order given, each under its foreground lock. Entries with an empty URL
  // are skipped. From its start until it is done with a mirror (synced,
  // failed, or given up when it ends early), the sync is under way for that
  // mirror (WaitForSync). Failures:
  //   - "create workspace cache dir: %w": nothing is synced;
  //   - an unusable workspace id: "invalid workspace id %q", nothing is made;
  //   - per entry (the loop goes on, the first one is returned): an unusable
  //     URL ("invalid repository URL %q", nothing made or run), a failed
  //     clone (the mirror directory is removed) or fetch (logged too);
  //   - ctx done between entries, or while waiting for a lock: Cause(ctx) at
  //     once, in place of any earlier failure.
  Status SyncContext(const Context& ctx, const std::string& workspaceID,
                     const std::vector<RepoInfo>& repos) override;
  Status Sync(const std::string& workspaceID, const std::vector<RepoInfo>& repos) override;
  // Fetches one mirror under its foreground lock (never cancelled).
  Status Fetch(const std::string& barePath);
  // Waits while a SyncContext call that was under way for barePath when the
  // wait began has not yet finished with it; see repoCacheBackend. The
  // error is the last such sync's for this mirror (the context's cause for
  // a sync that ended early). Safe for concurrent use.
  Result<SyncWait> WaitForSync(const Context& ctx, const std::string& barePath) override;
  // Called by a sync, with the mirror's lock held, just before it clones
  // barePath. Empty in the daemon; tests hold a clone here. Set before
  // first use.
  std::function<void(const std::string& barePath)> beforeClone;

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
  // Sets the bound of a sync's fetch of an existing mirror (default
  // kRepoSyncWaitLimit, the bound of a checkout's wait): a sync holds the
  // mirror's lock while it fetches, and a checkout waiting behind it must
  // still be answered within its own bound. A fetch cut at it is a failed
  // fetch. Call before any other operation.
  void setSyncFetchTimeout(Duration d) { syncFetchTimeout_ = d; }

  // ---- task checkouts (worktree.h) ----

  // Makes, keeps or resets the task's checkout at "<WorkDir>/<repoNameFromURL
  // of RepoURL>" from the workspace's mirror, all under the mirror's
  // foreground lock: the mirror is stamped used and fetched (a failed fetch,
  // or one cut at FetchTimeout, is only logged and named in the result's
  // FetchError; a fetch that stands for this one, see AskedAt, is not
  // repeated), the base resolved (Ref: origin's branch, then a tag,
  // then any revision; empty: origin's default branch), then an isolated
  // clone (asked for, or already at the path), an existing linked worktree
  // kept or reset, or a new linked worktree on the task branch. Every result,
  // a kept one included, then gets the agents' local excludes, its own git
  // identity and the co-authored-by setting.
  //
  // Values from the request are checked before any lock or git command:
  // WorkDir must be absolute, the checkout name one plain path element (so
  // the checkout is a direct child of WorkDir), and neither the URL nor Ref
  // may begin with "-". URLs appear in errors and logs with credentials
  // masked.
  //
  // Errors: "work directory must be an absolute path: %q", "invalid
  // repository URL %q" (no usable checkout name, or an option-like URL),
  // "repo not found in cache: %s (workspace: %s)"; when a bounded lock wait
  // (LockWaitTimeout above 0) runs out while ctx is alive, an error wrapping
  // ErrRepoBusy() with the text "repository is busy: <url>"; Cause(ctx) when
  // ctx ends during the lock wait or at a check point (after the fetch, the
  // base and the finishing steps); "cannot resolve requested ref %q in repo
  // cache at %s"; "cannot resolve default branch for %s: ..."; "create
  // isolated checkout: %w", "update existing worktree: %w", "create worktree:
  // %w", "isolate checkout Git identity: %w". Safe for concurrent use.
  Result<WorktreeResult> CreateWorktreeContext(const Context& ctx, const WorktreeParams& p) override;
  // CreateWorktreeContext with a context that never ends.
  Result<WorktreeResult> CreateWorktree(const WorktreeParams& p) override;

  // ---- checkout steps (package-private; tests call them) ----

  // The first of refs/remotes/origin/REF, refs/tags/REF and REF naming a
  // commit in the mirror; an empty (trimmed) ref gives the default branch,
  // which may be empty. Error: "cannot resolve requested ref %q in repo
  // cache at %s" (also for a ref beginning with "-").
  Result<std::string> resolveBaseRefContext(const Context& ctx, const std::string& mirror, const std::string& ref);
  // origin's HEAD, origin/main, origin/master, origin's branch of the
  // mirror's own HEAD, the only origin branch, the mirror's own HEAD branch
  // when origin has none; else empty.
  std::string getRemoteDefaultBranchContext(const Context& ctx, const std::string& mirror);
  // The ref the mirror's HEAD names, when it verifies; else empty.
  std::string bareHeadBranchContext(const Context& ctx, const std::string& mirror);
  // A new linked worktree at path on branch (or "<branch>-<Unix seconds>"
  // when branch exists); the branch made. Refuses an existing path.
  Result<std::string> createWorktreeContext(const Context& ctx, const std::string& mirror, const std::string& path,
                                            const std::string& branch, const std::string& base);
  GitOutput runWorktreeAddContext(const Context& ctx, const std::string& mirror, const std::string& path,
                                  const std::string& branch, const std::string& base);
  // Keeps the checkout (unless fresh) when keepReason gives a reason, else
  // resets it onto a new task branch at start.
  Result<WorktreeResult> updateExistingCheckoutContext(const Context& ctx, const std::string& path,
                                                       const std::string& branch, const std::string& start,
                                                       bool fresh);
  // reset --hard, clean -fd (ignored files stay), then checkoutNewBranch.
  Result<std::string> updateExistingWorktreeContext(const Context& ctx, const std::string& path,
                                                    const std::string& branch, const std::string& start);
  // checkout -b branch start, once more with the Unix-seconds suffix on a
  // collision; the branch made.
  Result<std::string> checkoutNewBranchContext(const Context& ctx, const std::string& path,
                                               const std::string& branch, const std::string& start);
  // Path, current branch (empty when detached) and both counts.
  Result<WorktreeResult> inspectCheckoutContext(const Context& ctx, const std::string& path);
  // Commits of rev that no remote-tracking ref contains. Error: "count
  // unpushed commits on %s: %w" for a git failure or a non-decimal answer.
  Result<int> countUnpushedCommitsContext(const Context& ctx, const std::string& repo, const std::string& rev);
  // Removes the linked worktree at path, only when its common directory is
  // the mirror ("linked worktree common dir %s does not match cache %s"
  // otherwise, nothing removed).
  Status removeLinkedWorktreeContext(const Context& ctx, const std::string& mirror, const std::string& path);
  // Deletes every local branch under refs/heads/agent/ but current and those
  // with unpushed commits.
  Status deleteStaleAgentBranchesContext(const Context& ctx, const std::string& checkout,
                                         const std::string& currentBranch);
  // Deletes the refs under prefix in order, skipping those keep (when given)
  // answers true for; the first failure ends it.
  using keepRefFunc = std::function<Result<bool>(const std::string& ref)>;
  Status deleteLocalBranchesUnderContext(const Context& ctx, const std::string& repo, const std::string& prefix,
                                         const keepRefFunc& keep);
  // Logs a finished checkout of url (masked in the record).
  void logCheckoutReady(const WorktreeResult& r, const std::string& url, const std::string& base,
                        std::string_view readyMessage);

  // ---- isolated checkouts ----

  // Keeps or updates an isolated clone at path, converts a linked worktree
  // there (carrying an unpushed branch), or makes a new clone whose origin is
  // url. Errors are the steps' texts; a failure after a new clone removes
  // path (links not followed). A foreign entry at path: "checkout path
  // already exists and is not a Tevalon isolated checkout: %s", untouched.
  Result<WorktreeResult> createOrUpdateIsolatedCheckoutContext(const Context& ctx, const std::string& mirror,
                                                               const std::string& url, const std::string& path,
                                                               const std::string& branch, const std::string& base,
                                                               bool fresh);
  Result<std::string> createIsolatedCheckoutContext(const Context& ctx, const std::string& mirror,
                                                    const std::string& url, const std::string& path,
                                                    const std::string& branch, const std::string& base,
                                                    const std::string& commit, const std::string& carried);
  Result<std::string> resolveCommitContext(const Context& ctx, const std::string& mirror, const std::string& base);
  bool isIsolatedCheckoutContext(const Context& ctx, const std::string& path);
  // Limited to kGitPartialCloneProbeTimeout; any failure is false.
  bool isPartialCloneContext(const Context& ctx, const std::string& mirror);
  Status configurePromisorRemoteContext(const Context& ctx, const std::string& path);
  Status setIsolatedCheckoutOriginContext(const Context& ctx, const std::string& path, const std::string& url);
  Status syncIsolatedCheckoutRefsContext(const Context& ctx, const std::string& mirror, const std::string& path,
                                         const std::string& base);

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
  // The finishing steps of every checkout: excludes, identity, co-authored-by.
  Status finishCheckoutContext(const Context& ctx, const std::string& mirror, const std::string& path,
                               const WorktreeParams& p);
  // "<branch>-<Unix seconds of the clock>".
  std::string suffixedBranch(const std::string& branch) const;

  // One sync's part in one mirror: done is closed once the sync is done
  // with it, err (written before the close) tells how.
  struct syncTicket {
    Chan<int> done;
    Error err;
  };
  // Registers a ticket for every mirror of a sync about to start (paths may
  // repeat or be empty: those get none); finishSync closes one.
  std::vector<std::shared_ptr<syncTicket>> startSync(const std::vector<std::string>& barePaths);
  void finishSync(const std::string& barePath, const std::shared_ptr<syncTicket>& ticket, Error err);
  // Whether a clone into barePath has started and not yet ended.
  bool cloneUnderWay(const std::string& barePath) const;

  // How the last fetch of a mirror that ran to its own end went: done,
  // failed, or cut at its bound (one that ended with its caller's context
  // is not recorded).
  struct fetchOutcome {
    TimePoint started;
    TimePoint ended;
    Duration bound;  // the fetch's bound; 0 or less: none but git's own limit
    Error err;
  };
  // Fetches barePath (the caller holds its lock), cut at bound when that
  // is above 0, and records the outcome. A fetch cut at its bound fails with
  // "git fetch did not finish within <bound>" (the bound to the millisecond)
  // wrapping the git error. A fetch that fails, however it ended, has the
  // temporaries it left removed (removeFetchLeftovers) before this returns.
  Status fetchMirrorContext(const Context& ctx, const std::string& barePath, Duration bound);
  // The mirror's last recorded fetch when it stands for a fetch asked for
  // at askedAt (WorktreeParams::AskedAt) that would be bounded by bound (0
  // or less: none): a fetch that began at or after askedAt and succeeded, or
  // one that failed at or after it and had at least as long a bound. Nothing
  // when askedAt is unset.
  std::optional<fetchOutcome> fetchStandingFor(const std::string& barePath, const std::optional<TimePoint>& askedAt,
                                               Duration bound) const;
  // Removes the fetch temporaries (half-written packs, their indexes, a
  // streamed loose object) that are in the mirror now and were not in
  // `before`, the listing taken right before the fetch: those of a fetch
  // whose git has ended. Regular files only; a failure is logged and the
  // rest go on. The caller holds the mirror's lock, so no other fetch of the
  // cache writes there; a git that an agent runs in a linked worktree at
  // the same moment is not told apart.
  void removeFetchLeftovers(const std::string& barePath, const std::set<std::string>& before);

  std::string root_;
  Logger logger_;
  Clock* clock_;
  Duration gitTimeout_ = kGitCommandTimeout;
  Duration syncFetchTimeout_ = kRepoSyncWaitLimit;
  mutable std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<repoLock>> repoLocks_;
  mutable std::mutex syncsMu_;
  std::map<std::string, std::vector<std::shared_ptr<syncTicket>>> syncsUnderWay_;  // under syncsMu_
  std::set<std::string> clonesUnderWay_;  // mirror paths a clone is writing; under syncsMu_
  std::map<std::string, fetchOutcome> lastFetch_;  // by mirror path; under syncsMu_
};

// Whether dir holds a bare repository (it contains "HEAD").
bool isBareRepo(const std::string& dir);

}  // namespace kelm::daemon::repocache
