#pragma once
// The agent's custom environment variables (from the server) layered over
// the variables the daemon composes for a task. A custom variable may add
// names but never replace the task's identity, its token, its temporary
// directory, PATH or the per-agent homes. Pure functions over values the
// caller owns; safe for concurrent use.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace kelm::daemon::task {

using envTable = std::map<std::string, std::string>;

// True for a reserved name, compared in upper case: every name beginning
// with "KELM_" and TMP, TEMP, USER, TERM, PATH, HOME, SHELL, TMPDIR,
// CODEX_HOME, CURSOR_DATA_DIR, REASONIX_STATE_HOME, OPENCLAW_CONFIG_PATH,
// CURSOR_MCP_AUTH_SOURCE and OPENCLAW_INCLUDE_ROOTS.
bool isBlockedEnvKey(std::string_view name);

// True for a portable variable name: an ASCII letter or "_", then ASCII
// letters, digits and "_".
bool isValidEnvName(std::string_view name);

// True when a custom variable may not be handed on at all: a reserved name,
// a name that is not a variable name (isValidEnvName: empty, or holding "=",
// NUL, a line break, a blank or any other character), or a value holding
// NUL. A name such as "PATH=/x" would otherwise slip past the reserved-name
// check and, split at its first "=", replace the composed PATH; one holding a
// line feed would show up as a line of its own in the agent's environment.
bool isRejectedCustomEnvEntry(std::string_view name, std::string_view value);

// A copy of custom without rejected entries (isRejectedCustomEnvEntry); an
// absent or empty table gives nullopt.
std::optional<envTable> sanitizeAgentEnv(const envTable* custom);

// Adds each accepted custom variable to env (replacing what earlier steps set
// under that name); each rejected one is the warning "custom_env: blocked
// key skipped" {key} (never the value). Then, when hermesHome is not empty,
// sets HERMES_HOME to it. logger may be null (no warnings).
void layerCustomEnvAndHermesHome(envTable& env, const envTable* custom, const std::string& hermesHome,
                                 const Logger* logger);

}  // namespace kelm::daemon::task
