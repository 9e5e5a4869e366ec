#pragma once
// The Hermes agent program's overlay home ("hermes-home" in the environment
// root): links to the user's Hermes home, the task's derived configuration
// and skills, and the persistent memory and session stores.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "daemon/execenv/skill_records.h"

namespace kelm::daemon::execenv {

inline constexpr std::string_view kHermesHomeDir = "hermes-home";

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

// Would build or refresh the overlay home.
// Placeholder in this build: always fails with "hermes home overlay is not
// available in this build", creating nothing; a "hermes" task whose agent
// has skills cannot be prepared yet (one without skills needs no overlay).
Result<HermesHomeResult> prepareHermesHome(const HermesHomeInputs& inputs, const Logger& logger);

}  // namespace kelm::daemon::execenv
