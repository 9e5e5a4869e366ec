// Repository cache maintenance, run once per garbage-collection cycle: git
// forgets worktrees whose directories are gone, agent branches no worktree
// uses are deleted, git's heavy housekeeping follows while no task runs, and
// a mirror that nobody needs and that has been idle too long is removed.
// Everything on one mirror runs under its repository lock in maintenance
// mode, so a checkout or sync that wants the mirror stops it at once.

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "daemon/cleanup/artifacts.h"
#include "daemon/cleanup/gc.h"
#include "daemon/lifecycle/daemon.h"
#include "daemon/processtree/processtree.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/repo_lock.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/process.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon {
namespace cleanup {
namespace {

// Uses Lstat, so a symlink to a directory answers false. The walk over `.repos`, the mirror test
// and the lock search rely on this to stay inside the tree they started in.
bool isMirrorDir(const std::string& path) {
  auto st = platform::Lstat(path);
  return st && !platform::IsLink(*st) && st->IsDir();
}

// An unreadable directory and an empty one both come back as an empty list; only `ok` tells them
// apart. Pass it wherever emptiness leads to a deletion.
std::vector<std::string> listNames(const std::string& dir, bool* ok = nullptr) {
  auto names = platform::ReadDirNames(dir);
  if (ok) *ok = static_cast<bool>(names);
  if (!names) return {};
  return std::move(*names);
}

// Blank lines are kept because the worktree parser uses them as entry separators. "a\n\nb" gives
// "a", "", "b", and empty text gives one empty string rather than no lines, so callers must expect
// empty elements.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(TrimSpace(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

// Collects the "*.lock" files below dir, depth-first; links are neither
// entered nor collected.
void collectLockFiles(const std::string& dir, std::vector<std::string>& out) {
  // A directory that can't be read contributes nothing and raises no error, so the result is a
  // best effort.
  for (const auto& name : listNames(dir)) {
    std::string path = platform::JoinPath({dir, name});
    auto st = platform::Lstat(path);
    if (!st || platform::IsLink(*st)) continue;
    if (st->IsDir()) {
      collectLockFiles(path, out);
    } else if (st->IsRegular() && name.ends_with(".lock")) {
      out.push_back(path);
    }
  }
}

// Tells a git that was stopped from one that failed by itself. The per-command time limit counts
// too, since runGitCommandContext wraps the deadline error when it expires.
bool isCancellation(const Error& err) {
  return Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()) ||
         Is(err, repocache::ErrMaintenancePreempted());
}

// For log text only: arguments aren't quoted, so the result must not be fed to a shell.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

// A test of shape, not of validity: a real directory with HEAD and objects directly inside. An
// ordinary checkout fails it because those entries sit under its .git.
bool isBareRepo(const std::string& path) {
  if (!isMirrorDir(path)) return false;
  return platform::Lstat(platform::JoinPath({path, "HEAD"})).has_value() &&
         platform::Lstat(platform::JoinPath({path, "objects"})).has_value();
}

std::unique_ptr<platform::Cmd> newRepoGitCommand(const std::string& mirror, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-C", mirror};
  full.insert(full.end(), args.begin(), args.end());
  // The daemon's own environment: Env left empty inherits it.
  auto cmd = platform::Cmd::Command("git", full);
  // Git resolves a relative -C against this directory, so `mirror` has to be an absolute path.
  cmd->Dir = platform::TempDirVolumeRoot();
  return cmd;
}

// Output is returned on failure as well, so callers can log what git printed. It is trimmed, which
// removes the blank line that would otherwise close the last entry of a porcelain listing.
std::pair<std::string, Error> runGitCommandContext(const Context& ctx, const std::string& mirror, Duration limit,
                                                   const std::vector<std::string>& args) {
  auto [runCtx, cancel] = WithTimeout(ctx, limit);
  auto cmd = newRepoGitCommand(mirror, args);
  auto [out, err] = processtree::CombinedOutput(runCtx, *cmd, repocache::kGitPipeWaitDelay);
  // Only the command's own limit is reported as a timeout. If the caller's context has ended too,
  // the original error stays, and callers check their context to recognise that case.
  if (err && runCtx.Err() == ErrDeadlineExceeded() && !ctx.Err()) {
    err = WrapWithText(runCtx.Err(), fmt::format("git command timed out after {}: {}", FormatDuration(limit),
                                                 runCtx.Err().Message()));
  }
  cancel();
  return {std::string(TrimSpace(out)), err};
}

std::pair<std::string, Error> runGitGCCommandContext(const Context& ctx, const std::string& mirror,
                                                     const std::vector<std::string>& args) {
  return runGitCommandContext(ctx, mirror, kRepoGitCommandLimit, args);
}

// Counts worktree entries that aren't marked bare. For a bare mirror with two task checkouts git
// lists three entries; the mirror's own carries a "bare" line and is left out, giving 2.
Result<int> linkedWorktreeCountContext(const Context& ctx, const std::string& mirror) {
  auto [out, err] = runGitGCCommandContext(ctx, mirror, {"worktree", "list", "--porcelain"});
  if (err) return Fail(err);
  int count = 0;
  bool inEntry = false;
  bool bare = false;
  // Closes the current entry and resets both flags, so calling it again with no entry open adds
  // nothing. That lets a blank line, a new "worktree" line and the end of input all call it
  // freely.
  auto finish = [&] {
    if (inEntry && !bare) ++count;
    inEntry = false;
    bare = false;
  };
  for (const auto& line : splitLines(out)) {
    if (line.starts_with("worktree ")) {
      finish();
      inEntry = true;
    } else if (line.empty()) {
      finish();
    } else if (line == "bare") {
      bare = true;
    }
  }
  // Needed for the last entry, whose closing blank line was trimmed from the output.
  finish();
  return count;
}

// Returns names in the short form that listAgentBranchesContext produces, so the two can be
// compared directly: "branch refs/heads/agent/fix-1" becomes "agent/fix-1". A detached worktree
// has no branch line and so protects no branch.
Result<std::set<std::string>> agentWorktreeBranchesContext(const Context& ctx, const std::string& mirror) {
  auto [out, err] = runGitGCCommandContext(ctx, mirror, {"worktree", "list", "--porcelain"});
  if (err) return Fail(err);
  std::set<std::string> branches;
  constexpr std::string_view kPrefix = "branch refs/heads/";
  for (const auto& line : splitLines(out)) {
    if (!line.starts_with(kPrefix)) continue;
    std::string branch = line.substr(kPrefix.size());
    if (branch.starts_with("agent/")) branches.insert(branch);
  }
  return branches;
}

Result<std::vector<std::string>> listAgentBranchesContext(const Context& ctx, const std::string& mirror) {
  auto [out, err] =
      runGitGCCommandContext(ctx, mirror, {"for-each-ref", "--format=%(refname:short)", "refs/heads/agent/"});
  if (err) return Fail(err);
  std::vector<std::string> branches;
  for (const auto& line : splitLines(out)) {
    // With no agent branches the output is empty, yet splitLines still yields one empty string;
    // unfiltered, it would become a branch name to delete.
    if (!line.empty()) branches.push_back(line);
  }
  return branches;
}

// At the top of the mirror just these two names are considered; the four directories below are
// searched recursively for "*.lock". Locks elsewhere in the mirror are neither snapshotted nor
// removed.
std::vector<std::string> repoMaintenanceLockPaths(const std::string& mirror) {
  std::vector<std::string> paths;
  for (const char* name : {"gc.pid", "packed-refs.lock"}) {
    std::string path = platform::JoinPath({mirror, name});
    auto st = platform::Lstat(path);
    if (st && st->IsRegular()) paths.push_back(path);
  }
  for (const auto& sub : {platform::JoinPath({mirror, "refs"}), platform::JoinPath({mirror, "logs", "refs"}),
                          platform::JoinPath({mirror, "objects", "info"}),
                          platform::JoinPath({mirror, "objects", "pack"})}) {
    if (isMirrorDir(sub)) collectLockFiles(sub, paths);
  }
  return paths;
}

// Must be taken before the git command starts: whatever is missing from it is later treated as
// that command's leftover. Paths alone are compared, not contents or times.
repoMaintenanceLockSnapshot snapshotRepoMaintenanceLocks(const std::string& mirror) {
  auto paths = repoMaintenanceLockPaths(mirror);
  return {paths.begin(), paths.end()};
}

void cleanupNewRepoMaintenanceLocks(const std::string& mirror, const repoMaintenanceLockSnapshot& snapshot,
                                    const Logger& logger) {
  for (const auto& path : repoMaintenanceLockPaths(mirror)) {
    // This lock existed before the command ran, so another process may own it.
    if (snapshot.contains(path)) continue;
    auto rel = platform::HostPathRules().Rel(mirror, path);
    // Deletion is allowed only strictly below the mirror. A relative path that is the mirror
    // itself, climbs out of it or is absolute gets refused.
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("..\\") ||
        platform::IsAbsPath(*rel)) {
      logger.Warn("gc: refused maintenance lock cleanup outside repo", {{"repo", mirror}, {"path", path}});
      continue;
    }
    auto st = platform::Remove(path);
    // A lock that vanished in the meantime is as good as removed, for instance when git cleaned up
    // after itself.
    if (st || platform::IsNotExist(st.error())) {
      logger.Info("gc: removed lock left by interrupted maintenance", {{"repo", mirror}, {"lock", *rel}});
    } else {
      logger.Warn("gc: maintenance lock cleanup failed", {{"repo", mirror}, {"lock", *rel}, {"error", st.error()}});
    }
  }
}

}  // namespace cleanup

using cleanup::gcStats;

// Walks `.repos/<workspace>/<mirror>` and handles one mirror at a time, checking for cancellation
// between entries. Unreadable levels are skipped silently and get another chance when this runs
// again.
void Daemon::pruneRepoWorktreesContext(const Context& ctx, const std::string& workspacesRoot, gcStats& stats) {
  const std::string reposDir = platform::JoinPath({workspacesRoot, ".repos"});
  if (!cleanup::isMirrorDir(reposDir)) return;
  bool ok = false;
  auto workspaces = cleanup::listNames(reposDir, &ok);
  if (!ok) return;
  for (const auto& wsName : workspaces) {
    if (ctx.Err()) return;
    const std::string wsDir = platform::JoinPath({reposDir, wsName});
    if (!cleanup::isMirrorDir(wsDir)) continue;
    bool listed = false;
    auto mirrors = cleanup::listNames(wsDir, &listed);
    if (!listed) continue;
    for (const auto& name : mirrors) {
      if (ctx.Err()) return;
      const std::string mirror = platform::JoinPath({wsDir, name});
      if (cleanup::isBareRepo(mirror)) maintainRepoCache(ctx, mirror, stats);
    }
    // Lists again because eviction may have just removed the last mirror. `again` keeps a failed
    // listing from passing for an empty directory.
    bool again = false;
    auto left = cleanup::listNames(wsDir, &again);
    if (again && left.empty()) (void)platform::Remove(wsDir);
  }
}

// Both steps share one hold of the lock, so eviction sees the worktree list as pruning left it.
// Once `m` has ended, the mirror is left in place.
void Daemon::maintainRepoCache(const Context& ctx, const std::string& mirror, gcStats& stats) {
  withRepoMaintenance(ctx, mirror, [&](const Context& m) {
    pruneWorktreeLocked(m, mirror);
    if (!m.Err()) evictRepoCacheLocked(m, mirror, stats);
  });
}

// `fn` must work with the context it is handed, not the outer one, because that is where
// preemption arrives. With a backend that offers no maintenance mode, it runs under the plain lock
// with the caller's context, so foreground work can't interrupt it.
void Daemon::withRepoMaintenance(const Context& ctx, const std::string& mirror,
                                 const std::function<void(const Context&)>& fn) {
  std::shared_ptr<repoCacheBackend> cache = repoCache;
  if (cache && cache->OffersRepoMaintenance()) {
    auto [ran, err] = cache->WithRepoMaintenance(ctx, mirror, [&](const Context& m) -> Status {
      fn(m);
      return {};
    });
    // `fn` reports its own failures and the callback returns success, so an error here comes from
    // the locking side. It is not worth a warning when the whole cycle was cancelled.
    if (err && !ctx.Err()) logger.Warn("gc: repo maintenance lock failed", {{"repo", mirror}, {"error", err}});
    if (!ran) logger.Debug("gc: repo maintenance skipped for foreground work", {{"repo", mirror}});
    return;
  }
  withRepoLock(mirror, [&] { fn(ctx); });
}

// Without a cache backend there is no lock to take, and `fn` runs directly.
void Daemon::withRepoLock(const std::string& mirror, const std::function<void()>& fn) {
  std::shared_ptr<repoCacheBackend> cache = repoCache;
  if (!cache) {
    fn();
    return;
  }
  auto st = cache->WithRepoLock(mirror, [&]() -> Status {
    fn();
    return {};
  });
  if (!st) logger.Warn("gc: repo lock failed", {{"repo", mirror}, {"error", st.error()}});
}

// Call with the repository lock held. Pruning comes first because git still lists a worktree whose
// directory is gone, and its branch would then count as in use. If pruning fails the rest still
// runs; stale entries merely keep more branches.
void Daemon::pruneWorktreeLocked(const Context& m, const std::string& mirror) {
  // 1. Forget worktrees whose directories are gone.
  if (auto [out, err] = cleanup::runGitGCCommandContext(m, mirror, {"worktree", "prune"}); err) {
    if (m.Err()) return;
    logger.Warn("gc: worktree prune failed", {{"repo", mirror}, {"output", out}, {"error", err}});
  }
  // 2-3. Branches in use, and every agent branch.
  auto inUse = cleanup::agentWorktreeBranchesContext(m, mirror);
  // Stopping is essential: with no list of used branches, every agent branch would look abandoned.
  if (!inUse) {
    if (m.Err()) return;
    logger.Warn("gc: worktree branch scan failed", {{"repo", mirror}, {"error", inUse.error()}});
    return;
  }
  auto branches = cleanup::listAgentBranchesContext(m, mirror);
  if (!branches) {
    if (m.Err()) return;
    logger.Warn("gc: agent branch scan failed", {{"repo", mirror}, {"error", branches.error()}});
    return;
  }
  // 4. Delete the rest, unmerged work included: the task that made it is
  // over and its checkout gone.
  int deleted = 0;
  for (const auto& branch : *branches) {
    if (inUse->contains(branch)) continue;
    // The "--" keeps a branch name from being read as an option.
    auto [out, err] = cleanup::runGitGCCommandContext(m, mirror, {"branch", "-D", "--", branch});
    if (err) {
      if (m.Err()) return;
      logger.Warn("gc: agent branch delete failed",
                  {{"repo", mirror}, {"branch", branch}, {"output", out}, {"error", err}});
      continue;
    }
    ++deleted;
  }
  // 5. The marker carries the pending housekeeping across cycles and
  // restarts until it has completed once.
  const std::string marker = platform::JoinPath({mirror, cleanup::kRepoMaintenancePendingFile});
  bool pending = false;
  // The marker's existence is what counts later; its timestamp isn't read here. Say one cycle
  // deletes 3 branches while a task runs: housekeeping is deferred, and the next cycle, deleting
  // none, finds the marker and takes it up. If the write fails, only this cycle knows of the work.
  if (deleted > 0) {
    auto st = platform::WriteFile(marker, FormatRFC3339Nano(clock->Now()) + "\n", 0600);
    if (!st) logger.Warn("gc: record pending repo maintenance failed", {{"repo", mirror}, {"error", st.error()}});
    logger.Info("gc: deleted stale agent branches", {{"repo", mirror}, {"count", deleted}});
    pending = true;
  } else {
    pending = platform::Lstat(marker).has_value();
  }
  // 6.
  if (!pending) return;
  // Returning here or below leaves the marker in place, so the work resumes once the setting or
  // the task load allows it.
  if (!cfg.GCRepoMaintenanceEnabled) {
    logger.Debug("gc: heavy repo maintenance disabled", {{"repo", mirror}});
    return;
  }
  if (activeTasks.load() > 0) {
    logger.Debug("gc: heavy repo maintenance deferred while tasks are active", {{"repo", mirror}});
    return;
  }
  // 7. The heavy commands, each only while nothing foreground needs the
  // mirror and no task runs.
  struct heavy {
    std::vector<std::string> args;
    Duration limit;
  };
  // Order matters: reflog entries keep old objects reachable, so gc can drop those objects only
  // after the entries have expired. Each command has its own limit.
  const heavy commands[] = {{{"reflog", "expire", "--expire=30.days", "--all"}, cleanup::kRepoGitCommandLimit},
                            {{"gc", "--prune=30.days"}, repoGitGCLimit}};
  bool failed = false;
  for (const auto& c : commands) {
    // Checked again before each command, as a task may have started during the previous one.
    // Returning skips the marker removal, so both commands run again later.
    if (m.Err() || activeTasks.load() > 0) return;
    auto snapshot = cleanup::snapshotRepoMaintenanceLocks(mirror);
    auto [out, err] = cleanup::runGitCommandContext(m, mirror, c.limit, c.args);
    if (!err) continue;
    // A killed git leaves its lock files; the next git on this mirror (the
    // foreground work that preempted us, most likely) would fail on them.
    if (cleanup::isCancellation(err)) cleanup::cleanupNewRepoMaintenanceLocks(mirror, snapshot, logger);
    const std::string command = cleanup::joinArgs(c.args);
    // The cause separates preemption, which is normal, from other endings. A command that hits its
    // own limit leaves `m` alive: its locks are cleared, a warning is logged, and the loop goes on
    // to the next command with `failed` set.
    if (m.Err() && Is(Cause(m), repocache::ErrMaintenancePreempted())) {
      logger.Info("gc: git maintenance preempted for foreground work", {{"repo", mirror}, {"command", command}});
      return;
    }
    logger.Warn("gc: git maintenance failed", {{"repo", mirror}, {"command", command}, {"output", out}, {"error", err}});
    failed = true;
  }
  // 8.
  if (failed) return;
  // Reached only when both commands succeeded. A missing marker is fine, since writing it may have
  // failed earlier.
  if (auto st = platform::Remove(marker); !st && !platform::IsNotExist(st.error())) {
    logger.Warn("gc: clear pending repo maintenance failed", {{"repo", mirror}, {"error", st.error()}});
  }
}

// Each check can only spare the mirror, and cheap ones come before measuring its size. A TTL of
// zero or less turns eviction off, and a live mirror is kept whatever its age.
void Daemon::evictRepoCacheLocked(const Context& m, const std::string& mirror, gcStats& stats) {
  // 1.
  if (cfg.GCRepoTTL <= Duration::zero() || repoBarePathIsLive(mirror)) return;
  // 2. A linked worktree is a task checkout someone may still use.
  auto linked = cleanup::linkedWorktreeCountContext(m, mirror);
  // An unknown count is treated like a checkout in use: the mirror stays.
  if (!linked) {
    if (m.Err()) return;
    logger.Warn("gc: worktree count failed", {{"repo", mirror}, {"error", linked.error()}});
    return;
  }
  if (*linked > 0) return;
  // 3. Without a stamp the idle time starts now.
  auto [stamp, ok] = repocache::Cache::LastUsed(mirror);
  // Stamping now gives later cycles something to measure from; otherwise a mirror without a stamp
  // would never age out.
  if (!ok) {
    repocache::Cache::MarkUsed(mirror, &logger);
    return;
  }
  // 4.
  const Duration idle = clock->Now() - stamp;
  // Idle time must exceed the TTL: with 72h, a mirror idle for exactly 72h stays and one idle for
  // 72h and a second goes on. A stamp in the future gives a negative idle time and also keeps it.
  if (idle <= cfg.GCRepoTTL) return;
  // 5. A sync may have made the mirror live while it was measured.
  auto [bytes, err] = cleanup::dirSizeContext(m, mirror);
  // Also the way out when foreground work cancels `m` during the measurement; the mirror is
  // untouched so far. The removal below takes no context, so preemption can't stop it through `m`.
  if (err) return;
  if (repoBarePathIsLive(mirror)) return;
  // 6.
  if (auto st = platform::RemoveAll(mirror); !st) {
    logger.Warn("gc: repo cache remove failed", {{"repo", mirror}, {"error", st.error()}});
    return;
  }
  // Counted only after the removal succeeded, using the size taken beforehand because nothing is
  // left to measure.
  ++stats.repoCachesReclaimed;
  stats.bytesReclaimed += bytes;
  const auto& rules = platform::HostPathRules();
  logger.Info("gc: repo cache evicted", {{"repo", platform::BaseName(rules, mirror)},
                                         {"workspace", platform::BaseName(rules, platform::DirPath(mirror))},
                                         {"last_used", FormatRFC3339(stamp)},
                                         {"idle", cleanup::roundToHour(idle)},
                                         {"bytes_reclaimed", bytes}});
}

}  // namespace kelm::daemon
