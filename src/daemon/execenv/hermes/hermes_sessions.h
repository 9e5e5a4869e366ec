#pragma once
// The persistent Hermes conversation store: one session database per
// conversation of an agent and Hermes profile, below the daemon's profile
// directory:
//
//   <profile dir>/hermes-sessions/<agent>/<profile segment>/<conversation>/
//
// holding "state.db" and its companions ("state.db-…", the database
// family). A task's overlay "state.db" becomes a file link to the store's
// database for the run, so a follow-up on the same issue or chat resumes
// with its history. A database a task kept locally is migrated into a store
// that has none, through a staging directory published by one rename.
//
// Concurrency: mounting is not locked; two tasks of a conversation may link
// the same database, and their writes are the database engine's business.
// Publication is serialised across threads and processes (preparation runs
// in helper processes too) by a mutex and the exclusive lock of
// "hermes-sessions/.publish.lock", and the store's database is tested again
// under them, so only one task publishes and no task deletes a database
// another has just published. Garbage collection stays apart through the
// task pipeline's active marks and its reservation callback.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/hermes/hermes_home.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kHermesSessionLinkStaging = ".kelm-session-link";
inline constexpr std::string_view kHermesPublishLock = ".publish.lock";

// The cleaned issue id (sanitizePathSegment); else "chat_" and the cleaned
// chat session id; else "" (no conversation store).
std::string hermesConversationSegment(std::string_view issueID, std::string_view chatSessionID);

// <ProfileDir(profile)>/hermes-sessions/<agent>/<hermesMemoryProfileSegment
// (home)>/<conversation>, or "" when the agent id or the conversation cleans
// to nothing or the profile directory cannot be resolved.
std::string HermesSessionStorePath(const std::string& profile, std::string_view agentID, std::string_view home,
                                   std::string_view issueID, std::string_view chatSessionID);

// Makes overlay/state.db a symbolic link to store/state.db (store created
// 0700). A link already pointing there (compared cleaned) only touches the
// store. Otherwise the link is made first as ".kelm-session-link" (through
// symlinkFunc; that name is removed on every way out); the task's own
// database family is migrated into the store, then removed from the
// overlay, and one rename puts the link in place. A link that cannot be
// made is no error: the warning "execenv: hermes session store not mounted;
// conversation history stays task-local" {store, error} and (false, false).
// Otherwise (true, hermesStoreHasSessionDB(store)). Errors: "create hermes
// session store <s>: …", "stat hermes session db <l>: …", "clear stale
// session link staging <k>: …", "publish hermes session link <l>: …" and
// those of the migration and the family removal.
Result<HermesHomeResult> mountHermesSessionDB(const std::string& overlay, const std::string& store,
                                              const Logger& logger);

// store/state.db, links followed, is a regular file of more than 0 bytes.
bool hermesStoreHasSessionDB(const std::string& store);

// Copies the overlay's regular family files into a staging directory and
// publishes it, unless the store already holds a database or the overlay
// has none. Errors: "read overlay home <h>: …", "migrate task-local hermes
// session db <name> into <s>: …", the staging errors and
// publishHermesSessionStaging's. Logs "execenv: migrated task-local hermes
// session db into conversation store" {store, files} or "execenv: another
// task published this conversation's session store first; keeping it"
// {store}.
Status migrateHermesTaskSessionDB(const std::string& overlay, const std::string& store, const Logger& logger);

// Under the publication locks: a store that holds a database wins (false);
// otherwise its stray family files are removed and promoteHermesStoreStaging
// publishes staging. The lock file is the store's great-grandparent (the
// "hermes-sessions" directory of HermesSessionStorePath) joined with
// ".publish.lock": "lock hermes session publication <path>: …".
Result<bool> publishHermesSessionStaging(const std::string& staging, const std::string& store);

// Removes the database family of dir with plain removals (a link as a link).
// A family name on anything but a regular file or a link refuses: "refusing
// to remove hermes session state <path>: unexpected <mode> under a state.db
// name". Errors: "read <dir>: …", "remove task-local hermes session state
// <path>: …"; entries removed before a failure stay removed.
Status removeHermesSessionDBFamily(const std::string& dir);

// touchHermesStore with "execenv: refresh hermes session store activity
// failed".
void touchHermesSessionStore(const std::string& store, const Logger& logger);

// Removes idle conversation stores (and crash-left staging directories)
// three levels below <ProfileDir(profile)>/hermes-sessions, as
// PruneHermesMemoryStores does, then profile and agent directories left
// without directories when they are empty. The publication lock file is
// never touched. Never fails; "execenv: prune hermes session store failed"
// {store, error} for a failed removal.
PruneResult PruneHermesSessionStores(const std::string& profile, Duration ttl,
                                     std::chrono::system_clock::time_point now, const ReserveStoreFunc& reserve,
                                     const Logger& logger);

}  // namespace kelm::daemon::execenv
