#pragma once
// The Codex home of a task and the user's own (shared) Codex home it is
// derived from. The session stores below the shared home live in
// codex_session_store.h; the links and copies in file_links.h.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace kelm::daemon::execenv {

// The options of one preparation of a task's Codex home, passed by value.
struct codexHomeOpts {
  // The version of the codex program, for the sandbox steps.
  std::string CodexVersion;
  // The platform whose sandbox rules apply; empty means "windows".
  std::string Platform;
  // The Codex session a follow-up turn resumes (Reuse only).
  std::string ResumeSessionID;
  // The task works in a user's own directory (or a worktree of it).
  bool LocalDirectory = false;
  // codexSessionStoreKey of the profile and the task; empty without one.
  std::string SessionStoreKey;
  // The task's extra Codex arguments.
  std::vector<std::string> CustomArgs;
};

// The user's own Codex home: the daemon's CODEX_HOME when it is set and can
// be made absolute (a relative one against the working directory), else
// ".codex" in the user's home directory, else ".codex" in the system
// temporary directory. Reads the environment; touches no file. Safe for
// concurrent use while nothing changes the environment.
std::string resolveSharedCodexHome();

inline constexpr std::string_view kCodexHomeDir = "codex-home";

// Builds or refreshes the task's Codex home at codexHome from the user's
// shared home, as opts describe.
// Placeholder in this build: always fails with "codex home preparation is
// not available in this build", creating nothing; a "codex" task cannot be
// prepared yet.
Status prepareCodexHomeWithOpts(const std::string& codexHome, const Logger& logger, const codexHomeOpts& opts);

}  // namespace kelm::daemon::execenv
