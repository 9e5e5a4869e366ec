#pragma once
// The Hermes agent program's overlay home ("hermes-home" in the environment
// root). Hermes keeps all its state in one home directory; a task must see
// the user's setup (providers, credentials, plugins) but get its own
// skills, memories, sessions and a configuration the daemon adjusts. So the
// overlay holds a link to every entry of the user's home (the source home)
// except the task-local names: the derived "config.yaml" and ".env" and the
// "skills" of the task (hermes_config.h), "memories" and the session
// database ("state.db", "state.db-…") mounted from the persistent stores,
// and the layout marker. "active_profile" and "profiles" are never
// mirrored.
//
// The overlay belongs to one task's environment root, whose lock the caller
// holds; the source home is only read and linked to. Nothing here ever
// removes through a link: a link in the overlay is removed as a link and
// its target (the user's own file) is left alone. Each call returns its
// first failure and leaves what it already did.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skills/skill_records.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kHermesHomeDir = "hermes-home";
inline constexpr std::string_view kHermesStateMarker = ".kelm-task-local-state-v1";

// The inputs of prepareHermesHome.
struct HermesHomeInputs {
  std::string OverlayHome;  // the task's hermes-home
  std::string SourceHome;   // the user's Hermes home
  bool SourceMustExist = false;
  std::vector<SkillContextForEnv> Skills;
  std::optional<std::map<std::string, std::string>> Env;  // the task's Hermes environment
  std::string MemoryStore;   // "" : task-local memories
  std::string SessionStore;  // "" : task-local sessions
};

// What prepareHermesHome reports about the session store.
struct HermesHomeResult {
  bool SessionStoreMounted = false;
  bool SessionHistoryPresent = false;
};

// The persistent-store steps prepareHermesHome calls, replaceable in tests.
struct hermesStoreOps {
  // (overlay, session store, logger) → (mounted, history present).
  std::function<Result<HermesHomeResult>(const std::string&, const std::string&, const Logger&)>
      mountHermesSessionDB;
  // (overlay, memory store, logger).
  std::function<Status(const std::string&, const std::string&, const Logger&)> mountHermesMemories;
  // (overlay): a task-local "memories" directory.
  std::function<Status(const std::string&)> detachHermesMemories;
};
// The real store steps (built on first use).
const hermesStoreOps& defaultHermesStoreOps();

// Builds or refreshes the overlay, in this order (the first failure ends
// it, wrapped as shown):
//  1. the source home is inputs.SourceHome trimmed, else
//     platformDefaultHermesHome;
//  2. a source that must exist and is not a directory: "hermes profile home
//     %q not found (create it with `hermes profile create`)";
//  3. the overlay is created 0700 ("create hermes-home dir: …") and set to
//     0700 ("chmod hermes-home dir: …");
//  4. prepareHermesTaskLocalState ("prepare task-local state: …");
//  5. with a session store, mountHermesSessionDB ("mount conversation
//     sessions: …"), whose answers are the result; without one both are
//     false;
//  6. with a memory store, mountHermesMemories ("mount agent memories: …"),
//     else detachHermesMemories ("create task memories dir: …");
//  7. mirrorSharedHermesHome ("mirror shared hermes home: …");
//  8. writeDerivedHermesConfig ("derive hermes config: …");
//  9. writeDerivedHermesEnv ("derive hermes .env: …");
// 10. writeHermesBoundSkills (its error unchanged).
Result<HermesHomeResult> prepareHermesHome(const HermesHomeInputs& inputs, const Logger& logger);
Result<HermesHomeResult> prepareHermesHomeWith(const HermesHomeInputs& inputs, const Logger& logger,
                                               const hermesStoreOps& stores);

// Whether name is task-local in the overlay: "skills", "config.yaml",
// "memories", "active_profile", "profiles", ".env", the marker, "state.db"
// and every name beginning with "state.db-". Exact comparison, letter case
// included.
bool hermesTaskLocalName(std::string_view name);

// Examines the marker without following links: a regular file means the
// overlay is current. Anything else there fails ("state marker is not a
// regular file: <path>"; "stat state marker: …"). Without a marker, every
// "state.db"/"state.db-…" entry of the overlay is removed with everything
// below it ("read overlay home: …", "remove legacy task state <path>: …"),
// once per overlay, and the marker is written (0600, "task-local Hermes
// state\n").
Status prepareHermesTaskLocalState(const std::string& overlay);

// Links every entry of the source home that is not task-local into the
// overlay (linkSharedHermesEntry, in name order; "mirror <name>: …"), then
// reconciles the overlay against the names mirrored. A missing source home
// mirrors nothing (so every earlier link goes); another listing failure is
// "read shared home: …".
Status mirrorSharedHermesHome(const std::string& source, const std::string& overlay, const Logger& logger);

// Removes every overlay entry that is neither task-local nor in mirrored,
// with everything below it, links as links ("read overlay home: …",
// "reconcile stale <name>: …"). This is how files the agent made in the
// overlay, and leftovers of an interrupted write, go.
Status reconcileMirroredEntries(const std::string& overlay, const std::set<std::string>& mirrored);

// Makes dst link to src. A symbolic link at dst whose text is exactly src
// stays untouched; anything else there is removed ("remove stale <dst>:
// …"). A src that does not exist (a dangling link included) makes nothing;
// "stat <src>: …" for other failures. A directory gets createDirLink,
// anything else createFileLink (their errors unchanged).
Status linkSharedHermesEntry(const std::string& src, const std::string& dst);

// Replaces path with data (permission bits exactly perm) through a
// temporary ".hermes-tmp-…" file in the same directory, renamed over path.
// Not flushed to disk: these files are rebuilt at every preparation.
// Errors name path: "create temp for …", "write temp for …", "chmod temp
// for …", "rename temp to …". The temporary file never stays behind.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perm);

}  // namespace kelm::daemon::execenv
