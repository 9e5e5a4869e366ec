#pragma once
// Small records kept in the Daemon's tables. Each belongs to the part of
// the daemon that writes it (registration, discovery, path healing, the
// runtime profiles, the loopback checkout route); they live here so the
// Daemon can hold them before those parts land.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/api/api_records.h"

namespace kelm::daemon {

// Launch path, version and fixed arguments of a runtime registered from a
// custom runtime profile.
struct profileLaunchSpec {
  std::string path;
  std::string version;
  std::vector<std::string> fixedArgs;
};

// A runtime taken offline while the automatic DAZ profile install runs.
struct dazInstallWait {
  std::string workspaceID;
  std::string runtimeID;
  RuntimeOfflineReason reason;
};

// Why a provider's runtimes were taken offline.
struct demotionRecord {
  std::string evidence;                         // the verdict's reason
  std::optional<RuntimeOfflineReason> offline;  // sent with the deregistration
  uint64_t seq = 0;                             // the demotion that wrote it
};

// The pinned launch path of an agent program and its detected version.
struct healedAgent {
  std::string path;
  std::string version;
};

// The one result of a heal or adoption step, shared by every caller that
// joined it. rejected: the new path's version is below the minimum (an
// agent BelowMinimumError); failure: anything else.
struct healOutcome {
  healedAgent adopted;  // empty path: nothing adopted
  Error rejected;
  Error failure;
  // adopted.version comes from a version probe this step ran (not from an
  // earlier pin), so a caller about to probe the same path need not again.
  bool probed = false;
};

// A running task whose credential the loopback repository-checkout route
// accepts.
struct activeRepoCheckoutTask {
  std::string WorkspaceID;
  std::string TaskID;
  std::string AgentID;
  std::string AgentName;
  std::string WorkDir;
};

}  // namespace kelm::daemon
