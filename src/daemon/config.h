#pragma once
// The daemon's settings. LoadConfig builds a Config once at start from three
// sources: the overrides the caller filled from command-line flags and the
// profile file, the process environment (KELM_… variables) and built-in
// defaults. An override that is set wins over the variable, which wins over
// the default; the caller fills an override from the profile only when the
// variable is unset, which gives flag > environment > profile > default.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/config.h"
#include "cli/transport/server_url.h"
#include "daemon/env_settings.h"

namespace kelm::daemon {

// The host of the hosted service's API endpoint; two defaults (completed
// task clean-up, auto-update) apply only against it.
inline constexpr std::string_view kHostedAPIHost = cli::kHostedAPIHost;

// One agent program found on this machine.
struct AgentEntry {
  std::string Path;     // resolved executable path
  std::string Command;  // the command or configured path that was resolved
  std::string Model;    // the model variable's trimmed value; empty when unset
  bool operator==(const AgentEntry&) const = default;
};

using AgentTable = std::map<std::string, AgentEntry>;

// Settings imposed by the command line and the profile. A zero field is not
// set: LoadConfig then reads the environment variable and its default.
struct ConfigOverrides {
  std::string ServerURL;
  std::string WorkspacesRoot;
  Duration PollInterval{0};
  Duration WSClaimPollInterval{0};
  Duration HeartbeatInterval{0};
  // Present wins even with 0 (no cap).
  std::optional<Duration> AgentTimeout;
  Duration CodexSemanticInactivityTimeout{0};
  Duration CodexHandshakeTimeout{0};
  int64_t MaxConcurrentTasks = 0;
  std::string DaemonID;
  std::string DeviceName;
  std::string RuntimeName;
  std::string Profile;
  int64_t HealthPort = 0;
  bool AllowNoAgents = false;
  bool DisableAutoUpdate = false;
  Duration AutoUpdateCheckInterval{0};
  bool DisableAutoReload = false;
};

// Every setting of one daemon process. Built once by LoadConfig; the caller
// fills CLIVersion and LaunchedBy, then it is copied into the Daemon and not
// changed again. Durations are nanosecond counts; where noted 0 means off.
struct Config {
  std::string ServerBaseURL;
  std::string DaemonID;
  std::vector<std::string> LegacyDaemonIDs;
  std::string DeviceName;
  std::string RuntimeName;
  std::string CLIVersion;
  std::string LaunchedBy;
  std::string Profile;
  AgentTable Agents;
  std::string WorkspacesRoot;
  bool KeepEnvAfterTask = false;
  int64_t HealthPort = 0;
  int64_t MaxConcurrentTasks = 0;
  bool GCEnabled = false;
  Duration GCInterval{0};
  Duration GCTTL{0};
  Duration GCCompletedTaskTTL{0};  // 0: off
  Duration GCOrphanTTL{0};
  Duration GCArtifactTTL{0};
  std::vector<std::string> GCArtifactPatterns;
  Duration GCRepoTTL{0};
  bool GCRepoMaintenanceEnabled = false;
  Duration GCCodexSessionTTL{0};
  Duration GCHermesMemoryTTL{0};
  Duration GCHermesSessionTTL{0};
  Duration GCTaskTempLegacyTTL{0};  // 0: off
  bool AutoUpdateEnabled = false;
  Duration AutoUpdateCheckInterval{0};
  bool AutoReloadEnabled = false;
  Duration PollInterval{0};
  Duration WSClaimPollInterval{0};  // always positive
  Duration HeartbeatInterval{0};
  Duration AgentTimeout{0};  // 0: no cap
  Duration CodexSemanticInactivityTimeout{0};
  Duration CodexFirstTurnNoProgressTimeout{0};  // 0: off
  Duration CodexHandshakeTimeout{0};            // always positive
  Duration CodexTurnInterruptTimeout{0};        // always positive
  Duration CodexThreadHandshakeTimeout{0};      // always positive
  // The longest time the control server gives one connection to send a
  // whole request, header and body (KELM_DAEMON_CONTROL_READ_TIMEOUT).
  Duration ControlReadTimeout{0};  // always positive
  Duration OpenCodeIdleWatchdog{0};
  Duration AgentIdleWatchdog{0};
  Duration AgentToolWatchdog{0};
  std::vector<std::string> ClaudeArgs;
  std::vector<std::string> CodexArgs;
  std::vector<std::string> CodebuddyArgs;
  std::vector<std::string> QwenArgs;
  std::vector<std::string> QwenpawArgs;
  // Runtime-profile id to executable path; absent when the profile has none.
  std::optional<std::map<std::string, std::string>> ProfileCommandOverrides;
};

// The server address LoadConfig uses when neither the overrides nor
// KELM_SERVER_URL name one (also the restart preflight's fall-back).
inline constexpr const char* kDefaultServerURL = "ws://localhost:8080/ws";

// ControlReadTimeout when KELM_DAEMON_CONTROL_READ_TIMEOUT is unset, zero or
// negative.
inline constexpr std::chrono::seconds kDefaultControlReadTimeout{30};

// Builds the Config, or the first failure (texts below). It reads the
// environment, the profile file and the file system, may write daemon.id
// (EnsureDaemonID) and may set the OpenClaw variables in the process
// environment, so it must return before any other thread reads the
// environment. Warnings go to the process-wide default logger.
//
// Failures, in the order they can occur: the two server-address texts of
// NormalizeServerBaseURL; "no agent CLI found: …" (unless AllowNoAgents);
// "invalid KELM_CLAUDE_ARGS: …"; `NAME: invalid duration "x": …`;
// "KELM_DAEMON_WS_CLAIM_POLL_INTERVAL must be positive (got 0s)";
// `NAME: invalid integer "x": …`; "ensure daemon id: …"; the two
// workspaces-root texts.
Result<Config> LoadConfig(const ConfigOverrides& overrides);

// The directory under which all task environments live: configured (kept
// untrimmed), else KELM_WORKSPACES_ROOT, else "kelm_workspaces" in the home
// directory ("kelm_workspaces_<profile>" for a named profile); absolute and
// cleaned. Errors: "resolve home directory: …(set KELM_WORKSPACES_ROOT to
// override)", "resolve absolute workspaces root: …".
Result<std::string> ResolveWorkspacesRoot(const std::string& profile, const std::string& configured);

// Whether the address's host (port ignored, any case) is kHostedAPIHost.
bool isOfficialCloudServer(std::string_view url);

// Comma-separated names: each trimmed; empty parts and parts holding "/" or
// "\" dropped. Unset gives a copy of defaults; a value that keeps nothing
// gives an empty list.
std::vector<std::string> patternsFromEnv(const char* name, const std::vector<std::string>& defaults);

// The variable split into words by shell quoting rules (blanks separate;
// single quotes, double quotes and backslashes group and protect; nothing is
// expanded). Unset gives none. Error: "invalid NAME: <syntax error>".
Result<std::vector<std::string>> shellArgsFromEnv(const char* name);

// The word splitter behind shellArgsFromEnv. Errors: "unterminated single
// quote", "unterminated double quote", "trailing backslash".
Result<std::vector<std::string>> splitShellWords(std::string_view text);

// Copies the profile's OpenClaw settings into KELM_OPENCLAW_PATH,
// OPENCLAW_STATE_DIR and KELM_OPENCLAW_CLI_TIMEOUT, each only when the
// profile value is not empty and the variable is not present at all (a
// variable set to "" counts as present). Changes the process environment:
// start-up only.
void applyOpenclawOverride(const std::optional<cli::OpenClawOverride>& settings);

// The replaceable agent-table operation LoadConfig calls once: the
// discoverAgentEntries slot of the operation table (operations.h). Written
// only by tests, before any thread runs. Its default is
// discoverAgentEntries (runtime/agent_table.h).
using AgentTableFunc = std::function<AgentTable()>;
AgentTableFunc& discoverAgentEntriesSlot();

}  // namespace kelm::daemon
