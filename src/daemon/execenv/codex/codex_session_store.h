#pragma once
// Where a task's Codex sessions live. Codex keeps each session as a rollout
// file ("rollout-<time>-<session id>.jsonl…") in the sessions directory of
// its home, directly or three levels down (year, month, day); a follow-up
// turn can resume a session only when its rollout is visible there.
//
// A task's sessions directory is either task-local or a directory link to a
// persistent store below the shared Codex home:
//
//   <shared home>/kelm-sessions/<namespace>/<agent>/<conversation>/
//
// namespace "default" for the default profile, else "p_" and the SHA-256
// hex of the profile name; agent and conversation segments cleaned by
// sanitizePathSegment. Local-directory tasks use the store; other tasks a
// directory of their own. Idle stores are pruned by garbage collection.
//
// The caller of the preparation steps holds the environment root's lock;
// stores are shared between tasks over time and guarded only by the task
// pipeline's active marks and garbage collection's reservation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/codex/codex_home.h"

namespace kelm::daemon::execenv {

// Keeps "a"-"z", "A"-"Z", "0"-"9", "-" and "_" in order and case and drops
// every other character; the result may be empty. Ids from the server become
// single path segments this way (a UUID keeps its hyphens). Pure.
std::string sanitizePathSegment(std::string_view text);

// "default" for the empty profile name; otherwise "p_" and the 64 lower-case
// hex digits of SHA-256 of the name (a profile literally named "default" so
// never shares the default profile's stores). Pure.
std::string codexSessionStoreNamespace(std::string_view profile);

// namespace/agent/conversation: the agent segment is the cleaned agent id or
// "_"; the conversation segment the cleaned issue id, else "chat_" and the
// cleaned chat session id. Empty when both of those clean to nothing. Pure.
std::string codexSessionStoreKey(std::string_view profile, std::string_view agentID, std::string_view issueID,
                                 std::string_view chatSessionID);

// The same for a task record that has AgentID, IssueID and ChatSessionID
// members (TaskContextForEnv).
template <class Task>
std::string codexSessionStoreKey(std::string_view profile, const Task& task) {
  return codexSessionStoreKey(profile, task.AgentID, task.IssueID, task.ChatSessionID);
}

// The shared Codex home joined with "kelm-sessions" and the key; empty when
// the key is empty. The task pipeline marks a non-empty path active for a
// Codex task's run so that pruning skips it.
std::string CodexSessionStorePath(std::string_view profile, std::string_view agentID, std::string_view issueID,
                                  std::string_view chatSessionID);
template <class Task>
std::string CodexSessionStorePath(std::string_view profile, const Task& task) {
  return CodexSessionStorePath(profile, task.AgentID, task.IssueID, task.ChatSessionID);
}

// Arranges <codexHome>/sessions for one preparation, reading ResumeSessionID,
// LocalDirectory and SessionStoreKey of opts:
// - a local-directory task with a key links sessions to its store
//   (linkCodexSessionsToStore);
// - another task whose sessions already links to its store keeps the link;
// - any other link (an older arrangement, such as a link to the shared
//   sessions) is removed as a link ("remove legacy sessions symlink …"), the
//   home's state database is reset, and the task gets its store when it
//   resumes a session and has a key, else a directory of its own;
// - otherwise a task-local directory (0755) is created or kept.
// "stat sessions dir <path>: …" when the entry cannot be examined. Callers
// only log the error.
Status prepareCodexSessionsDir(const std::string& codexHome, const std::string& sharedCodexHome,
                               const Logger& logger, const codexHomeOpts& opts);

// Creates the store (0755; "create codex session store <store>: …"); when a
// session is resumed and the store holds no rollout of it, links the shared
// home's rollouts of it into the store (a failure is only logged at warn
// level: the task will start a fresh thread); then ensureCodexSessionsLink,
// whose error is the result, and touchCodexSessionStore.
Status linkCodexSessionsToStore(const std::string& sessionsPath, const std::string& storePath,
                                const std::string& sharedSessionsDir, std::string_view resumeSessionID,
                                const Logger& logger);

// Makes sessionsPath a directory link to storePath. A link whose target,
// cleaned, equals the cleaned store path stays; anything else there is
// removed with everything below it, links as links ("remove stale sessions
// path <path>: …").
Status ensureCodexSessionsLink(const std::string& sessionsPath, const std::string& storePath);

// Sets the store directory's access and modification times to now, which
// restarts its idle time; a failure is logged at warn level.
void touchCodexSessionStore(const std::string& storePath, const Logger& logger);

// Deletes Codex's state database files ("state_*.sqlite", "-shm", "-wal")
// directly in codexHome; failures other than "missing" are logged at warn
// level and the next file is tried.
void resetCodexSessionState(const std::string& codexHome, const Logger& logger);

// The rollout files of sessionID in dir: first "rollout-*-<id>.jsonl*"
// directly in dir, then the same name three directory levels down, each in
// the sorted order of the directory listings, duplicates dropped. The id is
// matched literally ("*", "?" and "[" match only themselves); an id that is
// empty, "." or "..", or holds "/" or "\" finds nothing, as does an empty
// dir. Unreadable directories contribute nothing. Reads only.
std::vector<std::string> findCodexRollouts(const std::string& dir, std::string_view sessionID);

// Whether <codexHome>/sessions (through a link to a store as well) holds a
// rollout of sessionID; false when either is empty. The task pipeline's
// resume gates ask it.
bool CodexResumeRolloutPresent(const std::string& codexHome, std::string_view sessionID);

// Links every rollout of sessionID found in sourceDir into storeDir at the
// same relative path (parents created 0755). Errors: "no rollout found for
// session <id> under <dir>", "create rollout dir <dir>: …", "link rollout
// <path>: …"; links made before a failure stay.
Status exposeResumeRollout(const std::string& sourceDir, const std::string& storeDir, std::string_view sessionID,
                           const Logger& logger);

// A hard link at dst to src; where that fails, a symbolic link (through
// symlinkFunc), whose error is the result.
Status linkCodexRollout(const std::string& src, const std::string& dst);

// Garbage collection's reservation of a store: granted stores may be removed
// and must be released afterwards; release may be empty.
struct StoreReservation {
  std::function<void()> release;
  bool granted = false;
};
using ReserveStoreFunc = std::function<StoreReservation(const std::string& storePath)>;

struct PruneResult {
  int removed = 0;
  std::int64_t bytes = 0;
};

// Removes the stores of the profile's namespace whose newest entry is older
// than ttl at now (dirStat). A ttl of zero or less prunes nothing. Each
// store is first offered to reserve (when given): a refusal keeps it; a
// granted reservation is released after the removal whatever its outcome.
// Removal never follows a link. An agent directory in which no store was
// kept is removed when it is then empty. Never fails: listing errors skip
// the directory, removal errors are logged and the store counts as kept.
PruneResult PruneCodexSessionStores(std::string_view profile, Duration ttl, std::chrono::system_clock::time_point now,
                                    const ReserveStoreFunc& reserve, const Logger& logger);

}  // namespace kelm::daemon::execenv
