#pragma once
// What the command line and the profile file impose on the daemon's
// settings, resolved before LoadConfig: a flag wins; a profile value counts
// only while its environment variable is unset (set means non-empty after
// trimming), because LoadConfig reads the variable itself and must see it
// win over the profile. Also the per-profile loopback port of the control
// server, which every `daemon` command uses to find the profile's daemon.
//
// All functions read the environment and (where noted) the profile file;
// they keep no state.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/config.h"
#include "daemon/config.h"

namespace kelm::cli {
class Command;
}

namespace kelm::daemon {

// 19514 for the default profile; 19515 + (sum of the name's bytes) % 1000
// for a named one ("a" 19612, "work" 19966, "dev" 19834).
int64_t healthPortForProfile(std::string_view profile);

// --server-url, else KELM_SERVER_URL, else the profile's server_url (the
// file is read again; a read failure gives "").
std::string resolveDaemonServerURL(cli::Command& cmd, const std::string& profile);

// The string flag's value, "" when the command has no such flag.
std::string flagString(cli::Command& cmd, std::string_view name);

// The duration flag's value, 0 when the command has no such flag.
Duration flagDuration(cli::Command& cmd, std::string_view name);

// flagValue when non-empty; else profileValue when the variable is unset;
// else "" (the variable decides inside LoadConfig).
std::string resolveDaemonStringOverride(const std::string& flagValue, const char* envVar,
                                        const std::string& profileValue);

// flagValue when >= 1; else profileValue when the variable is unset and
// profileValue >= 1; else 0.
int64_t resolveDaemonIntOverride(int64_t flagValue, const char* envVar, int64_t profileValue);

// The profile's workspaces root after the flag/variable/profile rule,
// through ResolveWorkspacesRoot; its errors pass unchanged.
Result<std::string> resolveWorkspacesRootForProfile(const std::string& profile, const std::string& flagValue);

// flagValue when > 0; else 0 when the variable is set or profileText is
// empty; else profileText in unit syntax, untrimmed and without days.
// Errors: `config value "x" for VAR is not a valid duration: …`, `config
// value "0s" for VAR must be positive`.
Result<Duration> resolveDaemonDurationOverride(Duration flagValue, const char* envVar, const std::string& profileText);

// --agent-timeout whenever given (0 included); else, while the variable is
// unset, the profile's non-empty agent_timeout trimmed and parsed (`… is
// not a valid duration: …`, `… must be >= 0`); else absent.
Result<std::optional<Duration>> resolveDaemonAgentTimeoutOverride(cli::Command& cmd, const char* envVar,
                                                                  const std::optional<std::string>& profileText);

// flag set: true; else a non-empty variable decides (true exactly for "0",
// "no", "off", "false", any case); else the profile flag.
bool resolveDaemonDisableSignal(bool flag, const char* envVar, bool profileFlag);

// Registers the fifteen flags of `daemon start` (and `daemon restart`,
// which passes them on) on cmd.
void addDaemonStartFlags(cli::Command& cmd);

// The whole table for `daemon start`/`restart`: a fresh ConfigOverrides from
// the command's flags and the profile values; the first error in the
// table's order ends it.
Result<ConfigOverrides> resolveConfigOverrides(cli::Command& cmd, const std::string& profile,
                                               const cli::CLIConfig& profileCfg);

}  // namespace kelm::daemon
