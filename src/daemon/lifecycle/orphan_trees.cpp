// Process trees a killed daemon left behind. Windows needs none of this (a
// job object's kill-on-close ends every member when the killed daemon's
// handles close), and there the platform calls do nothing.
#include <fmt/format.h>

#include "daemon/lifecycle/daemon.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/tree_record.h"

namespace kelm::daemon {

namespace {

// How long the start waits for the members of one recorded tree to be gone
// after they were killed: a killed process exits within milliseconds unless
// the machine is swamped, and claiming must not wait long for it.
constexpr Duration kOrphanTreeWait = std::chrono::seconds(5);

}  // namespace

void Daemon::reapOrphanedTrees() {
  if (ownedTreeRecordDir.empty()) return;
  if (auto st = platform::MkdirAll(ownedTreeRecordDir, 0700); !st) {
    logger.Warn("owned process trees are not recorded; a daemon killed outright may leave agents running",
                {{"error", st.error()}});
    return;
  }
  // One daemon per record: a second one must neither end the first one's
  // trees nor mix its own into the first one's record.
  auto lock = platform::OpenLockFile(platform::JoinPath({ownedTreeRecordDir, ".lock"}));
  Result<bool> taken = lock ? platform::LockFileExclusiveNonBlocking(*lock) : Result<bool>(Fail(lock.error()));
  if (!taken || !*taken) {
    logger.Warn("owned process tree record is held by another process; not reaping or recording",
                {{"error", taken ? Error::New("lock held") : taken.error()}, {"dir", ownedTreeRecordDir}});
    return;
  }
  ownedTreeRecordLock = std::make_shared<platform::LockFile>(std::move(*lock));

  auto report = platform::ReapRecordedTrees(ownedTreeRecordDir, kOrphanTreeWait, *clock);
  for (const auto& t : report.ended) {
    logger.Warn("ended orphaned process tree",
                {{"cookie", t.tree.cookie},
                 {"leader_pid", static_cast<int64_t>(t.tree.leader)},
                 {"processes", t.killed},
                 {"gone", t.gone}});
  }
  for (const auto& e : report.problems) logger.Warn("owned process tree record", {{"error", e}});
  if (!report.ended.empty() || report.cleared > 0) {
    logger.Info("owned process tree record cleared",
                {{"trees_ended", static_cast<int64_t>(report.ended.size())}, {"records", report.cleared}});
  }
  if (auto st = platform::EnableTreeRecord(ownedTreeRecordDir); !st) {
    logger.Warn("owned process trees are not recorded; a daemon killed outright may leave agents running",
                {{"error", st.error()}});
  }
}

}  // namespace kelm::daemon
