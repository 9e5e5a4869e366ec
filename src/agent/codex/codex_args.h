#pragma once
// The command line of a Codex app-server child. The backend owns a few things
// on that line and in Codex's configuration: the listening address, the MCP
// server tables it writes into config.toml, the shell environment policy the
// execution environment writes into the same file, and fast mode for the
// priority service tier. The filters here keep a user's extra or custom
// arguments from overriding those, and log what they drop.
//
// Every function returns a new list and leaves its input unchanged; an empty
// input gives an empty result. A null logger means nothing is logged.
// All functions are safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "base/log.h"

namespace re2 {
class RE2;
}

namespace kelm::agent {

// Values of "-c"/"--config" that reach into a managed namespace, each
// anchored at the start of the value; compiled on first use.
const re2::RE2& codexMcpServersOverridePattern();            // "mcp_servers"
const re2::RE2& codexFastModeOverridePattern();              // "features.fast_mode"
const re2::RE2& codexShellEnvironmentPolicyOverridePattern();  // "shell_environment_policy", also below profiles.<name>

// "app-server", "--listen", "stdio://", then the normalised extra and custom
// arguments; for the service tier exactly "priority" (letter case counts)
// without fast-mode conflicts and closed by "--enable" "fast_mode".
std::vector<std::string> buildCodexArgs(const Logger* logger, const ExecOptions& opts);

// The extra arguments followed by the custom ones, both without the Codex
// protocol-critical flags ("--listen" and its value) and, when mcpConfig is
// managed (not blank, not "null"), without "mcp_servers" config overrides.
// The task runner calls it for every run of the "codex" provider.
std::vector<std::string> NormalizeCodexLaunchArgs(const std::vector<std::string>& extra,
                                                  const std::vector<std::string>& custom,
                                                  std::string_view mcpConfig, const Logger* logger);

// args without the "-c"/"--config" options whose value pattern matches; an
// option written as two words loses both. A value taken from the next word
// that is kept is looked at again as an argument of its own. Each drop is
// logged with namespace_, the flag and the key.
std::vector<std::string> filterCodexConfigOverrides(const std::vector<std::string>& args, const re2::RE2& pattern,
                                                    std::string_view namespace_, const Logger* logger);

// args without "features.fast_mode" overrides and without "--disable fast_mode"
// (either spelling), which would cancel the "--enable fast_mode" the priority
// tier adds.
std::vector<std::string> stripCodexFastModeConflicts(const std::vector<std::string>& args, const Logger* logger);

// A resumed thread whose answer overflowed the output line limit: the text,
// letter case ignored, holds "thread/resume failed" and "token too long".
bool CodexResumeOverflowError(std::string_view text);
// The server's retired remote compaction: "remote compact task" and
// "responses/compact", letter case ignored.
bool CodexRetiredCompactionError(std::string_view text);

}  // namespace kelm::agent
