#include "daemon/execenv/prepare/task_temp.h"

#include "daemon/execenv/records/dir_stat.h"
#include "daemon/execenv/prepare/env_root.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

namespace {

std::string inDir(const std::string& dir, std::string_view name) { return platform::JoinPath({dir, name}); }

bool isLockEntry(std::string_view name) { return name == kTaskLockFile || name == kTaskTempClaimingFile; }

void debugLog(const Logger* logger, std::string_view msg, const std::string& dir, const Error& err) {
  if (logger != nullptr) logger->Debug(msg, {{"dir", dir}, {"error", err}});
}

// Removes a directory the collector judged reclaimable; its file bytes when
// that worked.
bool reclaim(const std::string& dir, const Logger* logger, PruneTaskTempDirsResult& out) {
  const std::int64_t bytes = dirStat(dir).bytes;
  if (auto st = RemoveTaskTempDir(dir); !st) {
    debugLog(logger, "execenv: prune task temp dir failed", dir, st.error());
    return false;
  }
  out.removed++;
  out.bytes += bytes;
  return true;
}

}  // namespace

Result<LockFile> LockTaskTempDir(const std::string& dir) {
  const std::string claiming = inDir(dir, kTaskTempClaimingFile);
  auto opened = openLockFile(claiming);
  if (!opened) return Fail(Wrapf(opened.error(), "open task temp dir lock for {}", dir));
  LockFile lock = std::move(*opened);
  auto giveUp = [&](Error err) -> Result<LockFile> {
    releaseLockFile(lock);
    (void)platform::Remove(claiming);
    return Fail(std::move(err));
  };
  auto locked = lockFileExclusiveNonBlocking(lock);
  if (!locked) return giveUp(Wrapf(locked.error(), "lock task temp dir {}", dir));
  if (!*locked) return giveUp(Errorf("task temp dir {} is already locked", dir));
  // The claiming file is gone once published, so it does not keep a second
  // caller out: a ".task_lock" someone still holds does, or the rename below
  // would take the directory from its holder. An unheld one is stale.
  const std::string published = inDir(dir, kTaskLockFile);
  if (platform::Lstat(published)) {
    auto held = openLockFile(published);
    if (!held) return giveUp(Wrapf(held.error(), "open task temp dir lock for {}", dir));
    auto free = lockFileExclusiveNonBlocking(*held);
    releaseLockFile(*held);
    if (!free) return giveUp(Wrapf(free.error(), "lock task temp dir {}", dir));
    if (!*free) return giveUp(Errorf("task temp dir {} is already locked", dir));
  }
  // Published only once locked: a collector that sees ".task_lock" and can
  // lock it may take the directory as abandoned.
  if (auto st = platform::Rename(claiming, published); !st) {
    return giveUp(Wrapf(st.error(), "publish task temp dir lock for {}", dir));
  }
  return lock;
}

Status removeTaskTempDirWith(const std::string& dir, const taskTempRemoveOps& ops) {
  auto removeAll = [&](const std::string& p) { return ops.removeAll ? ops.removeAll(p) : platform::RemoveAll(p); };
  auto remove = [&](const std::string& p) { return ops.remove ? ops.remove(p) : platform::Remove(p); };
  auto names = platform::ReadDirNames(dir);
  if (!names) {
    if (platform::IsNotExist(names.error())) return {};
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    if (name == kTaskLockFile) continue;
    if (auto st = removeAll(inDir(dir, name)); !st) return st;
  }
  const std::string lockPath = inDir(dir, kTaskLockFile);
  if (auto st = remove(lockPath); !st && !platform::IsNotExist(st.error())) return st;
  if (auto st = remove(dir); !st) {
    // Without a lock file the directory would look pre-lock and be kept
    // for good by default; with one the next collection retries it.
    if (auto again = openLockFile(lockPath)) again->Close();
    return st;
  }
  return {};
}

Status RemoveTaskTempDir(const std::string& dir) { return removeTaskTempDirWith(dir, {}); }

bool taskTempDirHoldsContent(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (!isLockEntry(name)) return true;
  }
  return false;
}

int classifyTaskTempDir(const std::string& dir, const Logger* logger) {
  const std::string lockPath = inDir(dir, kTaskLockFile);
  auto info = platform::Lstat(lockPath);
  if (!info) {
    if (platform::IsNotExist(info.error())) return 2;
    debugLog(logger, "execenv: task temp dir lock unreadable; leaving it alone", dir, info.error());
    return 0;
  }
  auto opened = openLockFile(lockPath);
  if (!opened) return 0;
  auto locked = lockFileExclusiveNonBlocking(*opened);
  const bool stale = locked && *locked;
  releaseLockFile(*opened);
  return stale ? 1 : 0;
}

PruneTaskTempDirsResult PruneTaskTempDirs(const std::string& base, Duration legacyTTL, TimePoint now,
                                          const Logger* logger) {
  PruneTaskTempDirsResult out;
  auto names = platform::ReadDirNames(base);
  if (!names) return out;
  int leftPreLock = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(kTaskTempDirPrefix)) continue;
    const std::string dir = inDir(base, name);
    auto info = platform::Lstat(dir);
    if (!info || !info->IsDir()) continue;
    switch (classifyTaskTempDir(dir, logger)) {
      case 1:
        reclaim(dir, logger, out);
        break;
      case 2: {
        if (legacyTTL <= Duration::zero()) {
          leftPreLock++;
          break;
        }
        // A directory holding nothing but a claiming file is a claim under
        // way, never an old leftover.
        if (!taskTempDirHoldsContent(dir)) break;
        const auto newest = dirStat(dir).newest;
        if (newest == TimePoint{} || now - newest <= legacyTTL) break;
        if (classifyTaskTempDir(dir, logger) != 2) break;
        reclaim(dir, logger, out);
        break;
      }
      default:
        break;
    }
  }
  if (leftPreLock > 0 && logger != nullptr) {
    logger->Info("gc: pre-lock task temp dirs left in place",
                 {{"base", base}, {"count", leftPreLock}, {"hint", "set KELM_GC_TASK_TEMP_LEGACY_TTL to reclaim them on age"}});
  }
  return out;
}

}  // namespace kelm::daemon::execenv
