/*
 * Moves a task's local session database into the conversation's store and puts a link in its
 * place, so later tasks of the conversation open the same file. A mount first makes the link under
 * a staging name, then copies the local family to a staging directory and publishes that under a
 * mutex and a lock file; only then does it clear the overlay and rename the link into place. That
 * order keeps a copy of the history in the overlay until a database is in the store. Pruning walks
 * the same agent, profile and conversation levels and relies on the activity time that each
 * successful mount refreshes.
 */
#include "daemon/execenv/hermes/hermes_sessions.h"

#include <algorithm>
#include <mutex>

#include "cli/config.h"
#include "daemon/execenv/worktree/file_links.h"
#include "daemon/execenv/hermes/hermes_memory.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// The hyphen matters: "state.db-wal" belongs to the family, while "state.dbx" does not and is
// neither copied nor removed.
bool familyName(std::string_view name) { return name == "state.db" || name.starts_with("state.db-"); }

// Sorting makes the order of copies and removals, and so the first error reported, independent of
// the directory's own order.
Result<std::vector<std::string>> sessionsSortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// One mutex serves all stores, so publications of different conversations in this process also
// wait for each other.
std::mutex& publicationMutex() {
  static std::mutex mu;
  return mu;
}

// Removes a path on the way out, whatever happened.
struct removeOnExit {
  std::string path;
  // The result is ignored because after a success the path has normally been renamed away and
  // there is nothing left to remove.
  ~removeOnExit() {
    if (!path.empty()) (void)platform::RemoveAll(path);
  }
};

}  // namespace

std::string hermesConversationSegment(std::string_view issueID, std::string_view chatSessionID) {
  std::string issue = sanitizePathSegment(issueID);
  if (!issue.empty()) return issue;
  std::string chat = sanitizePathSegment(chatSessionID);
  // The prefix keeps a chat apart from an issue with the same cleaned id: issue "c1" gives "c1",
  // chat "c1" gives "chat_c1".
  if (!chat.empty()) return "chat_" + chat;
  return {};
}

std::string HermesSessionStorePath(const std::string& profile, std::string_view agentID, std::string_view home,
                                   std::string_view issueID, std::string_view chatSessionID) {
  const std::string agent = sanitizePathSegment(agentID);
  // An empty segment must not be joined. The store would then sit one level too high, while
  // publication climbs exactly three parents and pruning descends exactly three levels.
  if (agent.empty()) return {};
  const std::string conversation = hermesConversationSegment(issueID, chatSessionID);
  if (conversation.empty()) return {};
  auto dir = cli::ProfileDir(profile);
  if (!dir) return {};
  return platform::JoinPath({*dir, "hermes-sessions", agent, hermesMemoryProfileSegment(home), conversation});
}

bool hermesStoreHasSessionDB(const std::string& store) {
  auto info = platform::Stat(platform::JoinPath({store, "state.db"}));
  // A zero-byte state.db counts as no database, so it cannot keep a task's real history from being
  // migrated.
  return info && info->IsRegular() && info->size > 0;
}

void touchHermesSessionStore(const std::string& store, const Logger& logger) {
  touchHermesStore(store, logger, "execenv: refresh hermes session store activity failed");
}

Status removeHermesSessionDBFamily(const std::string& dir) {
  auto names = sessionsSortedNames(dir);
  if (!names) return Fail(Wrapf(names.error(), "read {}", dir));
  for (const auto& name : *names) {
    if (!familyName(name)) continue;
    const std::string path = platform::JoinPath({dir, name});
    auto info = platform::Lstat(path);
    // The check runs entry by entry, just before each removal. A failed Lstat is let through, and
    // the removal below then decides whether it is an error.
    if (info && !info->IsRegular() && !platform::IsLink(*info)) {
      return Fail(Errorf("refusing to remove hermes session state {}: unexpected {} under a state.db name", path,
                         info->TypeText()));
    }
    // An entry that vanished since the listing is already in the wanted state.
    if (auto st = platform::Remove(path); !st && !platform::IsNotExist(st.error())) {
      return Fail(Wrapf(st.error(), "remove task-local hermes session state {}", path));
    }
  }
  return {};
}

Result<bool> publishHermesSessionStaging(const std::string& staging, const std::string& store) {
  // The mutex orders this process's threads; the lock file orders the
  // preparation helper processes, which share no memory with the daemon.
  std::lock_guard<std::mutex> inProcess(publicationMutex());
  // Cleaning first keeps a trailing separator from using up one of the three steps. From
  // hermes-sessions/agent-1/default/ZQT-42 the result is hermes-sessions, so the lock file lies
  // outside the store being replaced.
  const std::string sessionsRoot = platform::DirPath(platform::DirPath(platform::DirPath(platform::CleanPath(store))));
  const std::string lockPath = platform::JoinPath({sessionsRoot, kHermesPublishLock});
  auto lock = platform::OpenLockFile(lockPath);
  if (!lock) return Fail(Wrapf(lock.error(), "lock hermes session publication {}", lockPath));
  if (auto st = platform::LockFileExclusiveWait(*lock); !st) {
    return Fail(Wrapf(st.error(), "lock hermes session publication {}", lockPath));
  }
  // Declared after both the mutex guard and the lock, so it runs first on every return: the file
  // lock is released while its handle and the mutex are still held.
  struct unlock {
    platform::LockFile& f;
    ~unlock() { platform::ReleaseLockFile(f); }
  } release{*lock};

  // The caller's own test was made without the locks. Another task may have published since, and
  // the removal below would delete its database.
  if (hermesStoreHasSessionDB(store)) return false;
  if (auto st = removeHermesSessionDBFamily(store); !st) return Fail(st.error());
  return promoteHermesStoreStaging(staging, store, hermesStoreHasSessionDB);
}

Status migrateHermesTaskSessionDB(const std::string& overlay, const std::string& store, const Logger& logger) {
  // This early test only saves needless copying; the binding one is made again under the
  // publication locks.
  if (hermesStoreHasSessionDB(store)) return {};
  auto names = sessionsSortedNames(overlay);
  if (!names) return Fail(Wrapf(names.error(), "read overlay home {}", overlay));
  std::vector<std::string> family;
  for (const auto& name : *names) {
    if (!familyName(name)) continue;
    auto info = platform::Lstat(platform::JoinPath({overlay, name}));
    // A link is left out, so a database belonging to some other store is not copied as if it were
    // the task's own.
    if (info && info->IsRegular()) family.push_back(name);
  }
  if (family.empty()) return {};
  auto staging = newHermesStoreStaging(store);
  if (!staging) return Fail(staging.error());
  removeOnExit cleanup{*staging};
  for (const auto& name : family) {
    // Copies instead of moving, so a failure here leaves the overlay's database whole.
    if (auto st = copyFileFunc()(platform::JoinPath({overlay, name}), platform::JoinPath({*staging, name}), 0644);
        !st) {
      return Fail(Wrapf(st.error(), "migrate task-local hermes session db {} into {}", name, store));
    }
  }
  auto published = publishHermesSessionStaging(*staging, store);
  if (!published) return Fail(published.error());
  // Losing the race is a success too: the mount goes on to link the winner's database, and the
  // overlay's family is removed as usual.
  if (*published) {
    logger.Info("execenv: migrated task-local hermes session db into conversation store",
                {{"store", store}, {"files", family.size()}});
  } else {
    logger.Info("execenv: another task published this conversation's session store first; keeping it",
                {{"store", store}});
  }
  return {};
}

Result<HermesHomeResult> mountHermesSessionDB(const std::string& overlay, const std::string& store,
                                              const Logger& logger) {
  const std::string link = platform::JoinPath({overlay, "state.db"});
  const std::string target = platform::JoinPath({store, "state.db"});
  if (auto st = platform::MkdirAll(store, 0700); !st) {
    return Fail(Wrapf(st.error(), "create hermes session store {}", store));
  }
  auto info = platform::Lstat(link);
  // A link with another target, or one that cannot be read, falls through and is replaced like a
  // local database.
  if (info && platform::IsLink(*info)) {
    auto text = platform::Readlink(link);
    if (text && platform::CleanPath(*text) == platform::CleanPath(target)) {
      touchHermesSessionStore(store, logger);
      return HermesHomeResult{true, hermesStoreHasSessionDB(store)};
    }
  } else if (!info && !platform::IsNotExist(info.error())) {
    return Fail(Wrapf(info.error(), "stat hermes session db {}", link));
  }

  const std::string staged = platform::JoinPath({overlay, kHermesSessionLinkStaging});
  // A link left by an interrupted mount would make creating the new one fail, because the name is
  // taken.
  if (auto st = platform::RemoveAll(staged); !st) {
    return Fail(Wrapf(st.error(), "clear stale session link staging {}", staged));
  }
  // Trying the link before touching the database means that a system without symbolic links keeps
  // its overlay as it was.
  if (auto st = symlinkFunc()(target, staged); !st) {
    logger.Warn("execenv: hermes session store not mounted; conversation history stays task-local",
                {{"store", store}, {"error", st.error()}});
    return HermesHomeResult{};
  }
  removeOnExit cleanup{staged};
  // The task's database reaches the store before it leaves the overlay, and
  // the link replaces it in one rename once every companion file is gone.
  if (auto st = migrateHermesTaskSessionDB(overlay, store, logger); !st) return Fail(st.error());
  if (auto st = removeHermesSessionDBFamily(overlay); !st) return Fail(st.error());
  if (auto st = platform::Rename(staged, link); !st) return Fail(Wrapf(st.error(), "publish hermes session link {}", link));
  touchHermesSessionStore(store, logger);
  // The second value is false for a new conversation: the link then points to a file that does not
  // exist until a database is written through it.
  return HermesHomeResult{true, hermesStoreHasSessionDB(store)};
}

PruneResult PruneHermesSessionStores(const std::string& profile, Duration ttl,
                                     std::chrono::system_clock::time_point now, const ReserveStoreFunc& reserve,
                                     const Logger& logger) {
  PruneResult result;
  // A zero or negative ttl turns pruning off.
  if (ttl <= Duration::zero()) return result;
  auto dir = cli::ProfileDir(profile);
  if (!dir) return result;
  const std::string root = platform::JoinPath({*dir, "hermes-sessions"});
  auto agents = sessionsSortedNames(root);
  if (!agents) return result;
  auto isDir = [](const std::string& p) {
    // Lstat keeps the walk from following links out of the tree, and it also skips the plain lock
    // file at the top level.
    auto info = platform::Lstat(p);
    return info && info->IsDir();
  };
  for (const auto& agent : *agents) {
    const std::string agentDir = platform::JoinPath({root, agent});
    if (!isDir(agentDir)) continue;
    auto profiles = sessionsSortedNames(agentDir);
    if (!profiles) continue;
    bool profileKept = false;
    for (const auto& prof : *profiles) {
      const std::string profileDir = platform::JoinPath({agentDir, prof});
      if (!isDir(profileDir)) continue;
      // A profile directory that cannot be listed counts as kept, so its agent directory is not
      // tried either.
      if (!platform::ReadDirNames(profileDir)) {
        profileKept = true;
        continue;
      }
      bool kept = pruneIdleHermesStores(profileDir, ttl, now, reserve, logger,
                                        "execenv: prune hermes session store failed", result);
      // A profile directory that still holds a file stays.
      if (kept || !platform::Remove(profileDir)) profileKept = true;
    }
    // A plain removal fails on a directory that is not empty, so a stray file beside the profile
    // directories keeps the agent directory in place.
    if (!profileKept) (void)platform::Remove(agentDir);
  }
  return result;
}

}  // namespace kelm::daemon::execenv
