#pragma once
// Profiles and the per-profile configuration file. A profile is a named set of
// settings with its own state directory; inside a daemon task every profile
// path is resolved under the task-local root instead of the home directory, so
// an agent's own calls never read or change the person's profile.

#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace kelm::cli {

inline constexpr const char* kTaskConfigRootEnv = "KELM_TASK_CONFIG_ROOT";

struct OpenClawOverride {
  std::string BinaryPath;
  std::string StateDir;
  std::string CLITimeout;
  bool operator==(const OpenClawOverride&) const = default;
};

struct BackendOverrides {
  std::optional<OpenClawOverride> OpenClaw;
  bool operator==(const BackendOverrides&) const = default;
};

// The content of one profile's config.json. Members are written in this
// order and left out when empty.
struct CLIConfig {
  std::string ServerURL;
  std::string AppURL;
  std::string WorkspaceID;
  std::string Token;
  std::string DeviceName;
  std::string RuntimeName;
  std::string WorkspacesRoot;
  long long MaxConcurrentTasks = 0;
  std::string PollInterval;
  std::string WSClaimPollInterval;
  std::string HeartbeatInterval;
  // Absent and present-but-empty differ: the latter is written as "".
  std::optional<std::string> AgentTimeout;
  std::string CodexSemanticInactivityTimeout;
  std::string CodexHandshakeTimeout;
  bool DisableAutoUpdate = false;
  std::string AutoUpdateCheckInterval;
  bool DisableAutoReload = false;
  std::optional<BackendOverrides> Backends;
  std::map<std::string, std::string> ProfileCommandOverrides;

  bool operator==(const CLIConfig&) const = default;
};

// The configuration root and whether it is task-local.
struct ConfigRoot {
  std::string path;
  bool taskLocal = false;
};
// Task-local mode: KELM_TASK_CONFIG_ROOT cleaned, which must be absolute.
// Home mode: $HOME, which must be an existing absolute directory (a missing
// or relative HOME would otherwise plant ".kelm" wherever the program runs).
Result<ConfigRoot> kelmConfigRoot();
// The name check of task-local mode: "invalid task-local Tevalon profile
// name %q".
Status validateTaskLocalProfile(const std::string& profile);
// The name check of home mode, the same rules with "invalid Tevalon profile
// name %q": a profile name becomes one path element under "profiles", so
// ".", "..", absolute paths, separators, names that differ from their clean
// form and control characters are refused in both modes.
Status validateProfileName(const std::string& profile);

Result<std::string> ProfileDir(const std::string& profile);
Result<std::string> CLIConfigPathForProfile(const std::string& profile);
// A missing file gives an empty configuration and no error. Anything that is
// not a regular file (a FIFO, a device, a directory) is refused without
// blocking: "read CLI config: …". A decoding failure names the file:
// "parse CLI config: <path>: …". On any failure the returned error comes with
// an empty configuration implied.
Result<CLIConfig> LoadCLIConfigForProfile(const std::string& profile);
// Writes the whole file atomically (temporary file in the same directory,
// mode 0600, rename over the old one). In task-local mode the directories
// this call creates are restricted to 0700; directories that already
// existed (a shared root, say) keep their mode.
Status SaveCLIConfigForProfile(const std::string& profile, const CLIConfig& cfg);

// The file's text form: two-space indented JSON plus one line end.
std::string EncodeCLIConfig(const CLIConfig& cfg);
// Lenient reading: keys match without regard to letter case; unknown keys are
// ignored.
Result<CLIConfig> DecodeCLIConfig(std::string_view text);

}  // namespace kelm::cli
