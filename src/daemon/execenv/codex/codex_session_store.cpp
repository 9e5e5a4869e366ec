/*
 * Arranges where Codex sessions are kept on disk: a task's home gets either its own sessions
 * directory or a link into a store that later turns can reach again. The key functions turn
 * profile and ids into namespace/agent/conversation, and an empty key means "no store" to the
 * preparation. The preparation creates the store, brings a resumed session's rollouts into it,
 * puts the link in place and then refreshes the store's time. The prune walks the same namespace,
 * agent and store levels and judges idleness by the newest time it finds. Nothing is held in
 * memory between calls.
 */
#include "daemon/execenv/codex/codex_session_store.h"

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/hash.h"
#include "daemon/execenv/records/dir_stat.h"
#include "daemon/execenv/worktree/file_links.h"
#include "platform/fs.h"
#include "platform/links.h"
#include "platform/path.h"
#include "platform/path_rules.h"
#include "platform/remove_all.h"

namespace kelm::daemon::execenv {

namespace {

// Used both where store paths are built and where the prune looks for them, so the two sides
// cannot drift apart.
constexpr std::string_view kStoreRoot = "kelm-sessions";

// Targets of links are compared as cleaned text: no case folding and no
// resolution of further links.
bool sameCodexPath(std::string_view a, std::string_view b) { return platform::CleanPath(a) == platform::CleanPath(b); }

// An entry that is missing, is no link or cannot be read counts as "not linked", which makes
// ensureCodexSessionsLink replace it.
bool isLinkTo(const std::string& path, const std::string& target) {
  auto info = platform::Lstat(path);
  if (!info || !platform::IsLink(*info)) return false;
  auto text = platform::Readlink(path);
  return text && sameCodexPath(*text, target);
}

// An unreadable directory looks like an empty one to the callers. The sort makes search and
// deletion order independent of the file system's listing order.
std::vector<std::string> storeSortedNames(const std::string& dir) {
  auto names = platform::ReadDirNames(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  // The list sits inside a result object, so a plain return would copy it.
  return std::move(*names);
}

// A session id is put into the rollout name as it is; one that could name
// another directory, or nothing at all, never matches.
bool usableSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos;
}

// "rollout-*-<id>.jsonl*" with the id taken literally: the name starts with
// "rollout-", and "-<id>.jsonl" follows somewhere after that prefix (the
// first "*" may be empty, the last matches any rest).
bool matchesRolloutName(std::string_view name, std::string_view needle) {
  // With the needle "-abc.jsonl", "rollout--abc.jsonl" matches because the search starts right
  // after "rollout-" and meets the second hyphen. "rollout-abc.jsonl" does not: its hyphen belongs
  // to the prefix, and "abc.jsonl" is left.
  constexpr std::string_view prefix = "rollout-";
  if (!name.starts_with(prefix)) return false;
  return name.substr(prefix.size()).find(needle) != std::string_view::npos;
}

// Collects the matches of the name in dir, descending `levels` directory
// levels first ("*" per level; a level matches directories, links to
// directories included, as a shell glob would).
void collectRollouts(const std::string& dir, int levels, std::string_view needle, std::vector<std::string>& out) {
  for (const std::string& name : storeSortedNames(dir)) {
    std::string child = platform::JoinPath({dir, name});
    // Files count at the last level alone; a rollout lying at a level still to be descended is not
    // collected.
    if (levels == 0) {
      if (matchesRolloutName(name, needle)) out.push_back(std::move(child));
      continue;
    }
    // Stat follows links, unlike the Lstat calls of the prune, so a linked year, month or day
    // directory is searched too.
    auto info = platform::Stat(child);
    if (info && info->IsDir()) collectRollouts(child, levels - 1, needle, out);
  }
}

bool matchesStateDatabase(std::string_view name, std::string_view suffix) {
  constexpr std::string_view prefix = "state_";
  // The length test keeps prefix and suffix from sharing characters: for ".sqlite" the shortest
  // match is "state_.sqlite", 6 + 7 = 13 characters.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

}  // namespace

std::string sanitizePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Explicit ASCII ranges keep the result independent of the locale. The bytes of a multi-byte
    // UTF-8 character fall outside them and are dropped one by one.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

std::string codexSessionStoreNamespace(std::string_view profile) {
  if (profile.empty()) return "default";
  // Hashing instead of cleaning keeps profiles apart that would clean to the same text, such as
  // "a.b" and "ab".
  return "p_" + Sha256Hex(profile);
}

std::string codexSessionStoreKey(std::string_view profile, std::string_view agentID, std::string_view issueID,
                                 std::string_view chatSessionID) {
  std::string conversation = sanitizePathSegment(issueID);
  // The chat id matters only when the issue id cleans to nothing. Its prefix separates chat "42"
  // (chat_42) from issue "42" (42).
  if (conversation.empty()) {
    std::string chat = sanitizePathSegment(chatSessionID);
    if (chat.empty()) return {};
    conversation = "chat_" + chat;
  }
  std::string agent = sanitizePathSegment(agentID);
  // The placeholder keeps the key three segments deep, which is the depth the prune walks.
  if (agent.empty()) agent = "_";
  return platform::JoinPath({codexSessionStoreNamespace(profile), agent, conversation});
}

std::string CodexSessionStorePath(std::string_view profile, std::string_view agentID, std::string_view issueID,
                                  std::string_view chatSessionID) {
  std::string key = codexSessionStoreKey(profile, agentID, issueID, chatSessionID);
  // Joining an empty key would give a non-empty path that names no single conversation's store,
  // and callers take non-empty to mean that there is one.
  if (key.empty()) return {};
  return platform::JoinPath({resolveSharedCodexHome(), kStoreRoot, key});
}

Status prepareCodexSessionsDir(const std::string& codexHome, const std::string& sharedCodexHome,
                               const Logger& logger, const codexHomeOpts& opts) {
  std::string sessionsPath = platform::JoinPath({codexHome, "sessions"});
  std::string sharedSessions = platform::JoinPath({sharedCodexHome, "sessions"});
  std::string storePath;
  // An empty storePath stands for "no store" in the branches below, so each use of linkToStore is
  // guarded by a test of it.
  if (!opts.SessionStoreKey.empty()) storePath = platform::JoinPath({sharedCodexHome, kStoreRoot, opts.SessionStoreKey});

  auto linkToStore = [&] {
    return linkCodexSessionsToStore(sessionsPath, storePath, sharedSessions, opts.ResumeSessionID, logger);
  };

  if (opts.LocalDirectory) {
    if (!storePath.empty()) return linkToStore();
  } else if (auto info = platform::Lstat(sessionsPath); !info) {
    // A missing entry is the normal first run and falls through to the MkdirAll at the end; any
    // other error stops here, before anything is changed.
    if (!platform::IsNotExist(info.error())) return Fail(Wrapf(info.error(), "stat sessions dir {}", sessionsPath));
  } else if (platform::IsLink(*info)) {
    if (!storePath.empty()) {
      auto text = platform::Readlink(sessionsPath);
      // A link that is already right still goes through linkToStore, which refreshes the store's
      // time and fetches a rollout the store lacks.
      if (text && sameCodexPath(*text, storePath)) return linkToStore();
    }
    // An older arrangement, such as a link to the shared sessions: the task
    // must not keep writing into sessions it does not own, and Codex's state
    // database indexes the sessions it saw there, so it goes too.
    if (auto removed = platform::Remove(sessionsPath); !removed) {
      return Fail(Wrapf(removed.error(), "remove legacy sessions symlink {}", sessionsPath));
    }
    // Runs only once the link is gone, so a failed removal returns with the state databases still
    // in place.
    resetCodexSessionState(codexHome, logger);
    // A fresh directory would hide the rollout to be resumed, so a resuming task moves to its
    // store. Without a session to resume, a non-local task needs none.
    if (!opts.ResumeSessionID.empty() && !storePath.empty()) {
      logger.Info("execenv: migrated codex-home sessions from shared symlink to per-issue store",
                  {{"codex_home", codexHome}, {"resume_session", true}});
      return linkToStore();
    }
    logger.Info("execenv: migrated codex-home sessions from shared symlink to task-local dir",
                {{"codex_home", codexHome}, {"resume_session", false}});
  }
  // Reached with no entry, with a directory from an earlier turn, after a removed link, or by a
  // local-directory task without a key. An existing directory keeps its contents.
  return platform::MkdirAll(sessionsPath, 0755);
}

Status linkCodexSessionsToStore(const std::string& sessionsPath, const std::string& storePath,
                                const std::string& sharedSessionsDir, std::string_view resumeSessionID,
                                const Logger& logger) {
  if (auto made = platform::MkdirAll(storePath, 0755); !made) {
    return Fail(Wrapf(made.error(), "create codex session store {}", storePath));
  }
  // The search makes repeated turns cheap and harmless: once the store holds a rollout of the
  // session, nothing is linked again.
  if (!resumeSessionID.empty() && findCodexRollouts(storePath, resumeSessionID).empty()) {
    if (auto exposed = exposeResumeRollout(sharedSessionsDir, storePath, resumeSessionID, logger); !exposed) {
      logger.Warn("execenv: bootstrap resume rollout into session store failed; task will fall back to a fresh thread",
                  {{"session_id", std::string(resumeSessionID)}, {"error", exposed.error()}});
    }
  }
  // Comes after the rollouts are exposed, so the store is already filled when it becomes visible
  // as the home's sessions directory.
  if (auto linked = ensureCodexSessionsLink(sessionsPath, storePath); !linked) return linked;
  // Comes last and cannot fail the preparation. A turn that adds no entry would otherwise leave
  // the store looking idle to the prune.
  touchCodexSessionStore(storePath, logger);
  return {};
}

Status ensureCodexSessionsLink(const std::string& sessionsPath, const std::string& storePath) {
  if (auto made = platform::MkdirAll(storePath, 0755); !made) {
    return Fail(Wrapf(made.error(), "create codex session store {}", storePath));
  }
  // Lstat sees the entry itself, so a link whose target has vanished is found and replaced too.
  if (platform::Lstat(sessionsPath)) {
    if (isLinkTo(sessionsPath, storePath)) return {};
    // A real directory goes with the sessions in it, because the link needs the name. A link is
    // removed without touching its target.
    if (auto removed = platform::RemoveAll(sessionsPath); !removed) {
      return Fail(Wrapf(removed.error(), "remove stale sessions path {}", sessionsPath));
    }
  }
  return createDirLink(storePath, sessionsPath);
}

void touchCodexSessionStore(const std::string& storePath, const Logger& logger) {
  TimePoint now = RealClock().Now();
  if (auto touched = platform::Chtimes(storePath, now, now); !touched) {
    logger.Warn("execenv: refresh codex session store activity failed",
                {{"store", storePath}, {"error", touched.error()}});
  }
}

void resetCodexSessionState(const std::string& codexHome, const Logger& logger) {
  std::vector<std::string> names = storeSortedNames(codexHome);
  // Three passes over one listing taken beforehand. Suffixes are compared at the end of the name,
  // so "state_5.sqlite-wal" is not caught by the ".sqlite" pass.
  for (std::string_view suffix : {std::string_view(".sqlite"), std::string_view(".sqlite-shm"),
                                  std::string_view(".sqlite-wal")}) {
    for (const std::string& name : names) {
      if (!matchesStateDatabase(name, suffix)) continue;
      std::string path = platform::JoinPath({codexHome, name});
      auto removed = platform::Remove(path);
      // The file may have vanished since the listing was taken, which is the result wanted anyway.
      if (!removed && !platform::IsNotExist(removed.error())) {
        logger.Warn("execenv: codex-home reset session state failed", {{"path", path}, {"error", removed.error()}});
      }
    }
  }
}

std::vector<std::string> findCodexRollouts(const std::string& dir, std::string_view sessionID) {
  if (dir.empty() || !usableSessionID(sessionID)) return {};
  std::string needle = "-" + std::string(sessionID) + ".jsonl";
  std::vector<std::string> found;
  collectRollouts(dir, 0, needle, found);
  // Depth 0 and depth 3 are the two searched layouts; a rollout one or two levels down is not
  // found.
  collectRollouts(dir, 3, needle, found);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& path : found) {
    // The set stores its own copy before the path is moved into the result, so the first
    // occurrence keeps its place.
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

bool CodexResumeRolloutPresent(const std::string& codexHome, std::string_view sessionID) {
  if (codexHome.empty() || sessionID.empty()) return false;
  return !findCodexRollouts(platform::JoinPath({codexHome, "sessions"}), sessionID).empty();
}

Status exposeResumeRollout(const std::string& sourceDir, const std::string& storeDir, std::string_view sessionID,
                           const Logger& logger) {
  std::vector<std::string> rollouts = findCodexRollouts(sourceDir, sessionID);
  // An id that findCodexRollouts refuses, such as "a/b", ends here as well.
  if (rollouts.empty()) return Fail(Errorf("no rollout found for session {} under {}", sessionID, sourceDir));
  std::string base = platform::CleanPath(sourceDir);
  for (const std::string& rollout : rollouts) {
    // Found below sourceDir by listing, so the relative path is local.
    auto rel = platform::RelativeSegments(base, rollout, platform::kPathSeparator, false);
    // Without a relative path the file goes directly into the store, where the depth 0 search
    // still finds it.
    std::string relPath = rel ? *rel : platform::BaseName(platform::HostPathRules(), rollout);
    std::string dst = platform::JoinPath({storeDir, relPath});
    std::string parent = platform::DirPath(dst);
    if (auto made = platform::MkdirAll(parent, 0755); !made) {
      return Fail(Wrapf(made.error(), "create rollout dir {}", parent));
    }
    // Stops at the first failure; rollouts earlier in the search order stay linked.
    if (auto linked = linkCodexRollout(rollout, dst); !linked) {
      return Fail(Wrapf(linked.error(), "link rollout {}", rollout));
    }
  }
  logger.Info("execenv: exposed resume rollout into task-local sessions",
              {{"session_id", std::string(sessionID)}, {"files", rollouts.size()}});
  return {};
}

Status linkCodexRollout(const std::string& src, const std::string& dst) {
  // A hard link keeps the rollout when the shared copy is deleted, and
  // removing the store removes only this name.
  if (platform::HardLink(src, dst)) return {};
  // The error of the hard link is dropped; the caller learns why the symbolic link failed.
  return symlinkFunc()(src, dst);
}

PruneResult PruneCodexSessionStores(std::string_view profile, Duration ttl, std::chrono::system_clock::time_point now,
                                    const ReserveStoreFunc& reserve, const Logger& logger) {
  PruneResult result;
  if (ttl <= Duration::zero()) return result;
  std::string nsDir = platform::JoinPath({resolveSharedCodexHome(), kStoreRoot, codexSessionStoreNamespace(profile)});
  auto agents = platform::ReadDirNames(nsDir);
  // A profile that has never had a store has no namespace directory, and that is no error.
  if (!agents) return result;
  std::sort(agents->begin(), agents->end());
  for (const std::string& agentName : *agents) {
    std::string agentDir = platform::JoinPath({nsDir, agentName});
    auto agentInfo = platform::Lstat(agentDir);
    // Lstat reports a link as a link, so linked directories are passed over here and at the store
    // level below.
    if (!agentInfo || !agentInfo->IsDir()) continue;
    auto stores = platform::ReadDirNames(agentDir);
    if (!stores) continue;
    std::sort(stores->begin(), stores->end());
    bool kept = false;
    for (const std::string& storeName : *stores) {
      std::string store = platform::JoinPath({agentDir, storeName});
      auto storeInfo = platform::Lstat(store);
      if (!storeInfo || !storeInfo->IsDir()) continue;
      DirStatResult stat = dirStat(store);
      // A zero time means that no entry could be dated; without this test its age would count from
      // the epoch and the store would go. A store exactly ttl old is kept: with 24h it must be
      // older than 24h.
      if (stat.newest == std::chrono::system_clock::time_point{} || now - stat.newest <= ttl) {
        kept = true;
        continue;
      }
      StoreReservation reservation;
      if (reserve) {
        // Asked only for stores already past ttl, so stores in use by age never bother the
        // reservation.
        reservation = reserve(store);
        if (!reservation.granted) {
          kept = true;
          continue;
        }
      }
      auto removed = platform::RemoveAll(store);
      // Released before the outcome is looked at, so the failure path below cannot leave the store
      // reserved.
      if (reservation.release) reservation.release();
      if (!removed) {
        logger.Warn("execenv: prune codex session store failed", {{"store", store}, {"error", removed.error()}});
        kept = true;
        continue;
      }
      result.removed++;
      // The size was measured before the removal, since nothing is left to measure afterwards.
      result.bytes += stat.bytes;
    }
    // Only an empty directory goes; one holding a stray file stays.
    if (!kept) (void)platform::Remove(agentDir);
  }
  return result;
}

}  // namespace kelm::daemon::execenv
