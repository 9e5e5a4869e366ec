#pragma once
// The persistent Hermes memory store: one durable "memories" folder per agent
// and Hermes profile, kept below the daemon's profile directory:
//
//   <profile dir>/hermes-state/<agent>/<profile segment>/
//
// and linked as "memories" into a task's overlay home for the task's run.
// Memories a task kept locally are migrated into an empty store once,
// through a staging directory beside the store (".<store>.migrating-<n>")
// that is published by a single rename, so a store is never half-written.
// Stores nobody used for longer than a time-to-live are pruned.
//
// Concurrency: tasks of one agent and profile share a store; the daemon
// takes no lock on it. Two migrations into one empty store race only at the
// rename, and the loser keeps the winner's store. The task pipeline marks a
// store active for a task's run and garbage collection asks its reservation
// callback before removing one. A link at "memories" is always removed as a
// link: following it would empty the agent's store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/codex/codex_session_store.h"
#include "daemon/execenv/records/dir_stat.h"
#include "platform/rooted_dir.h"

namespace kelm::daemon::execenv {

// The clock of store activity times (RealClock unless replaced). Replace
// only in tests, while no store operation runs; nullptr restores it.
Clock& hermesStoreClock();
void setHermesStoreClockForTesting(Clock* clock);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over path's bytes.
std::string hashHermesHomePath(std::string_view path);

// The store's last segment for a Hermes home: "default" for an empty home or
// the default home; a profile directory's cleaned name (sanitizePathSegment)
// for a profile below the default home, that name, "_" and the hash of its
// root for a profile below another root; "h_" and the hash of the home for
// any other home (also when the profile name cleans to nothing). The home
// is trimmed, made absolute when possible and cleaned first.
std::string hermesMemoryProfileSegment(std::string_view home);

// <ProfileDir(profile)>/hermes-state/<agent>/<profile segment>, or "" when
// the agent id cleans to nothing or the profile directory cannot be
// resolved (the task then keeps task-local memories).
std::string HermesMemoryStorePath(const std::string& profile, std::string_view agentID, std::string_view home);

// Makes overlay/memories a directory link to store:
// - a link that already points at store (compared cleaned) stays: the store
//   is created when missing and touched;
// - a real directory (the task's local memories) is migrated into the store
//   when that is still empty (migrateHermesTaskMemories, its error
//   unchanged), then removed; a populated store wins;
// - any other entry, or a link elsewhere, is removed (a link as a link).
// Then the store is created (0700) and linked (createDirLink) and touched.
// Errors: "stat memories path <p>: …", "remove stale memories path <p>: …",
// "create hermes memory store <s>: …", "link memories to store <s>: …".
Status mountHermesMemories(const std::string& overlay, const std::string& store, const Logger& logger);

// Leaves a task-local "memories" directory in the overlay: a real directory
// stays as it is; a link or any other entry is removed ("detach memories
// path <path>: …") and an empty directory made (0700, its error unchanged).
// "stat memories path <path>: …" when the entry cannot be examined.
Status detachHermesMemories(const std::string& overlay);

// Copies the entries of the task-local directory into a staging directory
// and publishes it as the store, unless the store already lists an entry or
// the local directory is empty. Links, devices, pipes and sockets anywhere
// below refuse the migration ("refusing to migrate <p>: unsupported entry
// type <mode>"); the staging directory is removed on every way out, so the
// store is left as it was. Errors: "read hermes memory store <s>: …", "read
// task-local hermes memories <t>: …", "migrate task-local hermes memory <p>
// into <s>: …", and the staging and publication errors. Logs
// "execenv: migrated task-local hermes memories into agent store" {store,
// entries} or "execenv: another task populated the hermes memory store
// first; keeping it" {store}.
Status migrateHermesTaskMemories(const std::string& taskDir, const std::string& store, const Logger& logger);

// Creates the store's parent (0700; "create hermes memory store parent <p>:
// …") and in it a new directory ".<store name>.migrating-<digits>" (0700;
// "create hermes memory staging dir in <p>: …"); returns its path.
Result<std::string> newHermesStoreStaging(const std::string& store);

// Publishes staging as store: the staging directory is renamed onto an
// empty (or missing) store; where the platform refuses to rename onto a
// directory, the empty store is removed first (up to three times, should a
// task make it again between). A store that populated() finds populated
// meanwhile wins: false without error. Errors: "clear empty hermes
// store <s> before publishing: …", "publish hermes store <s>: …".
Result<bool> promoteHermesStoreStaging(const std::string& staging, const std::string& store,
                                       const std::function<bool(const std::string&)>& populated);

// True when dir can be listed and holds at least one entry.
bool hermesStorePopulated(const std::string& dir);

// Copies src (whose own status is info, links not followed) to dst: a
// directory tree walked without following links (directories 0700, files
// through copyFileFunc with 0644, dst must not exist yet), or one regular
// file. Any other entry: "refusing to migrate <path>: unsupported entry type
// <info.TypeText()>".
Status copyHermesMemoryEntry(const std::string& src, const std::string& dst, const platform::FileInfo& info);

// Sets store's access and modification times to hermesStoreClock's now; a
// failure is the warning "execenv: refresh hermes memory store activity
// failed" {store, error}.
void touchHermesMemoryStore(const std::string& store, const Logger& logger);

// Sets store's access and modification times to hermesStoreClock's now; a
// failure is logged at warn level as failureMessage {store, error}.
void touchHermesStore(const std::string& store, const Logger& logger, std::string_view failureMessage);

// The newest modification time below dir (dir included, links not
// followed) and the bytes of everything that is not a directory.
DirStatResult hermesMemoryStoreStat(const std::string& dir);

// Removes the stores (and crash-left staging directories) of every agent
// below <ProfileDir(profile)>/hermes-state whose newest entry is older than
// ttl at now; reserve (may be empty) is asked first and a granted
// reservation released after each removal attempt. An agent directory left
// without directories is removed when empty. A ttl of zero or less, an
// unresolvable profile directory or a missing root removes nothing. Never
// fails: a failed removal is the warning "execenv: prune hermes memory store
// failed" {store, error}.
PruneResult PruneHermesMemoryStores(const std::string& profile, Duration ttl, std::chrono::system_clock::time_point now,
                                    const ReserveStoreFunc& reserve, const Logger& logger);

// The store loop shared by the Hermes prunes: every directory of parent is a
// store (or staging directory) that goes when idle longer than ttl and
// reserve grants it. Adds to result; true when a directory of parent stays.
bool pruneIdleHermesStores(const std::string& parent, Duration ttl, std::chrono::system_clock::time_point now,
                           const ReserveStoreFunc& reserve, const Logger& logger, std::string_view failureMessage,
                           PruneResult& result);

}  // namespace kelm::daemon::execenv
