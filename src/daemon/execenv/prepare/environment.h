#pragma once
// The prepared environment of one task.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/records/lock_file.h"

namespace kelm::daemon::execenv {

// The git worktree record of a local-directory task in worktree mode; defined
// with the local worktree code.
struct LocalWorktree;

// Where one task runs, and the agent-specific locations prepared for it.
// Filled by preparation and reuse; its JSON form (the public members by name)
// crosses the preparation helper process without the lock and the logger.
//
// It holds the environment root's lock only when preparation claimed the root
// itself; in the task runner the claim made before preparation holds it
// instead. Move-only because of that lock. Requires external
// synchronisation.
struct Environment {
  std::string RootDir;
  std::string WorkDir;
  // The work directory is the user's own directory (never removed here).
  bool LocalDirectory = false;
  std::string KelmConfigRoot;
  // The worktree record, or none.
  std::shared_ptr<::kelm::daemon::execenv::LocalWorktree> LocalWorktree;
  std::string CodexHome;
  std::string ClaudeSettingsPath;
  std::string OpenclawConfigPath;
  std::string OpenclawIncludeRoot;
  std::string CursorDataDir;
  std::string HermesHome;
  std::string HermesSessionStore;
  bool HermesSessionHistoryPresent = false;
  std::string QwenpawWorkspace;

  // Not carried across the helper process.
  Logger logger;
  LockFile lockFile;  // open only when preparation took the claim itself

  Environment() = default;
  Environment(Environment&&) noexcept = default;
  Environment& operator=(Environment&&) noexcept = default;

  // Releases and forgets the root lock stored here; nothing when none is
  // held.
  void ReleaseLock() { releaseLockFile(lockFile); }

  // Clean-up that no path of the daemon invokes (garbage collection removes
  // roots instead). Releases the lock first. A managed environment
  // (LocalDirectory false) loses the whole root with removeRoot, else only
  // its work directory ("execenv: cleanup removeAll failed" /
  // "execenv: cleanup workdir failed" logged at warning level with "error",
  // and the error returned). A local-directory environment loses its root
  // only with removeRoot and a known root ("execenv: cleanup local_directory
  // envRoot failed"); the user's directory is never removed. Removal never
  // follows a link inside the tree. An absent environment is the caller's
  // no-op.
  Status Cleanup(bool removeRoot);
};

}  // namespace kelm::daemon::execenv
